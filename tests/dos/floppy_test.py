#!/usr/bin/env python3
"""DISKFILL.COM on real 1.44 MB floppy images, which can run out before its count.

The program counts whole clusters and the entries a floppy's directory can
take: a subdirectory must grow by a cluster for its next entries, and the
root directory holds 224 entries. Each run
must leave no partial file, every file on an image byte for byte its
source, and every file that did not fit reported and copied onto the next
disk, named at the prompt. The output must be what the model in floppy.py
predicts, line for line.

DOSBox cannot show the copies' date and time (it fakes setting them), so
they are not checked here.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import dosbox  # noqa: E402
import fat_image  # noqa: E402
import floppy  # noqa: E402
import run_scenarios as e2e  # noqa: E402

# name, source files, destination below the drive, clusters left free on A:,
# the keys typed at the prompts (an extended key is 0 and its scan code).
CASES = [
    ("cluster_rounding",
     # 40 files of two clusters each onto 42 free clusters of a subdirectory,
     # which takes one of them for its 16th entry: that cluster is counted,
     # and a smaller file still takes the one left.
     dict(floppy.sizes("R", 513, 7, 40), **floppy.sizes("S", 300, 11, 6)),
     "SUB", 42, ["B"]),
    ("full_root",
     # 230 files of one cluster: the root holds 224. Every key but a letter
     # tries A: again, where no file has an entry left.
     floppy.sizes("N", 100, 1, 230),
     "", floppy.FRESH_CLUSTERS, ["\r", " ", "7", ":", "\xc1", "\x00H", "B"]),
    ("full_root_never_copied",
     floppy.sizes("N", 100, 1, 230),
     "", floppy.FRESH_CLUSTERS, ["\r"]),
]


def fresh_clusters(directory):
    """The clusters free on a fresh floppy once the destination directory has its own."""
    return floppy.FRESH_CLUSTERS - (1 if directory else 0)


def make_disk(image, directory, free_clusters, scratch):
    """A fresh floppy with the destination directory and a file that leaves free_clusters."""
    fat_image.make(image)
    if directory:
        fat_image.tool("mmd", "-i", image, "::/" + directory)
    taken = fresh_clusters(directory) - free_clusters
    if taken > 0:
        filler = os.path.join(scratch, "FILL.DAT")
        with open(filler, "wb") as stream:
            stream.write(b"\xf6" * taken * floppy.CLUSTER)
        fat_image.tool("mcopy", "-i", image, filler, "::/FILL.DAT")
    if fat_image.free(image) != free_clusters * floppy.CLUSTER:
        raise RuntimeError("%s: %d bytes free, not %d" % (
            image, fat_image.free(image), free_clusters * floppy.CLUSTER))


def model_disk(directory, free_clusters):
    return floppy.FatDisk(free_clusters, directory=[2, 1] if directory else None)


def disks_at_prompts(keys, disks):
    """The (letter, model disk) of each pass: a letter names the drive, any other key keeps it."""
    passes = [("A", disks["A"])]
    for key in keys:
        letter = key.upper()
        passes.append((letter, disks[letter]) if letter in disks else passes[-1])
    return passes


def lay(machine, where, name, files, directory, free_clusters, keys):
    contents = floppy.lay_files(os.path.join(where, "c"), files, name)
    images = {"A": os.path.join(where, "a.img"), "B": os.path.join(where, "b.img")}
    make_disk(images["A"], directory, free_clusters, where)
    make_disk(images["B"], directory, fresh_clusters(directory), where)
    models = {"A": model_disk(directory, free_clusters),
              "B": model_disk(directory, fresh_clusters(directory))}
    expected = floppy.predict(files, disks_at_prompts(keys, models))
    machine.mount("C", os.path.join(where, "c"))
    machine.mount_image("A", images["A"])
    machine.mount_image("B", images["B"])
    run = machine.run(["C:\\*.*", "A:\\" + (directory + "\\" if directory else "")],
                      "".join(keys).encode("latin-1"))
    for letter in "CAB":
        machine.unmount(letter)
    return lambda: check(run, images, contents, directory, expected,
                         os.path.join(where, "read"))


def main(argv=None):
    return dosbox.play_cases(__doc__, argv, "diskfill-floppy-", CASES, lay, timeout=300)


def check(run, images, contents, directory, expected, scratch):
    stdout, stderr, status, placed = expected
    if run.status is None:
        return ["the run never came back"]
    problems = e2e.compare_outcome({"stdout": stdout, "stderr": stderr, "status": status},
                                   run.stdout, run.stderr, run.status, floppy.dos_text)
    problems.extend(floppy.check_disks(images, contents, placed, directory, scratch))
    return problems


if __name__ == "__main__":
    sys.exit(main())
