#!/usr/bin/env python3
"""A whole job onto a loop device, the disk swapped at each prompt: the disks
used, fsck.fat -n on each, and how long each prompt waits for its flush.

The job is about 7 MB of files of mixed sizes (fixed by a seed), so that it
takes at least 5 floppies of 1440. Each disk is a backing file that
mkfs.fat made; at each prompt the loop device is detached and attached to
the next one, as a user takes one floppy out and puts the next in, and Enter
is pressed. The wait of a prompt is the time from its disk's last copy line
to the prompt on standard output: the last copy, the flush to the device
(fsync) and its close. With --strace the fsync calls are timed as well.

Needs root, /dev/loop-control, losetup, mkfs.fat, fsck.fat and mtools:

  sudo bench/device_swap.py --binary build/plain/diskfill [--megabytes 7] [--strace]
"""

import argparse
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import fat_image  # noqa: E402

PROMPT = b"enter new drive letter:"


def lay_job(source, megabytes, seed=1440):
    chooser = random.Random(seed)
    os.makedirs(source)
    total = 0
    files = []
    while total < megabytes * 1000000:
        size = int(400000 * chooser.random() ** 2) + chooser.randrange(0, 2000)
        name = "F%04d.DAT" % len(files)
        with open(os.path.join(source, name), "wb") as out:
            out.write(chooser.randbytes(size))
        files.append(name)
        total += size
    return files, total


def swap(device, backing):
    fat_image.losetup("-d", device)
    deadline = time.monotonic() + 10
    while os.path.exists("/sys/block/%s/loop" % os.path.basename(device)):
        if time.monotonic() > deadline:
            sys.exit("%s stays attached: diskfill still holds it at the prompt?" % device)
        time.sleep(0.005)
    done = fat_image.losetup(device, backing)
    if done.returncode:
        sys.exit("%s was taken meanwhile: %s" % (device, done.stderr.strip()))


def run_job(binary, source, device, disks, strace_log):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DOS_DRIVE_")}
    env.update(DOS_DRIVE_C=source, DOS_DRIVE_A=device, TZ="UTC")
    before = ["strace", "-qq", "-T", "-e", "trace=fsync", "-o", strace_log] if strace_log else []
    started = time.monotonic()
    process = subprocess.Popen(before + [binary, "C:\\*.*", "A:"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out = b""
    waits = []
    last_line = started
    used = 1
    while True:
        ready, _, _ = select.select([process.stdout], [], [], 5)
        if not ready:
            if process.poll() is not None:
                break
            continue
        chunk = os.read(process.stdout.fileno(), 65536)
        now = time.monotonic()
        if not chunk:
            break
        out += chunk
        if b"\t" in chunk:
            last_line = now
        if out.count(PROMPT) >= used:
            waits.append(now - last_line)
            if used >= len(disks):
                sys.exit("the job needs more than %d disks" % len(disks))
            swap(device, disks[used])
            used += 1
            process.stdin.write(b"\n")
            process.stdin.flush()
    process.stdin.close()
    errors = process.stderr.read().decode()
    status = process.wait()
    return status, out.decode("utf-8", "replace"), errors, waits, used, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--megabytes", type=int, default=7)
    parser.add_argument("--strace", action="store_true", help="time each fsync too")
    options = parser.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/loop-control"):
        sys.exit("needs root and /dev/loop-control")
    work = tempfile.mkdtemp(prefix="device-swap-")
    device = None
    try:
        source = os.path.join(work, "src")
        files, total = lay_job(source, options.megabytes)
        disks = [fat_image.make(os.path.join(work, "disk%02d.img" % n)) for n in range(1, 21)]
        done = fat_image.losetup("-f", "--show", disks[0])
        if done.returncode:
            sys.exit("losetup -f: %s" % done.stderr.strip())
        device = done.stdout.strip()
        log = os.path.join(work, "fsync.log") if options.strace else None
        status, out, errors, waits, used, seconds = run_job(
            os.path.abspath(options.binary), source, device, disks, log)
        print("%d files, %d bytes onto %s: status %d, %d disks, %.2f s"
              % (len(files), total, device, status, used, seconds))
        said = [line for line in errors.splitlines() if not line.startswith("diskfill\t")]
        if said:
            print("stderr: %s" % "\n".join(said))
        copies = []
        for number, disk in enumerate(disks[:used], 1):
            report = fat_image.damage(disk)
            back = fat_image.read(disk, os.path.join(work, "back%02d" % number))
            names = os.listdir(back)
            copies += [name.upper() for name in names]
            wait = "%.3f s" % waits[number - 1] if number <= len(waits) else "(end)"
            print("disk %d: %3d files, %7d bytes free, fsck %s, wait for the prompt %s"
                  % (number, len(names), fat_image.free(disk),
                     "clean" if not report else "FOUND: " + report.strip(), wait))
        if log:
            times = [float(t) for t in re.findall(r"<([0-9.]+)>", open(log).read())]
            print("fsync: %s" % ", ".join("%.3f s" % t for t in times))
        whole = sorted(copies) == sorted(files)
        print("every file once: %s" % ("yes" if whole else "NO (%d copies of %d files)"
                                         % (len(copies), len(files))))
        return 0 if status == 0 and whole else 1
    finally:
        if device:
            fat_image.losetup("-d", device)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
