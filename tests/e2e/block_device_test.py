#!/usr/bin/env python3
"""Block devices as drives, over loop devices: a disk on its medium before
each prompt, a new disk read afresh after it, and DOS's critical-error
prompt for a disk that cannot be read.

Each case attaches backing files that mkfs.fat made (or zeros) to loop
devices with `losetup -f --show`, runs the binary with DOS_DRIVE_A naming
the device, answers its prompts through a pipe, and detaches every device
it attached. Loop devices need root and /dev/loop-control; without them
the loop cases are skipped. The image-file case needs neither.

  block_device_test.py --binary PATH [CASE...]   plays the cases (default: all)
  block_device_test.py --list                    names them
"""

import hashlib
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_image  # noqa: E402
import floppy_tree  # noqa: E402
import run_scenarios as e2e  # noqa: E402
from run_scenarios import Failure, Skip  # noqa: E402

PROMPT = b"enter new drive letter:"
QUESTION = b"Abort, Retry, Fail?"
GENERAL = "General failure reading drive A\nAbort, Retry, Fail?"
NOT_READY = "Not ready reading drive A\nAbort, Retry, Fail?"
FLOPPY_BYTES = 1474560
MTIME = 1700000000


def loops_missing():
    """Why loop devices cannot be attached here, or None."""
    if os.geteuid() != 0:
        return "loop devices need root"
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control"
    if not shutil.which("losetup") and not os.path.exists("/usr/sbin/losetup"):
        return "no losetup"
    return None


class Loops:
    """The loop devices this test attached; each is detached at the end,
    and none that another program attached is touched."""

    def __init__(self):
        self.attached = set()

    def __enter__(self):
        why = loops_missing()
        if why:
            raise Skip(why)
        return self

    def __exit__(self, *unused):
        for device in sorted(self.attached):
            fat_image.losetup("-d", device)

    def attach(self, backing):
        done = fat_image.losetup("-f", "--show", backing)
        if done.returncode:
            raise Skip("losetup -f: %s" % done.stderr.strip())
        device = done.stdout.strip()
        self.attached.add(device)
        return device

    def detach(self, device):
        """Detaches device, whose last opener has gone, and waits until it is free."""
        fat_image.losetup("-d", device)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if not os.path.exists("/sys/block/%s/loop" % os.path.basename(device)):
                self.attached.discard(device)
                return
            time.sleep(0.01)
        raise Failure("%s is still attached: someone holds it open" % device)

    def swap(self, device, backing):
        """Another disk into the same drive: device detached and attached to backing."""
        self.detach(device)
        done = fat_image.losetup(device, backing)
        if done.returncode:
            raise Failure("%s taken meanwhile? %s" % (device, done.stderr.strip()))
        self.attached.add(device)


class Run:
    """The binary run with its input, output and error on pipes, read as
    they come, so that the test can act while it waits at a prompt."""

    def __init__(self, binary, drives, args, before=()):
        env = e2e.drive_env(drives)
        if before:
            # LeakSanitizer cannot run under ptrace.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
        self.process = subprocess.Popen(list(before) + [binary] + args, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""

    def pump(self, timeout):
        streams = [s for s in (self.process.stdout, self.process.stderr) if not s.closed]
        ready, _, _ = select.select(streams, [], [], timeout)
        for stream in ready:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                stream.close()
            elif stream is self.process.stdout:
                self.out += chunk
            else:
                self.err += chunk
        return bool(ready)

    def wait_for(self, text, count, on_err=False, timeout=120):
        """Until text has come count times on standard output (or error)."""
        deadline = time.monotonic() + timeout
        while (self.err if on_err else self.out).count(text) < count:
            if time.monotonic() > deadline:
                raise Failure("no %r #%d: out %r, err %r" % (text, count, self.out[-300:],
                                                              self.err[-300:]))
            if not self.pump(1) and self.process.poll() is not None:
                self.pump(0)
                if (self.err if on_err else self.out).count(text) < count:
                    raise Failure("ended (%d) before %r #%d: out %r, err %r" % (
                        self.process.returncode, text, count, self.out[-300:],
                        self.err[-300:]))

    def key(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def finish(self, timeout=120):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        deadline = time.monotonic() + timeout
        while not (self.process.stdout.closed and self.process.stderr.closed):
            if time.monotonic() > deadline:
                self.process.kill()
                raise Failure("the run does not end")
            self.pump(1)
        return self.process.wait()

    def text(self):
        return self.out.decode("utf-8", "replace")

    def errors(self):
        return self.err.decode("utf-8", "replace")


def run_once(binary, drives, args, keys=b"", before=()):
    run = Run(binary, drives, args, before)
    run.key(keys)
    status = run.finish()
    return status, run.text(), run.errors()


def blank(path, size=FLOPPY_BYTES):
    with open(path, "wb") as out:
        out.truncate(size)
    return path


def digest(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def lay_files(directory, files):
    floppy_tree.lay_down(directory, files)
    for index, (name, _) in enumerate(files):
        # Each its own date, two seconds apart, as FAT keeps them.
        stamp = MTIME + 2 * index
        os.utime(os.path.join(directory, name), (stamp, stamp))


def free_lines(stdout):
    return [int(line.split()[3]) for line in stdout.splitlines()
            if line.startswith("Drive ") and " bytes free." in line]


def check_disk(backing, source, names, work, kept=()):
    """The backing file is fsck clean and holds, besides kept, exactly names,
    each as its source holds it, with its source's time."""
    e2e.must_be_clean(backing)
    back = fat_image.read(backing, os.path.join(work, "back-%s-%d" % (
        os.path.basename(backing), time.monotonic_ns())))
    on_disk = sorted(name.upper() for name in os.listdir(back))
    if on_disk != sorted(list(names) + list(kept)):
        raise Failure("%s holds %s, not %s" % (backing, on_disk, sorted(list(names) + list(kept))))
    for name in names:
        path = os.path.join(source, name)
        copy = os.path.join(back, name)
        if not os.path.exists(copy):
            copy = os.path.join(back, name.lower())
        with open(path, "rb") as one, open(copy, "rb") as other:
            if one.read() != other.read():
                raise Failure("%s: %s differs from its source" % (backing, name))
        if abs(os.stat(path).st_mtime - os.stat(copy).st_mtime) > 2:
            raise Failure("%s: %s has another time than its source" % (backing, name))


def source_of(work, files):
    source = os.path.join(work, "src")
    lay_files(source, files)
    return source


# Files that three 1440 floppies take, and no fewer: 3.5 MB.
JOB = [("F%02d.DAT" % i, size) for i, size in enumerate(
    [700000, 690000, 500000, 480000, 300000, 260000, 200000, 150000, 120000, 90000, 60000,
     40000, 25000, 9000, 3000, 700, 1])]


# The cases.

def case_on_medium_at_prompt(binary, work):
    """While the run waits at the prompt, the backing file holds every copy
    of the disk, though the test's own plain descriptor keeps the device
    open (so no last close flushes it)."""
    source = source_of(work, JOB)
    backing = fat_image.make(os.path.join(work, "disk1.img"))
    with Loops() as loops:
        device = loops.attach(backing)
        held = os.open(device, os.O_RDONLY)
        try:
            run = Run(binary, {"C": source, "A": device}, ["C:\\*.*", "A:"])
            run.wait_for(PROMPT, 1)
            check_disk(backing, source, e2e.copied_names(run.text())[0], work)
            run.key(b"\x1b")
            status = run.finish()
        finally:
            os.close(held)
    if status != 0:
        raise Failure("status %d: %s" % (status, run.errors()))


def case_flushed_before_the_prompt_is_shown(binary, work):
    """The device is flushed and closed before the prompt's text is written,
    so the disk may come out the moment the prompt appears."""
    if not shutil.which("strace"):
        raise Skip("no strace")
    source = source_of(work, JOB)
    backing = fat_image.make(os.path.join(work, "disk1.img"))
    log = os.path.join(work, "trace")
    with Loops() as loops:
        device = loops.attach(backing)
        strace = ["strace", "-qq", "-o", log, "-e", "trace=openat,fsync,close,write",
                  "-e", "signal=none", "-s", "200"]
        status, out, said = run_once(binary, {"C": source, "A": device}, ["C:\\*.*", "A:"],
                                     b"\x1b", before=strace)
    if status != 0 or PROMPT.decode() not in out:
        raise Failure("status %d, %r" % (status, said))
    with open(log) as stream:
        calls = stream.read().splitlines()
    opened = [n for n, call in enumerate(calls) if call.startswith("openat(") and device in call]
    if not opened:
        raise Failure("the device was never opened:\n%s" % "\n".join(calls[:20]))
    fd = calls[opened[0]].rsplit("=", 1)[1].strip()
    shown = next(n for n, call in enumerate(calls) if "enter new drive letter" in call)
    after = list(enumerate(calls))[opened[0]:]
    synced = [n for n, call in after if call.startswith("fsync(%s)" % fd)]
    closed = [n for n, call in after if call.startswith("close(%s)" % fd)]
    if not synced or not closed or not synced[0] < closed[0] < shown:
        raise Failure("fsync at %s, close at %s, the prompt at %d" % (synced, closed, shown))


def case_swap_at_prompt(binary, work):
    """A job of 3.5 MB onto three disks, swapped at each prompt by detaching
    the loop device and attaching the next backing file to it: each disk is
    read afresh (its own free space, and a file it held kept), every file
    is on one disk once, byte for byte, with its date."""
    source = source_of(work, JOB)
    disks = [fat_image.make(os.path.join(work, "disk%d.img" % n)) for n in (1, 2, 3)]
    # The second disk holds a file already: less room, and a name to keep.
    kept = os.path.join(work, "kept")
    floppy_tree.lay_down(kept, [("OLD.TXT", 100000)])
    fat_image.put(disks[1], kept)
    frees = [fat_image.free(disk) for disk in disks]
    with Loops() as loops:
        device = loops.attach(disks[0])
        run = Run(binary, {"C": source, "A": device}, ["C:\\*.*", "A:"])
        for prompt, disk in enumerate(disks[1:], 1):
            run.wait_for(PROMPT, prompt)
            loops.swap(device, disk)
            run.key(b"\n")
        status = run.finish()
    if status != 0:
        raise Failure("status %d: %s" % (status, run.errors()))
    if free_lines(run.text()) != frees:
        raise Failure("free space %s, the disks have %s" % (free_lines(run.text()), frees))
    names = e2e.copied_names(run.text())
    if len(names) != 3:
        raise Failure("%d disks:\n%s" % (len(names), run.text()))
    every = []
    for disk, on_it, old in zip(disks, names, [(), ("OLD.TXT",), ()]):
        check_disk(disk, source, on_it, work, old)
        every += on_it
    if sorted(every) != sorted(name for name, _ in JOB):
        raise Failure("copies %s" % sorted(every))


def case_blank_disk(binary, work):
    """A blank disk gets the critical-error prompt; R after a formatted disk
    is put in goes on; F gives the drive's failure; A ends the run by
    SIGINT, as Ctrl-C at the prompt does. The blank stays all zeros."""
    source = source_of(work, [("ONE.TXT", 1000)])
    zeros = digest(blank(os.path.join(work, "probe.img")))
    for key, status_wanted in [(b"r", 0), (b"f", 4), (b"F", 4), (b"a", -signal.SIGINT)]:
        backing = blank(os.path.join(work, "blank.img"))
        formatted = fat_image.make(os.path.join(work, "formatted-%s.img" % key.decode()))
        with Loops() as loops:
            device = loops.attach(backing)
            run = Run(binary, {"C": source, "A": device}, ["C:\\*.*", "A:"])
            run.wait_for(QUESTION, 1, on_err=True)
            if key == b"r":
                loops.swap(device, formatted)
            # Another key asks again.
            run.key(b"x" + key)
            status = run.finish()
        said = run.errors()
        if status != status_wanted or GENERAL not in said:
            raise Failure("%s: status %d, %r" % (key, status, said))
        if said.count("Abort, Retry, Fail?") != 2:
            raise Failure("%s: the question is not asked again after x: %r" % (key, said))
        if digest(backing) != zeros:
            raise Failure("%s: the blank disk was written" % key)
        if key == b"r":
            check_disk(formatted, source, ["ONE.TXT"], work)
        elif "Error reading drive A:." not in said and status == 4:
            raise Failure("%s: %r" % (key, said))


def fat32(path):
    fat_image.tool("mkfs.fat", "-F", "32", "-C", path, "40000")
    return path


def larger_bpb(path):
    """A 1440 floppy's BPB on a medium of half its size."""
    fat_image.make(path)
    os.truncate(path, FLOPPY_BYTES // 2)
    return path


def case_unreadable_disks(binary, work):
    """A FAT32 disk, a BPB larger than the device, and a blank one: General
    failure, then F gives today's failure, and nothing is written."""
    source = source_of(work, [("ONE.TXT", 1000)])
    for name, make in [("fat32", fat32), ("larger", larger_bpb), ("blank", blank)]:
        backing = make(os.path.join(work, name + ".img"))
        before = digest(backing)
        with Loops() as loops:
            device = loops.attach(backing)
            status, _, said = run_once(binary, {"C": source, "A": device}, ["C:\\*.*", "A:"], b"f")
        if status != 4 or GENERAL not in said or "Error reading drive A:." not in said:
            raise Failure("%s: status %d, %r" % (name, status, said))
        if digest(backing) != before:
            raise Failure("%s: the disk was written" % name)


def case_no_medium(binary, work):
    """No disk in the drive, told by the device's open (ENOMEDIUM, injected)
    or by its size (a detached loop device): Not ready."""
    source = source_of(work, [("ONE.TXT", 1000)])
    backing = fat_image.make(os.path.join(work, "disk.img"))
    with Loops() as loops:
        device = loops.attach(backing)
        if shutil.which("strace"):
            strace = ["strace", "-qq", "-o", "/dev/null", "-P", device,
                      "-e", "inject=openat:error=ENOMEDIUM"]
            status, _, said = run_once(binary, {"C": source, "A": device}, ["C:\\*.*", "A:"],
                                       b"f", before=strace)
            if status != 4 or NOT_READY not in said:
                raise Failure("ENOMEDIUM: status %d, %r" % (status, said))
        loops.detach(device)
        # Nothing matches, so nothing is written, whatever the device holds.
        status, _, said = run_once(binary, {"C": source, "A": device}, ["C:\\NONE.*", "A:"],
                                   b"f")
        if status != 4 or NOT_READY not in said:
            raise Failure("size 0: status %d, %r" % (status, said))
    if fat_image.damage(backing):
        raise Failure("the disk was harmed: %s" % fat_image.damage(backing))


def case_held_exclusively(binary, work):
    """A device that another program holds exclusively is refused with one
    line that names the variable; a plain opener refuses nothing."""
    source = source_of(work, [("ONE.TXT", 1000)])
    backing = fat_image.make(os.path.join(work, "disk.img"))
    before = digest(backing)
    with Loops() as loops:
        device = loops.attach(backing)
        held = os.open(device, os.O_RDONLY | os.O_EXCL)
        try:
            status, _, said = run_once(binary, {"C": source, "A": device}, ["C:\\*.*", "A:"])
        finally:
            os.close(held)
        lines = [line for line in said.splitlines() if "DOS_DRIVE_" in line]
        if status != 4 or len(lines) != 1 or not lines[0].startswith("DOS_DRIVE_A: ") \
                or "in use" not in lines[0] or "Abort" in said:
            raise Failure("status %d, %r" % (status, said))
        if digest(backing) != before:
            raise Failure("the held device was written")
        plain = os.open(device, os.O_RDONLY)
        try:
            status, _, said = run_once(binary, {"C": source, "A": device}, ["C:\\*.*", "A:"])
        finally:
            os.close(plain)
        if status != 0:
            raise Failure("beside a plain opener: status %d, %r" % (status, said))
    check_disk(backing, source, ["ONE.TXT"], work)


def case_settings_beside_a_device(binary, work):
    """_FORMAT and _SIZE beside a device are refused, as beside an image."""
    source = source_of(work, [("ONE.TXT", 1000)])
    backing = fat_image.make(os.path.join(work, "disk.img"))
    with Loops() as loops:
        device = loops.attach(backing)
        for setting, value in [("FORMAT", "1440"), ("SIZE", "1440K")]:
            status, _, said = run_once(binary, {"C": source, "A": device, "A_" + setting: value},
                                       ["C:\\*.*", "A:"])
            line = "DOS_DRIVE_A_%s: not with a device: %s" % (setting, value)
            if status != 4 or line not in said.splitlines():
                raise Failure("%s: status %d, %r" % (setting, status, said))


def case_two_letters_one_device(binary, work):
    """One device under two letters (and two nodes) is one drive: a copy
    from its root into its subdirectory finds no second opener."""
    backing = fat_image.make(os.path.join(work, "disk.img"))
    source = source_of(work, [("ONE.TXT", 3000), ("TWO.TXT", 2000)])
    fat_image.put(backing, source)
    fat_image.tool("mmd", "-i", backing, "::/SUB")
    with Loops() as loops:
        device = loops.attach(backing)
        # A second node of the device, as /dev holds more than one name for it.
        node = os.path.join(work, "floppy")
        os.mknod(node, 0o600 | stat.S_IFBLK, os.stat(device).st_rdev)
        status, _, said = run_once(binary, {"A": device, "B": node}, ["A:\\*.*", "B:\\SUB\\"])
    if status != 0:
        raise Failure("status %d, %r" % (status, said))
    if fat_image.damage(backing):
        raise Failure(fat_image.damage(backing))
    listed = fat_image.tool("mdir", "-b", "-i", backing, "::/SUB")
    if sorted(os.path.basename(line) for line in listed.split()) != ["ONE.TXT", "TWO.TXT"]:
        raise Failure("SUB holds %r" % listed)


def at_worst_lost_clusters(report):
    """Whether fsck.fat -n found nothing worse than clusters that no file holds."""
    for line in report.splitlines():
        if not line.strip() or line.startswith(("fsck.fat", "Leaving", "/")):
            continue
        if "cluster" not in line.lower() and not line.startswith("  "):
            return False
    return True


def case_killed_mid_copy(binary, work):
    """SIGKILL while a large file is copied onto the device: the disk has at
    worst lost clusters, the copies before it are whole, and the killed one
    is nowhere."""
    files = [("BIG.DAT", 1300000), ("SMALL.DAT", 100000)]
    source = source_of(work, files)
    caught = 0
    for at in (200000, 600000, 1000000):
        backing = fat_image.make(os.path.join(work, "disk-%d.img" % at))
        with Loops() as loops:
            device = loops.attach(backing)
            held = os.open(device, os.O_RDONLY)
            try:
                # SMALL.DAT first, by a run of its own.
                if run_once(binary, {"C": source, "A": device}, ["C:\\SMALL.DAT", "A:"])[0]:
                    raise Failure("the small copy failed")
                run = Run(binary, {"C": source, "A": device}, ["C:\\BIG.DAT", "A:"])
                deadline = time.monotonic() + 30
                while run.process.poll() is None and time.monotonic() < deadline:
                    if e2e.written_bytes(run.process.pid) > at:
                        run.process.kill()
                        caught += 1
                        break
                run.finish()
                os.fsync(held)
            finally:
                os.close(held)
        report = fat_image.damage(backing)
        if report and not at_worst_lost_clusters(report):
            raise Failure("after SIGKILL at %d: %s" % (at, report))
        back = fat_image.read(backing, os.path.join(work, "back-%d" % at))
        names = sorted(name.upper() for name in os.listdir(back))
        if names not in (["SMALL.DAT"], ["BIG.DAT", "SMALL.DAT"]):
            raise Failure("after SIGKILL at %d the disk holds %s" % (at, names))
        for name in names:
            with open(os.path.join(back, name), "rb") as one:
                with open(os.path.join(source, name), "rb") as other:
                    if one.read() != other.read():
                        raise Failure("%s is not whole" % name)
    if not caught:
        raise Failure("no copy was caught under way")


def case_image_file_at_prompt(binary, work):
    """A single image's file missing at its first use after a prompt: Not
    ready, and R once it is back goes on; one that is no FAT image: General
    failure, and F gives today's failure. At the start, one line as ever."""
    source = source_of(work, JOB[:6])
    image = fat_image.make(os.path.join(work, "A.IMG"))
    run = Run(binary, {"C": source, "A": image}, ["C:\\*.*", "A:"])
    run.wait_for(PROMPT, 1)
    os.rename(image, os.path.join(work, "disk1.img"))
    run.key(b"\n")
    run.wait_for(QUESTION, 1, on_err=True)
    fat_image.make(image)
    run.key(b"r")
    run.wait_for(PROMPT, 2)
    os.rename(image, os.path.join(work, "disk2.img"))
    blank(image)
    run.key(b"\n")
    run.wait_for(QUESTION, 1, on_err=True)
    run.key(b"f")
    status = run.finish()
    said = run.errors()
    if status != 4 or NOT_READY not in said or GENERAL not in said \
            or not said.endswith("Error reading drive A:.\n"):
        raise Failure("status %d, %r" % (status, said))
    names = e2e.copied_names(run.text())
    check_disk(os.path.join(work, "disk1.img"), source, names[0], work)
    check_disk(os.path.join(work, "disk2.img"), source, names[1], work)
    status, _, said = run_once(binary, {"C": source, "A": image}, ["C:\\*.*", "A:"])
    if status != 4 or "Abort" in said or "DOS_DRIVE_A: %s is not a FAT image" % image not in said:
        raise Failure("at the start: status %d, %r" % (status, said))


CASES = {
    "on_medium_at_prompt": case_on_medium_at_prompt,
    "flushed_before_the_prompt_is_shown": case_flushed_before_the_prompt_is_shown,
    "swap_at_prompt": case_swap_at_prompt,
    "blank_disk": case_blank_disk,
    "unreadable_disks": case_unreadable_disks,
    "no_medium": case_no_medium,
    "held_exclusively": case_held_exclusively,
    "settings_beside_a_device": case_settings_beside_a_device,
    "two_letters_one_device": case_two_letters_one_device,
    "killed_mid_copy": case_killed_mid_copy,
    "image_file_at_prompt": case_image_file_at_prompt,
}


if __name__ == "__main__":
    sys.exit(e2e.play_image_cases(__doc__, CASES, "device"))
