#!/usr/bin/env python3
"""A few thousand files of mixed sizes onto 1440K disks, a fresh disk at each prompt.

At the end every source file is on exactly one disk, byte for byte and with
its time, no disk holds more than 1440K, and each disk holds exactly what
first fit in decreasing order of size puts there, in that order.
"""

import argparse
import os
import random
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scenarios as e2e  # noqa: E402

FILE_COUNT = 3000
CAPACITY = 1440 * 1024
LARGEST = 200 * 1024
SEED = 1440

FREE_LINE = re.compile(r"Drive A: has (\d+) bytes free\.\n")
COPY_LINE = re.compile(r"(\S+) *\t(\d+)\n")


def file_sizes():
    """Mostly small files, some near the largest, a few empty."""
    chooser = random.Random(SEED)
    sizes = []
    for _ in range(FILE_COUNT):
        if chooser.random() < 0.03:
            sizes.append(0)
        else:
            sizes.append(int(LARGEST * chooser.random() ** 3))
    return sizes


def first_fit_decreasing(sizes):
    """The sizes that each disk takes, in the order they are copied."""
    left = sorted(sizes, reverse=True)
    disks = []
    while left:
        free = CAPACITY
        taken, kept = [], []
        for size in left:
            if size <= free:
                taken.append(size)
                free -= size
            else:
                kept.append(size)
        disks.append(taken)
        left = kept
    return disks


def parse_output(text):
    """The copy lines of each disk, as (name, size), or a problem."""
    prompt = e2e.host_text("Drive A: full!  Hit \x11\xc4\xd9 to continue, Esc to quit, "
                           "or enter new drive letter:\n").decode("utf-8")
    disks = []
    for line in text.splitlines(keepends=True):
        if line == prompt:
            continue
        free = FREE_LINE.fullmatch(line)
        if free:
            if int(free.group(1)) != CAPACITY:
                return None, "a fresh disk reported %s bytes free" % free.group(1)
            disks.append([])
            continue
        copy = COPY_LINE.fullmatch(line)
        if not copy or not disks or line != "%-13s\t%s\n" % copy.groups():
            return None, "unexpected output line %r" % line
        disks[-1].append((copy.group(1), int(copy.group(2))))
    if text.count(prompt) != len(disks) - 1:
        return None, "%d prompts for %d disks" % (text.count(prompt), len(disks))
    return disks, None


def check(session, sources, stdout, stderr, status):
    problems = []
    if status != 0:
        problems.append("exit status %d, expected 0" % status)
    banner = e2e.expected_text(e2e.BANNER)
    if stderr != banner:
        problems.append("standard error differs:\n" + e2e.text_diff("stderr", banner, stderr))
    announced, problem = parse_output(stdout.decode("utf-8", errors="backslashreplace"))
    if problem:
        return problems + [problem]

    disks = session.drives["A"].disks()
    if len(disks) != len(announced):
        problems.append("%d disks, but the output tells of %d" % (len(disks), len(announced)))
    seen = {}
    for number, (found, lines) in enumerate(zip(disks, announced), 1):
        where = "disk %d" % number
        named = {name for name, _ in lines}
        if named - set(found):
            problems.append("%s lacks %s, which its copy lines name" % (
                where, ", ".join(sorted(named - set(found)))))
        if set(found) - named:
            problems.append("%s holds %s, which no copy line of it names" % (
                where, ", ".join(sorted(set(found) - named))))
        used = 0
        for name, actual in sorted(found.items()):
            if name in seen:
                problems.append("%s is on disk %d and on %s" % (name, seen[name], where))
            seen[name] = number
            laid = sources.get(name)
            if not laid:
                problems.append("%s: %s is no source file" % (where, name))
                continue
            used += len(laid.content)
            problems.extend(e2e.compare_file("%s: %s" % (where, name), actual, laid))
        if used > CAPACITY:
            problems.append("%s holds %d bytes, more than %d" % (where, used, CAPACITY))
    for name in sorted(set(sources) - set(seen)):
        problems.append("%s is on no disk" % name)

    # Empty files fit even a disk with no byte left; whether one goes there
    # or waits for the next disk is not settled, so only the others count.
    wanted = [[size for size in disk if size]
              for disk in first_fit_decreasing([len(laid.content) for laid in sources.values()])]
    got = [[size for _, size in lines if size] for lines in announced]
    if got != wanted:
        for number, (a, b) in enumerate(zip(got, wanted), 1):
            if a != b:
                problems.append("disk %d took sizes %s, first fit takes %s" % (number, a, b))
                break
        else:
            problems.append("%d disks, first fit takes %d" % (len(got), len(wanted)))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--keep", metavar="DIR", help="play in DIR and leave it behind")
    options = parser.parse_args()

    workdir = options.keep or tempfile.mkdtemp(prefix="diskfill-many-")
    session = e2e.Session(os.path.abspath(options.binary), workdir)
    try:
        files = [{"path": "F%04d.DAT" % number, "size": size}
                 for number, size in enumerate(file_sizes())]
        session.add_drive("C", {"files": files})
        session.add_drive("A", {"size": "1440K"})
        sources = {entry["path"]: session.files["C:\\" + entry["path"]] for entry in files}

        session.start(["C:\\*.*", "A:"])
        prompts = 0
        while True:
            letter = session.wait_for_prompt()
            if letter is None:
                break
            prompts += 1
            if prompts > FILE_COUNT:
                print("FAIL: more prompts than files")
                return 1
            session.change_disk(letter, {})
            session.send("\r")
        status = session.finish()
        problems = check(session, sources, bytes(session.out), bytes(session.err), status)
    finally:
        session.stop()
        if not options.keep:
            shutil.rmtree(workdir, ignore_errors=True)

    if problems:
        print("FAIL: %d problems" % len(problems))
        for problem in problems[:30]:
            print("  " + problem.replace("\n", "\n  "))
        return 1
    print("PASS: %d files on %d disks" % (FILE_COUNT, prompts + 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
