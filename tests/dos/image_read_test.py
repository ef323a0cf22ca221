#!/usr/bin/env python3
"""DISKFILL.COM under DOSBox copies out, byte for byte, what the host build
put onto a floppy image.

The host build fills a fresh 1.44 MB image from a tree of 8.3 names (with
--long, of long host names, which the image keeps as VFAT long names
beside their aliases). DOSBox imgmounts the image as A: and DISKFILL.COM
copies A:\\*.* onto a mounted directory: every file that the host's copy
lines name must arrive there under the same short name, byte for byte its
source, and the image must still pass fsck.fat.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import dosbox  # noqa: E402
import fat_image  # noqa: E402
import floppy_tree  # noqa: E402


def source_files(long_names):
    files = sorted(floppy_tree.distinct_sizes(floppy_tree.root_files()), key=lambda f: f[1])[:150]
    if not long_names:
        return files
    return [("%s long name %d.data" % (name[:5].lower(), i), size)
            for i, (name, size) in enumerate(files)]


def fill_on_host(binary, source, image):
    env = {key: value for key, value in os.environ.items() if not key.startswith("DOS_DRIVE_")}
    env.update(DOS_DRIVE_C=source, DOS_DRIVE_A=image, TZ="UTC")
    done = subprocess.run([binary, "C:\\*.*", "A:"], input=b"\x1b", env=env,
                          capture_output=True, timeout=600)
    # A copy line whose create the full root refused names no file there.
    refused = {line.split()[-1].rstrip(".") for line in done.stderr.decode().splitlines()
               if line.startswith("Error writing ")}
    lines = [line.split("\t")[0].strip() for line in done.stdout.decode("utf-8").splitlines()
             if "\t" in line]
    return done, [name for name in lines if name not in refused]


def main(argv=None):
    long_names = "--long" in (argv or sys.argv)
    argv = [arg for arg in (argv or sys.argv[1:]) if arg != "--long"]
    options = dosbox.options_or_skip(__doc__, argv, host_binary=True)
    if not options:
        return dosbox.SKIPPED
    workdir = tempfile.mkdtemp(prefix="diskfill-image-read-")
    try:
        source = os.path.join(workdir, "c")
        files = source_files(long_names)
        floppy_tree.lay_down(source, files)
        image = fat_image.make(os.path.join(workdir, "a.img"))
        host, names = fill_on_host(options.host_binary, source, image)
        problems = []
        if host.returncode not in (0, 3) or not names:
            problems.append("the host run: status %d, %s" % (host.returncode, host.stderr))
        out = os.path.join(workdir, "out")
        os.makedirs(out)
        machine = dosbox.Machine(workdir, options.binary, options.launcher)
        machine.mount_image("A", image)
        machine.mount("D", out, free=64 * 1024 * 1024)
        run = machine.run(["A:\\*.*", "D:"], b"\x1b")
        if not machine.start(timeout=600) or run.status != 0:
            problems.append("the DOS run: status %s\n%s" % (run.status, machine.log[-2000:]))
        got = {name.upper(): name for name in os.listdir(out)}
        if sorted(got) != sorted(names):
            problems.append("DOS copied %d files, the host put %d: %s"
                            % (len(got), len(names), sorted(set(got) ^ set(names))[:6]))
        if long_names:
            back = fat_image.read(image, os.path.join(workdir, "back"))
            host_names = set(os.listdir(back))
            if not host_names <= {name for name, _ in files} or len(host_names) != len(names):
                problems.append("mtools reads %s, not the sources' host names"
                                % sorted(host_names)[:4])
        for alias in names:
            if alias not in got:
                continue
            with open(os.path.join(out, got[alias]), "rb") as stream:
                data = stream.read()
            matches = [name for name, size in files
                       if size == len(data) and floppy_tree.content(name, size) == data]
            if not matches:
                problems.append("%s is no source's bytes" % alias)
        if fat_image.damage(image):
            problems.append("fsck.fat after DOS read it: %s" % fat_image.damage(image))
        print("%d files through DOSBox%s: %s" % (len(names), " with long names" if long_names
                                                  else "", "FAIL" if problems else "PASS"))
        for problem in problems:
            print("  " + problem)
        return 1 if problems else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
