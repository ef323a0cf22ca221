#!/usr/bin/env python3
"""20,000 files copied under address-space limits that run out of memory.

Each run has its own limit (RLIMIT_AS), stepped from where the program can
barely load up to where it copies everything, then bisected near that end.
No run may end by a signal. Each ends in one of these ways: "Too many
files!" and status 4 while listing, with nothing copied; failed copies
reported and status 3; or every file copied and status 0 (also "Error
reading drive B:." or "Not enough memory." with status 4, should memory run
out before the listing). Whatever a run leaves on the destination is whole
and is what its copy lines say. Both the listing and the copying must have
run out of memory in some run, or the limits missed what they are for.
Exits 77 (skipped) for a sanitizer build, which cannot run under such limits.
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

FILE_COUNT = 20000
FIRST_LIMIT_KB = 4096
STEP_KB = 256
LAST_LIMIT_KB = 256 * 1024
BISECT_TO_KB = 16
SKIPPED = 77

COPY_LINE = re.compile(r"(\S+) *\t(\d+)")
FREE_LINE = re.compile(r"Drive B: has \d+ bytes free\.")
# What the loop says of a copy that failed.
FAILURE_LINE = re.compile(r"(?:Error writing|Error reading|Not enough memory to copy|"
                          r"Cannot copy) (\S+?)(?: onto itself)?\.")


def content_of(number):
    """A few bytes that name the file, so a copy of another shows."""
    return (b"%05d:" % number * 4)[:number % 23]


def lay_sources(root):
    sources = {}
    for number in range(FILE_COUNT):
        name = "F%05d.DAT" % number
        with open(os.path.join(root, name), "wb") as out:
            out.write(content_of(number))
        sources[name] = content_of(number)
    return sources


def is_sanitized(binary):
    with open(binary, "rb") as program:
        return b"__asan_init" in program.read()


class Outcome:
    def __init__(self, limit_kb, kind, problems):
        self.limit_kb = limit_kb
        self.kind = kind  # None when the program did not load
        self.problems = problems


def judge(limit_kb, status, stdout, stderr, banner, sources, destination):
    """The kind of end a run came to, and what is wrong with it."""
    if status == 127 and b"error while loading shared libraries" in stderr:
        return Outcome(limit_kb, None, [])
    where = "limit %d KB: " % limit_kb
    if status < 0:
        return Outcome(limit_kb, "signal", [where + "ended by signal %d; standard error:\n%s" % (
            -status, stderr.decode(errors="replace")[-600:])])
    err = stderr.decode(errors="replace").splitlines()
    out = stdout.decode(errors="replace").splitlines()
    problems = []
    if err == ["Not enough memory."] and status == 4:
        kind = "start"
    elif not err or err[0] != banner:
        return Outcome(limit_kb, "other", [where + "standard error %r" % err[:5]])
    elif err[1:] == [] and status == 0:
        kind = "success"
    elif err[1:] == ["Too many files!"] and status == 4:
        kind = "listing"
    elif err[1:] == ["Error reading drive B:."] and status == 4:
        kind = "start"
    elif status == 3 and err[1:] and all(FAILURE_LINE.fullmatch(line) for line in err[1:]):
        kind = "copying"
    else:
        return Outcome(limit_kb, "other", [where + "status %d, standard error %r" % (
            status, err[1:6])])

    announced = [COPY_LINE.fullmatch(line).group(1) for line in out
                 if COPY_LINE.fullmatch(line)]
    failed = {FAILURE_LINE.fullmatch(line).group(1) for line in err[1:]
              if FAILURE_LINE.fullmatch(line)}
    copied = set(announced) - failed
    present = set(os.listdir(destination))
    if kind in ("listing", "start") and (announced or present):
        problems.append(where + "%s failed, yet %d copy lines and %d files" % (
            kind, len(announced), len(present)))
    if kind == "success" and copied != set(sources):
        problems.append(where + "status 0 with %d of %d files copied" % (
            len(copied), len(sources)))
    for name in sorted(present - copied)[:5]:
        problems.append(where + "%s is on the destination, but no copy of it succeeded" % name)
    for name in sorted(copied - present)[:5]:
        problems.append(where + "%s was copied, but is not on the destination" % name)
    for name in sorted(present & copied):
        with open(os.path.join(destination, name), "rb") as copy:
            if copy.read() != sources.get(name):
                problems.append(where + "%s differs from its source" % name)
    return Outcome(limit_kb, kind, problems)


def run(binary, limit_kb, source, destination, sources, banner):
    shutil.rmtree(destination, ignore_errors=True)
    os.mkdir(destination)
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("DOS_DRIVE_")}
    # A size of its own makes the drive count what is written, in more code
    # that may run out.
    environment.update(DOS_DRIVE_A=source, DOS_DRIVE_B=destination, DOS_DRIVE_B_SIZE="1G")

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))

    done = subprocess.run([binary, "A:\\*.*", "B:"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                          preexec_fn=limit, timeout=120)
    return judge(limit_kb, done.returncode, done.stdout, done.stderr, banner, sources,
                 destination)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    if is_sanitized(binary):
        print("SKIP: a sanitizer build cannot run under a small address space")
        return SKIPPED
    banner = "%s\t\tVersion 1.0: fills disk after disk, largest file first." % (
        os.path.basename(binary).split(".")[0][:8])

    workdir = tempfile.mkdtemp(prefix="diskfill-memory-")
    outcomes = []
    try:
        source = os.path.join(workdir, "src")
        destination = os.path.join(workdir, "dst")
        os.mkdir(source)
        sources = lay_sources(source)

        # Up in steps to the first limit that copies everything ...
        limit_kb = FIRST_LIMIT_KB
        while limit_kb <= LAST_LIMIT_KB:
            outcomes.append(run(binary, limit_kb, source, destination, sources, banner))
            if outcomes[-1].kind == "success":
                break
            limit_kb += STEP_KB
        else:
            print("FAIL: no run copied everything up to %d KB" % LAST_LIMIT_KB)
            return 1
        # ... then halves the step below it, where the copying runs out.
        low, high = limit_kb - STEP_KB, limit_kb
        while high - low > BISECT_TO_KB:
            middle = (low + high) // 2
            outcomes.append(run(binary, middle, source, destination, sources, banner))
            if outcomes[-1].kind == "success":
                high = middle
            else:
                low = middle
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    problems = [problem for outcome in outcomes for problem in outcome.problems]
    kinds = {outcome.kind for outcome in outcomes}
    for wanted in ("listing", "copying"):
        if wanted not in kinds:
            problems.append("no limit ran out of memory in the %s" % wanted)
    summary = ", ".join("%d KB %s" % (outcome.limit_kb, outcome.kind)
                        for outcome in outcomes if outcome.kind)
    if problems:
        print("FAIL: %d problems" % len(problems))
        for problem in problems[:30]:
            print("  " + problem.replace("\n", "\n  "))
        print("runs: " + summary)
        return 1
    print("PASS: " + summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
