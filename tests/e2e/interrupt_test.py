#!/usr/bin/env python3
"""SIGINT in the middle of a copy removes that copy and keeps the finished ones.

The second file's destination is a FIFO that the test holds open without
reading, so the copy blocks once the pipe is full; then SIGINT comes. The
program must end by SIGINT, the FIFO (the file being copied) must be gone
and the first copy must be whole. Standard output is a terminal, so each
copy line arrives as it is written.
"""

import argparse
import fcntl
import os
import pty
import shutil
import signal
import struct
import sys
import tempfile
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scenarios as e2e  # noqa: E402

SKIPPED = 77
FIRST_SIZE = 512 * 1024
SECOND_SIZE = 256 * 1024  # more than the pipe holds, so its copy cannot end
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)


def bytes_waiting(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def wait_for_full_pipe(session, fd, seconds=e2e.WAIT_SECONDS):
    """Bounded poll until the copy has filled the pipe and must block; True then."""
    capacity = fcntl.fcntl(fd, F_GETPIPE_SZ)
    deadline = time.monotonic() + seconds
    while bytes_waiting(fd) < capacity:
        if time.monotonic() > deadline or session.process.poll() is not None:
            return False
        session.pump(0.01)
    return True


def default_interrupt():
    # The test runner may ignore SIGINT; the program keeps an ignored one.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run(binary, workdir):
    session = e2e.Session(binary, workdir)
    try:
        session.add_drive("C", {"files": [{"path": "FIRST.DAT", "size": FIRST_SIZE},
                                          {"path": "SECOND.DAT", "size": SECOND_SIZE}]})
        drive = session.add_drive("A", {"size": "1440K"})
        fifo = os.path.join(drive.root, "SECOND.DAT")
        os.mkfifo(fifo)
        # Open for reading first, so the program's open for writing does not wait.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        master, slave = pty.openpty()
        tty.setraw(slave)  # no CR before each LF
        try:
            session.start(["C:\\*.*", "A:"], stdout=slave, preexec_fn=default_interrupt)
            os.close(slave)
            slave = None
            session.watch_terminal(master)
            copy_line = b"SECOND.DAT   \t%d\n" % SECOND_SIZE
            if not session.wait_until(lambda: copy_line in session.out):
                return ["the copy line of SECOND.DAT never came; output:\n%r" % bytes(session.out)]
            if not wait_for_full_pipe(session, reader):
                return ["the copy of SECOND.DAT did not fill the pipe (%d bytes in it)" %
                        bytes_waiting(reader)]
            session.process.send_signal(signal.SIGINT)
            status = session.finish()
        finally:
            os.close(reader)
            os.close(master)
            if slave is not None:
                os.close(slave)

        problems = []
        if status != -signal.SIGINT:
            problems.append("exit status %d, expected the end by SIGINT" % status)
        if os.path.lexists(fifo):
            problems.append("SECOND.DAT, the copy that was cut short, is still there")
        disks = session.disks("A")
        found = disks[-1]
        for name in sorted(set(found) - {"FIRST.DAT", "SECOND.DAT"}):
            problems.append("A:\\%s should not be there" % name)
        if "FIRST.DAT" not in found:
            problems.append("FIRST.DAT, the finished copy, is gone")
        else:
            problems.extend(e2e.compare_file("A:\\FIRST.DAT", found["FIRST.DAT"],
                                             session.files["C:\\FIRST.DAT"]))
        return problems
    finally:
        session.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    options = parser.parse_args()
    if not sys.platform.startswith("linux"):
        print("SKIP: needs Linux pipes")
        return SKIPPED

    workdir = tempfile.mkdtemp(prefix="diskfill-interrupt-")
    try:
        problems = run(os.path.abspath(options.binary), workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if problems:
        print("FAIL")
        for problem in problems:
            print("  " + problem)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
