#!/usr/bin/env python3
"""Series of floppy images filled with files of long names, Enter at every
prompt: the disks a job takes against the fewest it could, and a copy line
under each disk for exactly what its image holds.

Each case fills a numbered series of 720 images from one job of 400 files
of varied sizes, most with long mixed-case names, and holds the run and
every image it left to this: no "Error writing" line and status 0; one
image for each free-space line, none empty, fsck.fat -n clean; the short
names in the destination directory of each image are the names of the copy
lines under its free-space line; each file of the job is on exactly one
image, byte for byte; and the images number the lower bound or one more.

  series_fit_test.py --binary PATH [CASE...]   plays the cases (default: all)
  series_fit_test.py --list                    names them
"""

import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_image  # noqa: E402
import run_scenarios as e2e  # noqa: E402
from run_scenarios import Failure  # noqa: E402

SKIPPED = 77
FORMAT = "720"
FLOPPY = fat_image.FORMATS[FORMAT]
PATTERN = "SET??.IMG"
ENTER_AT_EVERY_PROMPT = b"\n" * 200
# An entry as mdir lists it after its 8.3 columns: size or <DIR>, date, time.
MDIR_REST = re.compile(r"^ +(\d[\d ]*|<DIR>) +\d{4}-\d\d-\d\d +\d+:\d\d")
LONG_WORDS = ["Chapter", "Notes", "Report", "Summary", "Draft", "Picture", "Letter", "Budget"]


def job(count=400, seed=720):
    """[(host name, size)]: a quarter 8.3 names, a few that keep their alias
    alone (':' may not be in a long name), the rest long names of 2 to 4
    entries; sizes of 0 to 24 KiB, some 7 disks' clusters in all."""
    chooser = random.Random(seed)
    files = []
    for number in range(count):
        kind = chooser.random()
        if kind < 0.25:
            name = "F%04d.DAT" % number
        elif kind < 0.30:
            name = "Pkg::Part%d.3pm" % number
        else:
            words = chooser.sample(LONG_WORDS, chooser.randrange(2, 5))
            name = "%s %d.Text" % (" ".join(words), number)
        files.append((name, chooser.randrange(0, 24 << 10)))
    return files


def entries_of(name):
    """The entries a copy of one of job()'s names takes on an image: one for
    an 8.3 name or a name kept as its alias alone, else one and one for each
    13 UTF-16 units of the long name."""
    if ":" in name or re.match(r"^F\d{4}\.DAT$", name):
        return 1
    return 1 + -(-len(name.encode("utf-16-le")) // 2 // 13)


def content(name, size):
    """Bytes fixed by the name, unlike any other file's of the job."""
    return (name.encode() + random.Random(name).randbytes(size))[:max(size, len(name))]


def lay_down(directory, files):
    os.makedirs(directory)
    for name, size in files:
        with open(os.path.join(directory, name), "wb") as out:
            out.write(content(name, size))


def bounds(files):
    """The fewest fresh disks by clusters, by root entries, and into a
    subdirectory: the files' clusters and the directory's, at least one a
    disk, with its two dot entries."""
    data = sum(FLOPPY.clusters_of(len(content(name, size))) for name, size in files)
    entries = sum(entries_of(name) for name, _ in files)
    by_clusters = -(-data // FLOPPY.clusters)
    by_entries = -(-entries // FLOPPY.root_entries)
    disks = by_clusters
    while data + max(disks, -(-(entries + 2 * disks) // FLOPPY.entries_per_cluster)) > \
            disks * FLOPPY.clusters:
        disks += 1
    return by_clusters, by_entries, disks


def fill(binary, work, files, destination, names=None):
    """The run of the job onto a fresh series, and the images it left in order."""
    source = os.path.join(work, "src")
    lay_down(source, files)
    out = os.path.join(work, "out")
    os.makedirs(out)
    env = e2e.drive_env({"C": source, "A": os.path.join(out, PATTERN), "A_FORMAT": FORMAT})
    if names:
        env["DOS_DRIVE_A_NAMES"] = names
    done = subprocess.run([binary, "C:\\*.*", destination], input=ENTER_AT_EVERY_PROMPT, env=env,
                          capture_output=True, timeout=120)
    return done, [os.path.join(out, name) for name in sorted(os.listdir(out))]


def short_names(image, directory):
    """The 8.3 names of the files in one directory of an image, as mdir lists them."""
    listing = fat_image.tool("mdir", "-a", "-i", image, "::" + directory)
    found = []
    for line in listing.splitlines():
        match = MDIR_REST.match(line[12:])
        if line[:1].strip() and match and match.group(1) != "<DIR>":
            base, ext = line[:8].strip(), line[9:12].strip()
            found.append(base + "." + ext if ext else base)
    return sorted(found)


def check_series(done, images, files, work, directory, bound):
    """The run and its images, as the docstring of this file says."""
    said = done.stderr.decode("latin-1")
    if done.returncode != 0 or "Error writing" in said:
        raise Failure("status %d: %s" % (done.returncode, said.strip()[-600:]))
    disks = e2e.copied_names(done.stdout.decode("latin-1"))
    if len(images) != len(disks):
        raise Failure("%d images for %d free-space lines" % (len(images), len(disks)))
    wanted = {content(name, size): name for name, size in files}
    seen = {}
    for number, (image, announced) in enumerate(zip(images, disks), 1):
        found = fat_image.damage(image)
        if found:
            raise Failure("fsck.fat -n on image %d:\n%s" % (number, found))
        held = short_names(image, directory)
        if not held:
            raise Failure("image %d holds nothing" % number)
        if held != sorted(announced):
            raise Failure("image %d holds %s, its copy lines name %s" % (
                number, sorted(set(held) - set(announced))[:6],
                sorted(set(announced) - set(held))[:6]))
        if directory and short_names(image, ""):
            raise Failure("image %d holds files beside %s" % (number, directory))
        back = os.path.join(fat_image.read(image, os.path.join(work, "back%02d" % number)),
                            directory)
        for name in os.listdir(back):
            with open(os.path.join(back, name), "rb") as stream:
                data = stream.read()
            if data not in wanted:
                raise Failure("image %d: %s is no file of the job, byte for byte" % (number, name))
            seen.setdefault(wanted[data], []).append(number)
    twice = sorted(name for name, on in seen.items() if len(on) > 1)
    missing = sorted(set(wanted.values()) - set(seen))
    if twice or missing:
        raise Failure("on more than one image: %s; on none: %s" % (twice[:6], missing[:6]))
    if not bound <= len(images) <= bound + 1:
        raise Failure("%d images, the bound %d" % (len(images), bound))


# The cases.

def case_long_names_into_root(binary, work):
    """Into A:, whose root fills by entries first: a pass goes on while
    names that fit are left, and no create is refused."""
    files = job()
    by_clusters, by_entries, _ = bounds(files)
    done, images = fill(binary, work, files, "A:")
    check_series(done, images, files, work, "", max(by_clusters, by_entries))


def case_long_names_into_subdirectory(binary, work):
    """Into A:\\FILES\\, which each fresh image of the series holds: disks
    filled to their clusters, the directory's growth counted."""
    files = job()
    _, _, into_subdirectory = bounds(files)
    done, images = fill(binary, work, files, "A:\\FILES\\")
    check_series(done, images, files, work, "FILES", into_subdirectory)


def case_short_names_alone_into_root(binary, work):
    """With short names alone a root holds one file an entry, so clusters
    bound the disks."""
    files = job()
    by_clusters, by_entries, _ = bounds(files)
    if by_entries <= by_clusters:
        raise Failure("the job's long names should bound the root: %d, %d" % (
            by_entries, by_clusters))
    done, images = fill(binary, work, files, "A:", names="short")
    check_series(done, images, files, work, "", by_clusters)


CASES = {
    "long_names_into_root": case_long_names_into_root,
    "long_names_into_subdirectory": case_long_names_into_subdirectory,
    "short_names_alone_into_root": case_short_names_alone_into_root,
}


def main():
    options = e2e.case_options(__doc__.split("\n")[0], CASES)
    missing = fat_image.missing("fsck.fat")
    if missing:
        print("SKIP: %s" % missing)
        return SKIPPED
    return e2e.play_in_work_dirs(options, CASES, "series-fit",
                                 (Failure, fat_image.ToolError, subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
