#!/usr/bin/env python3
"""Plays end-to-end scenarios against the host build of diskfill.

A scenario file holds {"scenarios": [...]}; each scenario speaks DOS, so that
a runner for the DOS build can play the same files:

  name       one word, unique in its file
  about      optional: what the scenario shows
  host_only  true, or the reason as a text, when it needs something only the
             host has (links to /dev/full or /proc files, hard links); the
             host runner plays it anyway
  drives     letter -> layout; a layout has
               size     optional capacity, as DOS_DRIVE_<L>_SIZE takes it; no
                        disk of the drive may then hold more bytes in its
                        regular files at the end
               format   optional floppy format instead, as
                        DOS_DRIVE_<L>_FORMAT takes it ("1440"); the DOS
                        runner makes the drive a fresh image of it
               same_as  another letter: the same directory under two letters
               missing  true: the drive's directory does not exist (DOS: the
                        drive is not mounted); it lays nothing
               dirs     directories, as "PATH" or {"path", "host"}
               files    {"path": DOS path below the root, with backslashes,
                         "host": host name below the root when it differs,
                         "hidden": true for a hidden file (host: leading dot),
                         "size": N (pseudo-random bytes) or "content": text,
                         "link": host target (host only), instead of either,
                         "hardlink": a file id (host only): a second name of
                         that file, instead of either,
                         "time": "YYYY-MM-DD HH:MM:SS", local, even seconds}
  outside    optional layout (host only) laid in a directory that is no
             drive, with file ids "outside:\\PATH"; "{outside}" in a link's
             target is that directory. It must be as laid at the end.
  args       the command line after the program's name
  steps      one per prompt, in order: {"delete": file ids (optional: files
             that go away while the prompt waits), "lay": letter -> layout
             (optional: files laid onto the disk now in that drive while the
             prompt waits, after the deletes; a file already there under the
             same host name is written again in place, so it grows, shrinks
             or changes, or with "replace": true is replaced by a new file
             renamed over it; their ids end in "#N", N the prompt's number),
             "disk": layout (optional: the drive that the prompt names gets a
             new disk, the old one is kept), "key": the bytes to type}; when
             none is left, the input ends
  stdout, stderr
             DOS texts (a string or a list of strings to join), "{prog}" for
             the program's name; characters U+0000-U+00FF are the bytes of
             code page 437, so the prompt's symbol is "\\u0011\\u00c4\\u00d9"
  status     the exit status
  disks      letter -> every disk that drive had, in order, the last one
             being in the drive at the end: {host path: file id}, a file id
             being "L:\\PATH" for a file laid down at the start and
             "L:\\PATH@N" for one on disk N of L laid down at a prompt, or
             {"link": target}. A drive not named here must be as laid down
             (with the files laid at the prompts).
  variants   optional list of overrides (each with a "name"), each played as
             its own run of the scenario
  dos        optional: why the DOS runner (tests/dos) does not play it under
             DOSBox; the host runner plays it anyway

The host console writes UTF-8, so expected texts go from code page 437 to
UTF-8 before the comparison, which is byte for byte. Copies must match their
source's bytes, DOS date and time, and exact host time to the nanosecond.
"""

import argparse
import calendar
import difflib
import json
import os
import random
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PROGRAM_NAME = "diskfill"
BANNER = "{prog}\t\tVersion 1.0: fills disk after disk, largest file first.\n"

# How long a run may keep the runner waiting for one thing to happen.
WAIT_SECONDS = 60

# What code page 437 shows for the control codes that do not act.
_CONTROL_GLYPHS = {
    0x01: "\u263a", 0x02: "\u263b", 0x03: "\u2665", 0x04: "\u2666",
    0x05: "\u2663", 0x06: "\u2660", 0x0B: "\u2642", 0x0C: "\u2640",
    0x0E: "\u266b", 0x0F: "\u263c", 0x10: "\u25ba", 0x11: "\u25c4",
    0x12: "\u2195", 0x13: "\u203c", 0x14: "\u00b6", 0x15: "\u00a7",
    0x16: "\u25ac", 0x17: "\u21a8", 0x18: "\u2191", 0x19: "\u2193",
    0x1A: "\u2192", 0x1B: "\u2190", 0x1C: "\u221f", 0x1D: "\u2194",
    0x1E: "\u25b2", 0x1F: "\u25bc",
}


class ScenarioError(Exception):
    """A scenario file that cannot be played as written."""


class Failure(Exception):
    """A case of a script of cases that went wrong; its message says how."""


class Skip(Exception):
    """A case this machine cannot play."""


def drive_env(drives):
    """The environment of a run in UTC with drives {name: value} set as
    DOS_DRIVE_<name>, and no other DOS_DRIVE_ setting."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("DOS_DRIVE_")}
    env["TZ"] = "UTC"
    for name, value in drives.items():
        env["DOS_DRIVE_" + name] = value
    return env


def written_bytes(pid):
    """What the process has written so far, as /proc counts it."""
    with open("/proc/%d/io" % pid) as stream:
        for line in stream:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def dos_bytes(text):
    """The bytes a DOS text stands for: one byte per character."""
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        raise ScenarioError("DOS texts hold characters U+0000-U+00FF only: %r" % text)


def host_text(text):
    """A DOS console text as the host console writes it, in UTF-8."""
    shown = []
    for byte in dos_bytes(text):
        if byte >= 0x80:
            shown.append(bytes([byte]).decode("cp437"))
        else:
            shown.append(_CONTROL_GLYPHS.get(byte, chr(byte)))
    return "".join(shown).encode("utf-8")


def expected_text(value):
    if isinstance(value, list):
        value = "".join(value)
    return host_text(value.replace("{prog}", PROGRAM_NAME))


PROMPT = re.compile(
    re.escape(host_text("Drive ")) + b"(.)" +
    re.escape(host_text(": full!  Hit \x11\xc4\xd9 to continue, Esc to quit, "
                        "or enter new drive letter:")))


def parse_time(text):
    """Seconds since the epoch for a local time; the runs use TZ=UTC."""
    try:
        moment = time.strptime(text, "%Y-%m-%d %H:%M:%S")
    except ValueError:
        raise ScenarioError("not a time: %r" % text)
    if moment.tm_sec % 2 or not 1980 <= moment.tm_year <= 2107:
        raise ScenarioError("DOS cannot carry the time %r" % text)
    return calendar.timegm(moment)


def dos_words(seconds):
    """The DOS date and time words for host seconds, in UTC."""
    moment = time.gmtime(seconds)
    date = (moment.tm_year - 1980) << 9 | moment.tm_mon << 5 | moment.tm_mday
    clock = moment.tm_hour << 11 | moment.tm_min << 5 | moment.tm_sec // 2
    return date, clock


def default_time(serial):
    """A distinct, DOS-representable time for each file that names none."""
    return calendar.timegm((1993, 4, 5, 6, 7, 8)) + serial % 10_000 * (3 * 86400 + 3600 + 62)


def to_host(path):
    return path.replace("\\", "/")


def to_dos(path):
    return path.replace("/", "\\")


class LaidFile:
    """A file that the runner laid down, to compare copies against."""

    def __init__(self, file_id, content=None, link=None, seconds=0, nanos=0):
        self.file_id = file_id
        self.content = content
        self.link = link
        self.mtime_ns = seconds * 1_000_000_000 + nanos
        self.seconds = seconds


class Drive:
    def __init__(self, letter, root, size=None, same_as=None, missing=False, floppy=None):
        self.letter = letter
        self.root = root
        self.size = size
        self.same_as = same_as
        self.missing = missing  # its directory is not there, and must stay so
        self.floppy = floppy  # a floppy format
        self.kept = []  # the host directories of the disks taken out
        self.laid = [{}]  # per disk: host path -> file id

    def disks(self):
        """What each disk holds: host path -> ("file", path) or ("link", target)."""
        return [list_files(root) for root in self.kept + [self.root]]


class Session:
    """One run of the binary over temporary drives."""

    def __init__(self, binary, workdir):
        self.binary = binary
        self.workdir = workdir
        self.drives = {}
        self.outside = None  # a Drive that the program is not told of
        self.files = {}  # file id -> LaidFile
        self.serial = 0
        self.process = None
        self.out = bytearray()
        self.err = bytearray()
        self._scan_from = 0
        self._open = {}
        self._selector = None

    # Drives and disks.

    def add_drive(self, letter, layout):
        letter = letter.upper()
        if layout.get("missing"):
            if set(layout) - {"missing", "size"}:
                raise ScenarioError("drive %s is missing, so nothing can be laid on it" % letter)
            drive = Drive(letter, os.path.join(self.workdir, "drives", letter), layout.get("size"),
                          missing=True)
            self.drives[letter] = drive
            return drive
        if "same_as" in layout:
            other = self.drives.get(layout["same_as"].upper())
            if not other:
                raise ScenarioError("drive %s: same_as names a drive not yet laid" % letter)
            drive = Drive(letter, other.root, layout.get("size"), other.letter)
        else:
            root = os.path.join(self.workdir, "drives", letter)
            os.makedirs(root)
            drive = Drive(letter, root, layout.get("size"), floppy=layout.get("format"))
        self.drives[letter] = drive
        self.lay(drive, layout, 1)
        return drive

    def add_outside(self, layout):
        """Lays files in a directory that is on no drive."""
        root = os.path.join(self.workdir, "outside")
        os.makedirs(root)
        self.outside = Drive("outside", root)
        self.lay(self.outside, layout, 1)

    def host_target(self, target):
        """A link's target with "{outside}" standing for the outside directory."""
        if "{outside}" not in target:
            return target
        if not self.outside:
            raise ScenarioError("a link into {outside}, which the scenario does not lay")
        return target.replace("{outside}", self.outside.root)

    def lay(self, drive, layout, disk, prompt=None):
        """Lays a layout's directories and files into a drive's root."""
        for entry in layout.get("dirs", []):
            if isinstance(entry, str):
                entry = {"path": entry}
            os.makedirs(os.path.join(drive.root, to_host(entry.get("host", entry["path"]))),
                        exist_ok=True)
        for entry in layout.get("files", []):
            self.lay_file(drive, entry, disk, prompt)

    def lay_file(self, drive, entry, disk, prompt=None):
        host = to_host(entry.get("host", entry["path"]))
        if entry.get("hidden") and not os.path.basename(host).startswith("."):
            raise ScenarioError("%s: a hidden file's host name begins with a dot" % host)
        file_id = "%s:\\%s" % (drive.letter, entry["path"])
        if disk > 1:
            file_id += "@%d" % disk
        if prompt is not None:
            file_id += "#%d" % prompt
        if file_id in self.files:
            raise ScenarioError("%s laid down twice" % file_id)
        path = os.path.join(drive.root, host)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if "link" in entry:
            target = self.host_target(entry["link"])
            os.symlink(target, path)
            laid = LaidFile(file_id, link=target)
        elif "hardlink" in entry:
            laid = self.files.get(entry["hardlink"])
            if not laid or laid.content is None:
                raise ScenarioError("%s: a hard link to %s, which is no file laid before" %
                                    (file_id, entry["hardlink"]))
            os.link(self.host_path_of(entry["hardlink"]), path)
        else:
            content = file_content(entry, file_id)
            if entry.get("replace"):
                fresh = path + ".new"
                with open(fresh, "wb") as stream:
                    stream.write(content)
                os.rename(fresh, path)
            else:
                with open(path, "wb") as stream:
                    stream.write(content)
            seconds = (parse_time(entry["time"]) if "time" in entry
                       else default_time(self.serial))
            # A fraction of a second that DOS drops and the host copy keeps.
            nanos = 123_456_789 + 1000 * (self.serial % 100_000)
            self.serial += 1
            laid = LaidFile(file_id, content=content, seconds=seconds, nanos=nanos)
            os.utime(path, ns=(laid.mtime_ns, laid.mtime_ns))
        self.files[file_id] = laid
        drive.laid[disk - 1][to_dos(host)] = file_id
        return laid

    def host_path_of(self, file_id):
        """Where a laid file is now, on the disk that is in its drive."""
        for drive in self.all_drives():
            for host, laid_id in drive.laid[-1].items():
                if laid_id == file_id:
                    return os.path.join(drive.root, to_host(host))
        raise ScenarioError("no file %s is in a drive" % file_id)

    def all_drives(self):
        return list(self.drives.values()) + ([self.outside] if self.outside else [])

    def lay_at_prompt(self, letter, layout, prompt):
        """Lays files onto the disk now in a drive while the prompt waits."""
        drive = self.drives.get(letter.upper())
        if not drive:
            raise ScenarioError("files laid on drive %s, which the scenario has not" % letter)
        self.lay(drive, layout, len(drive.laid), prompt)

    def change_disk(self, letter, layout):
        """Takes the disk out of a drive, keeps it, and puts a new one in."""
        drive = self.drives.get(letter)
        if not drive:
            raise ScenarioError("a disk change on drive %s, which the scenario has not" % letter)
        if drive.same_as:
            raise ScenarioError("a disk change on drive %s, which is drive %s" %
                                (letter, drive.same_as))
        kept = os.path.join(self.workdir, "kept", letter, "disk%d" % (len(drive.kept) + 1))
        os.makedirs(kept)
        # Entries move, the root stays: the program may hold on to its path.
        # A root that is a mount point of its own has its entries copied out.
        for name in os.listdir(drive.root):
            shutil.move(os.path.join(drive.root, name), os.path.join(kept, name))
        drive.kept.append(kept)
        drive.laid.append({})
        self.lay(drive, layout or {}, len(drive.kept) + 1)

    def delete(self, file_id):
        """Removes a laid file from the disk that is now in its drive."""
        for drive in self.drives.values():
            current = drive.laid[-1]
            for host, laid_id in current.items():
                if laid_id == file_id:
                    os.remove(os.path.join(drive.root, to_host(host)))
                    del current[host]
                    return
        raise ScenarioError("no file %s is in a drive to delete" % file_id)

    # The process.

    def environment(self):
        env = drive_env({drive.letter: drive.root for drive in self.drives.values()})
        for drive in self.drives.values():
            if drive.size is not None:
                env["DOS_DRIVE_%s_SIZE" % drive.letter] = drive.size
            if drive.floppy is not None:
                env["DOS_DRIVE_%s_FORMAT" % drive.letter] = drive.floppy
        return env

    def start(self, args, stdout=None, preexec_fn=None):
        """Starts the binary; stdout may be a terminal's file descriptor to write to."""
        cwd = os.path.join(self.workdir, "cwd")
        os.makedirs(cwd, exist_ok=True)
        self.process = subprocess.Popen(
            [self.binary] + [to_run(arg) for arg in args], cwd=cwd, env=self.environment(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE if stdout is None else stdout,
            stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        out_fd = self.process.stdout.fileno() if stdout is None else None
        self._selector = selectors.DefaultSelector()
        self._open = {}
        if out_fd is not None:
            self._watch(out_fd, self.out)
        self._watch(self.process.stderr.fileno(), self.err)

    def watch_terminal(self, master_fd):
        """Reads standard output from the master side of a terminal."""
        self._watch(master_fd, self.out)

    def _watch(self, fd, buffer):
        os.set_blocking(fd, False)
        self._selector.register(fd, selectors.EVENT_READ, buffer)
        self._open[fd] = buffer

    def pump(self, timeout):
        """Reads whatever output arrives within timeout; False once all output ended."""
        if not self._open:
            return False
        for key, _ in self._selector.select(timeout):
            try:
                data = os.read(key.fd, 65536)
            except BlockingIOError:
                continue
            except OSError:  # a terminal whose other side is closed
                data = b""
            if data:
                key.data.extend(data)
            else:
                self._selector.unregister(key.fd)
                del self._open[key.fd]
        return bool(self._open)

    def wait_until(self, ready, seconds=WAIT_SECONDS):
        """Pumps output until ready() holds; False if the output ended or time ran out first."""
        deadline = time.monotonic() + seconds
        while not ready():
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.5)):
                return ready()
        return True

    def wait_for_prompt(self, seconds=WAIT_SECONDS):
        """The drive letter of the next prompt, or None if the run ended first."""
        match = None

        def prompted():
            nonlocal match
            match = PROMPT.search(self.out, self._scan_from)
            return match is not None

        if not self.wait_until(prompted, seconds):
            return None
        self._scan_from = match.end()
        return match.group(1).decode("latin-1")

    def send(self, key):
        try:
            self.process.stdin.write(dos_bytes(key))
            self.process.stdin.flush()
        except BrokenPipeError:
            pass

    def end_input(self):
        if self.process.stdin.closed:
            return
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass

    def finish(self, seconds=WAIT_SECONDS):
        """Closes the input, collects all output and the status (-N: signal N)."""
        self.end_input()
        deadline = time.monotonic() + seconds
        while self.pump(max(0.0, min(0.5, deadline - time.monotonic()))):
            if time.monotonic() > deadline:
                break
        try:
            status = self.process.wait(max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise ScenarioError("the run did not end within %d seconds" % seconds)
        finally:
            self.close()
        return status

    def stop(self):
        """Kills a run that is still going, as after a broken scenario."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self._selector:
            self.close()

    def close(self):
        if self._selector:
            self._selector.close()
            self._selector = None
        self.end_input()
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


def unmount(root):
    """Takes down what a test mounted on root, lazily when it is busy."""
    if os.path.ismount(root):
        subprocess.run(["umount", root], capture_output=True)
    if os.path.ismount(root):
        subprocess.run(["umount", "-l", root], capture_output=True)


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as stream:
            return stream.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def stop_process(process, seconds=WAIT_SECONDS):
    """SIGSTOP, then waits until the process is stopped; False if it ended."""
    process.send_signal(signal.SIGSTOP)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        state = process_state(process.pid)
        if state in ("T", "t"):
            return True
        if state in (None, "Z", "X"):
            return False
        time.sleep(0.001)
    return False


def stop_mid_copy(session, path, size, seconds=WAIT_SECONDS):
    """Stops the run (SIGSTOP) while path holds part of its copy of size
    bytes, so that a fast copy cannot end before a signal comes; True then,
    False if the copy ended, or the run did, before it could be caught."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and session.process.poll() is None:
        if not os.path.lexists(path):
            session.pump(0.0005)
            continue
        if not stop_process(session.process):
            return False
        written = os.path.getsize(path)
        if 0 < written < size:
            return True
        session.process.send_signal(signal.SIGCONT)
        if written == size:
            return False
        time.sleep(0.0005)
    return False


def to_run(arg):
    """Arguments stay ASCII, which both platforms pass alike."""
    if any(ord(c) > 0x7F for c in arg):
        raise ScenarioError("arguments are ASCII: %r" % arg)
    return arg


def file_content(entry, file_id):
    if "content" in entry:
        return dos_bytes(entry["content"])
    return pseudo_random_bytes(file_id, entry.get("size", 0))


def pseudo_random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def list_files(root):
    """Every entry below root that is not a directory, by host path with backslashes."""
    found = {}

    def walk(directory, prefix):
        with os.scandir(directory) as entries:
            for entry in entries:
                name = prefix + entry.name
                if entry.is_dir(follow_symlinks=False):
                    walk(entry.path, name + "\\")
                elif entry.is_symlink():
                    found[name] = ("link", os.readlink(entry.path))
                else:
                    found[name] = ("file", entry.path)

    walk(root, "")
    return found


def compare_file(where, actual, laid, times=True):
    """Problems with one file on a disk against the file it should be; its
    date and time too unless times is off."""
    kind, value = actual
    if laid.link is not None:
        if kind != "link" or value != laid.link:
            return ["%s: expected a link to %s, found %s" % (where, laid.link, describe(actual))]
        return []
    if kind != "file":
        return ["%s: expected a copy of %s, found %s" % (where, laid.file_id, describe(actual))]
    problems = []
    with open(value, "rb") as stream:
        content = stream.read()
    if content != laid.content:
        problems.append("%s: content differs from %s (%d bytes, expected %d%s)" % (
            where, laid.file_id, len(content), len(laid.content),
            first_difference(content, laid.content)))
    if not times:
        return problems
    mtime_ns = os.stat(value).st_mtime_ns
    if dos_words(mtime_ns // 1_000_000_000) != dos_words(laid.seconds):
        problems.append("%s: DOS date and time %s, expected %s as %s has" % (
            where, show_time(mtime_ns), show_time(laid.mtime_ns), laid.file_id))
    elif mtime_ns != laid.mtime_ns:
        problems.append("%s: host time %d ns, expected %d ns as %s has" % (
            where, mtime_ns, laid.mtime_ns, laid.file_id))
    return problems


def describe(actual):
    kind, value = actual
    if kind == "link":
        return "a link to %s" % value
    if os.path.isfile(value):
        return "a file of %d bytes" % os.path.getsize(value)
    return "something that is not a file"


def first_difference(a, b):
    for index, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "; first difference at byte %d" % index
    return ""


def show_time(mtime_ns):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(mtime_ns // 1_000_000_000))


def compare_disks(session, expected_disks):
    """Problems with the files on every disk of every drive, and outside them."""
    problems = []
    unknown = set(expected_disks) - set(session.drives)
    if unknown:
        raise ScenarioError("disks of drives the scenario has not: %s" % ", ".join(sorted(unknown)))
    drives = sorted(session.drives.items())
    if session.outside:
        drives.append(("outside", session.outside))
    for letter, drive in drives:
        if drive.same_as:
            continue
        if drive.missing:
            problems.extend(missing_drive_problems(letter, drive))
            continue
        if letter in expected_disks:
            wanted = expected_disks[letter]
        else:
            wanted = [dict(laid) for laid in drive.laid]
        actual = drive.disks()
        if len(actual) != len(wanted):
            problems.append("drive %s: %d disks, expected %d" % (letter, len(actual), len(wanted)))
        for number, (found, files) in enumerate(zip(actual, wanted), 1):
            where = "drive %s, disk %d" % (letter, number)
            if drive.size is not None:
                problems.extend(over_capacity(where, found, drive.size))
            problems.extend(compare_disk(session, where, found, files))
    return problems


def missing_drive_problems(letter, drive):
    """A missing drive must stay missing."""
    if os.path.lexists(drive.root):
        return ["drive %s: its missing directory was made" % letter]
    return []


def compare_disk(session, where, found, files, times=True):
    """Problems with what one disk holds (found, as list_files gives it)
    against what it should (files: host path -> file id); compare_file
    says what times means."""
    problems = []
    for path in sorted(set(files) - set(found)):
        problems.append("%s: %s is missing" % (where, path))
    for path in sorted(set(found) - set(files)):
        problems.append("%s: %s should not be there (%s)" % (where, path, describe(found[path])))
    for path in sorted(set(files) & set(found)):
        problems.extend(compare_file("%s: %s" % (where, path), found[path],
                                     expected_file(session, files[path]), times))
    return problems


def capacity_bytes(size):
    """A drive's size as DOS_DRIVE_<L>_SIZE takes it ("1440K"), in bytes, or
    None when it is no size."""
    match = re.fullmatch(r"(\d+)([KMG]?)", size, re.IGNORECASE)
    if not match:
        return None
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2).upper()]


def over_capacity(where, found, size):
    """A problem when the regular files of a disk hold more than its capacity."""
    capacity = capacity_bytes(size)
    if capacity is None:
        return []  # a capacity that is no size: the drive is unknown
    used = sum(os.path.getsize(value) for kind, value in found.values() if kind == "file")
    if used <= capacity:
        return []
    return ["%s holds %d bytes, more than its capacity of %d" % (where, used, capacity)]


def expected_file(session, value):
    if isinstance(value, dict):
        return LaidFile("a link", link=session.host_target(value["link"]))
    if value not in session.files:
        raise ScenarioError("no file %s was laid down" % value)
    return session.files[value]


def text_diff(label, expected, actual):
    """A readable diff of two outputs, one quoted line per line."""
    def lines(data):
        text = data.decode("utf-8", errors="backslashreplace")
        return [repr(line) for line in text.splitlines(keepends=True)]

    diff = difflib.unified_diff(lines(expected), lines(actual), "expected " + label,
                                "actual " + label, lineterm="")
    return "\n".join(diff)


def compare_outcome(expected, stdout, stderr, status, text):
    """Problems with what a run wrote and its exit status against a
    scenario's "stdout", "stderr" and "status"; text gives one of its texts
    as the platform writes it."""
    problems = []
    for label, stream, got in (("output", "stdout", stdout), ("error", "stderr", stderr)):
        want = text(expected.get(stream, ""))
        got = bytes(got or b"")
        if got != want:
            problems.append("standard %s differs:\n%s" % (label, text_diff(stream, want, got)))
    if status != expected.get("status", 0):
        problems.append("exit status %d, expected %d" % (status, expected.get("status", 0)))
    return problems


def play(binary, scenario, keep=None):
    """Runs one scenario; returns a list of problems, empty when it passed."""
    workdir = keep or tempfile.mkdtemp(prefix="diskfill-e2e-")
    session = Session(binary, workdir)
    try:
        if "outside" in scenario:
            session.add_outside(scenario["outside"])
        for letter, layout in scenario.get("drives", {}).items():
            session.add_drive(letter, layout)
        session.start(scenario.get("args", []))
        problems = []
        steps = scenario.get("steps", [])
        for number, step in enumerate(steps, 1):
            letter = session.wait_for_prompt()
            if letter is None:
                problems.append("prompt %d of %d never came" % (number, len(steps)))
                break
            for file_id in step.get("delete", []):
                session.delete(file_id)
            for drive_letter, layout in step.get("lay", {}).items():
                session.lay_at_prompt(drive_letter, layout, number)
            if "disk" in step:
                session.change_disk(step.get("drive", letter), step["disk"])
            session.send(step.get("key", ""))
        status = session.finish()
        problems.extend(compare_outcome(scenario, session.out, session.err, status, expected_text))
        problems.extend(compare_disks(session, scenario.get("disks", {})))
        return problems
    except ScenarioError as error:
        return ["cannot play it: %s" % error]
    finally:
        session.stop()
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)


def case_options(description, cases):
    """The options of a runner of named cases: --binary, --list (which
    prints the names and ends the process) and the cases to play, checked
    against the table; every case when none is named."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--binary", help="the diskfill binary")
    parser.add_argument("--list", action="store_true", help="list the cases' names")
    parser.add_argument("names", nargs="*", help="cases to play (default: all)")
    options = parser.parse_args()
    if options.list:
        print("\n".join(cases))
        sys.exit(0)
    if not options.binary:
        parser.error("--binary is needed to play")
    unknown = set(options.names) - set(cases)
    if unknown:
        parser.error("no such case: %s" % ", ".join(sorted(unknown)))
    options.names = options.names or list(cases)
    options.binary = os.path.abspath(options.binary)
    return options


def play_in_work_dirs(options, cases, prefix, failures, skips=()):
    """Plays each named case as cases[name](binary, work), in a temporary
    directory of its own: 0 when all pass, 1 when one fails (raises one of
    failures), 77 when every one was skipped (raised one of skips)."""
    failed = skipped = 0
    for name in options.names:
        work = tempfile.mkdtemp(prefix="%s-%s-" % (prefix, name))
        try:
            cases[name](options.binary, work)
            print("ok %s" % name)
        except skips as skip:
            print("SKIP %s: %s" % (name, skip))
            skipped += 1
        except failures as failure:
            print("FAIL %s: %s" % (name, failure))
            failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if failed:
        return 1
    return 77 if skipped == len(options.names) else 0


def play_image_cases(doc, cases, prefix, failures=(Failure,), skips=(Skip,)):
    """The main of a script of cases over FAT images, as
    play_in_work_dirs plays them: 77 where the FAT tools are missing."""
    import fat_image

    options = case_options(doc.split("\n")[0], cases)
    missing = fat_image.missing("fsck.fat", "mmd")
    if missing:
        print("SKIP: %s" % missing)
        return 77
    return play_in_work_dirs(options, cases, prefix, failures + (fat_image.ToolError,), skips)


def must_be_clean(image):
    """Raises Failure unless fsck.fat -n finds the image clean."""
    import fat_image

    found = fat_image.damage(image)
    if found:
        raise Failure("fsck.fat -n %s:\n%s" % (image, found))


def copied_names(stdout):
    """The names of the copy lines, disk by disk (a free-space line starts one)."""
    disks = []
    for line in stdout.splitlines():
        if line.startswith("Drive ") and " bytes free." in line:
            disks.append([])
        elif "\t" in line and disks:
            disks[-1].append(line.split("\t")[0].strip())
    return disks


def report(name, problems):
    """Prints a case's outcome and its problems; True when it failed."""
    print("%s %s" % ("FAIL" if problems else "PASS", name))
    for problem in problems:
        print("  " + problem.replace("\n", "\n  "))
    return bool(problems)


def expand(scenarios):
    """Each scenario and each of its variants as (name, scenario to play)."""
    played = []
    for scenario in scenarios:
        variants = scenario.get("variants")
        if not variants:
            played.append((scenario["name"], scenario))
            continue
        base = {key: value for key, value in scenario.items() if key != "variants"}
        for variant in variants:
            played.append(("%s[%s]" % (scenario["name"], variant["name"]), dict(base, **variant)))
    return played


def load(path):
    with open(path, encoding="utf-8") as stream:
        scenarios = json.load(stream)["scenarios"]
    names = [scenario["name"] for scenario in scenarios]
    duplicates = sorted({name for name in names if names.count(name) > 1})
    if duplicates:
        raise ScenarioError("%s: names used twice: %s" % (path, ", ".join(duplicates)))
    return scenarios


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", help="the diskfill binary")
    parser.add_argument("--list", action="store_true", help="list the scenarios' names")
    parser.add_argument("--keep", metavar="DIR", help="play in DIR and leave it behind")
    parser.add_argument("file", help="a scenario file")
    parser.add_argument("names", nargs="*", help="scenarios to play (default: all)")
    options = parser.parse_args(argv)

    scenarios = load(options.file)
    if options.list:
        for scenario in scenarios:
            print(scenario["name"])
        return 0
    if not options.binary:
        parser.error("--binary is needed to play")
    chosen = [s for s in scenarios if not options.names or s["name"] in options.names]
    unknown = set(options.names) - {s["name"] for s in scenarios}
    if unknown:
        parser.error("no such scenario: %s" % ", ".join(sorted(unknown)))

    failed = 0
    for name, scenario in expand(chosen):
        keep = None
        if options.keep:
            keep = os.path.join(options.keep, re.sub(r"[^\w.-]", "_", name))
            shutil.rmtree(keep, ignore_errors=True)
            os.makedirs(keep)
        failed += report(name, play(os.path.abspath(options.binary), scenario, keep))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
