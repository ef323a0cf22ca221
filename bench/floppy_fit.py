#!/usr/bin/env python3
"""How well diskfill fills 1.44 MB floppies: disks used and failed writes.

Makes one job of some two thousand files of varied sizes (fixed by the
seed) and copies it onto 1440 floppies, into the root and into A:\\FILES\\
(which each disk holds beforehand):

  host    onto a drive of DOS_DRIVE_A_FORMAT=1440, each disk moved aside at
          its prompt and Enter pressed; each staged disk is then written
          onto a fresh `mkfs.fat -C IMG 1440` image with mcopy, which must
          take it
  dos     DISKFILL.COM under DOSBox onto fresh images, one drive letter
          each, named at the prompt
  series  the host build once onto DOS_DRIVE_A=out/SET??.IMG with
          DOS_DRIVE_A_FORMAT=1440, Enter at every prompt, into A: only (a
          series' fresh images hold no FILES directory); the job, of 3,000
          files unless told, gets varied dates and times first

For each run it prints the disks used against the lower bound (the job's
clusters over a fresh disk's, rounded up), each `Error writing` line by its
kind (a full root, a subdirectory that had to grow, a file short of
clusters, other), the disks that fsck.fat finds damaged, and the files on a
later disk that would have fitted, by clusters and a directory entry, into
what an earlier disk had left, when that disk's root was not full.

The series run counts the root entries in its lower bound too, and checks
what a user of the images would: one image for each disk, fsck.fat's
verdict on every image, and the read-back through mtools, each file of the
job once over all images, byte for byte, with its date and time to DOS's
2 seconds. A failed check makes the exit status 1.

DOSBox 0.74 takes a write onto an image without a free cluster as whole and
puts its bytes over the root directory, where DOS reports a full disk: a
subdirectory that took the last cluster unseen leads there, and the damaged
files and disks of a DOS run into A:\\FILES\\ are that.

A real job (--real) takes some 3,000 files of the host's own, with long
mixed-case names (man pages, documents, Python and Perl sources), and fills
a series with them for each --row: a format, the destination, and "hand"
for images made beforehand with mkfs.fat and mmd (the destination's
directories in each), "short" for DOS_DRIVE_A_NAMES=short. Enter answers
every prompt but one after a disk that took nothing, which Esc answers. Each
row gives the images used and the empty ones, the lower bounds (by
clusters; by root entries, as the image stores names: 1 for a name that its
alias shows or that no long name may hold, else 1 and one for each 13
UTF-16 units; into a subdirectory, by the files' clusters and the
directory's own), the "Error writing" lines, the disks whose copy lines are
not the entries of their image, fsck.fat's verdict, and whether every file
is on the images once, byte for byte.

  floppy_fit.py --host build/plain/diskfill --dos build/plain/DISKFILL.COM \\
                --launcher build/plain/LAUNCH.COM [--files 1800] [--seed 13]
  floppy_fit.py --host build/plain/diskfill --series [--fit] [--files 3000]
  floppy_fit.py --host build/plain/diskfill --real [--row '1440 A:\\FILES\\ hand']

With --series the host runs onto _FORMAT drives are left out unless --fit
asks for them.
"""

import argparse
import glob
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "dos"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import dosbox  # noqa: E402
import fat_image  # noqa: E402

CLUSTER = fat_image.FLOPPY.cluster
FRESH_CLUSTERS = fat_image.FLOPPY.clusters
ROOT_ENTRIES = fat_image.FLOPPY.root_entries
ENTRIES_PER_CLUSTER = fat_image.FLOPPY.entries_per_cluster
clusters = fat_image.FLOPPY.clusters_of
SUBDIRECTORY = "FILES"
PROMPT_END = b"or enter new drive letter:"
FREE_LINE = re.compile(rb"Drive ([A-Z]): has (\d+) bytes free\.")
COPY_LINE = re.compile(rb"^(\S+)\s*\t(\d+)$")
ERROR_LINE = re.compile(rb"Error writing (\S+)\.")
SERIES = "SET??.IMG"
SERIES_IMAGE = re.compile(r"SET(\d\d)\.IMG$")
# Dates of the series' job: DOS's own range, less the days at its ends that
# a host time zone could push outside it.
FIRST_TIME_NS = 315619200 * 10**9  # 1980-01-02 00:00 UTC
LAST_TIME_NS = 4102358400 * 10**9  # 2099-12-31 00:00 UTC
# Mismatches listed in full for each check; the rest are counted.
SHOWN = 20
# The DOS run names a new drive at each prompt: every letter but the
# source's, Q (which quits) and the work drive's.
DOS_LETTERS = [chr(c) for c in range(ord("A"), ord("Z") + 1) if chr(c) not in "CQY"]


def make_job(directory, count, seed):
    """count files, most of them small, a few large; {name: size}. None
    ends on a cluster's end: DOSBox 0.74 chains one more cluster to such a
    file, and writes the next file into a disk that it has filled unseen."""
    chooser = random.Random(seed)
    files = {}
    for number in range(count):
        kind = chooser.random()
        if kind < 0.03:
            size = 0
        elif kind < 0.65:
            size = chooser.randrange(1, 4096)
        elif kind < 0.93:
            size = chooser.randrange(4096, 24576)
        elif kind < 0.99:
            size = chooser.randrange(24576, 102400)
        else:
            size = chooser.randrange(102400, 409600)
        if size and size % CLUSTER == 0:
            size += 1
        name = "F%04d.%s" % (number, chooser.choice(["DAT", "TXT", "BIN"]))
        files[name] = size
    os.makedirs(directory)
    for name, size in files.items():
        with open(os.path.join(directory, name), "wb") as stream:
            stream.write(random.Random(name).randbytes(size))
    return files


def run_host(binary, source, drive, aside, destination):
    """Runs onto one drive, moving each full disk aside; (stdout, stderr,
    status, the staged disks in order)."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("DOS_DRIVE_")}
    env.update(DOS_DRIVE_C=source, DOS_DRIVE_A=drive, DOS_DRIVE_A_FORMAT="1440")
    err = tempfile.TemporaryFile()
    child = subprocess.Popen([binary, "C:\\*.*", destination], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=err)
    out = b""
    disks = []
    while True:
        chunk = os.read(child.stdout.fileno(), 1 << 16)
        if not chunk:
            break
        out += chunk
        if not out.endswith(PROMPT_END):
            continue
        disks.append(os.path.join(aside, "disk%d" % len(disks)))
        os.rename(drive, disks[-1])
        make_disk_directory(drive, destination)
        child.stdin.write(b"\r")
        child.stdin.flush()
    child.wait()
    disks.append(drive)
    err.seek(0)
    return out, err.read(), child.returncode, disks


def make_disk_directory(drive, destination):
    os.mkdir(drive)
    if destination != "A:":
        os.mkdir(os.path.join(drive, SUBDIRECTORY))


def image_of(staged, image):
    """A fresh image holding a staged disk, as mcopy writes it; None if it cannot."""
    try:
        return fat_image.holding(staged, image)
    except fat_image.ToolError:
        return None


def run_dos(com, launcher, source, work, destination, count):
    """Runs DISKFILL.COM onto count fresh images; (stdout, stderr, status, images)."""
    machine = dosbox.Machine(work, com, launcher)
    machine.mount("C", source)
    images = []
    for letter in DOS_LETTERS[:count]:
        image = os.path.join(work, "%s.img" % letter)
        fat_image.make(image)
        if destination != "A:":
            fat_image.tool("mmd", "-i", image, "::/" + SUBDIRECTORY)
        machine.mount_image(letter, image)
        images.append(image)
    run = machine.run(["C:\\*.*", destination], "".join(DOS_LETTERS[1:count]).encode())
    if not machine.start(timeout=1800):
        raise RuntimeError("DOSBox did not end in time")
    out = (run.stdout or b"").replace(b"\r\n", b"\n")
    err = (run.stderr or b"").replace(b"\r\n", b"\n")
    return out, err, run.status, images


def image_files(image, scratch, destination):
    """{NAME: content} of the destination directory of an image."""
    where = fat_image.read(image, scratch)
    if destination != "A:":
        where = os.path.join(where, SUBDIRECTORY)
    found = {}
    for name in os.listdir(where):
        path = os.path.join(where, name)
        if os.path.isfile(path):
            with open(path, "rb") as stream:
                found[name.upper()] = stream.read()
    return found


def segments(out):
    """The names tried on each disk, in order, from the copy lines."""
    tried = []
    for line in out.split(b"\n"):
        if FREE_LINE.search(line):
            tried.append([])
        match = COPY_LINE.match(line)
        if match and tried:
            tried[-1].append(match.group(1).decode())
    return tried


class Disk:
    """A fresh floppy as FAT fills it: free clusters and the destination's
    entries, and the clusters its directory took since the run last read
    the free space."""

    def __init__(self, in_root, shrinks):
        self.in_root = in_root
        # The host layer counts a directory by the entries it holds, so the
        # cluster it grew by for a copy that failed is free again.
        self.shrinks = shrinks
        self.free = FRESH_CLUSTERS - (0 if in_root else 1)
        self.used = 0 if in_root else 2
        self.allocated = 0 if in_root else 1
        self.grown = 0

    def needs_growth(self):
        return not self.in_root and self.used == self.allocated * ENTRIES_PER_CLUSTER

    def entry_free(self):
        return self.used < ROOT_ENTRIES if self.in_root else True

    def would_fit(self, size):
        if not self.entry_free():
            return False
        return clusters(size) + (1 if self.needs_growth() else 0) <= self.free

    def create(self):
        if not self.entry_free():
            return False
        if self.needs_growth():
            if self.free == 0:
                return False
            self.free -= 1
            self.allocated += 1
            self.grown += 1
        self.used += 1
        return True


def failure_kind(disk, size):
    """Why a file could not go onto disk; the disk as it stands after the try.
    A subdirectory's growth is the cause when the file would have had its
    clusters without the clusters the directory took unseen."""
    if disk.in_root and not disk.entry_free():
        return "full root"
    if not disk.create():
        return "subdirectory had to grow, with no cluster left"
    disk.used -= 1  # the copy is removed; on FAT its directory keeps its clusters
    grown, disk.grown = disk.grown, 0  # the run reads the free space again
    kind = "short of clusters"
    if clusters(size) <= disk.free:
        kind = "other"
    elif clusters(size) <= disk.free + grown:
        kind = "subdirectory had to grow"
    if disk.shrinks and not disk.in_root:
        held = -(-disk.used // ENTRIES_PER_CLUSTER)
        disk.free += disk.allocated - held
        disk.allocated = held
    return kind


def analyse(files, out, err, held, frees, destination, host):
    """The figures of one run: held is [{NAME: content}] per disk, in order,
    frees what each disk's image has free at the end."""
    in_root = destination == "A:"
    tried = segments(out)
    kinds = {}
    damaged = 0
    unlike_the_model = 0
    disks = []
    for number, names in enumerate(tried):
        on_disk = held[number] if number < len(held) else {}
        disk = Disk(in_root, host)
        for name in names:
            if name in on_disk:
                disk.create()
                disk.free -= clusters(files[name])
                continue
            kind = failure_kind(disk, files[name])
            kinds[kind] = kinds.get(kind, 0) + 1
        for name, content in on_disk.items():
            if name not in files or content != random.Random(name).randbytes(files[name]):
                damaged += 1
        if number < len(frees) and frees[number] != disk.free * CLUSTER:
            unlike_the_model += 1
        disks.append(disk)
    placed = [set(disk) for disk in held]
    everything = set().union(*placed) if placed else set()
    missing = len(set(files) - everything)
    late = 0
    for number, disk in enumerate(disks):
        if in_root and not disk.entry_free():
            continue
        for later in placed[number + 1:]:
            late += sum(1 for name in later if disk.would_fit(files[name]))
    total = sum(clusters(size) for size in files.values()) * CLUSTER
    bound = -(-total // (FRESH_CLUSTERS * CLUSTER))
    return {"disks": len(tried), "bound": bound, "errors": kinds,
            "error_lines": len(ERROR_LINE.findall(err)), "late_fits": late,
            "damaged_files": damaged, "missing": missing, "unlike_the_model": unlike_the_model}


def report(label, figures, status, fsck_failures, err):
    if status not in (0, 3):
        print("%s: status %s: %s" % (label, status, err.decode("latin-1").strip()))
    kinds = ", ".join("%d %s" % (count, kind) for kind, count in sorted(figures["errors"].items()))
    print("%s: status %s, %d disks (lower bound %d)\n"
          "  %d Error writing lines: %s\n"
          "  %d files on a later disk would have fitted on an earlier one\n"
          "  %d files missing, %d damaged; %d disks that fsck.fat rejects, "
          "%d whose free space is not the model's" % (
              label, status, figures["disks"], figures["bound"], figures["error_lines"],
              kinds or "none", figures["late_fits"], figures["missing"],
              figures["damaged_files"], fsck_failures, figures["unlike_the_model"]))


def fsck_failures(images):
    return sum(1 for image in images if fat_image.damage(image))


def play_host(options, files, source, work, destination):
    drive = os.path.join(work, "A")
    aside = os.path.join(work, "aside")
    os.mkdir(aside)
    make_disk_directory(drive, destination)
    out, err, status, staged = run_host(options.host, source, drive, aside, destination)
    held = []
    frees = []
    images = []
    for number, disk in enumerate(staged):
        image = image_of(disk, os.path.join(work, "host%d.img" % number))
        if image is None:
            print("  disk %d of the host run does not go onto a fresh image" % (number + 1))
            held.append({})
            frees.append(None)
            continue
        images.append(image)
        held.append(image_files(image, os.path.join(work, "read%d" % number), destination))
        frees.append(fat_image.free(image))
    figures = analyse(files, out, err, held, frees, destination, True)
    report("host %s" % destination, figures, status, fsck_failures(images), err)


def play_dos(options, files, source, work, destination):
    out, err, status, images = run_dos(options.dos, options.launcher, source, work,
                                       destination, len(DOS_LETTERS))
    used = len(segments(out))
    held = []
    frees = []
    for number, image in enumerate(images[:used]):
        try:
            held.append(image_files(image, os.path.join(work, "read%d" % number), destination))
            frees.append(fat_image.free(image))
        except RuntimeError:  # an image that mtools cannot read
            held.append({})
            frees.append(None)
    figures = analyse(files, out, err, held, frees, destination, False)
    report("dos %s" % destination, figures, status, fsck_failures(images[:used]), err)


def date_job(directory, files, seed):
    """Gives every file of the job its own time, to the nanosecond, so the
    read-back sees each date and time carried and cut to DOS's 2 seconds."""
    clock = random.Random("dates %d" % seed)
    for name in files:
        when = clock.randrange(FIRST_TIME_NS, LAST_TIME_NS)
        os.utime(os.path.join(directory, name), ns=(when, when))


def lower_bound(files):
    """The fewest fresh disks that can hold the job: by its clusters, by its
    root entries (one each), and the larger, all rounded up."""
    by_clusters = -(-sum(clusters(size) for size in files.values()) // FRESH_CLUSTERS)
    by_entries = -(-len(files) // ROOT_ENTRIES)
    return max(by_clusters, by_entries), by_clusters, by_entries


def run_series(binary, source, out, count):
    """Runs once onto a numbered series in out, Enter at every prompt;
    (stdout, stderr, status, seconds). Times are UTC, as mtools reads them."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("DOS_DRIVE_")}
    env.update(DOS_DRIVE_C=source, DOS_DRIVE_A=os.path.join(out, SERIES),
               DOS_DRIVE_A_FORMAT="1440", TZ="UTC")
    # Each prompt copies at least one file, so the answers never run out.
    with tempfile.TemporaryFile() as answers:
        answers.write(b"\n" * (count + 1))
        answers.seek(0)
        began = time.monotonic()
        done = subprocess.run([binary, "C:\\*.*", "A:"], env=env, stdin=answers,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        seconds = time.monotonic() - began
    return done.stdout, done.stderr, done.returncode, seconds


def series_images(out):
    """The images of the series in number order, and anything else in out."""
    numbered = {}
    others = []
    for name in sorted(os.listdir(out)):
        match = SERIES_IMAGE.match(name)
        if match:
            numbered[int(match.group(1))] = name
        else:
            others.append(name)
    return [numbered[number] for number in sorted(numbered)], others


def image_names(image):
    """The names in an image's root as mdir lists them, upper case."""
    listing = fat_image.tool("mdir", "-b", "-i", image, "::")
    return [line.rsplit("/", 1)[-1].upper() for line in listing.splitlines() if line.strip()]


def dos_time(mtime_ns):
    """A host time as DOS stores it and mtools gives it back: whole seconds,
    cut down to an even one."""
    seconds = mtime_ns // 10**9
    return seconds - seconds % 2


class Checks:
    """The failures of one check, the first few in full."""

    def __init__(self):
        self.failures = {}

    def fail(self, check, text):
        self.failures.setdefault(check, []).append(text)

    def print(self):
        for check, texts in self.failures.items():
            print("    %s: %d" % (check, len(texts)))
            for text in texts[:SHOWN]:
                print("      %s" % text)
            if len(texts) > SHOWN:
                print("      ... and %d more" % (len(texts) - SHOWN))


def read_back(files, source, out, images, tried, scratch, checks):
    """Checks every image against the job through mtools: each file once over
    all images, announced under that image's free-space line, byte for byte,
    with its date and time. Gives ([{NAME: content}], [free bytes]) per
    image, for the run's figures, and {check: names of the job that pass}."""
    found = {}
    held = []
    frees = []
    passed = {"once": set(), "bytes": set(), "time": set()}
    for number, image_name in enumerate(images):
        image = os.path.join(out, image_name)
        announced = set(tried[number]) if number < len(tried) else set()
        try:
            names = image_names(image)
            where = fat_image.read(image, os.path.join(scratch, image_name))
            frees.append(fat_image.free(image))
        except fat_image.ToolError as error:
            checks.fail("images that mtools cannot read",
                        "%s: %s" % (image_name, " ".join(str(error).split())))
            held.append({})
            frees.append(None)
            continue
        copies = {name.upper(): os.path.join(where, name) for name in os.listdir(where)}
        on_image = {}
        for name in names:
            found.setdefault(name, []).append(image_name)
            if name not in files:
                checks.fail("files on an image that the job does not hold",
                            "%s on %s" % (name, image_name))
                continue
            if name not in announced:
                checks.fail("files on an image that its copy lines do not name",
                            "%s on %s" % (name, image_name))
            copy = copies.get(name)
            if copy is None:
                checks.fail("files that mcopy does not give back", "%s on %s" % (name, image_name))
                continue
            with open(copy, "rb") as stream:
                on_image[name] = stream.read()
            original = os.path.join(source, name)
            with open(original, "rb") as stream:
                if on_image[name] == stream.read():
                    passed["bytes"].add(name)
                else:
                    checks.fail("files not byte for byte", "%s on %s" % (name, image_name))
            want = dos_time(os.stat(original).st_mtime_ns)
            got = os.stat(copy).st_mtime_ns // 10**9
            if got == want:
                passed["time"].add(name)
            else:
                checks.fail("files without their date and time", "%s on %s: %s, not %s" % (
                    name, image_name, stamp(got), stamp(want)))
        held.append(on_image)
    for name in sorted(files):
        where = found.get(name, [])
        if len(where) == 1:
            passed["once"].add(name)
        elif not where:
            checks.fail("files on no image", name)
        else:
            checks.fail("files on more than one image", "%s on %s" % (name, ", ".join(where)))
    return held, frees, passed


def stamp(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))


def play_series(options, files, source, work):
    """The series run and its checks; True when every check holds."""
    out = os.path.join(work, "out")
    os.mkdir(out)
    stdout, err, status, seconds = run_series(options.host, source, out, len(files))
    images, others = series_images(out)
    tried = segments(stdout)
    checks = Checks()
    if status != 0:
        checks.fail("a run that did not end with status 0",
                    "status %s: %s" % (status, err.decode("latin-1").strip()[-500:]))
    if len(images) != len(tried):
        checks.fail("images made against the disks the run announced",
                    "%d images for %d disks" % (len(images), len(tried)))
    for number, name in enumerate(images, 1):
        if name != "SET%02d.IMG" % number:
            checks.fail("images out of their numbers",
                        "%s where SET%02d.IMG belongs" % (name, number))
            break
    for name in others:
        checks.fail("other files beside the images", name)
    held, frees, passed = read_back(files, source, out, images, tried,
                                    os.path.join(work, "read"), checks)
    unclean = [name for name in images if fat_image.damage(os.path.join(out, name))]
    for name in unclean:
        checks.fail("images that fsck.fat -n does not find clean", name)
    figures = analyse(files, stdout, err, held, frees, "A:", True)
    bound, by_clusters, by_entries = lower_bound(files)
    kinds = ", ".join("%d %s" % (count, kind) for kind, count in sorted(figures["errors"].items()))
    span = " %s to %s" % (images[0], images[-1]) if images else ""
    full = sum(1 for free in frees if free == 0)
    root_full = sum(1 for names in held if len(names) == ROOT_ENTRIES)
    print("series A:: status %s in %.2f s, %d disks (lower bound %d: %d by clusters, "
          "%d by root entries)" % (status, seconds, len(tried), bound, by_clusters, by_entries))
    print("  %d images made%s: %d full to the last cluster, %d with a full root" % (
        len(images), span, full, root_full))
    print("  %d Error writing lines: %s" % (figures["error_lines"], kinds or "none"))
    print("  %d files on a later disk would have fitted on an earlier one" % figures["late_fits"])
    print("  fsck.fat -n: %d of %d images clean" % (len(images) - len(unclean), len(images)))
    print("  read back: of %d files, %d found once, %d byte for byte, %d with their date and time"
          % (len(files), len(passed["once"]), len(passed["bytes"]), len(passed["time"])))
    if not checks.failures:
        print("  every check holds")
        return True
    print("  checks that fail:")
    checks.print()
    return False


# Real jobs: files of the new user's kind, with long mixed-case host names,
# onto numbered series of images of one format, Enter at every prompt.

REAL_SERIES = "SET???.IMG"
REAL_IMAGE = re.compile(r"SET(\d\d\d)\.IMG$")
# Where such files are: man pages (gzip, some with ':' in their names),, and Python and Perl sources.
# documents, and Python and Perl sources; and the share of the job each
# gives, some 14 KB a file on the whole.
REAL_ROOTS = (("/usr/share/man", None, 25), ("/usr/share/doc", None, 43),
              ("/usr/lib/python3*", (".py",), 22),
              ("/usr/share/perl*", (".pm", ".pl"), 5),
              ("/usr/lib/x86_64-linux-gnu/perl*", (".pm", ".pl"), 5))
# A file that no 1.44 MB disk takes would only repeat the prompt.
REAL_LARGEST = 1 << 20
# The rows of --real by default: format, destination, and how: "hand" for
# images made beforehand with mkfs.fat and mmd, "short" for a drive set to
# short names alone.
REAL_ROWS = ("1440 A:", "1440 A:\\FILES\\", "1440 A:\\FILES\\ hand", "1440 A: short", "720 A:")
DOS_NAME_CHARS = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                     "!#$%&'()-@^_`{}~")
BARRED_IN_LONG_NAME = set('"*/:<>?\\|')
ESC = b"\x1b"
# An entry as mdir lists it: name and extension in columns of 8 and 3,
# then the size (or <DIR>), date, time and the long name, if any.
MDIR_REST = re.compile(r"^ +(\d[\d ]*|<DIR>) +\d{4}-\d\d-\d\d +\d+:\d\d *(.*)$")


def make_real_job(directory, count, seed):
    """count regular files taken at random (by seed) from REAL_ROOTS, copied
    into directory by content with their host names and times, no two names
    alike but for case; {host name: size}."""
    os.makedirs(directory)
    files = {}
    seen = set()
    for number, (pattern, suffixes, share) in enumerate(REAL_ROOTS):
        # The first root takes what the others' rounding leaves.
        others = sum(count * later // 100 for _, _, later in REAL_ROOTS[1:])
        quota = count * share // 100 if number else count - others
        files.update(take_real_files(directory, pattern, suffixes, quota, seed, seen))
    return files


def take_real_files(directory, pattern, suffixes, quota, seed, seen):
    """quota files of the roots that pattern names, as make_real_job takes them."""
    candidates = []
    for root in sorted(glob.glob(pattern)):
        for where, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names):
                if suffixes and not name.endswith(suffixes):
                    continue
                path = os.path.join(where, name)
                try:
                    info = os.lstat(path)
                except OSError:
                    continue
                if stat.S_ISREG(info.st_mode) and info.st_size <= REAL_LARGEST:
                    candidates.append(path)
    random.Random(seed).shuffle(candidates)
    files = {}
    for path in candidates:
        if len(files) == quota:
            break
        name = os.path.basename(path)
        if name.lower() in seen:
            continue
        try:
            shutil.copy2(path, os.path.join(directory, name))
        except OSError:
            continue
        seen.add(name.lower())
        files[name] = os.path.getsize(path)
    return files


def is_short_host_name(name):
    """A host name that is itself an 8.3 name, as the host layer tells it."""
    if len(name) > 12 or name.count(".") > 1 or any(c not in DOS_NAME_CHARS for c in
                                                    name.replace(".", "")):
        return False
    base, _, ext = name.partition(".")
    return 1 <= len(base) <= 8 and len(ext) <= 3 and (ext or "." not in name)


def one_case(half):
    return not (any(c.islower() for c in half) and any(c.isupper() for c in half))


def entries_of(name, short_alone=False):
    """The directory entries a copy of host name takes on an image: 1 for a
    name its short entry shows (with the case bits) or that no long name may
    hold (a control character or " * / : < > ? \\ |, dots alone, over 255
    UTF-16 units, not UTF-8), else 1 and one for each 13 UTF-16 units."""
    if short_alone:
        return 1
    name = name.rstrip(" ")
    base, _, ext = name.partition(".")
    if is_short_host_name(name) and one_case(base) and one_case(ext):
        return 1
    try:
        units = len(os.fsencode(name).decode("utf-8").encode("utf-16-le")) // 2
    except UnicodeDecodeError:
        return 1
    if not name.strip(".") or units > 255 or any(
            ord(c) < 0x20 or c in BARRED_IN_LONG_NAME for c in name):
        return 1
    return 1 + -(-units // 13)


def real_bounds(files, fmt, short_alone):
    """The fewest fresh disks of fmt for the job: by its clusters, by its
    root entries, and by clusters with a subdirectory's: each disk's own
    directory cluster at least, and a cluster for each cluster's worth of
    entries, its two dot entries included."""
    floppy = fat_image.FORMATS[fmt]
    data = sum(floppy.clusters_of(size) for size in files.values())
    entries = sum(entries_of(name, short_alone) for name in files)
    by_clusters = -(-data // floppy.clusters)
    by_entries = -(-entries // floppy.root_entries)
    subdirectory = max(1, by_clusters)
    while data + max(subdirectory, -(-(entries + 2 * subdirectory) //
                                     floppy.entries_per_cluster)) > subdirectory * floppy.clusters:
        subdirectory += 1
    return by_clusters, by_entries, subdirectory


def run_driven(binary, source, out, fmt, destination, short_alone):
    """Runs once onto the series in out, Enter at every prompt but after a
    disk that took nothing, where Esc ends the run (no file left fits an
    empty disk); (stdout, stderr, status, seconds)."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("DOS_DRIVE_")}
    env.update(DOS_DRIVE_C=source, DOS_DRIVE_A=os.path.join(out, REAL_SERIES),
               DOS_DRIVE_A_FORMAT=fmt, TZ="UTC")
    if short_alone:
        env["DOS_DRIVE_A_NAMES"] = "short"
    err = tempfile.TemporaryFile()
    began = time.monotonic()
    child = subprocess.Popen([binary, "C:\\*.*", destination], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=err)
    stdout = b""
    while True:
        chunk = os.read(child.stdout.fileno(), 1 << 16)
        if not chunk:
            break
        stdout += chunk
        if not stdout.endswith(PROMPT_END):
            continue
        took = segments(stdout)[-1:] or [[]]
        child.stdin.write(b"\n" if took[0] else ESC)
        child.stdin.flush()
    child.wait()
    seconds = time.monotonic() - began
    err.seek(0)
    return stdout, err.read(), child.returncode, seconds


def directory_listing(image, directory):
    """The files of one directory of an image, as mdir lists them: their
    short names ("NAME.EXT") and their long names (None where none)."""
    where = "::" + directory.replace("\\", "/")
    # A directory that the image lacks holds nothing.
    listing = fat_image.tool("mdir", "-a", "-i", image, where, check=False)
    found = []
    for line in listing.splitlines():
        match = MDIR_REST.match(line[12:])
        if not line[:1].strip() or not match or match.group(1) == "<DIR>":
            continue
        base, ext = line[:8].strip(), line[9:12].strip()
        found.append(((base + "." + ext if ext else base).upper(), match.group(2) or None))
    return found


def contents_below(directory):
    """The sorted digests of every file below directory."""
    digests = []
    for where, _, names in os.walk(directory):
        for name in names:
            with open(os.path.join(where, name), "rb") as stream:
                digests.append(hashlib.sha1(stream.read()).hexdigest())
    return sorted(digests)


def play_real(options, files, source, work, row):
    """One row of a real job: the series run, and what its images hold."""
    words = row.split()
    fmt, destination, how = words[0], words[1], set(words[2:])
    short_alone = "short" in how
    directory = destination[2:].rstrip("\\")
    out = os.path.join(work, "out")
    os.makedirs(out)
    by_clusters, by_entries, in_subdirectory = real_bounds(files, fmt, short_alone)
    if "hand" in how and directory:
        # Enough images for twice the bound, each holding the destination's
        # directories as mmd makes them.
        for number in range(1, 2 * max(by_clusters, by_entries) + 11):
            image = fat_image.make(os.path.join(out, "SET%03d.IMG" % number), fmt)
            path = ""
            for part in directory.strip("\\").split("\\"):
                path += "/" + part
                fat_image.tool("mmd", "-i", image, "::" + path)
    stdout, err, status, seconds = run_driven(options.host, source, out, fmt, destination,
                                              short_alone)
    tried = segments(stdout)
    numbered = sorted(name for name in os.listdir(out) if REAL_IMAGE.match(name))
    if "hand" in how:
        numbered = numbered[:len(tried)]
    used = empty = unclean = unlike = unreadable = 0
    digests = []
    names_on_images = 0
    for number, name in enumerate(numbered):
        image = os.path.join(out, name)
        if fat_image.damage(image):
            unclean += 1
        try:
            listing = directory_listing(image, directory)
            back = fat_image.read(image, os.path.join(work, "read", name))
        except fat_image.ToolError:
            unreadable += 1
            continue
        if directory:
            back = os.path.join(back, *directory.strip("\\").split("\\"))
        held = contents_below(back) if os.path.isdir(back) else []
        digests += held
        names_on_images += len(listing)
        if listing:
            used += 1
        else:
            empty += 1
        announced = tried[number] if number < len(tried) else []
        if sorted(short for short, _ in listing) != sorted(announced):
            unlike += 1
    wanted = sorted(hashlib.sha1(open(os.path.join(source, name), "rb").read()).hexdigest()
                    for name in files)
    return {
        "row": row, "status": status, "seconds": seconds, "disks": len(tried),
        "images": len(numbered), "used": used, "empty": empty,
        "by_clusters": by_clusters, "by_entries": by_entries, "in_subdirectory": in_subdirectory,
        "errors": len(ERROR_LINE.findall(err)), "unlike": unlike, "unclean": unclean,
        "unreadable": unreadable, "once": sorted(digests) == wanted, "copies": names_on_images,
    }


def print_real(files, figures):
    print("real job: %d files, %d bytes, %d with ':' in their names" % (
        len(files), sum(files.values()), sum(1 for name in files if ":" in name)))
    header = ("series", "images used", "empty images", "bound by clusters",
              "bound by root entries", "bound into a subdirectory", "Error writing lines",
              "disks whose copy lines are not its entries", "fsck clean", "every file once",
              "status", "seconds")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for f in figures:
        print("| %s | %d | %d | %d | %d | %d | %d | %d | %d of %d | %s (%d copies) | %s | %.1f |" % (
            f["row"], f["used"], f["empty"], f["by_clusters"], f["by_entries"],
            f["in_subdirectory"], f["errors"], f["unlike"], f["images"] - f["unclean"],
            f["images"], "yes" if f["once"] else "no", f["copies"], f["status"], f["seconds"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", help="the host build of diskfill")
    parser.add_argument("--dos", help="DISKFILL.COM")
    parser.add_argument("--launcher", help="LAUNCH.COM, for the DOS runs")
    parser.add_argument("--series", action="store_true",
                        help="the host build onto a numbered series of 1440 images")
    parser.add_argument("--fit", action="store_true",
                        help="with --series, the host runs onto _FORMAT drives as well")
    # DISKFILL.COM lists some 1,850 files in its 64 KiB segment.
    parser.add_argument("--files", type=int,
                        help="files in the job (1800, or 3000 for the series alone)")
    parser.add_argument("--real", action="store_true",
                        help="a job of real files with long names onto series (--row)")
    parser.add_argument("--row", action="append", metavar="'FORMAT DEST [hand] [short]'",
                        help="with --real, one series: %s by default" % "; ".join(REAL_ROWS))
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and leave it behind")
    options = parser.parse_args()
    if options.dos and not options.launcher:
        parser.error("--dos needs --launcher")
    if (options.series or options.real) and not options.host:
        parser.error("--series and --real need --host")
    if options.files is None:
        options.files = 3000 if options.real else \
            3000 if options.series and not options.dos else 1800
    fit_on_host = options.host and (options.fit or not options.series)
    work = options.keep or tempfile.mkdtemp(prefix="diskfill-fit-")
    if options.keep:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    checks_hold = True
    try:
        if options.real:
            source = os.path.join(work, "source")
            files = make_real_job(source, options.files, options.seed)
            figures = [play_real(options, files, source, tempfile.mkdtemp(dir=work), row)
                       for row in options.row or REAL_ROWS]
            print_real(files, figures)
            return 0
        source = os.path.join(work, "source")
        files = make_job(source, options.files, options.seed)
        print("%d files, %d bytes, %d clusters" % (
            len(files), sum(files.values()), sum(clusters(s) for s in files.values())))
        for destination in ("A:", "A:\\%s\\" % SUBDIRECTORY):
            if fit_on_host:
                where = tempfile.mkdtemp(dir=work)
                play_host(options, files, source, where, destination)
            if options.dos:
                where = tempfile.mkdtemp(dir=work)
                play_dos(options, files, source, where, destination)
        if options.series:
            date_job(source, files, options.seed)
            checks_hold = play_series(options, files, source, tempfile.mkdtemp(dir=work))
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if checks_hold else 1


if __name__ == "__main__":
    sys.exit(main())
