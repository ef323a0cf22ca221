#!/usr/bin/env python3
"""Plays the end-to-end scenarios against DISKFILL.COM under DOSBox.

The scenario files are the host's (tests/e2e/scenarios, format in
tests/e2e/run_scenarios.py). Every scenario of a file that DOS can play runs
in one DOSBox start. Standard output, standard error and the exit status are
compared byte for byte as DOS writes them: CR LF line ends and the code page
437 bytes as they are. The program names itself DISKFILL, from its file.

A drive is a mounted host directory, with -size giving its exact free space
in the smallest clusters that DOS can report it in, or a FAT image that
mtools filled where the drive has a floppy format or holds hidden files or
names other than 8.3 names. A scenario that DOSBox cannot play carries the
reason in its "dos" field (or is "host_only"); one that it cannot play and
that gives no reason fails, so that each new scenario is looked at.

Checks DOSBox cannot make: the copies' date and time (DOSBox 0.74 fakes
setting them), and the free space read again after copies onto a mounted
directory (it reports the same figure however much was written).
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import run_scenarios as e2e  # noqa: E402
import dosbox  # noqa: E402
import fat_image  # noqa: E402

PROGRAM_NAME = "DISKFILL"

# Characters that an 8.3 name may hold; DOSBox shows such host names as they
# are, upper-cased.
_SHORT_NAME = re.compile(r"[A-Za-z0-9!#$%&'()@^_`{}~-]{1,8}(\.[A-Za-z0-9!#$%&'()@^_`{}~-]{1,3})?")
_WORK_LETTERS = "YXWVUTSRPONMLKJIHGFED"


class Unplayable(Exception):
    """Something a scenario needs that DOSBox cannot give."""


def skip_reason(scenario):
    """Why the scenario table says DOS does not play it, or None."""
    if scenario.get("dos"):
        return scenario["dos"]
    host_only = scenario.get("host_only")
    if host_only:
        return host_only if isinstance(host_only, str) else "host only"
    return None


def dos_text(value):
    """A scenario's text as DOS writes it: CR LF, code page 437 bytes."""
    if isinstance(value, list):
        value = "".join(value)
    return e2e.dos_bytes(value.replace("{prog}", PROGRAM_NAME).replace("\n", "\r\n"))


def capacity(text):
    size = e2e.capacity_bytes(text)
    if size is None:
        raise Unplayable("a capacity that is not a size, %r, is the host's drive table" % text)
    return size


def is_short_name(host_path):
    return all(_SHORT_NAME.fullmatch(part) for part in e2e.to_host(host_path).split("/"))


def needs_image(layout):
    """A drive of a floppy format, or whose names or attributes only a FAT disk holds."""
    if "format" in layout:
        return True
    for entry in layout.get("dirs", []):
        if isinstance(entry, dict) and not is_short_name(entry.get("host", entry["path"])):
            return True
    return any(entry.get("hidden") or not is_short_name(entry.get("host", entry["path"]))
               for entry in layout.get("files", []))


def check_playable(scenario):
    """Raises Unplayable with what DOSBox cannot give the scenario."""
    if scenario.get("outside"):
        raise Unplayable("files outside every drive are the host's")
    for step in scenario.get("steps", []):
        extra = sorted(set(step) - {"key"})
        if "disk" in extra:
            raise Unplayable("DOSBox caches a mounted directory: a change of disk in one "
                             "drive cannot be played")
        if extra:
            raise Unplayable("DOSBox cannot change a drive while the program runs (%s)" %
                             ", ".join(extra))
    for letter, layout in scenario.get("drives", {}).items():
        if "same_as" in layout:
            raise Unplayable("two DOSBox drives over one directory are two drives to DOS")
        for entry in layout.get("files", []):
            if "link" in entry or "hardlink" in entry:
                raise Unplayable("links are the host's")
        if needs_image(layout) and "size" in layout:
            raise Unplayable("drive %s needs a FAT image for its names and an exact free "
                             "space, which only a mounted directory has" % letter)
        if "size" in layout:
            capacity(layout["size"])
    for arg in scenario.get("args", []):
        if not arg or re.search(r"[\s<>|%\"]", arg):
            raise Unplayable("a DOS command line cannot pass the argument %r" % arg)


class Played:
    """One scenario laid out for DOSBox, and its checks once it has run."""

    def __init__(self, name, scenario, workdir):
        self.name = name
        self.scenario = scenario
        self.session = e2e.Session(None, workdir)
        self.workdir = workdir
        self.images = {}  # letter -> image path
        self.run = None

    def lay(self, machine):
        for letter, layout in self.scenario.get("drives", {}).items():
            drive = self.session.add_drive(letter, layout)
            if drive.missing:
                continue  # a drive that DOS does not know
            if needs_image(layout):
                self.images[drive.letter] = self.fill_image(drive, layout)
                machine.mount_image(drive.letter, self.images[drive.letter])
            elif "size" in layout:
                machine.mount(drive.letter, drive.root, self.free_space(drive, layout))
            else:
                machine.mount(drive.letter, drive.root)
        steps = self.scenario.get("steps", [])
        keys = b"".join(e2e.dos_bytes(step.get("key", "")) for step in steps)
        self.run = machine.run(self.scenario.get("args", []), keys)
        for letter, drive in self.session.drives.items():
            if not drive.missing:
                machine.unmount(letter)

    def free_space(self, drive, layout):
        used = sum(os.path.getsize(path) for kind, path in e2e.list_files(drive.root).values()
                   if kind == "file")
        free = max(capacity(layout["size"]) - used, 0)
        if dosbox.free_space_geometry(free) is None:
            raise Unplayable("DOS's free-space registers cannot carry %d bytes" % free)
        return free

    def fill_image(self, drive, layout):
        """A FAT image holding what the runner laid in the drive's directory."""
        image = os.path.join(self.workdir, "%s.img" % drive.letter)
        fat_image.make(image, layout.get("format", 1440))
        for name in sorted(os.listdir(drive.root)):
            fat_image.tool("mcopy", "-s", "-m", "-i", image, os.path.join(drive.root, name), "::/")
        for entry in layout.get("files", []):
            dos_path = "::/" + entry["path"].replace("\\", "/")
            if entry.get("hidden"):
                fat_image.tool("mattrib", "-i", image, "+h", dos_path)
            try:
                fat_image.tool("mdir", "-a", "-i", image, dos_path)
            except RuntimeError:
                raise e2e.ScenarioError("mtools gave %s another short name than %s" %
                                        (entry.get("host", entry["path"]), entry["path"]))
        return image

    def problems(self):
        run = self.run
        if run.status is None:
            return ["the run never came back (no exit status)"]
        return (e2e.compare_outcome(self.scenario, run.stdout, run.stderr, run.status, dos_text)
                + self.disk_problems())

    def disk_problems(self):
        """The disks' files against the scenario, byte for byte; not their times."""
        expected = self.scenario.get("disks", {})
        problems = []
        for letter, drive in sorted(self.session.drives.items()):
            if drive.missing:
                problems.extend(e2e.missing_drive_problems(letter, drive))
                continue
            if letter in expected:
                if len(expected[letter]) != 1:
                    raise e2e.ScenarioError(
                        "drive %s: a disk change, which DOSBox cannot play" % letter)
                wanted = expected[letter][0]
            else:
                wanted = dict(drive.laid[0])
            root = drive.root
            if letter in self.images:
                root = fat_image.read(self.images[letter],
                                      os.path.join(self.workdir, "read", letter))
            problems.extend(e2e.compare_disk(self.session, "drive %s" % letter,
                                             e2e.list_files(root), wanted, times=False))
        return problems


def letters_named(scenario):
    """Every drive letter a scenario names, so that the work drive is none of them."""
    named = {letter.upper() for letter in scenario.get("drives", {})}
    for arg in scenario.get("args", []):
        named.update(re.findall(r"([A-Za-z]):", arg.upper()))
    for step in scenario.get("steps", []):
        named.update(key.upper() for key in step.get("key", "") if key.isalpha())
    for stream in ("stdout", "stderr"):
        named.update(re.findall(r"[Dd]rive ([A-Z]):", "".join(scenario.get(stream, ""))))
    return named


def play_all(binary, launcher, played_scenarios, workdir):
    """Lays every scenario, plays them in one DOSBox start; name -> problems."""
    named = set()
    for _, scenario in played_scenarios:
        named |= letters_named(scenario)
    free_letters = [letter for letter in _WORK_LETTERS if letter not in named]
    if not free_letters:
        raise e2e.ScenarioError(
            "the scenarios name every drive letter; none is left for the work drive")
    machine = dosbox.Machine(workdir, binary, launcher, free_letters[0])
    results = {}
    played = []
    for number, (name, scenario) in enumerate(played_scenarios, 1):
        one = Played(name, scenario, os.path.join(workdir, "s%d" % number))
        try:
            one.lay(machine)
            played.append(one)
        except (Unplayable, e2e.ScenarioError, ValueError) as error:
            results[name] = ["cannot play it: %s" % error]
    if not machine.start(timeout=30 + 10 * len(played)):
        print("DOSBox did not end in time; what it said:\n%s" %
              machine.log.decode(errors="replace"))
    for one in played:
        try:
            results[one.name] = one.problems()
        except e2e.ScenarioError as error:
            results[one.name] = ["cannot play it: %s" % error]
    return results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", help="DISKFILL.COM")
    parser.add_argument("--launcher", help="the launcher that redirects standard error")
    parser.add_argument("--keep", metavar="DIR", help="play in DIR and leave it behind")
    parser.add_argument("file", help="a scenario file")
    parser.add_argument("names", nargs="*", help="scenarios to play (default: all)")
    options = parser.parse_args(argv)

    if not options.binary or not options.launcher:
        parser.error("--binary and --launcher are needed to play")
    missing = dosbox.cannot_run(options.binary, options.launcher)
    if missing:
        print("skipped: %s" % missing)
        return dosbox.SKIPPED

    scenarios = e2e.load(options.file)
    unknown = set(options.names) - {s["name"] for s in scenarios}
    if unknown:
        parser.error("no such scenario: %s" % ", ".join(sorted(unknown)))
    chosen = [s for s in scenarios if not options.names or s["name"] in options.names]

    results = {}
    to_play = []
    for name, scenario in e2e.expand(chosen):
        reason = skip_reason(scenario)
        if reason:
            results[name] = reason
            continue
        try:
            check_playable(scenario)
            to_play.append((name, scenario))
        except Unplayable as error:
            results[name] = ["cannot play it on DOS: %s; if so, give it a \"dos\" reason" % error]

    workdir = options.keep or tempfile.mkdtemp(prefix="diskfill-dos-")
    if options.keep:
        shutil.rmtree(workdir, ignore_errors=True)
        os.makedirs(workdir)
    try:
        results.update(play_all(os.path.abspath(options.binary), os.path.abspath(options.launcher),
                                to_play, workdir))
    finally:
        if not options.keep:
            shutil.rmtree(workdir, ignore_errors=True)

    failed = 0
    for name, _ in e2e.expand(chosen):
        outcome = results[name]
        if isinstance(outcome, str):
            print("SKIP %s (%s)" % (name, outcome))
            continue
        failed += e2e.report(name, outcome)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
