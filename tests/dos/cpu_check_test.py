#!/usr/bin/env python3
"""DISKFILL.COM on a CPU older than a 386 says so and stops.

No emulator here runs 8086 code, so this is shown in two parts:

  only_8086_before_the_check
      every instruction of the image from 100h to the start-up's
      cpu_checked label (found in the ELF file's symbols) is one that GNU as
      takes under .arch i8086, and no jump there leads out of that stretch
      but to cpu_checked itself;
  refused_without_a_386
      NO386.COM, a test build whose check takes every CPU for an older one,
      run under DOSBox: the message on standard output, status 4, nothing
      else written and nothing copied.

Exit status 77: binutils, DOSBox or a program is missing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import dosbox
import run_scenarios as e2e

ORIGIN = 0x100
MESSAGE = b"This program needs a 386 or later.\r\n"
REFUSED = 4

# "     126:\tba 1c 2d             \tmov    $0x2d1c,%dx"
_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$")
_BRANCH = re.compile(r"^(j[a-z]+|call|loop[a-z]*)\s+0x([0-9a-f]+)$")


def symbol(elf, name):
    listing = subprocess.run(["nm", elf], check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == name:
            return int(fields[0], 16)
    return None


def disassembly(image, start, stop):
    """(address, length, instruction text) for each instruction from start to stop."""
    listing = subprocess.run(
        ["objdump", "-D", "-b", "binary", "-m", "i8086", "--adjust-vma=0x%x" % ORIGIN,
         "--start-address=0x%x" % start, "--stop-address=0x%x" % stop, image],
        check=True, stdout=subprocess.PIPE, text=True).stdout
    found = []
    for line in listing.splitlines():
        match = _LINE.match(line)
        if match:
            found.append((int(match.group(1), 16), len(match.group(2).split()),
                          " ".join(match.group(3).split())))
    return found


def not_8086(instructions, scratch):
    """The instructions that GNU as refuses under .arch i8086, with its reasons."""
    source = os.path.join(scratch, "check.s")
    with open(source, "w") as stream:
        stream.write(".code16\n.arch i8086\n")
        stream.writelines(text + "\n" for _, _, text in instructions)
    done = subprocess.run(["as", "--32", "-o", os.path.join(scratch, "check.o"), source],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    refused = []
    for line in done.stdout.splitlines():
        match = re.match(r".*check\.s:(\d+): Error: (.*)", line)
        if match:
            address, _, text = instructions[int(match.group(1)) - 3]
            refused.append("%x: %s (%s)" % (address, text, match.group(2)))
    if done.returncode and not refused:
        refused.append("as failed: " + done.stdout)
    return refused


def only_8086_before_the_check(options, scratch):
    checked = symbol(options.elf, "cpu_checked")
    if checked is None:
        return ["the start-up has no cpu_checked label"]
    instructions = disassembly(options.binary, ORIGIN, checked)
    if not instructions:
        return ["no instructions before cpu_checked at %x" % checked]
    problems = []
    texts = [text for _, _, text in instructions]
    if texts.count("pushf") < 2 or texts.count("popf") < 2:
        problems.append("no FLAGS test before cpu_checked: %s" % texts)
    covered = sum(length for _, length, _ in instructions)
    if covered != checked - ORIGIN:
        problems.append("the instructions take %d bytes, but cpu_checked is %d bytes in" %
                        (covered, checked - ORIGIN))
    for address, _, text in instructions:
        branch = _BRANCH.match(text)
        if branch and not ORIGIN <= int(branch.group(2), 16) <= checked:
            problems.append("%x: %s leads out of the check" % (address, text))
    return problems + not_8086(instructions, scratch)


def refused_without_a_386(options, scratch):
    machine = dosbox.Machine(scratch, options.refusing, options.launcher)
    source = os.path.join(scratch, "c")
    destination = os.path.join(scratch, "a")
    os.makedirs(destination)
    os.makedirs(source)
    with open(os.path.join(source, "FILE.DAT"), "wb") as stream:
        stream.write(b"x" * 100)
    machine.mount("C", source)
    machine.mount("A", destination, 1474560)
    run = machine.run(["C:\\*.*", "A:"])
    if not machine.start(timeout=60):
        return ["DOSBox did not end in time"]
    problems = []
    if run.status != REFUSED:
        problems.append("exit status %s, expected %d" % (run.status, REFUSED))
    if run.stdout != MESSAGE:
        problems.append("standard output %r, expected %r" % (run.stdout, MESSAGE))
    if run.stderr:
        problems.append("standard error %r, expected nothing" % run.stderr)
    if os.listdir(destination):
        problems.append("A: holds %s, expected nothing" % sorted(os.listdir(destination)))
    return problems


CASES = {
    "only_8086_before_the_check": only_8086_before_the_check,
    "refused_without_a_386": refused_without_a_386,
}


def missing(options, case):
    """Why the case cannot run here, or None."""
    if case == "refused_without_a_386":
        return dosbox.cannot_run(options.refusing, options.launcher)
    for tool in ("nm", "objdump", "as"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    for path in (options.binary, options.elf):
        if not os.path.exists(path):
            return "%s is not built (the DOS build needs g++ with -m16)" % path
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="DISKFILL.COM")
    parser.add_argument("--elf", required=True, help="the ELF file DISKFILL.COM comes from")
    parser.add_argument("--refusing", required=True, help="NO386.COM")
    parser.add_argument("--launcher", required=True, help="LAUNCH.COM")
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args(argv)
    reason = missing(options, options.case)
    if reason:
        print("skipped: %s" % reason)
        return dosbox.SKIPPED
    scratch = tempfile.mkdtemp(prefix="diskfill-cpu-")
    try:
        return 1 if e2e.report(options.case, CASES[options.case](options, scratch)) else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
