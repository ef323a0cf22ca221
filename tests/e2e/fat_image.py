"""FAT floppy images for the tests and the benchmarks: the formats, and
images made with mkfs.fat and filled and read with mtools.

FORMATS holds each floppy format as `mkfs.fat -C IMG <format>` (dosfstools
4.2) makes it and minfo and mdir (mtools 4.0.32) read it back: the cluster,
the free clusters of the fresh disk and the entries of its root directory.
floppy_format_test holds it against the free space that diskfill reports
for a host drive of each format.
"""

import collections
import os
import shutil
import subprocess


class Format(collections.namedtuple("Format", "cluster clusters root_entries")):
    """A freshly formatted floppy: cluster bytes, free clusters, root entries."""

    @property
    def free(self):
        return self.cluster * self.clusters

    @property
    def entries_per_cluster(self):
        """What a cluster of a subdirectory holds."""
        return self.cluster // 32

    def clusters_of(self, size):
        """The clusters that a file of size takes."""
        return -(-size // self.cluster)


FORMATS = {
    "360": Format(1024, 354, 112),
    "720": Format(1024, 713, 112),
    "1200": Format(512, 2371, 224),
    "1440": Format(512, 2847, 224),
    "2880": Format(1024, 2863, 224),
}

# The 1.44 MB floppy, the one that most tests fill.
FLOPPY = FORMATS["1440"]

TOOLS = ("mkfs.fat", "mcopy", "mdir")


class ToolError(RuntimeError):
    """An mtools or dosfstools command that failed, or an image too small
    for what was put on it."""


def missing(*tools):
    """Why mkfs.fat and mtools (and any tools named) cannot run here, or None."""
    for tool in TOOLS + tools:
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            return "%s is not installed (tools/install-deps.sh installs it)" % tool
    return None


def env():
    """The environment of the tools: no check of the image's geometry
    against a drive, times in UTC, names in UTF-8, /usr/sbin searched."""
    tools = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", LC_ALL="C.UTF-8")
    tools["PATH"] = tools.get("PATH", "") + ":/usr/sbin:/sbin"
    return tools


def tool(*args, cwd=None, check=True):
    """Runs one tool; its standard output as text. ToolError if it fails,
    unless check is off."""
    done = subprocess.run(list(args), cwd=cwd, env=env(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    if check and done.returncode:
        raise ToolError("%s failed: %s" % (" ".join(args),
                                           done.stderr.decode("latin-1").strip()))
    return done.stdout.decode("latin-1")


def losetup(*args):
    """losetup run as the tools are, for a loop device over an image: its
    finished process, with its output as text."""
    return subprocess.run(["losetup"] + list(args), env=env(), capture_output=True, text=True)


def make(image, fmt="1440"):
    """A freshly formatted floppy image, as DOS's FORMAT /F:fmt makes one."""
    tool("mkfs.fat", "-C", image, str(fmt))
    return image


def put(image, directory):
    """Copies every entry of a host directory into the image's root, as
    mcopy writes it. ToolError when the image cannot take it all."""
    names = sorted(os.listdir(directory))
    if not names:
        return
    done = subprocess.run(["mcopy", "-s", "-i", image] + names + ["::"], cwd=directory, env=env(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    said = done.stdout.decode("latin-1")
    if done.returncode or "Disk full" in said or "No directory slots" in said:
        raise ToolError("mcopy of %s: %s" % (directory, said.strip()[:200]))


def holding(directory, image, fmt="1440"):
    """A fresh image that holds what a host directory holds; ToolError when
    it cannot hold it all."""
    make(image, fmt)
    put(image, directory)
    return image


def free(image):
    """The free bytes of an image, as mdir counts them."""
    for line in reversed(tool("mdir", "-i", image, "::").splitlines()):
        if "bytes free" in line:
            return int(line.split("bytes free")[0].replace(" ", ""))
    raise ToolError("mdir gave no free space for %s" % image)


def read(image, directory):
    """Copies every file of an image into directory, by the names mtools
    gives; the directory."""
    os.makedirs(directory, exist_ok=True)
    if tool("mdir", "-b", "-i", image, "::").strip():
        tool("mcopy", "-s", "-n", "-m", "-i", image, "::/*", directory + "/")
    return directory


def damage(image):
    """What fsck.fat finds wrong with an image, or None when it is clean."""
    done = subprocess.run(["fsck.fat", "-n", image], env=env(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    return done.stdout.decode("latin-1") if done.returncode else None
