#!/usr/bin/env python3
"""DISKFILL.COM run under DOSBox as a user runs it, each run in a DOSBox of its own.

The source is a mounted directory (C:), the destination a 1.44 MB FAT image
(A:) made by mkfs.fat and read back with mtools. LAUNCH.COM puts standard
error in a file, passes the exit status on and raises Ctrl-C at a chosen
write. DOSBox fakes setting a file's date and time, so no case checks them.
Exit status 77: dosbox, mtools or mkfs.fat is missing.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "dos"), os.path.join(TESTS, "e2e")]
import dosbox  # noqa: E402
import fat_image  # noqa: E402
import run_scenarios as e2e  # noqa: E402

BANNER = "DISKFILL\t\tVersion 1.0: fills disk after disk, largest file first.\r\n"
FLOPPY_FREE = fat_image.FLOPPY.free
CLUSTER = fat_image.FLOPPY.cluster
PROMPT = ("Drive A: full!  Hit \x11\xc4\xd9 to continue, Esc to quit, "
          "or enter new drive letter:\r\n")


def dos_text(text):
    return text.replace("\n", "\r\n")


class Dos:
    """C: a directory, A: an image; each run a fresh DOSBox over them."""

    def __init__(self, root, com, launch):
        self.root = root
        self.c = os.path.join(root, "c")
        self.image = os.path.join(root, "a.img")
        os.mkdir(self.c)
        fat_image.make(self.image)
        self.machine = dosbox.Machine(root, com, launch)

    def write(self, name, data):
        path = os.path.join(self.c, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def floppy_put(self, name, data):
        local = os.path.join(self.root, "put.tmp")
        with open(local, "wb") as f:
            f.write(data)
        fat_image.tool("mcopy", "-i", self.image, local, "::" + name)

    def floppy_mkdir(self, name):
        fat_image.tool("mmd", "-i", self.image, "::" + name)

    def floppy_clear(self):
        fat_image.tool("mdel", "-i", self.image, "::*.*", check=False)

    def floppy_files(self, directory=""):
        listing = fat_image.tool("mdir", "-i", self.image, "-b", "::/" + directory, check=False)
        return sorted(os.path.basename(line) for line in listing.split() if line)

    def floppy_get(self, name):
        out = os.path.join(self.root, "get.tmp")
        try:
            fat_image.tool("mcopy", "-n", "-i", self.image, "::" + name, out)
        except fat_image.ToolError:
            return None
        with open(out, "rb") as f:
            return f.read()

    def run(self, args, keys=b"", version=None, out=None, name="DISKFILL.COM", switches=()):
        """One run of the program with args (as dosbox.Machine.run takes
        them), under the DOS version given ("2 11") or DOSBox's own, its
        standard output to out (a DOS path) or kept; gives stdout, stderr and
        the status, "hung" if DOSBox had to be stopped."""
        self.machine.mount("C", self.c)
        self.machine.mount_image("A", self.image)
        run = self.machine.run(args, keys, launcher_switches=switches, version=version,
                               stdout=out, name=name)
        if not self.machine.start(timeout=60):
            return None, None, "hung"

        def text(data):
            return None if data is None else data.decode("latin-1")
        return text(run.stdout), text(run.stderr), run.status


class Case:
    def __init__(self, name, workdir, args):
        self.name = name
        self.problems = []
        self.dos = Dos(tempfile.mkdtemp(prefix=name + "-", dir=workdir), args.binary,
                       args.launcher)

    def expect(self, what, got, wanted):
        def short(value):
            text = repr(value)
            return text if len(text) < 400 else text[:400] + "..."
        if got != wanted:
            self.problems.append("%s: got %s, wanted %s" % (what, short(got), short(wanted)))


def case_usage(case):
    out, err, status = case.dos.run(["/?"])
    case.expect("stdout", out, dos_text(
        "\nCopies files to a floppy until it's full, then continues on another.\n\n"
        "Usage:\tDISKFILL src d [flags]\n\n"
        "...where src is a source filespec, d is a destination drive,\n"
        "and [flags] are optional and may include:\n"
        "\t-l\tWrite a log file.\t\t(not implemented)\n"
        "\t-c\tContinue from log file.\t\t(not implemented)\n"
        "\t-h\tInclude hidden/system files.\n"
        "\t-r\tRecurse subdirectories.\t\t(not implemented)\n"))
    case.expect("stderr", err, BANNER)
    case.expect("status", status, 0)


def case_blanks(case):
    """The command tail is split at runs of blanks and tabs, wherever they
    stand; every word counts."""
    case.dos.write("SRC\\A.DAT", b"abc")
    copied = dos_text("Drive A: has %d bytes free.\nA.DAT        \t3\n" % FLOPPY_FREE)
    table = [  # the arguments, standard output, what follows the banner, status
        ("   C:\\SRC\\*.*  \t A:   ", copied, "", 0),
        ("\tC:\\SRC\\*.*\tA:", copied, "", 0),
        (" C:\\SRC\\*.* A: X", "", "Too many arguments.  Use DISKFILL -? for help.\r\n", 1),
    ]
    for arguments, stdout, stderr, status in table:
        case.dos.floppy_clear()
        out, err, reached = case.dos.run(arguments)
        what = "%r: " % arguments
        case.expect(what + "stdout", out, stdout)
        case.expect(what + "stderr", err, BANNER + stderr)
        case.expect(what + "status", reached, status)
        case.expect(what + "A.DAT", case.dos.floppy_get("A.DAT"), b"abc" if stdout else None)


def case_program_name(case):
    """The name comes from the program's own file, through the environment;
    DOS 2 does not say it."""
    for version, name in [(None, "DF"), ("2 11", "DISKFILL")]:
        out, err, status = case.dos.run([], version=version, name="DF.COM")
        what = "DOS %s: " % (version or "5")
        case.expect(what + "stderr", err, name + "\t\tVersion 1.0: fills disk after disk, "
                    "largest file first.\r\nMissing argument.  Use %s -? for help." % name)
        case.expect(what + "stdout", out, "")
        case.expect(what + "status", status, 2)


def case_onto_itself(case):
    """A destination that is the source however spelled is refused before
    anything is opened for writing, on DOS 2 (by hand) as on DOS 3 and later."""
    files = [("ONE.DAT", b"1" * 3000), ("TWO.DAT", b"2" * 100)]
    case.dos.floppy_mkdir("SRC")
    case.dos.floppy_mkdir("SRC/SUB")
    for name, data in files:
        case.dos.floppy_put("SRC/" + name, data)
    free = FLOPPY_FREE - 2 * CLUSTER - 6 * CLUSTER - CLUSTER
    for version in [None, "2 11"]:
        for destination in ["A:\\SRC\\", "A:SRC\\", "A:\\SRC\\SUB\\..\\.\\"]:
            out, err, status = case.dos.run(["A:\\SRC\\*.*", destination], version=version)
            what = "DOS %s, %s: " % (version or "5", destination)
            case.expect(what + "stderr", err, BANNER + "".join(
                "Cannot copy %s onto itself.\r\n" % n for n, _ in files))
            case.expect(what + "stdout", out, dos_text(
                "Drive A: has %d bytes free.\n" % free +
                "".join("%-13s\t%d\n" % (n, len(d)) for n, d in files)) + PROMPT)
            case.expect(what + "status", status, 3)
            for name, data in files:
                if case.dos.floppy_get("SRC/" + name) != data:
                    case.problems.append(what + "%s lost its contents" % name)


def case_output_unwritable(case):
    """Standard output onto a full disk: the copies go on, the run says so
    at the end and ends with status 5."""
    case.dos.floppy_put("FILLER", bytes(FLOPPY_FREE - CLUSTER))
    names = ["FILE%02d.DAT" % i for i in range(40)]
    for name in names:
        case.dos.write("SRC\\" + name, name.encode())
    os.mkdir(os.path.join(case.dos.c, "DST"))
    out, err, status = case.dos.run(["C:\\SRC\\*.*", "C:\\DST\\"], out="A:\\OUT.TXT")
    case.expect("stderr", err, BANNER + "Output could not be written.\r\n")
    case.expect("status", status, 5)
    case.expect("copies", sorted(os.listdir(os.path.join(case.dos.c, "DST"))), names)


def case_fills_floppy(case):
    """Largest first, equal sizes in the order found, every byte as it was."""
    rng = random.Random(8)
    files = []
    for i in range(45):
        size = rng.choice([0, 1, 4095, 4096, 4097, 777, 777, 20000])
        data = bytes(rng.choice(b"\x00\x0a\x0d\x1a\xffAB") for _ in range(size))
        name = "F%02d.DAT" % i
        case.dos.write("SRC\\" + name, data)
        files.append((name, data))
    out, err, status = case.dos.run(["C:\\SRC\\*.*", "A:"])
    # DOSBox finds a mounted directory's files in name order.
    order = sorted(sorted(files), key=lambda f: -len(f[1]))
    case.expect("stdout", out, dos_text("Drive A: has %d bytes free.\n" % FLOPPY_FREE + "".join(
        "%-13s\t%d\n" % (name, len(data)) for name, data in order)))
    case.expect("stderr", err, BANNER)
    case.expect("status", status, 0)
    case.expect("files on the floppy", case.dos.floppy_files(), sorted(n for n, _ in files))
    for name, data in files:
        if case.dos.floppy_get(name) != data:
            case.problems.append("%s differs from its source" % name)


def case_full_by_clusters(case):
    """Files of 513 bytes take two clusters each: as many go as the free
    clusters hold, and none of the rest is tried, though their bytes would
    fit in what the count of bytes leaves; a small file takes the last
    cluster. Nothing is written onto an exactly full image, where DOSBox
    0.74 would damage it and report the write done."""
    case.dos.floppy_put("FILLER", bytes(FLOPPY_FREE - 12 * CLUSTER))
    case.dos.floppy_mkdir("SUB")  # takes one of the 12 clusters
    files = [("P%d.DAT" % i, bytes([i]) * 513) for i in range(8)]
    small = ("SMALL.DAT", b"s" * 300)
    for name, data in files + [small]:
        case.dos.write("SRC\\" + name, data)
    out, err, status = case.dos.run(["C:\\SRC\\*.*", "A:\\SUB\\"])
    fitted = files[:5] + [small]
    case.expect("files on the floppy", case.dos.floppy_files("SUB"), sorted(n for n, _ in fitted))
    for name, data in fitted:
        if case.dos.floppy_get("SUB/" + name) != data:
            case.problems.append("%s differs from its source" % name)
    case.expect("stdout", out, dos_text(
        "Drive A: has %d bytes free.\n" % (11 * CLUSTER) +
        "".join("%-13s\t%d\n" % (n, len(data)) for n, data in fitted)) + PROMPT)
    case.expect("stderr", err, BANNER)
    case.expect("status", status, 0)
    case.expect("fsck.fat", fat_image.damage(case.dos.image), None)


def case_ctrl_c(case):
    """Ctrl-C during a copy removes that copy; the finished ones stay."""
    big = bytes(range(256)) * 40  # 10240 bytes: three writes
    mid = b"M" * 4096  # one write
    case.dos.write("SRC\\BIG.DAT", big)
    case.dos.write("SRC\\MID.DAT", mid)
    case.dos.write("SRC\\SMALL.DAT", b"s")
    table = [  # the write that Ctrl-C interrupts, the files that stay
        (1, []),
        (3, []),
        (4, ["BIG.DAT"]),
    ]
    for write, stays in table:
        case.dos.floppy_clear()
        out, err, status = case.dos.run(["C:\\SRC\\*.*", "A:"], switches=["/B:%d" % write])
        what = "write %d: " % write
        case.expect(what + "status", status, 255)
        case.expect(what + "stderr", err, BANNER)
        lines = ["BIG.DAT      \t10240\n", "MID.DAT      \t4096\n"][:len(stays) + 1]
        case.expect(what + "stdout", out,
                    dos_text("Drive A: has %d bytes free.\n" % FLOPPY_FREE + "".join(lines)))
        case.expect(what + "files on the floppy", case.dos.floppy_files(), stays)
        if stays and case.dos.floppy_get("BIG.DAT") != big:
            case.problems.append(what + "BIG.DAT differs from its source")


def case_keys_from_file(case):
    """A redirected input gives one Enter per line end, CR LF or LF, and Esc
    at its end."""
    case.dos.floppy_put("FILLER", bytes(FLOPPY_FREE - 2 * CLUSTER))
    case.dos.write("SRC\\HUGE.DAT", b"h" * 5000)
    table = [  # the keys, the prompts they answer
        (b"", 1),
        (b"\r\n", 2),
        (b"\n\n", 3),
        (b"\r\n\r\n", 3),
        (b"q", 1),
        (b"\r\n\x1b\r\n", 2),
    ]
    free_line = "Drive A: has %d bytes free.\r\n" % (2 * CLUSTER)
    for keys, prompts in table:
        out, err, status = case.dos.run(["C:\\SRC\\*.*", "A:"], keys)
        case.expect("keys %r: stdout" % keys, out, free_line + (PROMPT + free_line) *
                    (prompts - 1) + PROMPT)
        case.expect("keys %r: status" % keys, status, 0)


def case_many_files(case):
    """A list past 1024 records, where it would double to most of the heap,
    still leaves the room that every copy needs."""
    names = ["N%d.DAT" % i for i in range(1500)]
    for name in names:
        case.dos.write("MANY\\" + name, b"")
    os.mkdir(os.path.join(case.dos.c, "DST"))
    out, err, status = case.dos.run(["C:\\MANY\\*.*", "C:\\DST\\"])
    case.expect("stderr", err, BANNER)
    case.expect("status", status, 0)
    case.expect("copies", sorted(os.listdir(os.path.join(case.dos.c, "DST"))), sorted(names))


def case_too_many_files(case):
    """The list has the rest of the 64 KiB segment: past it the run stops
    before copying anything."""
    for i in range(2500):
        case.dos.write("MANY\\N%d.DAT" % i, b"")
    out, err, status = case.dos.run(["C:\\MANY\\*.*", "A:"])
    case.expect("stderr", err, BANNER + "Too many files!\r\n")
    case.expect("stdout", out, dos_text("Drive A: has %d bytes free.\n" % FLOPPY_FREE))
    case.expect("status", status, 4)
    case.expect("files on the floppy", case.dos.floppy_files(), [])


CASES = [case_usage, case_blanks, case_program_name, case_onto_itself, case_fills_floppy,
         case_full_by_clusters, case_ctrl_c, case_keys_from_file, case_output_unwritable,
         case_many_files, case_too_many_files]


def case_name(run_case):
    return run_case.__name__[len("case_"):]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", help="DISKFILL.COM")
    parser.add_argument("--launcher", help="LAUNCH.COM")
    parser.add_argument("--list", action="store_true", help="print the cases' names")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    if args.list:
        print("\n".join(case_name(c) for c in CASES))
        return 0
    missing = dosbox.cannot_run(args.binary, args.launcher) or fat_image.missing("fsck.fat")
    if missing:
        print("skipped: %s" % missing)
        return dosbox.SKIPPED
    workdir = tempfile.mkdtemp(prefix="diskfill-dos-")
    failed = 0
    try:
        for run_case in CASES:
            name = case_name(run_case)
            if args.cases and name not in args.cases:
                continue
            case = Case(name, workdir, args)
            run_case(case)
            failed += e2e.report(name, case.problems)
    finally:
        shutil.rmtree(workdir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
