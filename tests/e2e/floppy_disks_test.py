#!/usr/bin/env python3
"""Disks staged on host drives of format 1440 go onto real 1.44 MB images.

A source of many small files is copied onto drives of format 1440, each
prompt answered with the letter of a new, empty drive. Each staged disk is
then written with mcopy onto a fresh `mkfs.fat -C IMG 1440` image, which
must take all of it, and read back: every source file is on exactly one
disk, byte for byte, nothing else is, and no file on a later disk would
have fitted on an earlier one as the image holds it. Once into the root,
where the 224 entries are a limit too, and once into A:\\SUB\\, where only
the clusters are. Exits 77 (skipped) without mtools and mkfs.fat.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_image  # noqa: E402
import floppy_tree  # noqa: E402

FLOPPY = fat_image.FLOPPY
# Every letter but the source's and Q, which ends the run at the prompt.
LETTERS = [chr(c) for c in range(ord("A"), ord("Z") + 1) if chr(c) not in "CQ"]


class Failure(Exception):
    pass


def run_diskfill(binary, source, disks, destination):
    env = floppy_tree.floppy_env(source, disks, "1440")
    # One key a prompt: the next letter. The input ends with Esc after them.
    keys = "".join(LETTERS[1:]).encode()
    done = subprocess.run([binary, "C:\\*.*", destination], input=keys, env=env,
                          capture_output=True, timeout=600)
    if done.returncode != 0:
        raise Failure("status %d\n%s" % (done.returncode, done.stderr.decode("latin-1")))
    return done.stdout.decode("latin-1")


def write_image(staged, image):
    """The staged disk on a fresh image: its free bytes and its files by path."""
    fat_image.holding(staged, image)
    back = fat_image.read(image, image + ".files")
    contents = {}
    for directory, _, names in os.walk(back):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as data:
                contents[os.path.relpath(path, back).replace(os.sep, "/")] = data.read()
    return fat_image.free(image), contents


def would_fit(size, free, entries, limit):
    """Whether a file of size would go onto the image: clusters, and an entry
    in a root of limit entries or in a subdirectory that may grow."""
    if limit is not None:
        return entries < limit and FLOPPY.clusters_of(size) <= free // FLOPPY.cluster
    grow = 1 if entries % FLOPPY.entries_per_cluster == 0 else 0
    return FLOPPY.clusters_of(size) + grow <= free // FLOPPY.cluster


def check_disks(files, staged, work, subdirectory):
    expected = {name: floppy_tree.content(name, size) for name, size in files}
    prefix = subdirectory + "/" if subdirectory else ""
    disks = []
    for number, root in enumerate(staged):
        free, contents = write_image(root, os.path.join(work, "disk%d.img" % number))
        names = {}
        for path, data in contents.items():
            if not path.startswith(prefix) or "/" in path[len(prefix):]:
                raise Failure("disk %d holds %s" % (number + 1, path))
            name = path[len(prefix):]
            if name not in expected:
                raise Failure("disk %d holds %s, which is no source file" % (number + 1, name))
            if data != expected[name]:
                raise Failure("disk %d: %s differs from its source" % (number + 1, name))
            names[name] = len(data)
        entries = len(names) + (2 if subdirectory else 0)
        disks.append((free, entries, names))

    seen = [name for _, _, names in disks for name in names]
    if len(seen) != len(set(seen)):
        raise Failure("a file is on two disks")
    if set(seen) != set(expected):
        raise Failure("not on any disk: %s" % sorted(set(expected) - set(seen))[:10])
    limit = None if subdirectory else FLOPPY.root_entries
    for number, (free, entries, _) in enumerate(disks[:-1]):
        for later, (_, _, names) in enumerate(disks[number + 1:], number + 2):
            for name, size in names.items():
                if would_fit(size, free, entries, limit):
                    raise Failure("%s (%d bytes) on disk %d would have fitted on disk %d"
                                  " (%d bytes free, %d entries)"
                                  % (name, size, later, number + 1, free, entries))
    return disks


def stage(binary, files, subdirectory, work):
    source = os.path.join(work, "source")
    floppy_tree.lay_down(source, files)
    disks = {}
    for letter in LETTERS:
        disks[letter] = os.path.join(work, "drive" + letter)
        os.mkdir(disks[letter])
        if subdirectory:
            os.mkdir(os.path.join(disks[letter], subdirectory))
    destination = "A:\\%s\\" % subdirectory if subdirectory else "A:"
    output = run_diskfill(binary, source, disks, destination)
    prompts = output.count("full!")
    if prompts + 1 >= len(LETTERS):
        raise Failure("ran out of drive letters")
    return [disks[letter] for letter in LETTERS[:prompts + 1]]


def play(binary, name, files, subdirectory):
    work = tempfile.mkdtemp(prefix="diskfill-floppy.")
    try:
        staged = stage(binary, files, subdirectory, work)
        disks = check_disks(files, staged, work, subdirectory)
        most = max(len(names) for _, _, names in disks)
        if len(disks) < 3:
            raise Failure("only %d disks: the source is too small to show anything" % len(disks))
        if subdirectory and most <= FLOPPY.root_entries:
            raise Failure("no disk holds more files than a root would")
        print("%s: %d files on %d disks, at most %d on one" % (name, len(files), len(disks), most))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    binary = floppy_tree.binary_or_skip(__doc__)
    if not binary:
        return 77
    try:
        play(binary, "root", floppy_tree.root_files(), None)
        play(binary, "subdirectory", floppy_tree.small_files(), "SUB")
    except (Failure, fat_image.ToolError) as failure:
        print("FAIL: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
