#!/usr/bin/env python3
"""Ctrl-C in the middle of a copy on DOS removes that copy and keeps the finished ones.

DOSBox cannot deliver a Ctrl-C from a script, so the launcher raises INT 23h
itself at the program's Nth write to a file it opened (/B:N). FIRST.DAT
takes 5 writes of at most 4096 bytes and SECOND.DAT 3, largest first. The
run must end with the DOS build's status for an interrupted run, with every
line it printed, the interrupted copy gone and the finished ones whole; on a
floppy image, with no cluster left allocated to the removed file.
"""

import os
import sys

import dosbox
import fat_image
import floppy

INTERRUPTED = 255  # the status that DISKFILL.COM's INT 23h handler ends with
FILES = {"FIRST.DAT": 20000, "SECOND.DAT": 12000}

# name, destination (a floppy image or a mounted directory), the write at
# which Ctrl-C comes, the files begun by then, the files finished.
CASES = [
    ("first_write_of_all", "image", 1, ["FIRST.DAT"], []),
    ("last_write_of_the_first_file", "image", 5, ["FIRST.DAT"], []),
    ("second_write_of_the_second_file", "image", 7, ["FIRST.DAT", "SECOND.DAT"], ["FIRST.DAT"]),
    ("second_file_on_a_directory", "directory", 7, ["FIRST.DAT", "SECOND.DAT"], ["FIRST.DAT"]),
]


def lay(machine, where, name, kind, write, begun, finished):
    contents = floppy.lay_files(os.path.join(where, "c"), FILES, "break")
    machine.mount("C", os.path.join(where, "c"))
    if kind == "image":
        destination = os.path.join(where, "a.img")
        fat_image.make(destination)
        machine.mount_image("A", destination)
        free = fat_image.free(destination)
    else:
        destination = os.path.join(where, "a")
        os.makedirs(destination)
        free = 1474560
        machine.mount("A", destination, free)
    run = machine.run(["C:\\*.*", "A:"], launcher_switches=["/B:%d" % write])
    machine.unmount("C")
    machine.unmount("A")
    stdout = "Drive A: has %d bytes free.\n" % free
    stdout += "".join("%-13s\t%d\n" % (file, FILES[file]) for file in begun)
    return lambda: check(kind, run, destination, contents, stdout, finished,
                         os.path.join(where, "read"))


def main(argv=None):
    return dosbox.play_cases(__doc__, argv, "diskfill-break-", CASES, lay, timeout=120)


def check(kind, run, destination, contents, stdout, finished, scratch):
    if run.status is None:
        return ["the run never came back"]
    problems = []
    if run.status != INTERRUPTED:
        problems.append("exit status %d, expected %d" % (run.status, INTERRUPTED))
    if run.stdout != floppy.dos_text(stdout):
        problems.append("standard output %r, expected %r" % (run.stdout, stdout))
    if run.stderr != floppy.dos_text(floppy.BANNER):
        problems.append("standard error %r, expected the banner alone" % run.stderr)
    if kind == "image":
        held = floppy.image_files(destination, "", scratch)
        damage = fat_image.damage(destination)
        if damage:
            problems.append("the image is not clean:\n" + damage)
    else:
        held = floppy.held_files(destination)
    if sorted(held) != sorted(finished):
        problems.append("the disk holds %s, expected %s" % (sorted(held), sorted(finished)))
    for name in set(held) & set(finished):
        if held[name] != contents[name]:
            problems.append("%s is %d bytes, not its source's %d" % (
                name, len(held[name]), len(contents[name])))
    return problems


if __name__ == "__main__":
    sys.exit(main())
