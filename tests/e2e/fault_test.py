#!/usr/bin/env python3
"""Runs the host build of diskfill against real faults.

Each case is a run of the binary as a user runs it, over temporary drives,
with one thing going wrong for real: a small tmpfs that runs out of blocks
or inodes or is read-only, a mounted FAT floppy of few free clusters, a
file size limit, permissions as an unprivileged user, a FIFO under a
destination's name, standard output on /dev/full or to a pipe whose reader
goes away, standard input left non-blocking by another program, a stop at
the prompt under a job-control shell, another process that changes the
destination right after the run's own create, and every signal whose
default ends a process, sent in the middle of a copy or at the prompt on a
terminal. A case that needs what this machine does not allow (mounting, a
user to become) is skipped with its reason (status 77).

  fault_test.py --binary PATH [CASE...]   plays the cases (default: all)
  fault_test.py --list                    names them

A signal "in the middle of a copy" comes while the copy is stopped with
SIGSTOP: the copy must be under way (its partial file holds bytes) and must
not have ended (the file is shorter than its source) when the signal is
sent, so a fast copy cannot win the race.
"""

import contextlib
import ctypes
import fcntl
import os
import re
import pty
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_image  # noqa: E402
import run_scenarios as e2e  # noqa: E402

SKIPPED = 77
NOBODY = 65534
PROMPT = ("Drive %s: full!  Hit \x11\xc4\xd9 to continue, Esc to quit, "
          "or enter new drive letter:\n")
OUTPUT_FAILED = "Output could not be written.\n"
MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "diskfill.1")

# Large enough that a copy lasts well beyond the time it takes to stop it.
BIG_COPY = 256 * 1024 * 1024

# The signals whose default ends the run, which removes the copy under way.
TERMINATING_SIGNALS = [
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGALRM", "SIGTERM", "SIGUSR1", "SIGUSR2",
    "SIGVTALRM", "SIGPROF", "SIGPOLL", "SIGRTMIN", "SIGRTMAX",
]


class Skip(Exception):
    """A case this machine cannot play."""


def signal_number(name):
    return int(getattr(signal, name))


def free(letter, count):
    return "Drive %s: has %d bytes free.\n" % (letter, count)


def copied(name, size):
    return "%-13s\t%d\n" % (name, size)


def errors(*lines):
    return [e2e.BANNER] + list(lines)


# Preparing the child.

def child_setup(*steps):
    """A preexec_fn that runs each step in the child before the binary."""
    def run():
        for step in steps:
            step()
    return run


def default_signals():
    """Every terminating signal at its default and unblocked, no core files."""
    numbers = [signal_number(name) for name in TERMINATING_SIGNALS + ["SIGPIPE", "SIGTSTP"]]
    for number in numbers:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, numbers)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def keys_from_the_terminal():
    """Standard input from the terminal that standard output writes to."""
    os.dup2(1, 0)


def non_blocking_input():
    """What another program may leave behind: standard input non-blocking
    (set here, in the child, before the binary is executed)."""
    os.set_blocking(0, False)


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


# The machine.

def mount_tmpfs(root, options):
    """Mounts a tmpfs of its own on root, or skips when mounting is not allowed."""
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", root],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Skip("cannot mount a tmpfs here: %s" % done.stderr.strip())


def remount(root, options):
    done = subprocess.run(["mount", "-o", "remount," + options, root],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise e2e.ScenarioError("cannot remount %s %s: %s" % (root, options, done.stderr))


def mount_ext2_image(image, root, kilobytes):
    """A fresh ext2 image of that size, with no blocks reserved, loop-mounted
    on root, or a skip when this machine cannot make or mount one."""
    with open(image, "wb") as stream:
        stream.truncate(kilobytes * 1024)
    try:
        made = subprocess.run(["mkfs.ext2", "-q", "-F", "-m", "0", image],
                              capture_output=True, text=True)
    except FileNotFoundError:
        raise Skip("no mkfs.ext2 (e2fsprogs) here")
    if made.returncode != 0:
        raise Skip("mkfs.ext2 failed: %s" % made.stderr.strip())
    done = subprocess.run(["mount", "-o", "loop", image, root], capture_output=True, text=True)
    if done.returncode != 0:
        raise Skip("cannot loop-mount an image here: %s" % done.stderr.strip())
    # A disk as fresh as a formatted floppy, whose room no change of disk alters.
    os.rmdir(os.path.join(root, "lost+found"))


def mount_fat_image(image, root, fmt):
    """A fresh FAT floppy image of that format, loop-mounted on root, or a
    skip when this machine cannot make or mount one."""
    if fat_image.missing():
        raise Skip(fat_image.missing())
    try:
        fat_image.make(image, fmt)
    except fat_image.ToolError as error:
        raise Skip(str(error))
    done = subprocess.run(["mount", "-t", "vfat", "-o", "loop", image, root],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Skip("cannot loop-mount a FAT image here: %s" % done.stderr.strip())


def unprivileged():
    """The preexec step that makes the run an unprivileged user's: nobody
    when the test is root, else the test's own user."""
    if os.geteuid() != 0:
        return lambda: None
    return as_nobody


def reachable(binary, workdir):
    """The binary where an unprivileged run can execute it: the build tree
    may lie below a home that only its owner can enter."""
    if os.geteuid() != 0:
        return binary
    copy = os.path.join(workdir, "bin", os.path.basename(binary))
    os.makedirs(os.path.dirname(copy))
    shutil.copy2(binary, copy)
    for path in (workdir, os.path.dirname(copy), copy):
        os.chmod(path, 0o755)
    return copy


def open_to_the_run(path):
    """Lets an unprivileged run reach the drives below path."""
    os.chmod(path, 0o755)


def give_to_the_run(path):
    """Makes path the unprivileged run's own."""
    if os.geteuid() == 0:
        os.chown(path, NOBODY, NOBODY)


# Running and checking.

class Case:
    """One run of the binary over the drives of a Session."""

    def __init__(self, binary, workdir):
        self.session = e2e.Session(binary, workdir)
        self.mounts = []
        self.problems = []

    def mount(self, letter, options):
        root = self.session.drives[letter].root
        mount_tmpfs(root, options)
        self.mounts.append(root)
        return root

    def mount_image(self, letter, kilobytes):
        root = self.session.drives[letter].root
        mount_ext2_image(os.path.join(self.session.workdir, "disk.img"), root, kilobytes)
        self.mounts.append(root)
        return root

    def mount_floppy(self, letter, fmt):
        root = self.session.drives[letter].root
        mount_fat_image(os.path.join(self.session.workdir, "floppy.img"), root, fmt)
        self.mounts.append(root)
        return root

    def close(self):
        self.session.stop()
        for root in reversed(self.mounts):
            e2e.unmount(root)

    def prompt(self, letter="A"):
        """Waits for the prompt on drive letter; False (and a problem) if it never came."""
        found = self.session.wait_for_prompt()
        if found != letter:
            self.problems.append("the prompt for drive %s never came" % letter)
            return False
        return True

    def new_disk_at_prompt(self, letter="A"):
        """At the prompt, an empty disk in place of the full one, and Enter."""
        if self.prompt(letter):
            self.session.change_disk(letter, {})
            self.session.send("\r")

    def check(self, status, stdout=None, stderr=None, want_status=0, disks=None):
        """Compares what the run gave with what it should have."""
        self.check_output(status, stdout, stderr, want_status)
        self.problems.extend(e2e.compare_disks(self.session, disks or {}))
        return self.problems

    def check_output(self, status, stdout, stderr, want_status):
        for label, got, want in (("output", self.session.out, stdout),
                                 ("error", self.session.err, stderr)):
            if want is None:
                continue
            expected = e2e.expected_text(want)
            if bytes(got) != expected:
                self.problems.append("standard %s differs:\n%s" % (
                    label, e2e.text_diff(label, expected, bytes(got))))
        if status != want_status:
            self.problems.append("exit status %s, expected %s" % (
                describe_status(status), describe_status(want_status)))


def describe_status(status):
    if status < 0:
        return "the end by %s" % signal.Signals(-status).name
    return str(status)


def write_big_file(path, size):
    """A file of size bytes that is no run of zeros, written a block at a time."""
    block = e2e.pseudo_random_bytes(path, 1 << 20)
    with open(path, "wb") as stream:
        left = size
        while left > 0:
            stream.write(block[:left])
            left -= len(block)


def two_files():
    return {"files": [{"path": "BIG.DAT", "size": 600}, {"path": "SMALL.DAT", "size": 100}]}


# The cases.

def full_tmpfs_out_of_blocks(case):
    """A write runs out of room part way: that file waits for the next disk,
    no part of it is left, and the smaller files of the pass still go."""
    session = case.session
    # Each of the three takes six 4 KiB pages, of the sixteen there are.
    session.add_drive("C", {"files": [{"path": "F1.DAT", "size": 20483},
                                      {"path": "F2.DAT", "size": 20482},
                                      {"path": "F3.DAT", "size": 20481},
                                      {"path": "F4.DAT", "size": 4000}]})
    session.add_drive("A", {})
    case.mount("A", "size=64k")
    session.start(["C:\\*.*", "A:"])
    case.new_disk_at_prompt()
    return case.check(
        session.finish(),
        [free("A", 65536), copied("F1.DAT", 20483), copied("F2.DAT", 20482),
         copied("F3.DAT", 20481), copied("F4.DAT", 4000), PROMPT % "A",
         free("A", 65536), copied("F3.DAT", 20481)],
        errors("Error writing F3.DAT.\n"), 0,
        {"A": [{"F1.DAT": "C:\\F1.DAT", "F2.DAT": "C:\\F2.DAT", "F4.DAT": "C:\\F4.DAT"},
               {"F3.DAT": "C:\\F3.DAT"}]})


def full_ext2_image(case):
    """The same on a disk image, where a file takes blocks for its own
    bookkeeping too: the second half-disk file cannot fit behind the first."""
    session = case.session
    session.add_drive("C", {})
    session.add_drive("A", {})
    root = case.mount_image("A", 512)
    stats = os.statvfs(root)
    room = stats.f_bavail * stats.f_frsize
    half = room // 2 // stats.f_frsize * stats.f_frsize
    session.lay(session.drives["C"], {"files": [{"path": "HALF1.DAT", "size": half},
                                                {"path": "HALF2.DAT", "size": half - 1},
                                                {"path": "SMALL.DAT", "size": 100}]}, 1)
    session.start(["C:\\*.*", "A:"])
    case.new_disk_at_prompt()
    return case.check(
        session.finish(),
        [free("A", room), copied("HALF1.DAT", half), copied("HALF2.DAT", half - 1),
         copied("SMALL.DAT", 100), PROMPT % "A", free("A", room), copied("HALF2.DAT", half - 1)],
        errors("Error writing HALF2.DAT.\n"), 0,
        {"A": [{"HALF1.DAT": "C:\\HALF1.DAT", "SMALL.DAT": "C:\\SMALL.DAT"},
               {"HALF2.DAT": "C:\\HALF2.DAT"}]})


def mounted_floppy_by_clusters(case):
    """A FAT floppy mounted as a plain directory gives out whole clusters:
    with three free, a file that fits by bytes but needs two more is not
    tried, and a smaller one takes the last cluster."""
    session = case.session
    session.add_drive("C", {"files": [{"path": "BIG.DAT", "size": 600},
                                      {"path": "MID.DAT", "size": 513},
                                      {"path": "SMALL.DAT", "size": 100}]})
    session.add_drive("A", {})
    root = case.mount_floppy("A", "1440")
    floppy = fat_image.FLOPPY
    filler = b"\xf6" * (floppy.free - 3 * floppy.cluster)
    with open(os.path.join(root, "FILL.DAT"), "wb") as stream:
        stream.write(filler)
    session.start(["C:\\*.*", "A:"])
    if case.prompt():
        session.send("\x1b")
    case.check_output(
        session.finish(),
        [free("A", 3 * floppy.cluster), copied("BIG.DAT", 600), copied("SMALL.DAT", 100),
         PROMPT % "A"],
        errors(), 0)
    # FAT keeps no nanoseconds, so the copies' contents are checked here.
    wanted = {"FILL.DAT": filler}
    for name in ("BIG.DAT", "SMALL.DAT"):
        wanted[name] = session.files["C:\\" + name].content
    held = {}
    for name in os.listdir(root):
        with open(os.path.join(root, name), "rb") as stream:
            held[name.upper()] = stream.read()
    if held != wanted:
        case.problems.append("A: holds %s, expected %s" % (
            sorted((name, len(data)) for name, data in held.items()),
            sorted((name, len(data)) for name, data in wanted.items())))
    return case.problems


def full_tmpfs_out_of_inodes(case):
    """No inode for a new file: one message, and the pass ends at once."""
    session = case.session
    session.add_drive("C", {"files": [{"path": "F%d.DAT" % n, "size": 600 - 100 * n}
                                      for n in range(1, 6)]})
    session.add_drive("A", {})
    case.mount("A", "size=1m,nr_inodes=4")  # the root and three files
    session.start(["C:\\*.*", "A:"])
    case.new_disk_at_prompt()
    return case.check(
        session.finish(),
        [free("A", 1048576), copied("F1.DAT", 500), copied("F2.DAT", 400),
         copied("F3.DAT", 300), copied("F4.DAT", 200), PROMPT % "A",
         free("A", 1048576), copied("F4.DAT", 200), copied("F5.DAT", 100)],
        errors("Error writing F4.DAT.\n"), 0,
        {"A": [{"F1.DAT": "C:\\F1.DAT", "F2.DAT": "C:\\F2.DAT", "F3.DAT": "C:\\F3.DAT"},
               {"F4.DAT": "C:\\F4.DAT", "F5.DAT": "C:\\F5.DAT"}]})


def read_only_file_system(case):
    """A write-protected disk: one message, the pass ends; once it may be
    written, the same disk takes every file."""
    session = case.session
    session.add_drive("C", two_files())
    root = session.add_drive("A", {}).root
    case.mount("A", "size=64k,ro")
    session.start(["C:\\*.*", "A:"])
    if case.prompt():
        remount(root, "rw")
        session.send("\r")
    return case.check(
        session.finish(),
        [free("A", 65536), copied("BIG.DAT", 600), PROMPT % "A",
         free("A", 65536), copied("BIG.DAT", 600), copied("SMALL.DAT", 100)],
        errors("Error writing BIG.DAT.\n"), 0,
        {"A": [{"BIG.DAT": "C:\\BIG.DAT", "SMALL.DAT": "C:\\SMALL.DAT"}]})


def file_size_limit_reached(case):
    """ulimit -f below the file's size: no death by SIGXFSZ, no part of the
    file left, the file reported and kept, the smaller one copied."""
    session = case.session
    session.add_drive("C", {"files": [{"path": "BIG.DAT", "size": 300000},
                                      {"path": "SMALL.DAT", "size": 50000}]})
    session.add_drive("A", {"size": "1440K"})
    session.start(["C:\\*.*", "A:"], preexec_fn=file_size_limit(100000))
    return case.check(
        session.finish(),
        [free("A", 1474560), copied("BIG.DAT", 300000), copied("SMALL.DAT", 50000),
         PROMPT % "A"],
        errors("Error writing BIG.DAT.\n"), 3,
        {"A": [{"SMALL.DAT": "C:\\SMALL.DAT"}]})


def read_only_directory(case):
    """A destination an unprivileged user may not write: each copy fails
    without a file made, and the files wait for a disk the user may write.
    Whether the refusal holds for the drive (one message) or for each name
    is the host's to say; both are taken."""
    session = case.session
    open_to_the_run(session.workdir)
    session.add_drive("C", two_files())
    root = session.add_drive("A", {"size": "1440K"}).root
    os.chmod(root, 0o555)
    session.start(["C:\\*.*", "A:"], preexec_fn=unprivileged())
    if case.prompt():
        give_to_the_run(root)
        os.chmod(root, 0o755)
        session.send("\r")
    status = session.finish()
    stdout = [free("A", 1474560), copied("BIG.DAT", 600), copied("SMALL.DAT", 100),
              PROMPT % "A", free("A", 1474560), copied("BIG.DAT", 600),
              copied("SMALL.DAT", 100)]
    stderr = errors("Error writing BIG.DAT.\n", "Error writing SMALL.DAT.\n")
    if bytes(session.err) == e2e.expected_text(errors("Error writing BIG.DAT.\n")):
        # The pass ended at the first refusal.
        del stdout[2]
        stderr = errors("Error writing BIG.DAT.\n")
    return case.check(status, stdout, stderr, 0,
                      {"A": [{"BIG.DAT": "C:\\BIG.DAT", "SMALL.DAT": "C:\\SMALL.DAT"}]})


def read_only_destination_file(case):
    """A file on the disk that the user may not write is left as it is; the
    pass goes on and the file waits for the next disk."""
    session = case.session
    open_to_the_run(session.workdir)
    session.add_drive("C", two_files())
    drive = session.add_drive("A", {"size": "1440K",
                                    "files": [{"path": "BIG.DAT", "size": 50}]})
    give_to_the_run(drive.root)
    os.chmod(os.path.join(drive.root, "BIG.DAT"), 0o444)
    session.start(["C:\\*.*", "A:"], preexec_fn=unprivileged())
    case.new_disk_at_prompt()
    return case.check(
        session.finish(),
        [free("A", 1474510), copied("BIG.DAT", 600), copied("SMALL.DAT", 100), PROMPT % "A",
         free("A", 1474560), copied("BIG.DAT", 600)],
        errors("Error writing BIG.DAT.\n"), 0,
        {"A": [{"BIG.DAT": "A:\\BIG.DAT", "SMALL.DAT": "C:\\SMALL.DAT"},
               {"BIG.DAT": "C:\\BIG.DAT"}]})


def unreadable_source(case):
    """A source the user may not read is reported and not offered again."""
    session = case.session
    open_to_the_run(session.workdir)
    drive = session.add_drive("C", {"files": [{"path": "SECRET.DAT", "size": 300},
                                              {"path": "OPEN.DAT", "size": 100}]})
    secret = os.path.join(drive.root, "SECRET.DAT")
    os.chmod(secret, 0)
    target = session.add_drive("A", {"size": "1440K"})
    give_to_the_run(target.root)
    session.start(["C:\\*.*", "A:"], preexec_fn=unprivileged())
    status = session.finish()
    os.chmod(secret, 0o644)  # so that it can be checked as laid
    return case.check(
        status,
        [free("A", 1474560), copied("SECRET.DAT", 300), copied("OPEN.DAT", 100)],
        errors("Error reading SECRET.DAT.\n"), 3,
        {"A": [{"OPEN.DAT": "C:\\OPEN.DAT"}]})


def fifo_destination(case):
    """A:\\BIG.DAT is a FIFO that a reader holds open: nothing goes into it,
    the file waits for the next disk, and the pass goes on."""
    session = case.session
    session.add_drive("C", two_files())
    drive = session.add_drive("A", {"size": "1440K"})
    fifo = os.path.join(drive.root, "BIG.DAT")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        session.start(["C:\\*.*", "A:"])
        came = case.prompt()
        leaked = drain(reader)
        if came:
            os.remove(fifo)
            session.change_disk("A", {})
            session.send("\r")
        status = session.finish()
        leaked += drain(reader)
    finally:
        os.close(reader)
    if leaked:
        case.problems.append("%d bytes went into the FIFO" % leaked)
    return case.check(
        status,
        [free("A", 1474560), copied("BIG.DAT", 600), copied("SMALL.DAT", 100), PROMPT % "A",
         free("A", 1474560), copied("BIG.DAT", 600)],
        errors("Error writing BIG.DAT.\n"), 0,
        {"A": [{"SMALL.DAT": "C:\\SMALL.DAT"}, {"BIG.DAT": "C:\\BIG.DAT"}]})


def drain(fd):
    """The number of bytes waiting in a pipe, read and dropped."""
    count = 0
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return count
        if not data:
            return count
        count += len(data)


def output_to_dev_full(case, disks, keys=""):
    """Standard output cannot be written: the copies are made all the same,
    and the run says so once at the end, with status 5."""
    session = case.session
    with open("/dev/full", "wb") as full:
        session.start(["C:\\*.*", "A:"], stdout=full.fileno())
    session.send(keys)
    return case.check(session.finish(), None, errors(OUTPUT_FAILED), 5, disks)


def output_to_dev_full_one_disk(case):
    case.session.add_drive("C", two_files())
    case.session.add_drive("A", {"size": "1440K"})
    return output_to_dev_full(
        case, {"A": [{"BIG.DAT": "C:\\BIG.DAT", "SMALL.DAT": "C:\\SMALL.DAT"}]})


def output_to_dev_full_over_a_prompt(case):
    """The prompt, its answer and the second disk's lines are lost too; the
    message still comes once."""
    case.session.add_drive("C", two_files())
    case.session.add_drive("A", {"size": "650"})
    case.session.add_drive("B", {"size": "1440K"})
    return output_to_dev_full(
        case, {"A": [{"BIG.DAT": "C:\\BIG.DAT"}], "B": [{"SMALL.DAT": "C:\\SMALL.DAT"}]},
        keys="b")


def wait_asleep(process, seconds=e2e.WAIT_SECONDS):
    """Until the process sleeps, waiting for something; False if it ends first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        state = e2e.process_state(process.pid)
        if state == "S":
            return True
        if state in (None, "Z", "X"):
            return False
        time.sleep(0.001)
    return False


# Another process's changes.

class CreateWatch:
    """The names made in a directory, as inotify tells them."""

    IN_CREATE = 0x100
    EVENT = struct.Struct("iIII")

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise Skip("no inotify here")
        if libc.inotify_add_watch(self.fd, os.fsencode(directory), self.IN_CREATE) < 0:
            os.close(self.fd)
            raise Skip("no inotify watch here")

    def wait_for(self, name, seconds=e2e.WAIT_SECONDS):
        """True once name has been made; False if time ran out first."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return False
            events = os.read(self.fd, 65536)
            offset = 0
            while offset < len(events):
                _, _, _, length = self.EVENT.unpack_from(events, offset)
                start = offset + self.EVENT.size
                if events[start:start + length].rstrip(b"\0") == os.fsencode(name):
                    return True
                offset = start + length

    def close(self):
        os.close(self.fd)


def as_format(session, letter, format_size):
    """Drive letter held to a floppy format, as DOS_DRIVE_<L>_FORMAT says."""
    environment = session.environment
    session.environment = lambda: dict(environment(), **{
        "DOS_DRIVE_%s_FORMAT" % letter: format_size})


def held_output(before):
    """A pipe for standard output that holds the run once it has written
    before: its next line waits until the pipe is read. The pipe's read end,
    its write end, and the bytes that fill it ahead of the run's."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    room = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
    # One byte is left, and every line is longer.
    filler = b"x" * (room - len(e2e.expected_text(before)) - 1)
    os.write(write_end, filler)
    return read_end, write_end, len(filler)


def clusters_over(where, root, fmt=fat_image.FLOPPY):
    """A problem when the files of a disk take more clusters than a fresh
    floppy of the format has."""
    used = sum(fmt.clusters_of(os.path.getsize(os.path.join(root, name)))
               for name in os.listdir(root))
    if used <= fmt.clusters:
        return []
    return ["%s takes %d clusters, more than the %d of its format" % (where, used, fmt.clusters)]


def names_in_the_tick_of_a_create(case):
    """Right after the run makes BIG.BIN on A:, within the tick of that
    change, another process makes SMALL.TXT there and removes OLD.TXT: the
    run still writes its own SMALL.TXT over the other process's, and OLD.TXT
    in place of the one gone, on that disk, and ends well."""
    session = case.session
    session.add_drive("C", {"files": [{"path": "BIG.BIN", "size": 64 << 20},
                                      {"path": "SMALL.TXT", "size": 100},
                                      {"path": "OLD.TXT", "size": 50}]})
    target = session.add_drive("A", {"files": [{"path": "OLD.TXT", "size": 10}]})
    watch = CreateWatch(target.root)
    try:
        session.start(["C:\\*.*", "A:"])
        if not watch.wait_for("BIG.BIN"):
            raise e2e.ScenarioError("the run never made BIG.BIN")
        try:
            theirs = os.open(os.path.join(target.root, "SMALL.TXT"),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            raise e2e.ScenarioError("the run made SMALL.TXT before the other process could")
        os.write(theirs, b"the other process's")
        os.close(theirs)
        session.delete("A:\\OLD.TXT")
    finally:
        watch.close()
    problems = case.check(
        session.finish(), None, errors(), 0,
        {"A": [{"BIG.BIN": "C:\\BIG.BIN", "SMALL.TXT": "C:\\SMALL.TXT",
                "OLD.TXT": "C:\\OLD.TXT"}]})
    lines = bytes(session.out).decode("latin-1").splitlines(keepends=True)[1:]
    wanted = [copied("BIG.BIN", 64 << 20), copied("SMALL.TXT", 100), copied("OLD.TXT", 50)]
    if lines != wanted:
        problems.append("standard output after the free space: %r, expected %r" % (lines, wanted))
    return problems


def write_onto_a_counted_drive(case):
    """Another process writes 400,000 bytes onto a 1440 drive once the run
    has made ONE.BIN there: the drive is counted again before the run's next
    write, so TWO.BIN, which no longer fits, goes onto the next disk rather
    than take this one past its format."""
    session = case.session
    session.add_drive("C", {"files": [{"path": "ONE.BIN", "size": 700000},
                                      {"path": "TWO.BIN", "size": 690000}]})
    target = session.add_drive("A", {})
    as_format(session, "A", "1440")
    watch = CreateWatch(target.root)
    # Held as it is about to copy TWO.BIN, until the other process is done.
    read_end, write_end, filler = held_output(
        [free("A", fat_image.FLOPPY.free), copied("ONE.BIN", 700000)])
    try:
        session.start(["C:\\*.*", "A:"], stdout=write_end)
        os.close(write_end)
        if not watch.wait_for("ONE.BIN"):
            raise e2e.ScenarioError("the run never made ONE.BIN")
        session.lay_at_prompt("A", {"files": [{"path": "OTHER.BIN", "size": 400000}]}, 0)
        time.sleep(0.05)  # past the tick in which the run trusts what it last saw
        session.watch_terminal(read_end)
        case.new_disk_at_prompt()
    finally:
        watch.close()
    status = session.finish()
    del session.out[:filler]
    problems = case.check(
        status,
        [free("A", fat_image.FLOPPY.free), copied("ONE.BIN", 700000), copied("TWO.BIN", 690000),
         PROMPT % "A", free("A", fat_image.FLOPPY.free), copied("TWO.BIN", 690000)],
        errors("Error writing TWO.BIN.\n"), 0,
        {"A": [{"ONE.BIN": "C:\\ONE.BIN", "OTHER.BIN": "A:\\OTHER.BIN#0"},
               {"TWO.BIN": "C:\\TWO.BIN"}]})
    for number, root in enumerate(target.kept + [target.root], 1):
        problems.extend(clusters_over("drive A, disk %d" % number, root))
    return problems


def read_exactly(fd, count):
    """count bytes from fd, fewer only if its input ends."""
    data = b""
    while len(data) < count:
        chunk = os.read(fd, count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_line(fd, seconds=e2e.WAIT_SECONDS):
    """One line from fd, read byte by byte so that nothing behind it is
    taken; what came before its input ended or it stayed silent too long."""
    line = b""
    deadline = time.monotonic() + seconds
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line


def output_to_a_pipe_closed_after_a_few_bytes(case):
    """A reader that goes away after a few bytes: no end by SIGPIPE; the
    prompt still waits for its key, the copies are made, and the run says
    once at the end that its output failed."""
    session = case.session
    session.add_drive("C", two_files())
    session.add_drive("A", {"size": "650"})
    session.add_drive("B", {"size": "1440K"})
    reader, writer = os.pipe()
    try:
        session.start(["C:\\*.*", "A:"], stdout=writer)
    finally:
        os.close(writer)
    head = read_exactly(reader, 10)
    os.close(reader)
    if head != b"Drive A: h":
        case.problems.append("the first bytes were %r" % head)
    if not wait_asleep(session.process):
        case.problems.append("the run did not wait for its key")
    session.send("b")
    return case.check(session.finish(), None, errors(OUTPUT_FAILED), 5,
                      {"A": [{"BIG.DAT": "C:\\BIG.DAT"}], "B": [{"SMALL.DAT": "C:\\SMALL.DAT"}]})


def output_to_a_pipe_closed_mid_run(case):
    """A reader that takes the first line and goes, as `| head -1` does,
    while the run has more to say than the pipe holds: every copy is made."""
    session = case.session
    reader, writer = os.pipe()
    try:
        fcntl.fcntl(writer, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        room = fcntl.fcntl(writer, getattr(fcntl, "F_GETPIPE_SZ", 1032))
        # Every copy line takes 18 bytes: more lines than the pipe holds.
        count = room // 18 + 100
        files = [{"path": "F%04d.DAT" % n, "size": n} for n in range(1, count + 1)]
        session.add_drive("C", {"files": files})
        session.add_drive("A", {"size": "32M"})
        session.start(["C:\\*.*", "A:"], stdout=writer)
    finally:
        os.close(writer)
    first = read_line(reader)
    os.close(reader)
    if first != free("A", 32 << 20).encode():
        case.problems.append("the first line was %r" % first)
    return case.check(session.finish(), None, errors(OUTPUT_FAILED), 5,
                      {"A": [{f["path"]: "C:\\" + f["path"] for f in files}]})


def input_left_non_blocking(case):
    """Standard input that another program left non-blocking: the prompt
    waits for its key all the same, and only a real end of input is Esc."""
    session = case.session
    session.add_drive("C", {"files": [{"path": "BIG.DAT", "size": 3000},
                                      {"path": "SMALL.DAT", "size": 2500}]})
    session.add_drive("A", {"size": "4000"})
    session.add_drive("B", {"size": "4000"})
    session.start(["C:\\*.*", "A:"], preexec_fn=non_blocking_input)
    if case.prompt():
        if not wait_asleep(session.process):
            case.problems.append("the prompt did not wait for its key")
        session.send("b")
    return case.check(
        session.finish(),
        [free("A", 4000), copied("BIG.DAT", 3000), PROMPT % "A", free("B", 4000),
         copied("SMALL.DAT", 2500)],
        e2e.BANNER, 0,
        {"A": [{"BIG.DAT": "C:\\BIG.DAT"}], "B": [{"SMALL.DAT": "C:\\SMALL.DAT"}]})


def run_on_a_terminal(case, preexec_fn, act):
    """Runs C:\\*.* onto A: with standard output on a new pseudo-terminal;
    act(master, slave) plays the run, and returning False gives it up. The
    run's status, or None when given up; a terminal left other than it was
    found is a problem."""
    session = case.session
    master, slave = pty.openpty()
    try:
        before = termios.tcgetattr(slave)
        session.start(["C:\\*.*", "A:"], stdout=slave, preexec_fn=preexec_fn)
        session.watch_terminal(master)
        if act(master, slave) is False:
            return None
        try:
            session.process.wait(e2e.WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            pass  # finish() ends it and says so
        after = termios.tcgetattr(slave)
        # Closed, so that the output on the terminal comes to its end.
        os.close(slave)
        slave = None
        status = session.finish()
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    changes = terminal_changes(before, after)
    if changes:
        case.problems.append("the terminal was left changed: " + changes)
    return status


def terminal_left_non_blocking(case):
    """The same on a terminal, whose output is then non-blocking too."""
    session = case.session
    session.add_drive("C", {"files": [{"path": "BIG.DAT", "size": 3000},
                                      {"path": "SMALL.DAT", "size": 2500}]})
    session.add_drive("A", {"size": "4000"})
    session.add_drive("B", {"size": "4000"})

    def at_the_prompt(master, slave):
        if not case.prompt():
            return
        if not wait_asleep(session.process):
            case.problems.append("the prompt did not wait for its key")
        elif termios.tcgetattr(slave)[3] & termios.ICANON:
            case.problems.append("the terminal is not raw at the prompt")
        os.write(master, b"b")

    status = run_on_a_terminal(case, child_setup(keys_from_the_terminal, non_blocking_input),
                               at_the_prompt)
    return case.check(status, None, e2e.BANNER, 0,
                      {"A": [{"BIG.DAT": "C:\\BIG.DAT"}], "B": [{"SMALL.DAT": "C:\\SMALL.DAT"}]})


# Signals.

def signal_mid_copy(case, name):
    """The signal ends the run by itself: the file being copied is gone and
    the finished copy, on an earlier disk, is whole."""
    number = signal_number(name)
    session = case.session
    source = session.add_drive("C", {"files": [{"path": "MID.DAT", "size": 1 << 20}]})
    # Not laid as the runner lays files, which would hold it in memory.
    big = os.path.join(source.root, "BIG.DAT")
    write_big_file(big, BIG_COPY)
    session.add_drive("A", {"size": "2M"})
    target = session.add_drive("B", {"size": "1G"})
    partial = os.path.join(target.root, "BIG.DAT")
    session.start(["C:\\*.*", "A:"], preexec_fn=default_signals)
    if not case.prompt():
        return case.problems
    session.send("b")
    if not e2e.stop_mid_copy(session, partial, BIG_COPY):
        return ["the copy onto B: was never caught under way"]
    session.process.send_signal(number)
    session.process.send_signal(signal.SIGCONT)
    status = session.finish()
    os.remove(big)
    # Every line printed is kept, though the output is a pipe.
    return case.check(
        status,
        [free("A", 2 << 20), copied("MID.DAT", 1 << 20), PROMPT % "A",
         free("B", 1 << 30), copied("BIG.DAT", BIG_COPY)],
        e2e.BANNER, -number,
        {"A": [{"MID.DAT": "C:\\MID.DAT"}], "B": [{}]})


def signal_at_the_prompt(case, name):
    """The signal ends the run by itself at the prompt on a terminal, and the
    terminal is left as it was found."""
    number = signal_number(name)
    session = case.session
    session.add_drive("C", two_files())
    session.add_drive("A", {"size": "300"})

    def at_the_prompt(_master, slave):
        if not case.prompt():
            return False
        if not wait_for_raw(session, slave):
            case.problems.append("the terminal never left canonical mode at the prompt")
        session.process.send_signal(number)
        return True

    status = run_on_a_terminal(case, child_setup(default_signals, keys_from_the_terminal),
                               at_the_prompt)
    if status is None:
        return case.problems
    return case.check(status, None, e2e.BANNER, -number,
                      {"A": [{"SMALL.DAT": "C:\\SMALL.DAT"}]})


def job_control_shell(argv, env, cwd, slave, report, go):
    """What a job-control shell does, in a forked child that never returns:
    a session of its own on the terminal, the run as the foreground job in
    a process group of its own, told on report as "job PID"; each stop is
    told as "stopped N", then the shell takes the terminal back, waits for a
    byte on go, gives the terminal to the job again and continues it; the
    end is told as "ended N" (N the status, -N a signal)."""
    try:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # to hand the terminal over
        handed_r, handed_w = os.pipe()
        job = os.fork()
        if job == 0:
            os.setpgid(0, 0)
            os.close(handed_w)
            os.read(handed_r, 1)  # until the job is in the foreground
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
            default_signals()
            os.chdir(cwd)
            os.execve(argv[0], argv, env)
        with contextlib.suppress(OSError):
            os.setpgid(job, job)
        os.tcsetpgrp(slave, job)
        os.close(handed_w)
        os.write(report, b"job %d\n" % job)
        while True:
            _, status = os.waitpid(job, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                break
            os.tcsetpgrp(slave, os.getpgrp())
            os.write(report, b"stopped %d\n" % os.WSTOPSIG(status))
            os.read(go, 1)
            os.tcsetpgrp(slave, job)
            os.kill(job, signal.SIGCONT)
        ending = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        os.write(report, b"ended %d\n" % ending)
        os._exit(0)
    except BaseException:
        os._exit(1)


def stop_at_the_prompt(case):
    """kill -TSTP while the run waits at its prompt under a job-control
    shell: while the run is stopped the terminal is as it was before the
    prompt, and once continued the run makes it raw again and takes its key."""
    session = case.session
    session.add_drive("C", two_files())
    session.add_drive("A", {"size": "300"})
    cwd = os.path.join(session.workdir, "cwd")
    os.makedirs(cwd)
    master, slave = pty.openpty()
    report_r, report_w = os.pipe()
    go_r, go_w = os.pipe()
    before = termios.tcgetattr(slave)
    shell = os.fork()
    if shell == 0:
        os.close(master)
        job_control_shell([session.binary, "C:\\*.*", "A:"], session.environment(), cwd,
                          slave, report_w, go_r)
    os.close(report_w)
    os.close(go_r)
    problems = case.problems
    told = read_line(report_r)
    job = int(told.split()[1]) if told.startswith(b"job ") else None
    try:
        if job is None:
            problems.append("the shell could not start the run")
            return problems
        if not read_terminal_until(master, bytearray(), e2e.PROMPT):
            problems.append("the prompt never came")
            return problems
        if not wait_until(lambda: is_raw(slave)):
            problems.append("the terminal never left canonical mode at the prompt")
        os.kill(job, signal.SIGTSTP)
        told = read_line(report_r)
        if told != b"stopped %d\n" % signal.SIGTSTP:
            problems.append("the shell told %r, not the stop" % told)
            return problems
        changes = terminal_changes(before, termios.tcgetattr(slave))
        if changes:
            problems.append("while stopped, the terminal was left changed: " + changes)
        os.write(go_w, b"g")
        if not wait_until(lambda: is_raw(slave)):
            problems.append("the terminal was not raw again once the run went on")
        os.write(master, b"q")
        told = read_line(report_r)
        if told != b"ended 0\n":
            problems.append("the shell told %r, not the end with status 0" % told)
        else:
            job = None
        changes = terminal_changes(before, termios.tcgetattr(slave))
        if changes:
            problems.append("the terminal was left changed: " + changes)
    finally:
        if job is not None:  # a run that did not end as it should
            with contextlib.suppress(ProcessLookupError):
                os.killpg(job, signal.SIGKILL)
        os.close(go_w)
        os.waitpid(shell, 0)
        for fd in (report_r, master, slave):
            os.close(fd)
    # The status came from the shell, above.
    return case.check(0, None, None, 0, {"A": [{"SMALL.DAT": "C:\\SMALL.DAT"}]})


def is_raw(fd):
    return not termios.tcgetattr(fd)[3] & termios.ICANON


def read_terminal_until(master, output, pattern, seconds=e2e.WAIT_SECONDS):
    """Reads the terminal's output into output until pattern is in it."""
    deadline = time.monotonic() + seconds
    while not pattern.search(output):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([master], [], [], left)[0]:
            return False
        try:
            data = os.read(master, 65536)
        except OSError:
            return False
        if not data:
            return False
        output.extend(data)
    return True


def wait_until(ready, seconds=e2e.WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def signal_dispositions(pid):
    """{signal number: "caught", "ignored" or "default"} from /proc."""
    masks = {}
    with open("/proc/%d/status" % pid) as stream:
        for line in stream:
            key, _, value = line.partition(":")
            if key in ("SigIgn", "SigCgt"):
                masks[key] = int(value, 16)
    kinds = {}
    for number in range(1, signal.SIGRTMAX + 1):
        bit = 1 << (number - 1)
        kinds[number] = ("caught" if masks["SigCgt"] & bit else
                         "ignored" if masks["SigIgn"] & bit else "default")
    return kinds


def man_page_signals():
    """What diskfill.1 says of the signals: (the faults that keep their
    defaults, the signals that do not end the run), as sets of names."""
    with open(MAN_PAGE, encoding="utf-8") as stream:
        page = stream.read()
    section = re.search(r"^\.SH SIGNALS\n(.*?)(?=^\.SH )", page, re.M | re.S)
    if not section:
        return set(), set()
    faults, kept_on = set(), set()
    for tag, body in re.findall(r"^\.TP\n(.*)\n((?:(?!\.TP).*\n)*)", section.group(1), re.M):
        names = set(re.findall(r"SIG[A-Z]+", tag))
        if "default" in body:
            faults |= names
        elif "does not end" in body or "ignored" in body:
            kept_on |= names
    return faults, kept_on


# Signals whose default ends a process; SIGKILL is left out, as no program
# can catch it.
DEADLY_SIGNALS = [
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
    "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU",
    "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGPOLL", "SIGPWR", "SIGSYS",
]


def signals_as_the_man_page_says(case):
    """The man page's SIGNALS say exactly what the run does with each signal
    whose default ends a process: the faults it names keep their defaults
    and no other does, those it says do not end the run are ignored, and
    every other one is caught (the sanitizers' own handlers set aside)."""
    faults, kept_on = man_page_signals()
    if not faults:
        case.problems.append("the man page names no fault signals under SIGNALS")
    session = case.session
    session.add_drive("C", two_files())
    session.add_drive("A", {"size": "300"})
    sanitizers = {"ASAN_OPTIONS": "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                                  "handle_sigill=0:handle_abort=0",
                  "UBSAN_OPTIONS": "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                                   "handle_sigill=0:handle_abort=0"}
    with environment(sanitizers):
        session.start(["C:\\*.*", "A:"], preexec_fn=default_signals)
    if not case.prompt():
        return case.problems
    kinds = signal_dispositions(session.process.pid)
    for name in DEADLY_SIGNALS:
        number = signal_number(name)
        said = "default" if name in faults else "ignored" if name in kept_on else "caught"
        if kinds[number] != said:
            case.problems.append("%s is %s; the man page says it is %s" % (
                name, kinds[number], said))
    for number in range(signal.SIGRTMIN, signal.SIGRTMAX + 1):
        if kinds[number] != "caught":
            case.problems.append("real-time signal %d is %s" % (number, kinds[number]))
    return case.check(session.finish(), None, None, 0, {"A": [{"SMALL.DAT": "C:\\SMALL.DAT"}]})


@contextlib.contextmanager
def environment(variables):
    """os.environ with variables set, for a run started meanwhile."""
    saved = {key: os.environ.get(key) for key in variables}
    os.environ.update(variables)
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def wait_for_raw(session, fd, seconds=e2e.WAIT_SECONDS):
    """Until the program has made the terminal raw to read its key."""
    deadline = time.monotonic() + seconds
    while termios.tcgetattr(fd)[3] & termios.ICANON:
        if time.monotonic() > deadline or session.process.poll() is not None:
            return False
        session.pump(0.001)
    return True


def terminal_changes(before, after):
    """What differs between two tcgetattr results, or an empty text."""
    fields = ["iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed"]
    changes = ["%s %#o -> %#o" % (field, a, b)
               for field, a, b in zip(fields, before, after) if a != b]
    # VMIN and VTIME come as numbers in non-canonical mode, as bytes otherwise.
    def control(value):
        return value if isinstance(value, bytes) else bytes([value])
    changes.extend("cc[%d] %r -> %r" % (index, control(a), control(b))
                   for index, (a, b) in enumerate(zip(before[6], after[6]))
                   if control(a) != control(b))
    return ", ".join(changes)


CASES = {
    "full_tmpfs_out_of_blocks": full_tmpfs_out_of_blocks,
    "full_ext2_image": full_ext2_image,
    "mounted_floppy_by_clusters": mounted_floppy_by_clusters,
    "full_tmpfs_out_of_inodes": full_tmpfs_out_of_inodes,
    "read_only_file_system": read_only_file_system,
    "file_size_limit": file_size_limit_reached,
    "read_only_directory": read_only_directory,
    "read_only_destination_file": read_only_destination_file,
    "unreadable_source": unreadable_source,
    "fifo_destination": fifo_destination,
    "output_to_dev_full": output_to_dev_full_one_disk,
    "output_to_dev_full_over_a_prompt": output_to_dev_full_over_a_prompt,
    "output_to_a_pipe_closed_after_a_few_bytes": output_to_a_pipe_closed_after_a_few_bytes,
    "output_to_a_pipe_closed_mid_run": output_to_a_pipe_closed_mid_run,
    "input_left_non_blocking": input_left_non_blocking,
    "terminal_left_non_blocking": terminal_left_non_blocking,
    "stop_at_the_prompt": stop_at_the_prompt,
    "signals_as_the_man_page_says": signals_as_the_man_page_says,
    "names_in_the_tick_of_a_create": names_in_the_tick_of_a_create,
    "write_onto_a_counted_drive": write_onto_a_counted_drive,
}
for _name in TERMINATING_SIGNALS:
    CASES["mid_copy_" + _name] = (lambda case, name=_name: signal_mid_copy(case, name))
    CASES["at_the_prompt_" + _name] = (lambda case, name=_name: signal_at_the_prompt(case, name))


def play(binary, name):
    """Plays one case: (problems, skip reason)."""
    workdir = tempfile.mkdtemp(prefix="diskfill-fault-")
    case = Case(reachable(binary, workdir), workdir)
    try:
        return CASES[name](case), None
    except Skip as skip:
        return [], str(skip)
    except e2e.ScenarioError as error:
        return ["cannot play it: %s" % error], None
    finally:
        case.close()
        with contextlib.suppress(OSError):
            shutil.rmtree(workdir)


def main():
    options = e2e.case_options(__doc__.split("\n")[0], CASES)
    if not sys.platform.startswith("linux"):
        print("SKIP: the faults are Linux's")
        return SKIPPED

    failed = skipped = 0
    for name in options.names:
        problems, skip = play(options.binary, name)
        if skip:
            print("SKIP %s: %s" % (name, skip))
            skipped += 1
            continue
        failed += e2e.report(name, problems)
    if failed:
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
