#!/usr/bin/env python3
"""Times diskfill side by side with cp and friends and prints one table of ratios.

Builds a release binary of its own, makes its data in temporary directories
(on tmpfs and on the file system that holds the repository) and removes them
on every exit. Times come from one hyperfine run per table row group, the
commands interleaved one run at a time, each figure the median of its runs.

With --against REV it also builds the git revision REV, from a worktree of its
own removed on every exit, and times both builds in the same runs: each row
gives REV's figure beside the working tree's, their ratio and the floor.
"""

import argparse
import json
import os
import random
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "compare")
AGAINST = os.path.join(REPO, "build", "compare-against")
DRIVER = os.path.join(REPO, "bench", "change_disks.py")
FLOOR_SOURCE = os.path.join(REPO, "bench", "floor.c")
IMAGE_FLOOR_SOURCE = os.path.join(REPO, "bench", "image_floor.c")

sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import fat_image  # noqa: E402

FRESH_1440_FREE = fat_image.FLOPPY.free
COM_LIMIT = 12 * 1024

# The row groups, in the order they run.
GROUPS = ("big", "small", "fresh", "growth", "many", "series", "calls")
# Those that time an older build beside this one.
AGAINST_GROUPS = ("small", "many", "series")


class Scale:
    """How much data and how many runs."""

    def __init__(self, quick):
        self.big_bytes = (64 if quick else 1024) << 20
        self.big_rounds = 5 if quick else 15
        self.small_files = 2000 if quick else 20000
        self.small_rounds = 3 if quick else 6
        self.fresh_files = 1000
        self.fresh_rounds = 3 if quick else 5
        self.growth = (1000, 10000) if quick else (10000, 100000)
        self.growth_rounds = 3 if quick else 5
        self.memory_base = 100
        self.many_files = 2000 if quick else 20000
        self.many_rounds = 2 if quick else 3
        self.edge_disks = 3 if quick else 10
        self.traced_files = 500 if quick else 2000
        self.series_files = 2000 if quick else 20000
        self.series_rounds = 2 if quick else 5


# The child that runs now, so that a signal can end it before the cleanup.
current_child = None


def run(args, **kwargs):
    global current_child
    current_child = subprocess.Popen(args, **kwargs)
    try:
        return current_child.wait()
    finally:
        current_child = None


def say(text):
    print(text, file=sys.stderr, flush=True)


def quoted(*words):
    return " ".join(shlex.quote(word) for word in words)


# Tools.

def ensure_tools(notes):
    if not shutil.which("hyperfine") or not shutil.which("strace"):
        run([os.path.join(REPO, "tools", "install-deps.sh")])
    if not shutil.which("hyperfine"):
        sys.exit("compare: hyperfine is missing and could not be installed")
    if not shutil.which("rsync"):
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        apt = sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y",
                      "--no-install-recommends", "rsync"]
        if run(apt, stdout=subprocess.DEVNULL) != 0:
            run(sudo + ["apt-get", "update"], stdout=subprocess.DEVNULL)
            run(apt, stdout=subprocess.DEVNULL)
    if not shutil.which("rsync"):
        notes.append("rsync is not installed and could not be: its rows are skipped")
    if not shutil.which("strace"):
        notes.append("strace is not installed: no system call rows")


class Build:
    """One diskfill binary to time: key names its commands, title its column."""

    def __init__(self, key, title, path):
        self.key = key
        self.title = title
        self.path = path

    def label(self, what=""):
        return (what + " " + self.key).strip()


def build(source=REPO, into=BUILD, everything=True):
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
    configure = ["cmake", "-S", source, "-B", into, "-DCMAKE_BUILD_TYPE=Release",
                 "-DDISKFILL_TESTS=OFF"]
    if run(configure, stdout=subprocess.DEVNULL) != 0:
        sys.exit("compare: cmake failed")
    if run(["cmake", "--build", into, "--target", "diskfill", "-j", jobs],
           stdout=subprocess.DEVNULL) != 0:
        sys.exit("compare: the build failed")
    # Whatever else the tree builds by default (the DOS program, where it can).
    if everything:
        run(["cmake", "--build", into, "-j", jobs], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
    return os.path.join(into, "diskfill")


class Revision:
    """A git revision checked out in a detached worktree of its own, with its build."""

    def __init__(self, rev):
        found = subprocess.run(["git", "-C", REPO, "rev-parse", "--verify", "--quiet",
                                rev + "^{commit}"], capture_output=True, text=True)
        if found.returncode != 0:
            sys.exit("compare: %s is not a revision of this repository" % rev)
        self.commit = found.stdout.strip()
        self.place = os.path.join(AGAINST, "source")
        # What a run that was killed may have left.
        self.remove()
        os.makedirs(AGAINST)
        if run(["git", "-C", REPO, "worktree", "add", "--detach", "--quiet", self.place,
                self.commit], stdout=subprocess.DEVNULL) != 0:
            self.remove()
            sys.exit("compare: git worktree add failed for %s" % rev)

    def build(self):
        return build(self.place, os.path.join(AGAINST, "build"), everything=False)

    def remove(self):
        # git forgets a worktree whose directory is gone, too.
        shutil.rmtree(self.place, ignore_errors=True)
        run(["git", "-C", REPO, "worktree", "remove", "--force", self.place],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(AGAINST, ignore_errors=True)


def build_floor(source):
    """The least a copier doing a row's job must do, for the floor column."""
    floor = os.path.join(BUILD, os.path.splitext(os.path.basename(source))[0])
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler or run([compiler, "-O2", "-Wall", "-o", floor, source]) != 0:
        sys.exit("compare: the floor copier %s does not build" % os.path.basename(source))
    return floor


def com_size():
    for root, _, names in os.walk(BUILD):
        for name in names:
            if name.upper() == "DISKFILL.COM":
                return os.path.getsize(os.path.join(root, name))
    return None


# Places.

class Places:
    """A tmpfs directory and a directory on the repository's file system."""

    def __init__(self, notes):
        self.mounted = None
        os.makedirs(BUILD, exist_ok=True)
        self.disk = tempfile.mkdtemp(prefix="data.", dir=BUILD)
        point = tempfile.mkdtemp(prefix="diskfill-compare.")
        if run(["mount", "-t", "tmpfs", "-o", "size=4G", "tmpfs", point],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0:
            self.mounted = point
            self.tmpfs = point
        else:
            os.rmdir(point)
            self.tmpfs = tempfile.mkdtemp(prefix="diskfill-compare.", dir="/dev/shm")
            notes.append("tmpfs: could not mount one, /dev/shm used")
        self.disk_type = file_system_type(self.disk)

    def remove(self):
        shutil.rmtree(self.disk, ignore_errors=True)
        if self.mounted:
            if run(["umount", self.mounted], stderr=subprocess.DEVNULL) != 0:
                run(["umount", "-l", self.mounted])
            try:
                os.rmdir(self.mounted)
            except OSError:
                say("compare: could not remove the mount point " + self.mounted)
        else:
            shutil.rmtree(self.tmpfs, ignore_errors=True)


def file_system_type(path):
    if not shutil.which("findmnt"):
        return "disk"
    found = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path],
                           capture_output=True, text=True)
    return found.stdout.strip() or "disk"


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# Data.

def write_files(root, sizes, name_of):
    os.makedirs(root, exist_ok=True)
    noise = random.Random(len(sizes)).randbytes(1 << 17)
    for number, size in enumerate(sizes):
        start = (number * 7919) % (len(noise) - size) if size < len(noise) else 0
        with open(os.path.join(root, name_of(number)), "wb") as f:
            f.write(noise[start:start + size])


def short_name(number):
    return "F%07d.DAT" % number


def mixed_name(number):
    """Every other name long, so that it gets an alias."""
    return short_name(number) if number % 2 else "long file name %d.data" % number


def random_sizes(count, largest, seed):
    chooser = random.Random(seed)
    return [chooser.randint(0, largest) for _ in range(count)]


# Measuring.

class Timings:
    """Each label's seconds, one per round, in the order of the rounds."""

    def __init__(self, times):
        self.times = times

    def median(self, label):
        return statistics.median(self.times[label])

    def ratio(self, mine, other):
        return self.median(mine) / self.median(other)

    def spread(self, mine, other):
        """The lowest and highest ratio of two runs of one round."""
        ratios = [a / b for a, b in zip(self.times[mine], self.times[other]) if b]
        return min(ratios), max(ratios)


def hyperfine(work, title, commands, prepare, rounds, env, alternate=False):
    """Runs (label, command) pairs interleaved, one run each per round; with
    alternate, every other round in the reverse order, so that no command
    always runs first."""
    export = os.path.join(work, "hyperfine.json")
    args = ["hyperfine", "--runs", "1", "--style", "basic", "--export-json", export,
            "--prepare", prepare]
    for number in range(rounds):
        for label, command in commands[::-1] if alternate and number % 2 else commands:
            args += ["--command-name", label, command]
    say("  %s: %d runs of %d commands" % (title, rounds, len(commands)))
    log = os.path.join(work, "hyperfine.log")
    with open(log, "w") as out:
        status = run(args, stdout=out, stderr=subprocess.STDOUT, env=env)
    if status != 0:
        with open(log) as out:
            sys.stderr.write(out.read()[-3000:])
        sys.exit("compare: hyperfine failed on %s" % title)
    with open(export) as f:
        results = json.load(f)["results"]
    times = {}
    for result in results:
        times.setdefault(result["command"], []).extend(result["times"])
    return Timings(times)


def peak_kib(command, env, stdin_path):
    """The peak resident size of one run, in KiB."""
    with open(stdin_path, "rb") as stdin:
        if os.access("/usr/bin/time", os.X_OK):
            fd, report = tempfile.mkstemp()
            os.close(fd)
            run(["/usr/bin/time", "-f", "%M", "-o", report] + command, env=env, stdin=stdin,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(report) as f:
                value = int(f.read().split()[-1])
            os.remove(report)
            return value
        wrapper = ("import resource, subprocess, sys\n"
                   "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL,"
                   " stderr=subprocess.DEVNULL)\n"
                   "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        found = subprocess.run([sys.executable, "-c", wrapper] + command, env=env, stdin=stdin,
                               capture_output=True, text=True)
        return int(found.stdout.split()[-1])


def drive_env(**drives):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DOS_DRIVE_")}
    for letter, value in drives.items():
        env["DOS_DRIVE_" + letter] = value
    return env


def empty_dirs(*paths):
    return " && ".join("rm -rf %s && mkdir %s" % (quoted(p), quoted(p)) for p in paths)


# diskfill reads the listing of a directory changed within the last 20 ms
# again. Each emptied destination waits that out before its run; only the
# fresh directory row, and the many disks' Enter given at once, pay for it.
SETTLE = " && sleep 0.05"


class Table:
    def __init__(self, builds):
        self.rows = []
        if len(builds) == 1:
            self.header = ("measure", "diskfill", "against", "ratio", "range", "target",
                           "floor", "vs floor", "floor target")
        else:
            old, new = (build.title for build in builds)
            self.header = ("measure", old, new, "ratio", "range", "floor",
                           "%s vs floor" % old, "%s vs floor" % new)

    def add(self, measure, mine, other="", ratio="", target="", spread="", floor=("", "", "")):
        self.rows.append((measure, mine, other, ratio, spread, target) + floor)

    def timed(self, measure, timings, mine, other, target, unit=None, floor=None):
        """A row of two medians, their ratio and the range of the rounds' ratios;
        with floor, also the floor copier's median and diskfill's ratio to it."""
        unit = unit or seconds
        low, high = timings.spread(mine, other)
        floor_cells = ("", "", "")
        if floor:
            label, floor_target = floor
            floor_cells = (unit(timings.median(label)), "%.2f" % timings.ratio(mine, label),
                           floor_target)
        self.add(measure, unit(timings.median(mine)), unit(timings.median(other)),
                 "%.2f" % timings.ratio(mine, other), target, "%.2f-%.2f" % (low, high),
                 floor_cells)

    def versus(self, measure, timings, labels, unit=None, floor=None):
        """A row of the older build's median and the working tree's, their ratio
        and its range over the rounds; with floor (a label), also each one's ratio
        to the floor copier's median."""
        unit = unit or seconds
        old, new = labels
        low, high = timings.spread(new, old)
        floor_cells = ("", "", "")
        if floor:
            floor_cells = (unit(timings.median(floor)), "%.2f" % timings.ratio(old, floor),
                           "%.2f" % timings.ratio(new, floor))
        self.rows.append((measure, unit(timings.median(old)), unit(timings.median(new)),
                          "%.2f" % timings.ratio(new, old), "%.2f-%.2f" % (low, high))
                         + floor_cells)

    def print(self):
        header = self.header
        widths = [max(len(row[i]) for row in self.rows + [header]) for i in range(len(header))]
        for row in [header] + self.rows:
            print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                            for i, (cell, w) in enumerate(zip(row, widths))).rstrip())


def seconds(value):
    return "%.3f s" % value


def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


def per_file(count):
    return lambda value: "%.1f us" % (value / count * 1e6)


def count_label(count):
    return "{:,}".format(count)


# The benchmarks.

def bench_big_file(binary, places, scale, table):
    size = scale.big_bytes
    name = "1 GiB" if size == 1 << 30 else "%d MiB" % (size >> 20)
    say("one %s file" % name)
    first = None
    for fs, base in (("tmpfs", places.tmpfs), (places.disk_type, places.disk)):
        work = fresh(os.path.join(base, "big"))
        source = fresh(os.path.join(work, "c"))
        target = os.path.join(work, "a")
        path = os.path.join(source, "BIG.DAT")
        if first:
            shutil.copyfile(first, path)
        else:
            chooser = random.Random(size)
            with open(path, "wb") as f:
                for _ in range(size >> 24):
                    f.write(chooser.randbytes(1 << 24))
            first = path
        os.sync()
        prepare = empty_dirs(target) + (" && sync" if fs != "tmpfs" else "") + SETTLE
        times = hyperfine(work, "%s on %s" % (name, fs), [
            ("diskfill", quoted(binary, "C:\\BIG.DAT", "A:")),
            ("cp", quoted("cp", "--preserve=timestamps", path, os.path.join(target, "BIG.DAT"))),
        ], prepare, scale.big_rounds, drive_env(C=source, A=target))
        table.timed("%s file, %s, cp --preserve=timestamps" % (name, fs), times,
                    "diskfill", "cp", "1.00 +-3%")
        if base == places.disk:
            shutil.rmtree(work)
    shutil.rmtree(os.path.join(places.tmpfs, "big"))


def bench_small_files(builds, floor, places, scale, table):
    count = scale.small_files
    say("%s small files" % count_label(count))
    sizes = random_sizes(count, 64 << 10, seed=20000)
    for fs, base in (("tmpfs", places.tmpfs), (places.disk_type, places.disk)):
        work = fresh(os.path.join(base, "small"))
        source = os.path.join(work, "c")
        target = os.path.join(work, "a")
        write_files(source, sizes, short_name)
        os.sync()
        others = []
        # Beside an older build the row is the two builds and the floor.
        if len(builds) == 1:
            others = [
                ("cp -p", "cp -p -- %s/* %s" % (quoted(source), quoted(target))),
                ("tar | tar", "tar -C %s -cf - . | tar -C %s -xf -" % (quoted(source),
                                                                       quoted(target))),
            ]
            if shutil.which("rsync"):
                others.append(("rsync -a", quoted("rsync", "-a", source + "/", target + "/")))
        prepare = empty_dirs(target) + (" && sync" if fs != "tmpfs" else "") + SETTLE
        times = hyperfine(work, "small files on %s" % fs,
                          [(build.label(), quoted(build.path, "C:\\*.*", "A:"))
                           for build in builds]
                          + [("floor", quoted(floor, source, target))] + others,
                          prepare, scale.small_rounds, drive_env(C=source, A=target),
                          alternate=len(builds) > 1)
        measure = "%s files of 0-64 KiB, %s" % (count_label(count), fs)
        if len(builds) > 1:
            table.versus(measure, times, [build.label() for build in builds], floor="floor")
        for label, _ in others:
            table.timed("%s, %s" % (measure, label), times, builds[0].label(), label,
                        "<= 1.00" if label == "cp -p" else "", floor=("floor", "<= 1.10"))
        shutil.rmtree(work)


def bench_fresh_directory(binary, places, scale, table):
    """Files copied into a directory made just before the run, as a script does."""
    count = scale.fresh_files
    say("%s files into a fresh directory" % count_label(count))
    work = fresh(os.path.join(places.tmpfs, "fresh"))
    source = os.path.join(work, "c")
    target = os.path.join(work, "a")
    write_files(source, random_sizes(count, 64 << 10, seed=count), short_name)
    times = hyperfine(work, "fresh directory", [
        ("diskfill", quoted(binary, "C:\\*.*", "A:")),
        ("cp -p", "cp -p -- %s/* %s" % (quoted(source), quoted(target))),
    ], empty_dirs(target), scale.fresh_rounds, drive_env(C=source, A=target))
    table.timed("%s files into a directory made just before, tmpfs, cp -p" % count_label(count),
                times, "diskfill", "cp -p", "<= 1.05")
    shutil.rmtree(work)


def bench_growth(binary, places, scale, table):
    """Two counts of files onto a drive that holds half their bytes, Esc at the prompt."""
    say("growth")
    work = fresh(os.path.join(places.tmpfs, "growth"))
    esc = os.path.join(work, "esc")
    with open(esc, "wb") as f:
        f.write(b"\x1b")
    counts = (scale.memory_base,) + scale.growth
    drives = {}
    for count in counts:
        sizes = random_sizes(count, 2047, seed=count)
        source = os.path.join(work, "c%d" % count)
        target = os.path.join(work, "a%d" % count)
        write_files(source, sizes, mixed_name)
        os.makedirs(target)
        drives[count] = drive_env(C=source, A=target, A_SIZE=str(sum(sizes) // 2))

    small, large = scale.growth
    # hyperfine gives every command the same environment: each count has its
    # own pair of drives.
    letters = {small: ("C", "A"), large: ("D", "B")}
    env = drive_env()
    commands = []
    for count in scale.growth:
        source, target = letters[count]
        env.update({"DOS_DRIVE_" + source: drives[count]["DOS_DRIVE_C"],
                    "DOS_DRIVE_" + target: drives[count]["DOS_DRIVE_A"],
                    "DOS_DRIVE_%s_SIZE" % target: drives[count]["DOS_DRIVE_A_SIZE"]})
        commands.append((str(count), "%s < %s" % (
            quoted(binary, source + ":\\*.*", target + ":"), quoted(esc))))
    prepare = empty_dirs(*(drives[count]["DOS_DRIVE_A"] for count in scale.growth)) + SETTLE
    times = hyperfine(work, "growth", commands, prepare, scale.growth_rounds, env)

    peaks = {}
    for count in counts:
        values = []
        for _ in range(3):
            fresh(drives[count]["DOS_DRIVE_A"])
            values.append(peak_kib([binary, "C:\\*.*", "A:"], drives[count], esc))
        peaks[count] = statistics.median(values)
    label = "growth %s -> %s files, half fit" % (count_label(small), count_label(large))
    table.timed(label + ": time", times, str(large), str(small), "<= %d" % (large // small + 1))
    table.add(label + ": peak memory", "%d KiB" % peaks[large], "%d KiB" % peaks[small],
              ratio(peaks[large], peaks[small]), "<= %d" % (large // small + 1))
    listed = (peaks[large] - peaks[scale.memory_base]) * 1024 / large
    table.add("peak memory per listed file at %s files" % count_label(large),
              "%.0f B" % listed, target="<= 200 B")
    shutil.rmtree(work)


def probe_format(binary, work):
    """Whether the build knows DOS_DRIVE_A_FORMAT: a fresh 1440 drive tells its free space."""
    source = fresh(os.path.join(work, "probe-c"))
    target = fresh(os.path.join(work, "probe-a"))
    with open(os.path.join(source, "ONE.DAT"), "wb") as f:
        f.write(b"x")
    found = subprocess.run([binary, "C:\\*.*", "A:"], stdin=subprocess.DEVNULL,
                           capture_output=True,
                           env=drive_env(C=source, A=target, A_FORMAT="1440"))
    shutil.rmtree(source)
    shutil.rmtree(target)
    return b"has %d bytes free." % FRESH_1440_FREE in found.stdout


def bench_many_disks(builds, places, scale, table):
    count = scale.many_files
    say("%s files onto many disks" % count_label(count))
    work = fresh(os.path.join(places.tmpfs, "many"))
    source = os.path.join(work, "c")
    target = os.path.join(work, "a")
    aside = os.path.join(work, "aside")
    # Files of one size, so that the last disks and the first differ in
    # how far the run has come, not in the files they hold.
    write_files(source, [7 << 10] * count, short_name)
    # Every build fills the same disks: formatted ones only if all know how.
    if all(probe_format(build.path, work) for build in builds):
        setting, kind = "DOS_DRIVE_A_FORMAT=1440", "format 1440"
    else:
        setting, kind = "DOS_DRIVE_A_SIZE=%d" % FRESH_1440_FREE, "size %d, no format" % FRESH_1440_FREE
    run_it = [sys.executable, DRIVER, "--drive", target, "--aside", aside]
    records = {}
    commands = []
    for number, build in enumerate(builds):
        records[build.key] = os.path.join(work, "disks-%d.json" % number)
        fill = quoted(build.path, "C:\\*.*", "A:")
        commands += [
            (build.label("many"), quoted(*run_it, "--times", records[build.key], "--env", setting,
                                         "--") + " " + fill),
            (build.label("one"), quoted(*run_it, "--") + " " + fill),
        ]
    times = hyperfine(work, "many disks", commands, empty_dirs(target, aside) + SETTLE,
                      scale.many_rounds, drive_env(C=source, A=target), alternate=len(builds) > 1)

    runs = {}
    for build in builds:
        with open(records[build.key]) as f:
            runs[build.key] = [json.loads(line)["disks"] for line in f]
    counts = {build.key: len(runs[build.key][0]) for build in builds}
    disks = counts[builds[-1].key]
    # Between two prompts each: not the first disk, which holds the listing,
    # nor the last, which holds the end of the run.
    edge = min(scale.edge_disks, (min(counts.values()) - 2) // 2)

    def seconds_per_file(part):
        return sum(t for t, _ in part) / max(1, sum(n for _, n in part))

    def edge_timings(build):
        """Each run's last disks and its own first ones."""
        return {build.label("last"): [seconds_per_file(run[-1 - edge:-1])
                                      for run in runs[build.key]],
                build.label("first"): [seconds_per_file(run[1:1 + edge])
                                       for run in runs[build.key]]}

    edges = Timings({})
    for build in builds:
        edges.times.update(edge_timings(build))
    where = "%s files on %d disks (%s)" % (count_label(count), disks, kind)
    last = "disks %d-%d" % (disks - edge, disks - 1)
    first = "%d-%d" % (2, edge + 1)
    if len(builds) == 1:
        build = builds[0]
        table.timed("many disks: %s vs one disk, per file" % where, times, build.label("many"),
                    build.label("one"), "<= 1.20", per_file(count))
        table.timed("many disks: %s vs %s, per file" % (last, first), edges,
                    build.label("last"), build.label("first"), "<= 1.00", per_file(1))
        shutil.rmtree(work)
        return
    if len(set(counts.values())) > 1:
        where += " (%s: %d disks)" % (builds[0].title, counts[builds[0].key])
    for what, measure, timings, unit in (
            ("many", "many disks: %s, per file" % where, times, per_file(count)),
            ("one", "many disks: the same files on one disk, per file", times, per_file(count)),
            ("last", "many disks: %s, per file" % last, edges, per_file(1)),
            ("first", "many disks: disks %s, per file" % first, edges, per_file(1))):
        table.versus(measure, timings, [build.label(what) for build in builds], unit)
    shutil.rmtree(work)


def bench_image_series(builds, floor, places, scale, table):
    """A series of 1440 images filled in one run, against the way by hand:
    disks staged onto a _FORMAT directory, then mformat and mcopy -m each."""
    if not shutil.which("mformat") or not shutil.which("mcopy"):
        table.add("image series", "skipped: no mtools")
        return
    count = scale.series_files
    say("%s files onto a series of 1440 images" % count_label(count))
    work = fresh(os.path.join(places.tmpfs, "series"))
    source = os.path.join(work, "c")
    images = os.path.join(work, "images")
    target = os.path.join(work, "a")
    aside = os.path.join(work, "aside")
    manual = os.path.join(work, "manual")
    floor_images = os.path.join(work, "floor")
    write_files(source, random_sizes(count, 14 << 10, seed=1440), short_name)
    keys = os.path.join(work, "keys")
    with open(keys, "wb") as f:
        f.write(b"\n" * count)

    def series(build):
        return "DOS_DRIVE_A=%s DOS_DRIVE_A_FORMAT=1440 %s < %s" % (
            quoted(os.path.join(images, "SET???.IMG")), quoted(build.path, "C:\\*.*", "A:"),
            quoted(keys))

    env = drive_env(C=source, A=target)
    env["MTOOLS_SKIP_CHECK"] = "1"
    prepare = empty_dirs(images, target, aside, manual, floor_images) + SETTLE
    commands = [(build.label("series"), series(build) + " >/dev/null") for build in builds]
    # Beside an older build the row is the two builds and the floor.
    if len(builds) == 1:
        stage = quoted(sys.executable, DRIVER, "--drive", target, "--aside", aside, "--env",
                       "DOS_DRIVE_A_FORMAT=1440", "--", builds[0].path, "C:\\*.*", "A:")
        # change_disks.py moves each full disk aside and leaves the last one in
        # the drive: it is imaged too, after the others.
        by_hand = ("%s >/dev/null && for d in %s/disk* %s; do i=%s/$(basename $d).img; "
                   "mformat -C -f 1440 -i $i :: && mcopy -m -i $i $d/* :: || exit 1; done"
                   % (stage, quoted(aside), quoted(target), quoted(manual)))
        commands.append(("by hand", by_hand))
    fill_floor = quoted(floor, source, floor_images)
    commands.append(("floor", fill_floor + " >/dev/null"))
    times = hyperfine(work, "image series", commands, prepare, scale.series_rounds, env,
                      alternate=len(builds) > 1)
    # Each run's prepare emptied the others' images: one more run of each,
    # untimed, leaves its disks.
    run(["sh", "-c", prepare + " && " + fill_floor], env=env, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    floor_disks = len(os.listdir(floor_images))
    counts = {}
    for build in builds:
        run(["sh", "-c", prepare + " && " + series(build)], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        counts[build.key] = len(os.listdir(images))
    disks = counts[builds[-1].key]
    measure = "image series: %s files onto %d 1440 images" % (count_label(count), disks)
    if len(builds) == 1:
        measure += " vs _FORMAT + mformat + mcopy -m"
    for build in builds[:-1]:
        if counts[build.key] != disks:
            measure += " (%s: %d images)" % (build.title, counts[build.key])
    if floor_disks != disks:
        measure += " (floor: %d images)" % floor_disks
    one_image = "image series: one full 1.44 MB image"
    if len(builds) == 1:
        label = builds[0].label("series")
        table.timed(measure, times, label, "by hand", "<= 0.20", floor=("floor", ""))
        table.add(one_image, seconds(times.median(label) / disks), target="< 0.200 s")
        shutil.rmtree(work)
        return
    labels = [build.label("series") for build in builds]
    table.versus(measure, times, labels, floor="floor")
    per_image = Timings({build.label("series"): [t / counts[build.key]
                                                 for t in times.times[build.label("series")]]
                         for build in builds})
    table.versus(one_image, per_image, labels)
    shutil.rmtree(work)


def traced_calls(command, env, work):
    """System calls of one run, by name, as strace -c -f counts them."""
    report = os.path.join(work, "strace.txt")
    run(["strace", "-c", "-f", "-o", report] + command, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    calls = {}
    with open(report) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    return calls


def bench_system_calls(binary, places, scale, table, details):
    count = scale.traced_files
    say("system calls")
    sizes = random_sizes(count, 64 << 10, seed=count)
    for depth in (0, 3):
        work = fresh(os.path.join(places.tmpfs, "calls"))
        folders = ["D%d" % level for level in range(1, depth + 1)]
        source = os.path.join(work, "c", *folders)
        target = os.path.join(work, "a")
        write_files(source, sizes, short_name)
        spec = "C:\\" + "".join(folder + "\\" for folder in folders) + "*.*"
        env = drive_env(C=os.path.join(work, "c"), A=fresh(target))
        mine = traced_calls([binary, spec, "A:"], env, work)
        files = [os.path.join(source, name) for name in sorted(os.listdir(source))]
        theirs = traced_calls(["cp", "-p", "--"] + files + [fresh(target)], env, work)
        where = "one directory" if depth == 0 else "%d directories deep" % depth
        mine_total, theirs_total = mine.pop("total") / count, theirs.pop("total") / count
        table.add("system calls per file, %s, cp -p" % where, "%.1f" % mine_total,
                  "%.1f" % theirs_total, ratio(mine_total, theirs_total), "<= 1.00")
        for name, calls in (("diskfill", mine), ("cp -p", theirs)):
            top = sorted(calls.items(), key=lambda item: -item[1])[:8]
            details.append("%s, %s: %s" % (name, where, ", ".join(
                "%s %.2f" % (call, n / count) for call, n in top)))
        shutil.rmtree(work)


def row_groups(text):
    """--only's comma list of row groups."""
    groups = text.split(",")
    unknown = [group for group in groups if group not in GROUPS]
    if unknown:
        raise argparse.ArgumentTypeError("no row group %s (there are %s)"
                                         % (", ".join(unknown), ", ".join(GROUPS)))
    return groups


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller data and fewer runs")
    parser.add_argument("--calls", action="store_true",
                        help="also print the commonest system calls per file")
    parser.add_argument("--only", type=row_groups, metavar="GROUP[,GROUP...]",
                        help="time only these row groups, of %s" % ", ".join(GROUPS))
    parser.add_argument("--against", metavar="REV",
                        help="also build the git revision REV and time it beside the working "
                             "tree, in the row groups %s (all three unless --only)"
                             % ", ".join(AGAINST_GROUPS))
    options = parser.parse_args()
    chosen = options.only or (AGAINST_GROUPS if options.against else GROUPS)
    if options.against and not set(chosen) <= set(AGAINST_GROUPS):
        parser.error("--against times only the row groups " + ", ".join(AGAINST_GROUPS))
    scale = Scale(options.quick)

    def stop(signum, _frame):
        if current_child:
            current_child.terminate()
        raise SystemExit(128 + signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)

    notes = []
    details = []
    ensure_tools(notes)
    revision = None
    places = None
    try:
        say("building")
        binary = build()
        builds = [Build("diskfill", "diskfill", binary)]
        if options.against:
            revision = Revision(options.against)
            say("building " + options.against)
            builds = [Build("against", options.against, revision.build()),
                      Build("tree", "working tree", binary)]
        floor = build_floor(FLOOR_SOURCE)
        image_floor = build_floor(IMAGE_FLOOR_SOURCE)
        table = Table(builds)
        places = Places(notes)
        groups = {
            "big": lambda: bench_big_file(binary, places, scale, table),
            "small": lambda: bench_small_files(builds, floor, places, scale, table),
            "fresh": lambda: bench_fresh_directory(binary, places, scale, table),
            "growth": lambda: bench_growth(binary, places, scale, table),
            "many": lambda: bench_many_disks(builds, places, scale, table),
            "series": lambda: bench_image_series(builds, image_floor, places, scale, table),
            "calls": lambda: (shutil.which("strace")
                              and bench_system_calls(binary, places, scale, table, details)),
        }
        for group in GROUPS:
            if group in chosen:
                groups[group]()
    finally:
        if places:
            places.remove()
        if revision:
            revision.remove()
    if options.only or options.against:
        table.print()
        for line in details if options.calls else []:
            print("  " + line)
        return 0
    size = com_size()
    table.add("DISKFILL.COM", "%d B" % size if size is not None else "not built",
              target="< %d B" % COM_LIMIT)
    table.print()
    for line in notes + (details if options.calls else []):
        print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
