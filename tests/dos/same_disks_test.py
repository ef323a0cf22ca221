#!/usr/bin/env python3
"""The same source gives the same disks on DOS floppy images as on host floppy drives.

A tree of many small files (more than a root holds, 513-byte ones among
them, 8.3 names of distinct sizes, so the order is the size order alone) is
copied by the host build onto drives of format 1440 and by DISKFILL.COM
under DOSBox onto fresh 1.44 MB images, each disk under its own letter,
named at the prompt. Both runs must print the same lines (apart from line
ends, the code page and the program's name) and end alike, every disk must
hold the same files, byte for byte their sources, and the host run must be
what the floppy model predicts.

DOSBox 0.74 reports a write onto an image with no free cluster as whole and
puts its bytes over the root directory, where DOS reports a full disk; the
tree leaves out the few files that the model shows would be written so.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import dosbox  # noqa: E402
import fat_image  # noqa: E402
import floppy  # noqa: E402
import floppy_tree  # noqa: E402
import run_scenarios as e2e  # noqa: E402

# Every letter but the source's, Q (which quits at the prompt) and the
# work drive's.
LETTERS = [letter for letter in "ABDEFGHIJKLMNOP"]


def source_files():
    """The tree, with tiny files enough to fill a root directory, less the
    files that would meet DOSBox's full-disk fault."""
    chooser = random.Random(floppy_tree.SEED)
    tiny = [("T%04d.DAT" % i, chooser.randrange(0, 400)) for i in range(200)]
    files = dict(floppy_tree.distinct_sizes(floppy_tree.root_files() + tiny))
    while True:
        disks = [(letter, floppy.FatDisk(floppy.FRESH_CLUSTERS)) for letter in LETTERS]
        try:
            return files, floppy.predict(files, disks)
        except floppy.NoFreeCluster as fault:
            del files[fault.name]


def run_host(binary, source, roots, keys):
    env = dict(floppy_tree.floppy_env(source, roots, "1440"), TZ="UTC")
    return subprocess.run([binary, "C:\\*.*", "A:"], input=keys, env=env,
                          capture_output=True, timeout=600)


def as_host_prints(dos_output):
    """What the host prints for DOS's bytes: LF line ends, UTF-8, its own name."""
    text = dos_output.replace(b"\r\n", b"\n").decode("latin-1")
    return e2e.host_text(text.replace("DISKFILL\t\t", "diskfill\t\t", 1))


def main(argv=None):
    options = dosbox.options_or_skip(__doc__, argv, host_binary=True)
    if not options:
        return dosbox.SKIPPED

    files, (stdout, stderr, status, placed) = source_files()
    used = [letter for letter in LETTERS if placed[letter]]
    keys = "".join(used[1:]).encode()
    workdir = tempfile.mkdtemp(prefix="diskfill-same-")
    try:
        source = os.path.join(workdir, "c")
        floppy_tree.lay_down(source, sorted(files.items()))
        problems = []

        roots = {letter: os.path.join(workdir, "host", letter) for letter in used}
        for root in roots.values():
            os.makedirs(root)
        host = run_host(options.host_binary, source, roots, keys)
        if host.stdout != e2e.host_text(stdout) or host.returncode != status:
            problems.append("the host run is not what the model predicts "
                            "(status %d, expected %d):\n%s"
                            % (host.returncode, status,
                               e2e.text_diff("stdout", e2e.host_text(stdout), host.stdout)))

        machine = dosbox.Machine(workdir, options.binary, options.launcher)
        machine.mount("C", source)
        images = {}
        for letter in used:
            images[letter] = os.path.join(workdir, "%s.img" % letter)
            fat_image.make(images[letter])
            machine.mount_image(letter, images[letter])
        run = machine.run(["C:\\*.*", "A:"], keys)
        if not machine.start(timeout=600):
            problems.append("DOSBox did not end in time")
        elif run.status is None:
            problems.append("the DOS run never came back")
        else:
            for label, dos, on_host in (("output", run.stdout, host.stdout),
                                        ("error", run.stderr, host.stderr)):
                if as_host_prints(dos or b"") != on_host:
                    problems.append("standard %s differs between DOS and the host:\n%s" % (
                        label, e2e.text_diff(label, on_host, as_host_prints(dos or b""))))
            if run.status != host.returncode:
                problems.append("exit status %d on DOS, %d on the host" % (
                    run.status, host.returncode))

        for letter in used:
            on_host = floppy.held_files(roots[letter])
            on_dos = floppy.held_files(
                fat_image.read(images[letter], os.path.join(workdir, "read", letter)))
            if sorted(on_dos) != sorted(on_host):
                problems.append("disk %s: DOS put %s there, the host %s" % (
                    letter, sorted(set(on_dos) - set(on_host)), sorted(set(on_host) - set(on_dos))))
            for name in sorted(set(on_dos) | set(on_host)):
                want = floppy_tree.content(name, files[name])
                for platform, disk in (("DOS", on_dos), ("host", on_host)):
                    if name in disk and disk[name] != want:
                        problems.append("disk %s: %s from %s is not its source" % (
                            letter, name, platform))

        full_roots = [letter for letter in used
                      if len(placed[letter]) == fat_image.FLOPPY.root_entries]
        print("%d files over %d disks, the root of %s full: %s" % (
            len(files), len(used), ", ".join(full_roots) or "none", "FAIL" if problems else "PASS"))
        for problem in problems:
            print("  " + problem.replace("\n", "\n  "))
        return 1 if problems else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
