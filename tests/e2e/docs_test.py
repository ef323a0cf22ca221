#!/usr/bin/env python3
"""What README.md and diskfill.1 tell a user, checked against the program.

Each claim is a run of the host build and the words in which the README or
the man page says what that run shows: an exit status, or what a floppy's
root directory holds.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ROOT_ENTRIES = 224  # a 1440 floppy's root directory
SMALL_FILES = ROOT_ENTRIES + 6


def words(text):
    return " ".join(text.split())


def man_status(status):
    """The man page's entry for an exit status, as one line of roff text."""
    with open(os.path.join(ROOT, "diskfill.1")) as stream:
        page = stream.read()
    match = re.search(r"^\.TP\n\.B %d\n(.*?)^\.(?:TP|SH)" % status, page, re.M | re.S)
    return words(match.group(1)) if match else ""


def readme_paragraph(marker):
    """The README's paragraph that holds marker."""
    with open(os.path.join(ROOT, "README.md")) as stream:
        for paragraph in stream.read().split("\n\n"):
            if marker in paragraph:
                return words(paragraph)
    return ""


class Drives:
    """C: with files, A: a 1440 floppy, in a temporary directory."""

    def __init__(self, scratch, files, floppy_dirs=()):
        self.c = os.path.join(scratch, "c")
        self.a = os.path.join(scratch, "a")
        os.makedirs(self.c)
        os.makedirs(self.a)
        for name, size in files.items():
            with open(os.path.join(self.c, name), "wb") as stream:
                stream.write(b"x" * size)
        for name in floppy_dirs:
            os.makedirs(os.path.join(self.a, name))

    def run(self, binary, args):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("DOS_DRIVE_")}
        env.update(DOS_DRIVE_C=self.c, DOS_DRIVE_A=self.a, DOS_DRIVE_A_FORMAT="1440")
        return subprocess.run([binary] + args, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)

    def held(self, directory=""):
        return sorted(os.listdir(os.path.join(self.a, directory)))


# name, command line, status, where the words stand, the words.
STATUS_CLAIMS = [
    ("empty_destination", ["C:\\*.*", ""], 2, man_status, 2, "is empty"),
    ("destination_not_a_letter", ["C:\\*.*", "1:"], 4, man_status, 4,
     "first character is not a letter, though an empty destination gives 2"),
    ("missing_source_directory", ["C:\\NOPE\\*.*", "A:"], 4, man_status, 4,
     "directory or drive of the source does not exist"),
    ("missing_source_drive", ["Q:\\*.*", "A:"], 4, readme_paragraph, "The exit status is",
     "4 when a drive could not be read or the source's directory or drive does not exist"),
    ("no_file_matches", ["C:\\*.TXT", "A:"], 0, readme_paragraph, "The exit status is",
     "a source that only matches no file gives 0"),
]


def status_claim(binary, scratch, args, status, where, key, said):
    problems = []
    done = Drives(scratch, {"FILE.DAT": 100}).run(binary, args)
    if done.returncode != status:
        problems.append("%s gave status %d, not %d:\n%s" % (args, done.returncode, status,
                                                            done.stderr))
    if said not in where(key):
        problems.append("the words %r are not in %r" % (said, where(key)))
    return problems


def root_directory_claim(binary, scratch):
    """The root holds 224 files, a subdirectory all of them, a missing one none."""
    problems = []
    files = {"F%d.DAT" % n: 1 for n in range(SMALL_FILES)}
    into_root = Drives(os.path.join(scratch, "root"), files)
    into_root.run(binary, ["C:\\*.*", "A:"])
    if len(into_root.held()) != ROOT_ENTRIES:
        problems.append("the root took %d files, not %d" % (len(into_root.held()), ROOT_ENTRIES))
    into_sub = Drives(os.path.join(scratch, "sub"), files, ["FILES"])
    done = into_sub.run(binary, ["C:\\*.*", "A:\\FILES\\"])
    if done.returncode != 0 or len(into_sub.held("FILES")) != SMALL_FILES:
        problems.append("A:\\FILES\\ took %d files of %d, status %d" % (
            len(into_sub.held("FILES")), SMALL_FILES, done.returncode))
    without_sub = Drives(os.path.join(scratch, "nosub"), files)
    done = without_sub.run(binary, ["C:\\*.*", "A:\\FILES\\"])
    if without_sub.held() or "Error writing" not in done.stderr or "full!" not in done.stdout:
        problems.append("without FILES on the disk: %s held, output %r, errors %r" % (
            without_sub.held(), done.stdout, done.stderr))
    paragraph = readme_paragraph("Many small files")
    for said in ("holds %d entries" % ROOT_ENTRIES, "A subdirectory destination avoids this",
                 "must exist on every disk", "the prompt comes again"):
        if said not in paragraph:
            problems.append("the words %r are not in the README's %r" % (said, paragraph))
    return problems


def cases(binary):
    for name, args, status, where, key, said in STATUS_CLAIMS:
        yield name, lambda scratch, a=args, s=status, w=where, k=key, t=said: status_claim(
            binary, scratch, a, s, w, k, t)
    yield "root_directory", lambda scratch: root_directory_claim(binary, scratch)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="the host build of diskfill")
    options = parser.parse_args(argv)
    failed = 0
    for name, check in cases(os.path.abspath(options.binary)):
        with tempfile.TemporaryDirectory(prefix="diskfill-docs-") as scratch:
            problems = check(scratch)
        print("%s %s" % ("FAIL" if problems else "PASS", name))
        for problem in problems:
            print("  " + problem.replace("\n", "\n  "))
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
