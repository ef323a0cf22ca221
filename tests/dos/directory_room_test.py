#!/usr/bin/env python3
"""DISKFILL.COM counts a floppy's directory entries as well as its clusters.

On a floppy image the root holds 224 entries (112 at 360 and 720 KB), and a
subdirectory of a 1.44 MB one takes a cluster of the disk for every 16. A
file goes onto a disk only when its entry fits there too, so no create or
write is refused for a full or growing directory: the copy lines under the first disk name exactly the
files that it holds, each byte for byte its source, with no "Error
writing" line, and the image stays clean for fsck.fat.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import dosbox  # noqa: E402
import fat_image  # noqa: E402
import floppy  # noqa: E402


# name, source files, destination directory below the root ("" the root),
# the image's format.
CASES = [
    # 300 files of one cluster: the root takes 224 of them, or 112 on the
    # formats of 720 KB and less.
    ("full_root", floppy.sizes("F", 100, 1, 300), "", "1440"),
    ("full_root_360", floppy.sizes("F", 100, 1, 150), "", "360"),
    ("full_root_720", floppy.sizes("F", 100, 1, 150), "", "720"),
    ("full_root_1200", floppy.sizes("F", 100, 1, 300), "", "1200"),
    ("full_root_2880", floppy.sizes("F", 100, 1, 300), "", "2880"),
    # 150 files of 16 clusters and 500 of one, more than the disk holds: the
    # subdirectory grows by 37 clusters for them, which the small files
    # would otherwise fill. No size is a whole number of clusters: DOSBox
    # 0.74 gives such a file one cluster more than it fills.
    ("growing_subdirectory",
     dict(floppy.sizes("B", 8000, 1, 150), **floppy.sizes("S", 1, 1, 500)), "FILES", "1440"),
]


def lay(machine, where, name, files, directory, fmt):
    contents = floppy.lay_files(os.path.join(where, "c"), files, name)
    image = fat_image.make(os.path.join(where, "a.img"), fmt)
    if directory:
        fat_image.tool("mmd", "-i", image, "::/" + directory)
    machine.mount("C", os.path.join(where, "c"))
    machine.mount_image("A", image)
    run = machine.run(["C:\\*.*", "A:\\" + (directory + "\\" if directory else "")], b"\x1b")
    machine.unmount("C")
    machine.unmount("A")
    return lambda: check(run, image, contents, directory, fat_image.FORMATS[fmt],
                         os.path.join(where, "read"))


def first_disk_lines(stdout):
    """The names of the copy lines before the first prompt."""
    names = []
    for line in stdout.decode("latin-1").split("\r\n"):
        if "full!" in line:
            break
        if "\t" in line:
            names.append(line.split("\t")[0].strip())
    return names


def check(run, image, contents, directory, fmt, scratch):
    if run.status is None:
        return ["the run never came back"]
    problems = []
    if run.status != 0:
        problems.append("status %d" % run.status)
    errors = [line for line in (run.stderr or b"").decode("latin-1").split("\r\n")
              if line.startswith("Error")]
    if errors:
        problems.append("%d error lines, the first %s" % (len(errors), errors[0]))
    lines = first_disk_lines(run.stdout or b"")
    held = floppy.image_files(image, directory, scratch)
    if sorted(lines) != sorted(held):
        problems.append("the first disk's %d copy lines are not its %d files: %s" % (
            len(lines), len(held), sorted(set(lines) ^ set(held))[:6]))
    if not directory and len(held) != fmt.root_entries:
        problems.append("the root holds %d files" % len(held))
    for name in sorted(held):
        if held[name] != contents.get(name):
            problems.append("%s is not its source, byte for byte" % name)
    if fat_image.damage(image):
        problems.append("fsck.fat: %s" % fat_image.damage(image)[:400])
    return problems


def main(argv=None):
    return dosbox.play_cases(__doc__, argv, "diskfill-directory-room-", CASES, lay, timeout=300)


if __name__ == "__main__":
    sys.exit(main())
