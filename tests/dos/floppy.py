"""Real floppies for the DOS tests: FAT images, what a run on them must give.

A 1.44 MB floppy as mkfs.fat formats it (fat_image.FLOPPY) has a root
directory of a fixed number of entries; a subdirectory takes a cluster for
every 16 entries. The program counts whole clusters and, on a disk of a
floppy format, the entries: a new entry needs a free root slot, or the
cluster the directory grows by. Predict plays the program's loop over that
model: first fit by clusters and entries, largest file first; a write that
runs out of room is reported, the file stays for the next disk and the pass
goes on from the free space read again; any failed create ends the pass, as
DOS cannot tell a full root from a refusal of one name.
"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fat_image  # noqa: E402

CLUSTER = fat_image.FLOPPY.cluster
FRESH_CLUSTERS = fat_image.FLOPPY.clusters
ENTRIES_PER_CLUSTER = fat_image.FLOPPY.entries_per_cluster
clusters = fat_image.FLOPPY.clusters_of
BANNER = "DISKFILL\t\tVersion 1.0: fills disk after disk, largest file first.\n"
PROMPT = ("Drive %c: full!  Hit \x11\xc4\xd9 to continue, Esc to quit, "
          "or enter new drive letter:\n")


def dos_text(text):
    """A text as DOS writes it: CR LF, code page 437 bytes."""
    return text.replace("\n", "\r\n").encode("latin-1")


class NoFreeCluster(Exception):
    """A write that the model would make onto a disk with no free cluster."""

    def __init__(self, name=None):
        super().__init__("%s would be written onto a disk without a free cluster" % name)
        self.name = name


class FatDisk:
    """The room a freshly formatted floppy has for files, as FAT counts it."""

    def __init__(self, free_clusters, root_entries=fat_image.FLOPPY.root_entries, directory=None):
        self.free_clusters = free_clusters
        self.root_entries = root_entries
        # The destination subdirectory: [entries in use, clusters], or None for the root.
        self.directory = directory

    def free_bytes(self):
        return self.free_clusters * CLUSTER

    def create(self):
        """Makes an entry; False when the directory has no room for it."""
        if self.directory is None:
            if self.root_entries == 0:
                return False
            self.root_entries -= 1
            return True
        used, allocated = self.directory
        if used == allocated * ENTRIES_PER_CLUSTER:
            if self.free_clusters == 0:
                return False
            self.free_clusters -= 1
            allocated += 1
        self.directory = [used + 1, allocated]
        return True

    def growth(self):
        """The clusters the directory grows by for one more entry; None when it cannot."""
        if self.directory is None:
            return 0 if self.root_entries else None
        used, allocated = self.directory
        return 1 if used == allocated * ENTRIES_PER_CLUSTER else 0

    def remove(self):
        if self.directory is None:
            self.root_entries += 1
        else:
            self.directory[0] -= 1

    def write(self, size):
        """Gives a file its clusters; False (and none taken) when too few are free."""
        if size and not self.free_clusters:
            # DOSBox 0.74 then reports the write as whole and puts the bytes
            # over the root directory; a fixture must not lead there.
            raise NoFreeCluster()
        if clusters(size) > self.free_clusters:
            return False
        self.free_clusters -= clusters(size)
        return True


def predict(files, disks):
    """What a run over model disks gives.

    files: {name: size}, sizes distinct; disks: [(letter, FatDisk)], one for
    each pass: the first in the drive at the start, each other the one in the
    drive after a prompt; after the last, the input ends (Esc).
    Returns (stdout, stderr, status, {letter: [names in the order copied]}).
    """
    order = sorted(files, key=lambda name: -files[name])
    out = []
    err = [BANNER]
    placed = {letter: [] for letter, _ in disks}
    done = set()
    failed = set()
    turn = 0
    letter, disk = disks[0]
    free = disk.free_bytes()
    out.append("Drive %c: has %d bytes free.\n" % (letter, free))
    while True:
        for name in order:
            size = files[name]
            growth = disk.growth()
            if name in done or growth is None or (clusters(size) + growth) * CLUSTER > free:
                continue
            out.append("%-13s\t%d\n" % (name, size))
            if not disk.create():
                err.append("Error writing %s.\n" % name)
                failed.add(name)
                break
            try:
                written = disk.write(size)
            except NoFreeCluster:
                raise NoFreeCluster(name)
            if not written:
                disk.remove()
                err.append("Error writing %s.\n" % name)
                failed.add(name)
                free = disk.free_bytes()
                continue
            done.add(name)
            failed.discard(name)
            placed[letter].append(name)
            free -= (clusters(size) + growth) * CLUSTER
        if len(done) == len(order):
            break
        out.append(PROMPT % letter)
        turn += 1
        if turn >= len(disks):
            break  # the input has ended: Esc
        letter, disk = disks[turn]
        free = disk.free_bytes()
        if free <= 0:
            err.append("Error reading drive %c:.\n" % letter)
            return "".join(out), "".join(err), 4, placed
        out.append("Drive %c: has %d bytes free.\n" % (letter, free))
    status = 3 if failed - done else 0
    return "".join(out), "".join(err), status, placed


def sizes(prefix, first, step, count):
    """{name: size}: count files named from prefix, of sizes first, first + step, ..."""
    return {"%s%03d.DAT" % (prefix, i): first + step * i for i in range(count)}


def lay_files(directory, files, seed):
    """Writes each file with pseudo-random bytes; {name: content}."""
    os.makedirs(directory, exist_ok=True)
    contents = {}
    for name, size in files.items():
        content = random.Random("%s:%s" % (seed, name)).randbytes(size)
        with open(os.path.join(directory, name), "wb") as stream:
            stream.write(content)
        contents[name] = content
    return contents


def image_files(image, directory, scratch):
    """{name: content} of the files in a directory of an image ("" the root), read by mtools."""
    where = os.path.join(scratch, os.path.basename(image) + "-" + (directory or "root"))
    fat_image.read(image, where)
    return held_files(os.path.join(where, directory) if directory else where)


def held_files(directory):
    """{NAME: content} of every entry of a host directory, names upper-cased."""
    found = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as stream:
            found[name.upper()] = stream.read()
    return found


def check_disks(images, contents, placed, directory, scratch):
    """Problems with what the images hold: each copy whole and where predicted, nothing else."""
    problems = []
    for letter, image in images.items():
        held = image_files(image, directory, scratch)
        extra = sorted(set(held) - set(placed.get(letter, [])))
        missing = sorted(set(placed.get(letter, [])) - set(held))
        if extra:
            problems.append("%s: holds what it should not: %s" % (letter, ", ".join(extra)))
        if missing:
            problems.append("%s: lacks %s" % (letter, ", ".join(missing)))
        for name in sorted(set(held) & set(placed.get(letter, []))):
            if held[name] != contents[name]:
                problems.append("%s: %s is %d bytes, not its source's %d bytes" %
                                (letter, name, len(held[name]), len(contents[name])))
    return problems
