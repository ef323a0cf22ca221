"""Runs DOS programs under a headless DOSBox: drives, one batch file, results.

A Machine collects the lines of one batch file (mounts, runs of a program
through the stderr launcher, unmounts) and plays them in one DOSBox start.
Each run's standard output, standard error and exit status land in files of
the work drive, which stays mounted throughout; keys come from a file.
DOSBox starts in under a second, so many runs share one start; a machine
started again plays the lines gathered since in a fresh DOSBox.

What DOSBox 0.74 cannot show: setting a file's date and time (5701h) is
faked on every drive, mounted directory and FAT image alike, so no copy
carries its source's date and time here; and a mounted directory reports
the free space given at the mount, however much is written to it.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fat_image  # noqa: E402
import run_scenarios as e2e  # noqa: E402

SKIPPED = 77

# The cheapest DOSBox that runs a .COM: no sound, no window, no keyboard
# layout to load, a 386 as the build targets.
_CONFIG = """\
[sdl]
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=normal
cputype=386
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
tandy=off
disney=false
[dos]
keyboardlayout=none
[autoexec]
mount {letter} "{workdir}"
{letter}:
call RUN.BAT
exit
"""

# DOSBox expands redirections even on an IF whose test fails, so the status
# is written by a GOTO chain: only the line that runs opens the file.
_STATUS_BAT = "\r\n".join(
    ["@echo off"] +
    ["IF ERRORLEVEL %d GOTO S%d" % (n, n) for n in range(255, 0, -1)] +
    ["ECHO 0>%1", "GOTO END"] +
    [line for n in range(1, 256) for line in (":S%d" % n, "ECHO %d>%%1" % n, "GOTO END")] +
    [":END", ""])

# The DOS version that DOSBox reports unless a run sets another.
_OWN_VERSION = "5 0"

# What DOSBox can report at a mount with -size: bytes per sector and free
# clusters are 16 bits, sectors per cluster 8.
_WORD = 0xFFFF
_BYTE = 0xFF


def dosbox_missing():
    """Why DOSBox cannot run here, or None."""
    if not shutil.which("dosbox"):
        return "dosbox is not installed (tools/install-deps.sh installs it)"
    return None


def cannot_run(*programs):
    """Why the DOS tests cannot run here (DOSBox, mtools or a program missing), or None."""
    for program in programs:
        if program and not os.path.exists(program):
            return "%s is not built (the DOS build needs g++ with -m16)" % program
    return dosbox_missing() or fat_image.missing()


def options_or_skip(doc, argv, host_binary=False):
    """The test's command line (--binary, --launcher), or None when it cannot
    run here, having said why."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--binary", required=True, help="DISKFILL.COM")
    parser.add_argument("--launcher", required=True)
    if host_binary:
        parser.add_argument("--host-binary", required=True, help="the host build of diskfill")
    options = parser.parse_args(argv)
    missing = cannot_run(options.binary, options.launcher)
    if missing:
        print("skipped: %s" % missing)
        return None
    return options


def free_space_geometry(free):
    """(bytes per sector, sectors per cluster, free clusters) for an exact
    free space in the smallest cluster that DOS's registers can carry it in,
    or None when they cannot: the program counts whole clusters."""
    if free <= _WORD:
        return 1, 1, free
    for cluster in sorted(_divisors(free)):
        if free // cluster > _WORD:
            continue
        for sectors in range(1, _BYTE + 1):
            if cluster % sectors == 0 and cluster // sectors <= _WORD:
                return cluster // sectors, sectors, free // cluster
    return None


def _divisors(number):
    small = [d for d in range(1, int(number ** 0.5) + 1) if number % d == 0]
    return set(small) | {number // d for d in small}


class Run:
    """One run of a program in the batch; its results once DOSBox is done."""

    def __init__(self, machine, number):
        self.machine = machine
        self.number = number

    def _read(self, stem):
        path = os.path.join(self.machine.workdir, "%s%d.TXT" % (stem, self.number))
        if not os.path.exists(path):
            return None
        with open(path, "rb") as stream:
            return stream.read()

    @property
    def stdout(self):
        return self._read("O")

    @property
    def stderr(self):
        return self._read("E")

    @property
    def status(self):
        """The exit status, or None if the run never came back."""
        text = self._read("S")
        return int(text.strip()) if text and text.strip().isdigit() else None


class Machine:
    """The batch of one DOSBox start, with the program and launcher on a work drive."""

    def __init__(self, workdir, program, launcher, letter="Y"):
        self.workdir = os.path.join(workdir, "work")
        os.makedirs(self.workdir)
        self.letter = letter
        self.program = os.path.join(self.workdir, "DISKFILL.COM")
        shutil.copy(program, self.program)
        shutil.copy(launcher, os.path.join(self.workdir, "LAUNCH.COM"))
        self.lines = ["@echo off"]
        self.runs = []
        self.log = b""

    def mount(self, letter, directory, free=None):
        """A host directory as a drive; with free, a fixed, exact free space."""
        line = 'mount %s "%s"' % (letter, directory)
        if free is not None:
            geometry = free_space_geometry(free)
            if geometry is None:
                raise ValueError("DOSBox cannot report %d bytes free" % free)
            bytes_per_sector, sectors, clusters = geometry
            line += " -size %d,%d,%d,%d" % (bytes_per_sector, sectors, max(clusters, 1), clusters)
        self.lines.append(line + " >NUL")

    def mount_image(self, letter, image):
        """A FAT floppy image as a drive: real free space, a real full disk."""
        self.lines.append('imgmount %s "%s" -t floppy >NUL' % (letter, image))

    def unmount(self, letter):
        self.lines.append("mount -u %s >NUL" % letter)

    def run(self, args, keys=b"", launcher_switches=(), version=None, stdout=None,
            name="DISKFILL.COM"):
        """The program with args (a list of words, or the command tail as
        typed behind its name), keys as its standard input; a Run for its
        results. version: the DOS version it runs under ("2 11"), DOSBox's
        own when None; stdout: a DOS path for its standard output, which the
        Run then does not read; name: the program's file name."""
        run = Run(self, len(self.runs) + 1)
        with open(os.path.join(self.workdir, "K%d.TXT" % run.number), "wb") as stream:
            stream.write(keys)
        if not os.path.exists(os.path.join(self.workdir, name)):
            shutil.copy(self.program, os.path.join(self.workdir, name))
        launch = "LAUNCH.COM"
        words = [launch] + list(launcher_switches) + ["E%d.TXT" % run.number, name]
        tail = args if isinstance(args, str) else "".join(" " + arg for arg in args)
        command = " ".join(words) + tail
        line = "%s <K%d.TXT >%s" % (command, run.number, stdout or "O%d.TXT" % run.number)
        if len(command) - len(launch) > 126:
            raise ValueError("a DOS command line holds 126 characters: %s" % line)
        if version:
            self.lines.append("ver set " + version)
        self.lines += [line, "CALL STATUS.BAT S%d.TXT" % run.number]
        if version:
            self.lines.append("ver set " + _OWN_VERSION)
        self.runs.append(run)
        return run

    def start(self, timeout):
        """Plays the batch in one DOSBox start; False if it had to be stopped."""
        self.lines.append("")
        with open(os.path.join(self.workdir, "RUN.BAT"), "w", newline="") as stream:
            stream.write("\r\n".join(self.lines))
        self.lines = ["@echo off"]
        with open(os.path.join(self.workdir, "STATUS.BAT"), "w", newline="") as stream:
            stream.write(_STATUS_BAT)
        config = os.path.join(os.path.dirname(self.workdir), "dosbox.conf")
        with open(config, "w") as stream:
            stream.write(_CONFIG.format(letter=self.letter, workdir=self.workdir))
        home = os.path.join(os.path.dirname(self.workdir), "home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
                   HOME=home, TZ="UTC")
        try:
            done = subprocess.run(["dosbox", "-conf", config, "-exit"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=timeout)
            self.log = done.stdout
            return True
        except subprocess.TimeoutExpired as expired:
            self.log = expired.stdout or b""
            return False


def play_cases(doc, argv, prefix, cases, lay, timeout):
    """The main of a test of cases: lays every case onto one machine, plays
    them in one DOSBox start and prints each outcome; the exit status
    (SKIPPED when the test cannot run here). lay(machine, where, *case) lays
    one case below where and returns the check that gives its problems."""
    options = options_or_skip(doc, argv)
    if not options:
        return SKIPPED
    workdir = tempfile.mkdtemp(prefix=prefix)
    try:
        machine = Machine(workdir, options.binary, options.launcher)
        checks = [(case[0], lay(machine, os.path.join(workdir, case[0]), *case))
                  for case in cases]
        if not machine.start(timeout=timeout):
            print("DOSBox did not end in time")
        failed = 0
        for name, check in checks:
            failed += e2e.report(name, check())
        return 1 if failed else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
