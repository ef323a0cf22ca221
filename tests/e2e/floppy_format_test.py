#!/usr/bin/env python3
"""A host drive of a floppy format counts as a fresh image of that format does.

The formats that the tests and benchmarks count on (fat_image.FORMATS) are
held against the free space that diskfill reports for a fresh drive of each
format and against a fresh image. Then each layout is laid down twice: in a host directory that is drive A: with
DOS_DRIVE_A_FORMAT, and with mcopy onto a fresh `mkfs.fat -C IMG <format>`
image. The free space that diskfill reports must be what mdir reports, and a
root that already holds names takes as many more new names from diskfill as
mcopy can add to the image. Exits 77 (skipped) without mtools and mkfs.fat.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_image  # noqa: E402
import floppy_tree  # noqa: E402

FORMATS = sorted(fat_image.FORMATS, key=int)

# Host paths below the root, with their sizes; a path ending in "/" is a
# directory.
LAYOUTS = {
    "empty": {},
    "cluster_edges": {"ZERO.DAT": 0, "ONE.DAT": 1, "C512.DAT": 512, "C513.DAT": 513,
                      "C1024.DAT": 1024, "C1025.DAT": 1025, "C2049.DAT": 2049,
                      "BIG.DAT": 100000},
    "subdirectories": dict(
        [("FULL/F%02d" % i, 10) for i in range(14)]
        + [("OVER/F%02d" % i, 10) for i in range(15)]
        + [("NEST/DEEP/FILE.TXT", 600), ("EMPTY/", 0), ("NEST/ZERO", 0)]),
    "long_names_in_a_subdirectory": dict(
        [("LONG/%s %02d" % ("a long name of words", i), 100) for i in range(20)]
        + [("LONG/Mixed%02d.Txt" % i, 0) for i in range(10)]
        + [("LONG/lower%02d.txt" % i, 0) for i in range(10)]
        + [("LONG/abcdefghij%03d" % i, 0) for i in range(10)]
        + [("LONG/a+b=c%02d.dat" % i, 0) for i in range(5)]
        + [("LONG/.hidden%02d" % i, 0) for i in range(5)]),
    "many_in_a_subdirectory": dict(("SUB/F%03d.DAT" % i, 513) for i in range(100)),
}

# Names already in the root, and the formats to try them on.
ROOT_NAMES = {
    "long_file_names": (["long file name %d.txt" % i for i in range(1, 75)], ["1440", "2880"]),
    "thirteen_and_fourteen": (["abcdefghij%03d" % i for i in range(40)]
                              + ["abcdefghijk%03d" % i for i in range(40)], ["1440"]),
    "mixed_and_one_case": (["Mixed%02d.Txt" % i for i in range(30)]
                           + ["lower%02d.txt" % i for i in range(20)]
                           + ["UPPER%02d.txt" % i for i in range(10)], ["1440", "720"]),
    "signs_and_dots": (["a+b=c%02d.dat" % i for i in range(30)]
                       + [".dot%02d" % i for i in range(20)], ["360", "1200"]),
}

DISKFILL_FREE = re.compile(r"Drive A: has (\d+) bytes free\.")


class Failure(Exception):
    pass


def lay_down(root, layout):
    os.makedirs(root, exist_ok=True)
    for path, size in layout.items():
        host = os.path.join(root, path)
        if path.endswith("/"):
            os.makedirs(host, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as out:
            out.write(b"x" * size)


def run(binary, work, drive, fmt):
    """diskfill from C: to A: (a drive of format fmt); input ends at once."""
    env = floppy_tree.floppy_env(os.path.join(work, "source"), {"A": drive}, fmt)
    done = subprocess.run([binary, "C:\\*.*", "A:"], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    return done.stdout.decode("latin-1")


def free_line(binary, work, drive, fmt):
    found = DISKFILL_FREE.search(run(binary, work, drive, fmt))
    return int(found.group(1)) if found else None


def minfo_number(image, label):
    found = re.search(r"^%s: (\d+)" % label, fat_image.tool("minfo", "-i", image, "::"), re.M)
    return int(found.group(1)) if found else None


def check_formats(binary, work):
    """fat_image.FORMATS, which the tests and benchmarks count on, against
    the free space that diskfill reports on a fresh drive of each format
    and on one that holds a file of one byte, and against a fresh image."""
    os.makedirs(os.path.join(work, "source"), exist_ok=True)
    for fmt, geometry in sorted(fat_image.FORMATS.items()):
        image = fat_image.make(os.path.join(work, "fresh.%s.img" % fmt), fmt)
        on_image = (fat_image.free(image), minfo_number(image, "max available root directory slots"),
                    minfo_number(image, "sector size") * minfo_number(image, "cluster size"))
        if on_image != (geometry.free, geometry.root_entries, geometry.cluster):
            raise Failure("%s: a fresh image has %d bytes free, %d root entries and %d-byte "
                          "clusters, not %s" % ((fmt,) + on_image + (geometry,)))
        drive = os.path.join(work, "fresh.%s" % fmt)
        lay_down(drive, {})
        found = free_line(binary, work, drive, fmt)
        lay_down(drive, {"ONE.DAT": 1})
        with_one = free_line(binary, work, drive, fmt)
        if (found, with_one) != (geometry.free, geometry.free - geometry.cluster):
            raise Failure("%s: diskfill has %s bytes free, %s with one byte on the drive; "
                          "the format has %d, and %d-byte clusters"
                          % (fmt, found, with_one, geometry.free, geometry.cluster))


def check_free_space(binary, work):
    os.makedirs(os.path.join(work, "source"), exist_ok=True)
    for name, layout in LAYOUTS.items():
        for fmt in FORMATS:
            drive = os.path.join(work, "%s.%s" % (name, fmt))
            lay_down(drive, layout)
            expected = fat_image.free(fat_image.holding(drive, drive + ".img", fmt))
            found = free_line(binary, work, drive, fmt)
            if found != expected:
                raise Failure("%s on %s: diskfill has %s bytes free, the image %d"
                              % (name, fmt, found, expected))
            print("%s on %s: %d bytes free" % (name, fmt, expected))


def check_root_entries(binary, work):
    source = os.path.join(work, "source")
    new_names = ["Z%03d" % i for i in range(230)]
    lay_down(source, {name: 0 for name in new_names})
    for name, (names, formats) in ROOT_NAMES.items():
        for fmt in formats:
            drive = os.path.join(work, "root.%s.%s" % (name, fmt))
            lay_down(drive, {host: 1 for host in names})
            image = drive + ".img"
            fat_image.holding(drive, image, fmt)
            # More new names than the root has room for: mcopy fails on the rest.
            fat_image.tool("mcopy", "-i", image, *new_names, "::", cwd=source, check=False)
            listing = fat_image.tool("mdir", "-b", "-i", image, "::")
            on_image = sum(1 for line in listing.split() if re.match(r"::/Z\d{3}$", line))
            run(binary, work, drive, fmt)
            on_drive = sum(1 for host in os.listdir(drive) if host.startswith("Z"))
            if on_image == 0 or on_image == len(new_names):
                raise Failure("%s on %s: the image took %d new names, which shows no limit"
                              % (name, fmt, on_image))
            if on_drive != on_image:
                raise Failure("%s on %s: diskfill added %d names, mcopy %d"
                              % (name, fmt, on_drive, on_image))
            print("%s on %s: room for %d more names" % (name, fmt, on_image))


# Settings of A: and of B:, which the run does not use, and what the run says.
SETTINGS = [
    ({"A_FORMAT": "1.44M"}, "DOS_DRIVE_A_FORMAT: not a format: 1.44M\n", 4),
    ({"A_FORMAT": "1440K"}, "DOS_DRIVE_A_FORMAT: not a format: 1440K\n", 4),
    ({"A_FORMAT": "1440", "A_SIZE": "1440K"},
     "DOS_DRIVE_A_FORMAT: not with DOS_DRIVE_A_SIZE: 1440\n", 4),
    ({"A_FORMAT": "1440", "B_SIZE": "huge", "B_FORMAT": "12"}, "", 0),
    ({"A_SIZE": "1440K", "B_SIZE": "1.5K"}, "", 0),
]


def check_settings(binary, work):
    source = os.path.join(work, "settings.source")
    lay_down(source, {"ONE.TXT": 10})
    for settings, message, status in SETTINGS:
        drive = tempfile.mkdtemp(dir=work)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("DOS_DRIVE_")}
        env.update(DOS_DRIVE_A=drive, DOS_DRIVE_B=drive, DOS_DRIVE_C=source)
        env.update(("DOS_DRIVE_" + key, value) for key, value in settings.items())
        done = subprocess.run([binary, "C:\\*.*", "A:"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        lines = done.stderr.decode("latin-1").splitlines(True)[1:]  # after the banner
        expected = [message, "Error reading drive A:.\n"] if message else []
        if lines != expected or done.returncode != status:
            raise Failure("%s: status %d, %r" % (settings, done.returncode, lines))


def main():
    binary = floppy_tree.binary_or_skip(__doc__)
    if not binary:
        return 77
    work = tempfile.mkdtemp(prefix="diskfill-format.")
    try:
        check_settings(binary, work)
        check_formats(binary, work)
        check_free_space(binary, work)
        check_root_entries(binary, work)
    except (Failure, fat_image.ToolError) as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
