#!/usr/bin/env python3
"""FAT disk images as drives, held against mtools, dosfstools and the same
runs onto host directories of a floppy format.

Each case runs the binary as a user runs it, with DOS_DRIVE_x naming image
files that mkfs.fat made. After every run that wrote, fsck.fat -n must pass
on every image and mcopy must read back what was written, byte for byte,
with its source's time within FAT's 2 seconds.

  image_drive_test.py --binary PATH [CASE...]   plays the cases (default: all)
  image_drive_test.py --list                    names them

IMAGE_JOB_FILES sets how many files the swap case copies (default 700).
"""

import fcntl
import hashlib
import os
import random
import resource
import select
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_image  # noqa: E402
import floppy_tree  # noqa: E402
import run_scenarios as e2e  # noqa: E402
from run_scenarios import Failure, Skip, must_be_clean, written_bytes  # noqa: E402

# Every letter but the source's and Q, which ends the run at the prompt.
LETTERS = [chr(c) for c in range(ord("A"), ord("Z") + 1) if chr(c) not in "CQ"]
ESC = b"\x1b"
PROMPT = b"enter new drive letter:"

# What `mkfs.fat -C IMG <arg>` makes for each case: the five floppies and a
# FAT16 disk of 32 MB.
IMAGE_SIZES = ["360", "720", "1200", "1440", "2880", "32768"]


def run(binary, drives, args, keys=ESC, timeout=600, preexec_fn=None):
    return subprocess.run([binary] + args, input=keys, env=e2e.drive_env(drives),
                          capture_output=True, timeout=timeout, preexec_fn=preexec_fn)


def text(done):
    return done.stdout.decode("utf-8", "replace")


def make_image(path, size="1440"):
    fat_image.tool("mkfs.fat", "-C", path, size)
    return path


def lay_files(directory, files, mtime=None):
    floppy_tree.lay_down(directory, files)
    if mtime is not None:
        for name, _ in files:
            os.utime(os.path.join(directory, name), (mtime, mtime))


def contents_of(image, into):
    """The files of an image's root by name, read back with mcopy, with
    their host times."""
    back = fat_image.read(image, into)
    found = {}
    for name in os.listdir(back):
        path = os.path.join(back, name)
        with open(path, "rb") as data:
            found[name.upper()] = (data.read(), os.stat(path).st_mtime)
    return found


def check_read_back(image, source, names, work):
    """Every name on the image is one of names, as its source holds it."""
    must_be_clean(image)
    found = contents_of(image, os.path.join(work, "back-" + os.path.basename(image)))
    if sorted(found) != sorted(names):
        raise Failure("%s holds %s, not %s" % (image, sorted(found), sorted(names)))
    for name, (data, mtime) in found.items():
        path = os.path.join(source, name)
        with open(path, "rb") as stream:
            if stream.read() != data:
                raise Failure("%s: %s differs from its source" % (image, name))
        if abs(os.stat(path).st_mtime - mtime) > 2:
            raise Failure("%s: %s has time %d, its source %d"
                          % (image, name, mtime, os.stat(path).st_mtime))


# The cases.

def case_formats(binary, work):
    """Each format takes files up to its room, and gives them back."""
    for size in IMAGE_SIZES:
        where = os.path.join(work, size)
        source = os.path.join(where, "src")
        files = [("EMPTY.TXT", 0), ("ONE.TXT", 1), ("CLUSTER.DAT", 1024), ("ODD.BIN", 77777),
                 ("BIG.BIN", 300000), ("HUGE.BIN", 1300000)]
        lay_files(source, files, mtime=1700000001)
        image = make_image(os.path.join(where, "disk.img"), size)
        free = fat_image.free(image)
        done = run(binary, {"C": source, "A": image}, ["C:\\*.*", "A:"])
        out = text(done)
        if not out.startswith("Drive A: has %d bytes free." % free):
            raise Failure("%s: free space line: %r, mdir says %d" % (size, out[:60], free))
        disks = e2e.copied_names(out)
        if done.returncode != 0 or not disks or not disks[0]:
            raise Failure("%s: status %d\n%s%s" % (size, done.returncode, out,
                                                   done.stderr.decode()))
        check_read_back(image, source, disks[0], where)


def job_tree():
    """Root files of every size, more than one root holds."""
    return floppy_tree.distinct_sizes(floppy_tree.root_files())


def same_as_directories(binary, work, files, destination, made_dirs=()):
    """The run onto images, a fresh one per letter, against the run onto
    host directories of format 1440: the same output and status, the same
    names on the same disks, and images that fsck passes."""
    source = os.path.join(work, "src")
    lay_files(source, files)
    keys = "".join(LETTERS[1:]).encode()
    directories, images = {}, {}
    for letter in LETTERS:
        root = os.path.join(work, "dirs", letter)
        os.makedirs(root)
        image = make_image(os.path.join(work, "img-%s.img" % letter))
        for made in made_dirs:
            os.makedirs(os.path.join(root, made))
            fat_image.tool("mmd", "-i", image, "::" + made)
        directories[letter] = root
        images[letter] = image
    on_dirs = dict(directories, C=source)
    on_dirs.update({letter + "_FORMAT": "1440" for letter in LETTERS})
    by_dir = run(binary, on_dirs, ["C:\\*.*", destination], keys)
    by_image = run(binary, dict(images, C=source), ["C:\\*.*", destination], keys)
    if (by_dir.returncode, by_dir.stdout, by_dir.stderr) != \
       (by_image.returncode, by_image.stdout, by_image.stderr):
        raise Failure("directories gave status %d\n%s%s\nimages gave status %d\n%s%s"
                      % (by_dir.returncode, text(by_dir)[-2000:], by_dir.stderr.decode(),
                         by_image.returncode, text(by_image)[-2000:], by_image.stderr.decode()))
    disks = e2e.copied_names(text(by_image))
    if not any(disks):
        return by_image
    subdir = destination.split(":", 1)[1].strip("\\")

    every = []

    def listed(root):
        path = os.path.join(root, subdir)
        return sorted(name.upper() for name in os.listdir(path)) if os.path.isdir(path) else []

    for letter, names in zip(LETTERS, disks):
        image = images[letter]
        must_be_clean(image)
        back = fat_image.read(image, os.path.join(work, "back", letter))
        on_image = listed(back)
        if on_image != listed(directories[letter]):
            raise Failure("disk %s: image %s, directory %s"
                          % (letter, on_image[:5], listed(directories[letter])[:5]))
        if not set(on_image) <= set(names):
            raise Failure("disk %s: image %s, lines %s" % (letter, on_image[:5], sorted(names)[:5]))
        every += on_image
        for name in on_image:
            with open(os.path.join(source, name), "rb") as a, \
                    open(os.path.join(back, subdir, name), "rb") as b:
                if a.read() != b.read():
                    raise Failure("disk %s: %s differs" % (letter, name))
    # A run that ends by itself has every file on exactly one disk.
    if by_image.returncode == 0 and sorted(every) != sorted(name for name, _ in files):
        raise Failure("%d files on the disks, %d in the source" % (len(every), len(files)))
    return by_image


def case_same_disks_root(binary, work):
    """Into the root, where its 224 entries end a disk as often as its clusters."""
    same_as_directories(binary, work, job_tree(), "A:")


def case_same_disks_subdirectory(binary, work):
    """Into A:\\SUB\\, which grows cluster by cluster."""
    same_as_directories(binary, work, floppy_tree.small_files(count=1500), "A:\\SUB\\",
                        made_dirs=["SUB"])


def case_missing_subdirectory(binary, work):
    """A destination directory that the image lacks refuses the whole disk."""
    done = same_as_directories(binary, work, [("A.TXT", 10), ("B.TXT", 20)], "A:\\NOSUCH\\")
    if any(e2e.copied_names(text(done))) and done.returncode != 3:
        raise Failure("status %d\n%s" % (done.returncode, text(done)))


def mixed_files(count, seed=1440):
    """count files of mostly small sizes, a few large ones."""
    chooser = random.Random(seed)
    return [("F%05d.DAT" % i, 1 + int(60000 * chooser.random() ** 3)) for i in range(count)]


def lower_bound(files, floppy=fat_image.FLOPPY, entries_of=lambda name: 1):
    """The fewest disks that the files' clusters and root entries allow."""
    clusters = sum(floppy.clusters_of(size) for _, size in files)
    entries = sum(entries_of(name) for name, _ in files)
    return max(-(-clusters // floppy.clusters), -(-entries // floppy.root_entries))


def swap_job(binary, work, count):
    """The job onto one image file, moved aside at each prompt and replaced
    by a fresh one: each disk is fsck clean, and every file is on exactly
    one of them, byte for byte. The disks used and the lower bound."""
    source = os.path.join(work, "src")
    files = job_tree()[:count] if count <= 600 else mixed_files(count)
    lay_files(source, files)
    image = make_image(os.path.join(work, "A.IMG"))
    process = subprocess.Popen([binary, "C:\\*.*", "A:"], env=e2e.drive_env({"C": source, "A": image}),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out = b""
    disks = []
    seen = 0
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 1)
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        while out.find(PROMPT, seen) >= 0:
            seen = out.find(PROMPT, seen) + len(PROMPT)
            done = os.path.join(work, "disk%03d.img" % (len(disks) + 1))
            os.rename(image, done)
            disks.append(done)
            make_image(image)
            process.stdin.write(b"\n")
            process.stdin.flush()
    process.stdin.close()
    errors = process.stderr.read()
    status = process.wait()
    if status != 0:
        raise Failure("status %d: %s" % (status, errors.decode()))
    names = e2e.copied_names(out.decode("utf-8", "replace"))
    if names and names[-1]:
        disks.append(image)
    # A create refused for a full root names the file again on the next disk.
    refused = set(line.split()[-1].rstrip(".") for line in errors.decode().splitlines()
                  if line.startswith("Error writing "))
    every = []
    for disk, on_it in zip(disks, names):
        on_it = [name for name in on_it if name not in refused or name in contents_of(
            disk, os.path.join(work, "peek-" + os.path.basename(disk)))]
        check_read_back(disk, source, on_it, work)
        every += on_it
    used = len(disks)
    every.sort()
    if every != sorted(name for name, _ in files):
        raise Failure("%d copies of %d files" % (len(every), len(files)))
    bound = lower_bound(files)
    return used, bound, len(files), sum(size for _, size in files)


def case_swap_at_prompt(binary, work):
    count = int(os.environ.get("IMAGE_JOB_FILES", "700"))
    used, bound, files, total = swap_job(binary, work, count)
    print("%d files, %d bytes: %d disks, lower bound %d, every one fsck clean and read back"
          % (files, total, used, bound))


def lock_held(binary, work):
    image = make_image(os.path.join(work, "a.img"))
    source = os.path.join(work, "src")
    lay_files(source, [("A.TXT", 100)])
    with open(image, "rb") as data:
        before = hashlib.sha256(data.read()).digest()
    with open(image, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        done = run(binary, {"C": source, "A": image}, ["C:\\*.*", "A:"])
    with open(image, "rb") as data:
        after = hashlib.sha256(data.read()).digest()
    return done, before == after


def setting_lines(done):
    """The lines of standard error that name a drive's variable."""
    return [line for line in done.stderr.decode().splitlines() if "DOS_DRIVE_" in line]


def case_locked(binary, work):
    """An image that another program holds: the drive cannot be read."""
    done, unchanged = lock_held(binary, work)
    lines = setting_lines(done)
    if done.returncode != 4 or not unchanged or len(lines) != 1 or "DOS_DRIVE_A:" not in lines[0]:
        raise Failure("status %d, unchanged %s, stderr %r"
                      % (done.returncode, unchanged, done.stderr.decode()))


def bad_images(work):
    fat32 = os.path.join(work, "fat32.img")
    fat_image.tool("mkfs.fat", "-F", "32", "-C", fat32, "40000")
    garbage = os.path.join(work, "garbage.img")
    with open(garbage, "wb") as out:
        out.write(floppy_tree.content("garbage", 1474560))
    short = make_image(os.path.join(work, "short.img"))
    os.truncate(short, 100000)
    empty = os.path.join(work, "empty.img")
    open(empty, "wb").close()
    return [fat32, garbage, short, empty]


def case_bad_images(binary, work):
    """One line naming the variable, for a drive that the run uses alone."""
    source = os.path.join(work, "src")
    lay_files(source, [("A.TXT", 100)])
    good = make_image(os.path.join(work, "good.img"))
    for bad in bad_images(work):
        done = run(binary, {"C": source, "A": bad}, ["C:\\*.*", "A:"])
        lines = setting_lines(done)
        if done.returncode != 4 or len(lines) != 1 or not lines[0].startswith("DOS_DRIVE_A: "):
            raise Failure("%s: status %d, stderr %r" % (bad, done.returncode, lines))
        if "Error reading drive A:." not in done.stderr.decode():
            raise Failure("%s: %r" % (bad, done.stderr.decode()))
        unused = run(binary, {"C": source, "A": good, "B": bad}, ["C:\\*.*", "A:"])
        if unused.returncode != 0 or setting_lines(unused):
            raise Failure("%s, unused: status %d, %r" % (bad, unused.returncode, unused.stderr))
    fresh = make_image(os.path.join(work, "fresh.img"))
    refused = run(binary, {"C": source, "A": fresh, "A_FORMAT": "1440"}, ["C:\\*.*", "A:"])
    lines = setting_lines(refused)
    if refused.returncode != 4 or len(lines) != 1 or "DOS_DRIVE_A_FORMAT" not in lines[0]:
        raise Failure("_FORMAT beside an image: status %d, %r" % (refused.returncode, lines))
    must_be_clean(fresh)


ENDING_SIGNALS = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGALRM", "SIGTERM", "SIGUSR1", "SIGUSR2",
                  "SIGVTALRM", "SIGPROF", "SIGPOLL", "SIGXCPU", "SIGSTKFLT", "SIGPWR", "SIGRTMIN"]
BIG = 48 * 1024 * 1024


def case_signals(binary, work):
    """Every ending signal while the large copy is under way: the copy is
    nowhere on the image, the one before it is whole, and fsck passes."""
    source = os.path.join(work, "src")
    lay_files(source, [("SMALL.TXT", 5000)])
    with open(os.path.join(source, "BIG.DAT"), "wb") as big:
        big.truncate(BIG)
    missed = []
    for name in ENDING_SIGNALS:
        number = getattr(signal, name, None)
        if name == "SIGRTMIN":
            number = signal.SIGRTMIN
        image = make_image(os.path.join(work, name + ".img"), "131072")
        env = e2e.drive_env({"C": source, "A": image})
        # BIG.DAT's copy line comes before its copy starts; SMALL.TXT, which
        # is smaller, after it: so the small file goes first by hand.
        first = subprocess.run([binary, "C:\\SMALL.TXT", "A:"], input=ESC, env=env,
                               capture_output=True)
        if first.returncode != 0:
            raise Failure("small copy: %d %r" % (first.returncode, first.stderr))
        process = subprocess.Popen([binary, "C:\\BIG.DAT", "A:"], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        caught = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            written = written_bytes(process.pid)
            if written > 1024 * 1024:
                process.send_signal(signal.SIGSTOP)
                written = written_bytes(process.pid)
                caught = written < BIG
                process.send_signal(number)
                process.send_signal(signal.SIGCONT)
                break
        process.communicate(ESC)
        if not caught:
            missed.append(name)
            continue
        if process.returncode != -number:
            raise Failure("%s: ended with %d" % (name, process.returncode))
        check_read_back(image, source, ["SMALL.TXT"], os.path.join(work, name))
    if len(missed) == len(ENDING_SIGNALS):
        raise Failure("no copy was caught under way")
    print("%d of %d signals came mid-copy" % (len(ENDING_SIGNALS) - len(missed),
                                             len(ENDING_SIGNALS)))


def traced_calls(log, start, end):
    """The system calls of an strace log from the first whose line holds
    start to the first after it whose line holds end, each as its name and
    its count among the calls of that name (strace's when=)."""
    counts = {}
    calls = []
    inside = False
    for line in log.splitlines():
        name = line.split("(", 1)[0]
        if not name.isidentifier():
            continue  # a signal or the exit
        counts[name] = counts.get(name, 0) + 1
        inside = inside or start in line
        if inside:
            calls.append((name, counts[name]))
            if end in line:
                return calls
    raise Failure("no calls from %r to %r in the trace:\n%s" % (start, end, log[-2000:]))


def traced(binary, env, injections, log=None):
    """A run under strace, each call of injections given what it says; with
    a log, every call is written to it."""
    calls = ",".join(call for call, _ in injections)
    options = ["-e", "trace=" + calls] if calls and not log else []
    for call, what in injections:
        options += ["-e", "inject=%s:%s" % (call, what)]
    strace = ["strace", "-qq", "-o", log or "/dev/null"] + options
    return subprocess.run(strace + [binary, "C:\\*.*", "A:"], input=ESC, env=env,
                          capture_output=True)


# The ways an image is made, as the host allows: a file of no name linked
# into place; where that cannot be linked, a hidden file renamed into
# place; where the rename takes no flag, that file linked into place.
MADE_WAYS = [
    ("unnamed", []),
    ("hidden", [("linkat", "error=ENOENT")]),
    ("linked", [("linkat", "error=ENOENT"), ("renameat2", "error=EINVAL")]),
]


def case_series_made_under_signals(binary, work):
    """SIGKILL or SIGTERM at each system call while a series image is made,
    in each way it is made: no SET01.IMG, or a whole one that fsck passes,
    and no other file but a hidden one that SIGKILL left; the run again
    then copies everything."""
    if not shutil.which("strace"):
        raise Skip("strace is not installed")
    files = [("BIG.DAT", 70000), ("SMALL.TXT", 5000)]
    source = os.path.join(work, "src")
    lay_files(source, files)
    out = os.path.join(work, "out")
    drives = {"C": source, "A": os.path.join(out, "SET??.IMG"), "A_FORMAT": "1440"}
    env = e2e.drive_env(drives)
    # LeakSanitizer, in a build that has it, cannot run under strace.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    image = os.path.join(out, "SET01.IMG")
    log = os.path.join(work, "trace")
    runs = leftovers = 0
    for way, refusals in MADE_WAYS:
        os.makedirs(out)
        tracing = traced(binary, env, refusals, log)
        if tracing.returncode != 0:
            raise Skip("strace cannot trace here: %s" % tracing.stderr.decode()[-200:])
        shutil.rmtree(out)
        with open(log) as stream:
            # Made at the first copy onto it: the copy lines of the two.
            calls = traced_calls(stream.read(), '"BIG.DAT ', '"SMALL.TXT ')
        refused = set(call for call, _ in refusals)
        for call, number in calls:
            if call in refused:
                continue
            for name in ("SIGKILL", "SIGTERM"):
                where = "%s, %s at %s #%d" % (way, name, call, number)
                os.makedirs(out)
                done = traced(binary, env,
                              refusals + [(call, "signal=%s:when=%d" % (name, number))])
                runs += 1
                number_of = int(getattr(signal, name))
                if done.returncode not in (-number_of, 128 + number_of):
                    raise Failure("%s: status %d, not the signal\n%s"
                                  % (where, done.returncode, done.stderr.decode()[-400:]))
                left = sorted(os.listdir(out))
                if "SET01.IMG" in left:
                    left.remove("SET01.IMG")
                    if os.path.getsize(image) != 1474560:
                        raise Failure("%s: SET01.IMG of %d bytes"
                                      % (where, os.path.getsize(image)))
                    found = fat_image.damage(image)
                    if found:
                        raise Failure("%s: fsck.fat -n SET01.IMG:\n%s" % (where, found))
                if left and (name != "SIGKILL" or any(not n.startswith(".") for n in left)):
                    raise Failure("%s: left %s beside the series" % (where, left))
                leftovers += len(left)
                again = run(binary, drives, ["C:\\*.*", "A:"])
                members = [n for n in sorted(os.listdir(out)) if not n.startswith(".")]
                if again.returncode != 0 or members != ["SET01.IMG"]:
                    raise Failure("%s, the run again: status %d, %s\n%s"
                                  % (where, again.returncode, os.listdir(out),
                                     again.stderr.decode()))
                back = os.path.join(work, "back")
                check_read_back(image, source, [file_name for file_name, _ in files], back)
                shutil.rmtree(back)
                shutil.rmtree(out)
    print("%d runs killed while SET01.IMG was made; SIGKILL left %d hidden files"
          % (runs, leftovers))


def file_size_limit(limit):
    """A preexec_fn: writes past limit bytes of a file fail with EFBIG."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def failed_copies(done):
    return set(line[len("Error writing "):].rstrip(".")
               for line in done.stderr.decode().splitlines() if line.startswith("Error writing "))


# A write of the image that fails part way through a copy: each is
# (name, the image's files before, the destination, files of the source, the
# copies that fail). The source's files are larger than the limit lets onto
# the image.
FAILED_WRITES = [
    ("a new file", [], "A:", [("BIG.DAT", 200000)], {"BIG.DAT"}),
    ("over an old file", [("OLD.TXT", 3000)], "A:", [("OLD.TXT", 200000)], {"OLD.TXT"}),
    ("over an old file in a subdirectory", [("SUB/OLD.TXT", 3000)], "A:\\SUB\\",
     [("OLD.TXT", 200000)], {"OLD.TXT"}),
]


def tree_of(image, into):
    """Every file of an image by its path, read back with mcopy: its bytes
    and host time."""
    back = fat_image.read(image, into)
    found = {}
    for directory, _, names in os.walk(back):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as data:
                found[os.path.relpath(path, back).upper()] = (data.read(), os.stat(path).st_mtime)
    return found


def case_failed_writes(binary, work):
    """A host write of the image that fails (past a file size limit) fails
    the copy: "Error writing", status 3, no part of the copy on the image,
    an old file that it was to replace left as it was, and fsck passes."""
    limit = 100000  # past the FATs and the root, inside the data
    for label, before, destination, files, failing in FAILED_WRITES:
        where = os.path.join(work, label.replace(" ", "_"))
        source = os.path.join(where, "src")
        lay_files(source, files)
        image = make_image(os.path.join(where, "a.img"))
        old = os.path.join(where, "old")
        for path, size in before:
            lay_files(old, [(os.path.basename(path), size)])
            if "/" in path:
                fat_image.tool("mmd", "-i", image, "::" + os.path.dirname(path))
            fat_image.tool("mcopy", "-m", "-i", image,
                           os.path.join(old, os.path.basename(path)), "::" + path)
        held = tree_of(image, os.path.join(where, "before"))
        done = run(binary, {"C": source, "A": image}, ["C:\\*.*", destination],
                   preexec_fn=file_size_limit(limit))
        if done.returncode != 3 or failed_copies(done) != failing:
            raise Failure("%s: status %d, failed %s\n%s%s" % (
                label, done.returncode, sorted(failed_copies(done)), text(done),
                done.stderr.decode()))
        must_be_clean(image)
        after = tree_of(image, os.path.join(where, "after"))
        if after != held:
            raise Failure("%s: the image held %s, now %s" % (
                label, sorted((n, len(d)) for n, (d, _) in held.items()),
                sorted((n, len(d)) for n, (d, _) in after.items())))


def mount_tmpfs(root, options):
    """A tmpfs of its own on root, or a skip where mounting is not allowed."""
    os.makedirs(root, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", root],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Skip("cannot mount a tmpfs here: %s" % done.stderr.strip())


def check_announced(done, image, source, work):
    """Each copy line names a file that is on the image whole, or one that
    the run reports failed and that is not on it; fsck passes."""
    failed = failed_copies(done)
    disks = e2e.copied_names(text(done))
    if done.returncode != 3 or not failed or len(disks) != 1:
        raise Failure("status %d, failed %s\n%s%s" % (
            done.returncode, sorted(failed), text(done), done.stderr.decode()))
    must_be_clean(image)
    found = contents_of(image, work)
    wanted = sorted(name for name in disks[0] if name not in failed)
    if sorted(found) != wanted:
        raise Failure("the image holds %s, its copy lines less the failures %s"
                      % (sorted(found), wanted))
    for name, (data, _) in found.items():
        with open(os.path.join(source, name), "rb") as stream:
            if stream.read() != data:
                raise Failure("%s differs from its source" % name)


def case_full_tmpfs(binary, work):
    """An image made sparse, on a tmpfs that fills before it does: the
    writes that find no room fail their copies, as a single image from
    mkfs.fat and as a series image that the run makes (whose copies go in
    the kernel)."""
    source = os.path.join(work, "src")
    lay_files(source, [("F%d.DAT" % n, 180000 + n) for n in range(1, 9)])
    mount = os.path.join(work, "mnt")
    for label in ("image", "series"):
        mount_tmpfs(mount, "size=1m")
        try:
            if label == "image":
                image = make_image(os.path.join(mount, "A.IMG"))
                drives = {"C": source, "A": image}
            else:
                image = os.path.join(mount, "SET01.IMG")
                drives = {"C": source, "A": os.path.join(mount, "SET??.IMG"), "A_FORMAT": "1440"}
            done = run(binary, drives, ["C:\\*.*", "A:"])
            try:
                check_announced(done, image, source, os.path.join(work, "back-" + label))
            except Failure as failure:
                raise Failure("%s: %s" % (label, failure))
        finally:
            e2e.unmount(mount)


def series_images(directory):
    return sorted(os.path.join(directory, name) for name in os.listdir(directory))


def fill_series(binary, work, files, destination="A:", keys=None, fmt="1440", pattern="SET??.IMG"):
    """A series filled from files, keys at the prompts (Enter at each by
    default): the run, and the images it left."""
    source = os.path.join(work, "src")
    if not os.path.isdir(source):
        lay_files(source, files)
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    if keys is None:
        keys = b"\n" * 200
    done = run(binary, {"C": source, "A": os.path.join(out, pattern), "A_FORMAT": fmt},
               ["C:\\*.*", destination], keys)
    return done, series_images(out)


def check_series(done, images, files, work, subdir=""):
    """One image per disk, each fsck clean, holding exactly the copies that
    its free-space line heads; every file on exactly one of them."""
    source = os.path.join(work, "src")
    disks = e2e.copied_names(text(done))
    if len(images) != len(disks):
        raise Failure("%d images for %d disks\n%s" % (len(images), len(disks), text(done)[-800:]))
    failed = set(line.split()[-1].rstrip(".") for line in done.stderr.decode().splitlines()
                 if line.startswith("Error writing "))
    every = []
    for number, (image, names) in enumerate(zip(images, disks), 1):
        if not image.endswith("%02d.IMG" % number):
            raise Failure("disk %d is %s" % (number, image))
        must_be_clean(image)
        back = fat_image.read(image, os.path.join(work, "back%02d" % number))
        held = sorted(os.listdir(os.path.join(back, subdir))) if os.path.isdir(
            os.path.join(back, subdir)) else []
        wanted = sorted(name for name in names if name not in failed or name in held)
        if held != wanted:
            raise Failure("image %d holds %s, its copy lines %s" % (number, held[:6], wanted[:6]))
        for name in held:
            with open(os.path.join(source, name), "rb") as a, \
                    open(os.path.join(back, subdir, name), "rb") as b:
                if a.read() != b.read():
                    raise Failure("image %d: %s differs" % (number, name))
        every += held
    if sorted(every) != sorted(name for name, _ in files):
        raise Failure("%d copies of %d files" % (len(every), len(files)))
    return failed


def case_series(binary, work):
    """Enter at every prompt: SET01.IMG, SET02.IMG ..., made fresh as mkfs.fat makes them."""
    files = job_tree()
    done, images = fill_series(binary, work, files)
    if done.returncode != 0:
        raise Failure("status %d: %s" % (done.returncode, done.stderr.decode()))
    check_series(done, images, files, work)
    fresh = make_image(os.path.join(work, "fresh.img"))
    with open(fresh, "rb") as a, open(images[0], "rb") as b:
        mkfs, ours = a.read(62), b.read(62)
    # The BPB and the extended fields, but for the OEM name and the serial number.
    for start, end in ((11, 39), (43, 62)):
        if mkfs[start:end] != ours[start:end]:
            raise Failure("boot sector bytes %d..%d: %r, mkfs.fat %r"
                          % (start, end, ours[start:end], mkfs[start:end]))


def case_series_letters(binary, work):
    """A letter typed at the prompt, this drive's or one that DOS does not
    know (asked again, then Enter), moves to the next image once, as Enter does."""
    files = job_tree()[:300]
    by_enter, _ = fill_series(binary, os.path.join(work, "enter"), files)
    for keys in (b"A" * 200, b"Z\n" * 200):
        where = os.path.join(work, keys[:1].decode())
        done, images = fill_series(binary, where, files, keys=keys)
        if done.returncode != by_enter.returncode or \
                e2e.copied_names(text(done)) != e2e.copied_names(text(by_enter)):
            raise Failure("keys %r: status %d\n%s" % (keys[:2], done.returncode, text(done)[-800:]))
        check_series(done, images, files, where)


def case_series_subdirectory_growth(binary, work):
    """Into A:\\SUB\\ of existing images: the clusters the subdirectory
    grows by are counted with the copies, so none fails for want of one."""
    files = floppy_tree.small_files(count=2500)
    out = os.path.join(work, "out")
    os.makedirs(out)
    for number in range(1, 8):
        image = make_image(os.path.join(out, "SET%02d.IMG" % number))
        fat_image.tool("mmd", "-i", image, "::SUB")
    done, images = fill_series(binary, work, files, "A:\\SUB\\")
    if done.returncode != 0:
        raise Failure("status %d: %s" % (done.returncode, done.stderr.decode()))
    used = images[:len(e2e.copied_names(text(done)))]
    failed = check_series(done, used, files, work, "SUB")
    if failed:
        raise Failure("copies failed: %s" % sorted(failed)[:6])


def case_series_existing(binary, work):
    """An existing image is used as it stands, its own format and files kept."""
    out = os.path.join(work, "out")
    os.makedirs(out)
    old = make_image(os.path.join(out, "SET01.IMG"), "720")
    with open(os.path.join(work, "OLD.TXT"), "wb") as data:
        data.write(b"old")
    fat_image.tool("mcopy", "-i", old, os.path.join(work, "OLD.TXT"), "::OLD.TXT")
    free = fat_image.free(old)
    files = [("NEW.TXT", 5000)]
    done, images = fill_series(binary, work, files)
    if not text(done).startswith("Drive A: has %d bytes free." % free) or len(images) != 1:
        raise Failure("%r, images %s" % (text(done)[:80], images))
    must_be_clean(old)
    back = contents_of(old, os.path.join(work, "back"))
    if sorted(back) != ["NEW.TXT", "OLD.TXT"] or back["OLD.TXT"][0] != b"old":
        raise Failure("SET01.IMG holds %s" % sorted(back))


def case_series_ends(binary, work):
    """Out of numbers, the drive cannot be read; and a series needs a format."""
    files = [("F%d.DAT" % i, 300000) for i in range(12)]
    done, images = fill_series(binary, work, files, fmt="360", pattern="S?.IMG")
    if done.returncode != 4 or len(images) != 9 or \
            "Error reading drive A:." not in done.stderr.decode():
        raise Failure("status %d, %d images: %s" % (done.returncode, len(images),
                                                   done.stderr.decode()))
    source = os.path.join(work, "src")
    unformatted = run(binary, {"C": source, "A": os.path.join(work, "S??.IMG")}, ["C:\\*.*", "A:"])
    if unformatted.returncode != 4 or len(setting_lines(unformatted)) != 1:
        raise Failure("no _FORMAT: status %d, %r" % (unformatted.returncode, unformatted.stderr))


def case_series_into_subdirectories(binary, work):
    """A series into A:\\FILES\\ or A:\\A\\B\\ with no image made by hand: each
    image the run makes holds the destination's directories, and every
    file lands there once."""
    files = job_tree()
    for destination, subdir in (("A:\\FILES\\", "FILES"), ("A:\\A\\B\\", "A/B")):
        where = os.path.join(work, subdir.replace("/", "-"))
        done, images = fill_series(binary, where, files, destination)
        if done.returncode != 0:
            raise Failure("%s: status %d: %s" % (destination, done.returncode,
                                                 done.stderr.decode()[-400:]))
        check_series(done, images, files, where, subdir)
        parent, _, last = subdir.rpartition("/")
        for image in images:
            listing = fat_image.tool("mdir", "-i", image, "::/" + parent)
            if not any(line.split()[:2] == [last, "<DIR>"] for line in listing.splitlines()):
                raise Failure("%s: mdir ::/%s shows no %s:\n%s" % (image, parent, last, listing))


def held_by(image, work):
    """The names of the files anywhere on an image."""
    back = fat_image.read(image, os.path.join(work, "back-" + os.path.basename(image)))
    return sorted(name for _, _, names in os.walk(back) for name in names)


def case_series_no_empty_image(binary, work):
    """A series leaves no image that holds nothing the run wrote: a disk
    that nothing fits on (a file too large for the format) is offered again
    under the same number at each Enter, and made only at a write onto it."""
    huge = ("HUGE.DAT", 800000)
    fills = [("F%d.DAT" % n, 200000 + n) for n in range(5)]
    cases = [
        # label, files, destination, keys, images with their copies
        ("too large, into A:", [huge], "A:", b"\n" * 5 + ESC, 0),
        ("too large, into A:\\FILES\\", [huge], "A:\\FILES\\", b"\n" * 5 + ESC, 0),
        ("two disks, then too large", fills + [huge], "A:", b"\n" * 5 + ESC, 2),
    ]
    for label, files, destination, keys, wanted in cases:
        where = os.path.join(work, label.split(",")[0].replace(" ", "-") + str(len(destination)))
        done, images = fill_series(binary, where, files, destination, keys, fmt="720")
        readings = e2e.copied_names(text(done))
        if done.returncode != 0 or len(readings) != keys.count(b"\n") + 1 or \
                len(images) != wanted:
            raise Failure("%s: status %d, %d readings, images %s\n%s"
                          % (label, done.returncode, len(readings),
                             [os.path.basename(image) for image in images], text(done)[-600:]))
        disks = [names for names in readings if names]
        for number, (image, names) in enumerate(zip(images, disks), 1):
            if not image.endswith("SET%02d.IMG" % number):
                raise Failure("%s: disk %d is %s" % (label, number, image))
            must_be_clean(image)
            held = held_by(image, where)
            if not held or held != sorted(names):
                raise Failure("%s: %s holds %s, its copy lines %s" % (label, image, held, names))


def image_with_sub(image, work, files):
    """A fresh 1440 image whose SUB holds files, put there by mtools."""
    make_image(image)
    fat_image.tool("mmd", "-i", image, "::SUB")
    staged = os.path.join(work, "staged")
    lay_files(staged, files)
    for name, _ in files:
        fat_image.tool("mcopy", "-i", image, os.path.join(staged, name), "::SUB/" + name)
    return staged


def case_one_image_two_letters(binary, work):
    """A: and B: naming one image, however spelled, are one drive: A:\\SUB's
    files go onto B:\\ and fsck passes; onto their own place they are refused."""
    files = [("FIRST.DAT", 9000), ("SECOND.TXT", 3000)]
    cases = [
        # name, B: from the image's path, the destination, A:'s format if a series
        ("the same path", lambda image: image, "B:\\", None),
        ("another spelling", lambda image: os.path.join(os.path.dirname(image), "..",
                                                         "d", "a.img"), "B:\\", None),
        ("a symbolic link", lambda image: link_to(image, "link.img"), "B:\\", None),
        ("a hard link", lambda image: hard_link(image, "hard.img"), "B:\\", None),
        ("onto itself", lambda image: image, "B:\\SUB\\", None),
        ("a series", lambda image: image, "B:\\", "1440"),
        ("a series spelled otherwise", lambda image: os.path.join(
            os.path.dirname(image), ".", os.path.basename(image)), "B:\\", "1440"),
    ]
    problems = []
    for name, spell, destination, fmt in cases:
        try:
            one_drive_of_two_letters(binary, os.path.join(work, name.replace(" ", "_")), files,
                                     spell, destination, fmt)
        except Failure as failure:
            problems.append("%s: %s" % (name, failure))
    if problems:
        raise Failure("\n  ".join(problems))


def one_drive_of_two_letters(binary, where, files, spell, destination, fmt):
    """One case of the above in where."""
    names = [name for name, _ in files]
    os.makedirs(os.path.join(where, "d"))
    image = os.path.join(where, "d", "SET01.IMG" if fmt else "a.img")
    staged = image_with_sub(image, where, files)
    path = os.path.join(where, "d", "SET??.IMG") if fmt else image
    drives = {"A": path, "B": spell(path)}
    if fmt:
        drives.update({"A_FORMAT": fmt, "B_FORMAT": fmt})
    done = run(binary, drives, ["A:\\SUB\\*.*", destination])
    onto_itself = destination.endswith("SUB\\")
    said = done.stderr.decode().splitlines()[1:]
    if onto_itself:
        refused = ["Cannot copy %s onto itself." % name for name in names]
        if done.returncode != 3 or said != refused:
            raise Failure("status %d, %r" % (done.returncode, said))
    elif done.returncode != 0 or said:
        raise Failure("status %d, %r" % (done.returncode, said))
    must_be_clean(image)
    back = fat_image.read(image, os.path.join(where, "back"))
    root = sorted(["SUB"] + ([] if onto_itself else names))
    if sorted(os.listdir(back)) != root:
        raise Failure("the root holds %s" % os.listdir(back))
    for name in names:
        held = [os.path.join(back, "SUB", name)]
        if not onto_itself:
            held.append(os.path.join(back, name))
        for copy in held:
            with open(os.path.join(staged, name), "rb") as a, open(copy, "rb") as b:
                if a.read() != b.read():
                    raise Failure("%s differs from its source" % copy)


def link_to(path, name):
    link = os.path.join(os.path.dirname(os.path.dirname(path)), name)
    os.symlink(path, link)
    return link


def hard_link(path, name):
    link = os.path.join(os.path.dirname(os.path.dirname(path)), name)
    os.link(path, link)
    return link


def unusable_drives(work):
    """Values of DOS_DRIVE_A that no drive can be made of, each with its
    other variables, the keys for the prompts, and the reason that follows
    the value on standard error (None: no line) and the status."""
    os.mkfifo(os.path.join(work, "fifo"))
    os.symlink(os.path.join(work, "nowhere"), os.path.join(work, "dangling"))
    image = make_image(os.path.join(work, "a.img"))
    literal = make_image(os.path.join(work, "L??X??.IMG"))
    out = os.path.join(work, "out")
    os.makedirs(out)
    series = {"A_FORMAT": "1440"}
    return [
        ("a FIFO", os.path.join(work, "fifo"), {}, ESC,
         "is neither a directory nor a disk image", 4),
        ("a device", "/dev/null", {}, ESC, "is neither a directory nor a disk image", 4),
        ("a broken link", os.path.join(work, "dangling"), {}, ESC, "is a broken link", 4),
        ("ten ?", os.path.join(out, "S??????????.IMG"), series, ESC,
         "has a run of more than 9 ?: a series has at most 9", 4),
        ("two runs of ?", os.path.join(out, "S??X??.IMG"), series, ESC,
         "has more than one run of ?: a series has one", 4),
        ("a *", os.path.join(out, "S*.IMG"), series, ESC,
         "has a *: a series is named with a run of ?", 4),
        ("a / after an image", image + "/", {}, ESC, "names a file as a directory", 4),
        ("a / after a series", os.path.join(out, "SET??.IMG") + "/", series, ESC,
         "names a series as a directory", 4),
        ("out of numbers", os.path.join(out, "S?.IMG"), {"A_FORMAT": "360"}, b"\n" * 20,
         "has no number after 9", 4),
        # What exists is taken as it stands, whatever its name holds.
        ("an image named with ?", literal, {}, ESC, None, 0),
        # A missing directory is what DOS says of it.
        ("a missing directory", os.path.join(work, "missing"), {}, ESC, None, 4),
    ]


def case_unusable_drives(binary, work):
    """A drive that cannot be read before the first prompt, or a series out
    of numbers: one line that names the variable and says why."""
    source = os.path.join(work, "src")
    lay_files(source, [("F%d.DAT" % i, 300000) for i in range(10)])
    problems = []
    for name, value, others, keys, reason, status in unusable_drives(work):
        drives = dict(others, C=source, A=value)
        done = run(binary, drives, ["C:\\*.*", "A:"], keys)
        lines = setting_lines(done)
        wanted = ["DOS_DRIVE_A: %s %s" % (value, reason)] if reason else []
        if done.returncode != status or lines != wanted:
            problems.append("%s: status %d, %r; expected %d, %r"
                            % (name, done.returncode, lines, status, wanted))
        elif status == 4 and not done.stderr.decode().endswith("Error reading drive A:.\n"):
            problems.append("%s: %r" % (name, done.stderr.decode()))
    if problems:
        raise Failure("\n  ".join(problems))


# Host names of every kind that a long name keeps: all lower case, mixed
# case, long, with blanks and + , ; = [ ], not ASCII, many dots.
LONG_NAMES = ["readme.txt", "lower.TXT", "UPPER.txt", "MixedCase.Txt", "Ab.c",
              "a long file name.data", "with blanks and +,;=[].txt", "naïve café.txt",
              "x.y.z.tar.gz", "Ωmega", "trailing dot.", "name with 255 " + "x" * 241,
              "python-3.11.4.tar.gz", "python-3.12.0.tar.gz"]


def root_span(image):
    """Where an image's root directory lies, and its bytes."""
    with open(image, "rb") as stream:
        boot = stream.read(512)
    sector = int.from_bytes(boot[11:13], "little")
    reserved = int.from_bytes(boot[14:16], "little")
    fats = boot[16]
    count = int.from_bytes(boot[17:19], "little")
    fat_sectors = int.from_bytes(boot[22:24], "little")
    return (reserved + fats * fat_sectors) * sector, count * 32


def root_entries(image):
    """The root directory of an image, file by file: the long-name entries
    and the short entry of each, as stored."""
    offset, size = root_span(image)
    with open(image, "rb") as stream:
        stream.seek(offset)
        root = stream.read(size)
    files, pending = [], []
    for at in range(0, len(root), 32):
        entry = root[at:at + 32]
        if entry[0] == 0:
            break
        if entry[0] == 0xE5:
            pending = []
            continue
        pending.append(entry)
        if entry[11] != 0x0F:
            files.append(pending)
            pending = []
    return files


def comparable(entries):
    """What mcopy and diskfill must agree on: every long entry but its
    checksum, and the short entry's attributes, case bits and size, and its
    name when it is no alias. An alias is the one that the copy line shows
    (HOLIDA~1.JPE, by the drive's rule for aliases), where mcopy keeps
    characters of code page 850 and cuts multi-dot names otherwise."""
    short = entries[-1]
    name = b"(alias)" if b"~" in short[:8] or entries[:-1] else short[:11]
    return ([entry[:13] + entry[14:] for entry in entries[:-1]],
            name, short[11:13], short[28:32])


def case_long_names_like_mcopy(binary, work):
    """Each host name stored as mcopy -m stores it on a fresh image."""
    source = os.path.join(work, "src")
    os.makedirs(source)
    for number, name in enumerate(LONG_NAMES):
        with open(os.path.join(source, name), "wb") as data:
            data.write(b"%d" % number * (number + 1))
    ours = make_image(os.path.join(work, "ours.img"))
    done = run(binary, {"C": source, "A": ours}, ["C:\\*.*", "A:"])
    if done.returncode != 0:
        raise Failure("status %d: %s" % (done.returncode, done.stderr.decode()))
    must_be_clean(ours)
    listing = fat_image.tool("mdir", "-i", ours, "::").encode("latin-1").decode("utf-8")
    for name in LONG_NAMES:
        # An 8.3 name shows as its short name, in its case.
        shown = name.rstrip(".")
        short = "%-8s %s" % tuple(shown.split(".", 1)) if shown.count(".") == 1 else shown
        if shown not in listing and short not in listing:
            raise Failure("mdir does not show %r:\n%s" % (name, listing))
    mismatched = []
    for number, name in enumerate(LONG_NAMES):
        theirs = make_image(os.path.join(work, "theirs%d.img" % number))
        fat_image.tool("mcopy", "-m", "-i", theirs, os.path.join(source, name), "::")
        (by_mcopy,) = root_entries(theirs)
        wanted = comparable(by_mcopy)
        mine = [comparable(entries) for entries in root_entries(ours)]
        if wanted not in mine:
            mismatched.append("%r: mcopy %r" % (name, wanted))
    if mismatched:
        raise Failure("not as mcopy stores them:\n" + "\n".join(mismatched) + "\nours: %r"
                      % [comparable(entries) for entries in root_entries(ours)])


def long_name_of(entries):
    """The long name that a file's long-name entries spell, or None."""
    if len(entries) == 1:
        return None
    units = b"".join(entry[1:11] + entry[14:26] + entry[28:32] for entry in reversed(entries[:-1]))
    return units.decode("utf-16-le").split("\0")[0]


def short_name_of(entries):
    short = entries[-1]
    base, ext = short[:8].decode("latin-1").rstrip(), short[8:11].decode("latin-1").rstrip()
    return base + "." + ext if ext else base


def checksum(short_name):
    """The checksum of an 11-byte short name that its long entries carry."""
    total = 0
    for byte in short_name:
        total = (((total & 1) << 7) + (total >> 1) + byte) & 0xFF
    return total


def rename_short_entry(image, old, new):
    """Gives the root's short entry named old (11 bytes) the name new, and
    its long entries their new checksum, as another writer of long names
    might have named it."""
    offset, size = root_span(image)
    with open(image, "r+b") as stream:
        stream.seek(offset)
        root = bytearray(stream.read(size))
        for at in range(0, size, 32):
            if root[at:at + 11] != old:
                continue
            root[at:at + 11] = new
            before = at - 32
            while before >= 0 and root[before + 11] == 0x0F and root[before] != 0xE5:
                root[before + 13] = checksum(new)
                before -= 32
            stream.seek(offset)
            stream.write(root)
            return
    raise Failure("%s holds no %r" % (image, old))


def check_long_names(image, wanted, work):
    """The root holds the files of wanted (name: bytes) and no other, fsck
    passes, no long name stands on two entries (as VFAT compares names,
    without regard to case), and each name gives its own bytes."""
    must_be_clean(image)
    files = root_entries(image)
    names = [long_name_of(entries) or short_name_of(entries) for entries in files]
    folded = [name.lower() for name in names]
    if len(set(folded)) != len(folded) or sorted(names) != sorted(wanted):
        raise Failure("root holds %r, not %r" % (
            [(long_name_of(entries), short_name_of(entries)) for entries in files], sorted(wanted)))
    for name, data in wanted.items():
        found = fat_image.tool("mtype", "-i", image, "::" + name).encode("latin-1")
        if found != data:
            raise Failure("%r holds %r, not %r" % (name, found[:40], data[:40]))


def write_source(directory, files):
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):
        os.remove(os.path.join(directory, name))
    for name, data in files.items():
        with open(os.path.join(directory, name), "wb") as stream:
            stream.write(data)


def copy_onto(binary, image, source, files):
    write_source(source, files)
    done = run(binary, {"C": source, "A": image}, ["C:\\*.*", "A:"])
    if done.returncode != 0 or len(e2e.copied_names(text(done))[0]) != len(files):
        raise Failure("status %d\n%s%s" % (done.returncode, text(done), done.stderr.decode()))


def case_long_names_across_runs(binary, work):
    """A rerun with one more file whose alias another run gave to another
    name: each long name stays on its own file, once, and the same job
    again replaces the files."""
    image = make_image(os.path.join(work, "disk.img"))
    source = os.path.join(work, "src")
    first = {"Long name file.txt": b"file, first run\n"}
    copy_onto(binary, image, source, first)
    check_long_names(image, first, work)
    # Alpha's alias is now the one the first run gave to "Long name file.txt".
    second = {"Long name file.txt": b"file, second run\n" * 3,
              "Long name alpha.txt": b"alpha\n" * 5}
    for again in range(2):
        copy_onto(binary, image, source, second)
        check_long_names(image, second, work)


def case_long_names_onto_other_short_names(binary, work):
    """One run onto an image whose long names stand under other short names
    than the run's aliases, and a short name held by another long name."""
    image = make_image(os.path.join(work, "disk.img"))
    staged = os.path.join(work, "staged")
    kept = {"Long name zzz.txt": b"zzz, left alone\n", "Long name file.txt": b"file, old\n"}
    write_source(staged, kept)
    for name in sorted(kept, reverse=True):  # zzz takes LONGNA~1.TXT, file LONGNA~2.TXT
        fat_image.tool("mcopy", "-m", "-i", image, os.path.join(staged, name), "::")
    if [short_name_of(entries) for entries in root_entries(image)] != \
            ["LONGNA~1.TXT", "LONGNA~2.TXT"]:
        raise Failure("mcopy gave %r" % root_entries(image))
    # The source's aliases: file LONGNA~1.TXT, new LONGNA~2.TXT.
    source = os.path.join(work, "src")
    files = {"Long name file.txt": b"file, new\n" * 4, "Long name new.txt": b"new\n" * 2}
    copy_onto(binary, image, source, files)
    check_long_names(image, dict(files, **{"Long name zzz.txt": kept["Long name zzz.txt"]}), work)


def case_short_name_under_a_long_name(binary, work):
    """A source of an 8.3 name replaces the file of that short name, whose
    long name goes with the data it named."""
    image = make_image(os.path.join(work, "disk.img"))
    staged = os.path.join(work, "staged")
    source = os.path.join(work, "src")
    write_source(staged, {"Read me first.txt": b"read me\n"})
    fat_image.tool("mcopy", "-m", "-i", image, os.path.join(staged, "Read me first.txt"), "::")
    rename_short_entry(image, b"README~1TXT", b"README  TXT")
    must_be_clean(image)
    files = {"README.TXT": b"the short one\n" * 3}
    copy_onto(binary, image, source, files)
    check_long_names(image, files, work)


PARTITION_START = 2048  # sectors, as partitioning tools align the first one


def make_mbr_image(path, work, mib=16):
    """A hard-disk image: an MBR whose first partition is a FAT16 volume."""
    volume = os.path.join(work, "volume.img")
    fat_image.tool("mkfs.fat", "-F", "16", "-h", str(PARTITION_START), "-C", volume,
                   str(mib * 1024))
    sectors = os.path.getsize(volume) // 512
    mbr = bytearray(PARTITION_START * 512)
    entry = bytearray(16)
    entry[0] = 0x80
    entry[4] = 0x06
    entry[8:12] = PARTITION_START.to_bytes(4, "little")
    entry[12:16] = sectors.to_bytes(4, "little")
    mbr[446:462] = entry
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as out, open(volume, "rb") as data:
        out.write(mbr)
        shutil.copyfileobj(data, out)
    os.remove(volume)
    return path


def partition_clean(image, work):
    volume = os.path.join(work, "partition.img")
    with open(image, "rb") as data, open(volume, "wb") as out:
        data.seek(PARTITION_START * 512)
        shutil.copyfileobj(data, out)
    must_be_clean(volume)


def case_mbr_image(binary, work):
    """A hard-disk image as the source of a run, and as its destination."""
    disk = make_mbr_image(os.path.join(work, "hd.img"), work)
    at = "%s@@%d" % (disk, PARTITION_START * 512)
    staged = os.path.join(work, "staged")
    files = floppy_tree.distinct_sizes(floppy_tree.root_files())[:60]
    lay_files(staged, files, mtime=1700000000)
    fat_image.tool("mmd", "-i", at, "::GAMES")
    names = [name for name, _ in files]
    fat_image.tool("mcopy", "-m", "-i", at, *[os.path.join(staged, name) for name in names],
                   "::GAMES")
    out = os.path.join(work, "out")
    os.makedirs(out)
    done = run(binary, {"D": disk, "A": out}, ["D:\\GAMES\\*.*", "A:"])
    if done.returncode != 0 or sorted(os.listdir(out)) != sorted(names):
        raise Failure("from the MBR image: status %d, %d of %d files: %s"
                      % (done.returncode, len(os.listdir(out)), len(names), done.stderr.decode()))
    for name in names:
        with open(os.path.join(out, name), "rb") as a, open(os.path.join(staged, name), "rb") as b:
            if a.read() != b.read():
                raise Failure("%s differs" % name)
        if abs(os.stat(os.path.join(out, name)).st_mtime - 1700000000) > 2:
            raise Failure("%s lost its time" % name)
    # And back onto it, into its root, long names and all.
    source = os.path.join(work, "src")
    lay_files(source, [("a long name %d.bin" % i, 10000 * i) for i in range(1, 30)])
    done = run(binary, {"C": source, "D": disk}, ["C:\\*.*", "D:"])
    if done.returncode != 0:
        raise Failure("onto the MBR image: status %d, %s" % (done.returncode, done.stderr.decode()))
    partition_clean(disk, work)
    back = fat_image.read(at, os.path.join(work, "back"))
    for i in range(1, 30):
        name = "a long name %d.bin" % i
        with open(os.path.join(back, name), "rb") as a, open(os.path.join(source, name), "rb") as b:
            if a.read() != b.read():
                raise Failure("%s differs" % name)


# 74 long names take 222 of a 1440 root's 224 entries (3 each, as mcopy
# writes them), and the files to fit in the 2 left: the largest needs 3
# entries on an image.
FILLED_ROOT = [("long file name %d.txt" % i, 1) for i in range(1, 75)]
INTO_TWO_ENTRIES = [("a long name.txt", 30000), ("B.TXT", 20000), ("C.TXT", 10000)]


def into_two_entries(binary, work, drive, extra=None):
    """The run from INTO_TWO_ENTRIES onto drive (its DOS_DRIVE_A settings),
    ended with Esc at the prompt: its copy lines of the first disk, after
    checking that no copy failed."""
    source = os.path.join(work, "src")
    lay_files(source, INTO_TWO_ENTRIES)
    done = run(binary, dict(drive, C=source), ["C:\\*.*", "A:"])
    said = text(done) + done.stderr.decode("utf-8", "replace")
    if done.returncode != 0 or "Error writing" in said:
        raise Failure("status %d\n%s" % (done.returncode, said[-2000:]))
    disks = e2e.copied_names(text(done))
    if not disks:
        raise Failure("no disk:\n%s" % said[-2000:])
    return disks[0], source


def case_root_with_two_entries_left(binary, work):
    """A root with 2 entries left takes the names that fit there and passes
    over the others, with no error: on an image the long name, which needs
    3; on a _FORMAT drive, whose copies keep the 8.3 names they are given,
    the third file."""
    image = os.path.join(work, "a.img")
    make_image(image)
    staged = os.path.join(work, "staged")
    lay_files(staged, FILLED_ROOT)
    fat_image.put(image, staged)
    lines, source = into_two_entries(binary, work, {"A": image})
    if lines != ["B.TXT", "C.TXT"]:
        raise Failure("onto the image: %s" % lines)
    must_be_clean(image)
    back = fat_image.read(image, os.path.join(work, "back"))
    for name in ("B.TXT", "C.TXT"):
        with open(os.path.join(back, name), "rb") as a, open(os.path.join(source, name), "rb") as b:
            if a.read() != b.read():
                raise Failure("%s differs" % name)
    if len(os.listdir(back)) != len(FILLED_ROOT) + 2:
        raise Failure("the image holds %d files" % len(os.listdir(back)))

    shutil.rmtree(source)
    floppy = os.path.join(work, "floppy")
    lay_files(floppy, FILLED_ROOT)
    lines, _ = into_two_entries(binary, work, {"A": floppy, "A_FORMAT": "1440"})
    made = sorted(set(os.listdir(floppy)) - set(name for name, _ in FILLED_ROOT))
    if len(lines) != 2 or lines[1] != "B.TXT" or made != sorted(lines):
        raise Failure("onto the _FORMAT drive: lines %s, made %s" % (lines, made))


def case_short_names_alone(binary, work):
    """DOS_DRIVE_A_NAMES=short: a long-name file lands as its alias alone,
    one entry, so it fits where its long name would not; mdir shows no
    long name."""
    image = os.path.join(work, "a.img")
    make_image(image)
    staged = os.path.join(work, "staged")
    lay_files(staged, FILLED_ROOT)
    fat_image.put(image, staged)
    lines, source = into_two_entries(binary, work, {"A": image, "A_NAMES": "short"})
    if len(lines) != 2 or lines[1] != "B.TXT" or "~" not in lines[0]:
        raise Failure("lines %s" % lines)
    must_be_clean(image)
    listing = fat_image.tool("mdir", "-i", image, "::")
    if "a long name" in listing or lines[0].split(".")[0] not in listing:
        raise Failure("mdir shows:\n%s" % listing[-1000:])
    alias = "::/" + lines[0]
    back = os.path.join(work, "back.bin")
    fat_image.tool("mcopy", "-n", "-i", image, alias, back)
    with open(back, "rb") as a, open(os.path.join(source, "a long name.txt"), "rb") as b:
        if a.read() != b.read():
            raise Failure("%s differs" % alias)

    # Beside a plain directory the setting is refused, in one line.
    os.makedirs(os.path.join(work, "plain"), exist_ok=True)
    done = run(binary, {"C": source, "A": os.path.join(work, "plain"), "A_NAMES": "short"},
               ["C:\\*.*", "A:"])
    if setting_lines(done) != ["DOS_DRIVE_A_NAMES: only with an image or DOS_DRIVE_A_FORMAT: short"]:
        raise Failure("beside a plain directory: %r" % done.stderr.decode())


CASES = {
    "formats": case_formats,
    "root_with_two_entries_left": case_root_with_two_entries_left,
    "short_names_alone": case_short_names_alone,
    "same_disks_root": case_same_disks_root,
    "same_disks_subdirectory": case_same_disks_subdirectory,
    "missing_subdirectory": case_missing_subdirectory,
    "swap_at_prompt": case_swap_at_prompt,
    "locked": case_locked,
    "bad_images": case_bad_images,
    "signals": case_signals,
    "series_made_under_signals": case_series_made_under_signals,
    "series": case_series,
    "series_letters": case_series_letters,
    "series_subdirectory_growth": case_series_subdirectory_growth,
    "series_existing": case_series_existing,
    "series_ends": case_series_ends,
    "series_into_subdirectories": case_series_into_subdirectories,
    "series_no_empty_image": case_series_no_empty_image,
    "one_image_two_letters": case_one_image_two_letters,
    "unusable_drives": case_unusable_drives,
    "failed_writes": case_failed_writes,
    "full_tmpfs": case_full_tmpfs,
    "long_names_like_mcopy": case_long_names_like_mcopy,
    "long_names_across_runs": case_long_names_across_runs,
    "long_names_onto_other_short_names": case_long_names_onto_other_short_names,
    "short_name_under_a_long_name": case_short_name_under_a_long_name,
    "mbr_image": case_mbr_image,
}


if __name__ == "__main__":
    sys.exit(e2e.play_image_cases(__doc__, CASES, "image"))
