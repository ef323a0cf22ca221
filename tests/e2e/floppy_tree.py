#!/usr/bin/env python3
"""Source trees of many small files that several floppies must share.

The layout is fixed by its seed, so a run on the host and one under DOSBox
can be given the same files. Names are 8.3 names; contents are
pseudo-random bytes fixed by the name.
"""

import argparse
import os
import random

import fat_image

SEED = 1440


def root_files(seed=SEED):
    """More files than a root holds, 513-byte ones among them, several disks' worth."""
    chooser = random.Random(seed)
    sizes = [513] * 120
    sizes += [chooser.randrange(0, 200) for _ in range(60)]
    sizes += [1 + int(40000 * chooser.random() ** 2) for _ in range(420)]
    sizes += [chooser.randrange(100000, 400000) for _ in range(20)]
    chooser.shuffle(sizes)
    return [("F%04d.DAT" % i, size) for i, size in enumerate(sizes)]


def small_files(seed=SEED, count=4000):
    """Files of up to three clusters: a subdirectory of one disk takes hundreds."""
    chooser = random.Random(seed)
    return [("S%04d.DAT" % i, chooser.randrange(0, 1537)) for i in range(count)]


def distinct_sizes(files, seed=SEED):
    """The same names, each size moved up to the next one not yet taken, so
    that the order of the copies is the size order alone."""
    taken = set()
    result = []
    for name, size in files:
        while size in taken:
            size += 1
        taken.add(size)
        result.append((name, size))
    return result


def content(name, size):
    chooser = random.Random(name)
    return chooser.randbytes(size)


def lay_down(directory, files):
    os.makedirs(directory, exist_ok=True)
    for name, size in files:
        with open(os.path.join(directory, name), "wb") as out:
            out.write(content(name, size))


def floppy_env(source, drives, fmt):
    """The environment of a run from C: (source) onto host drives {letter:
    root} of a floppy format, no other drive set."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("DOS_DRIVE_")}
    env["DOS_DRIVE_C"] = source
    for letter, root in drives.items():
        env["DOS_DRIVE_" + letter] = root
        env["DOS_DRIVE_%s_FORMAT" % letter] = fmt
    return env


def binary_or_skip(doc):
    """The host binary from the command line, or None when mtools is
    missing, having said so."""
    parser = argparse.ArgumentParser(description=doc)
    parser.add_argument("--binary", required=True)
    binary = parser.parse_args().binary
    missing = fat_image.missing()
    if missing:
        print("skipped: %s" % missing)
        return None
    return binary
