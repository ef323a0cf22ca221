#!/usr/bin/env python3
"""SIGINT in the middle of a copy removes that copy and keeps the finished ones.

The second file is large enough that its copy takes a while; once its
destination exists and holds part of it, the run is stopped (SIGSTOP), so
that a fast copy cannot finish meanwhile, SIGINT is sent and the run goes
on. The program must end by SIGINT, the file being copied must be gone and
the first copy must be whole. Standard output is a terminal, so each copy
line arrives as it is written.
"""

import argparse
import filecmp
import os
import pty
import shutil
import signal
import sys
import tempfile
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scenarios as e2e  # noqa: E402

SKIPPED = 77
# Sparse sources: cheap to make and to read, slow enough to write.
FIRST_SIZE = 160 * 1024 * 1024
SECOND_SIZE = 128 * 1024 * 1024
FIRST_TIME_NS = 1_500_000_000_123_456_789


def default_interrupt():
    # The test runner may ignore SIGINT; the program keeps an ignored one.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def lay_sparse(path, size, mtime_ns=None):
    with open(path, "wb") as stream:
        stream.truncate(size)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def run(binary, workdir):
    session = e2e.Session(binary, workdir)
    try:
        source = session.add_drive("C", {})
        lay_sparse(os.path.join(source.root, "FIRST.DAT"), FIRST_SIZE, FIRST_TIME_NS)
        lay_sparse(os.path.join(source.root, "SECOND.DAT"), SECOND_SIZE)
        drive = session.add_drive("A", {})
        second = os.path.join(drive.root, "SECOND.DAT")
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
            if not e2e.stop_mid_copy(session, second, SECOND_SIZE):
                return ["the copy of SECOND.DAT was never caught part way"]
            session.process.send_signal(signal.SIGINT)
            session.process.send_signal(signal.SIGCONT)
            status = session.finish()
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)

        problems = []
        if status != -signal.SIGINT:
            problems.append("exit status %d, expected the end by SIGINT" % status)
        found = sorted(os.listdir(drive.root))
        if found != ["FIRST.DAT"]:
            problems.append("A: holds %s, expected FIRST.DAT alone" % found)
        first = os.path.join(drive.root, "FIRST.DAT")
        if "FIRST.DAT" in found:
            if not filecmp.cmp(first, os.path.join(source.root, "FIRST.DAT"), shallow=False):
                problems.append("A:\\FIRST.DAT, the finished copy, differs from its source")
            if os.stat(first).st_mtime_ns != FIRST_TIME_NS:
                problems.append("A:\\FIRST.DAT has another time than its source")
        return problems
    finally:
        session.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    options = parser.parse_args()
    if not sys.platform.startswith("linux"):
        print("SKIP: needs Linux")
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
