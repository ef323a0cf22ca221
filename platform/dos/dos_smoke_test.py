#!/usr/bin/env python3
"""DISKFILL.COM run under DOSBox as a user runs it, each case in its own run.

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
import subprocess
import sys
import tempfile

BANNER = "DISKFILL\t\tVersion 1.0: fills disk after disk, largest file first.\r\n"
FLOPPY_FREE = 1457664  # mkfs.fat -C IMG 1440: 2847 clusters of 512 bytes
CLUSTER = 512
# The statuses the runs give, and 6, so that one from 6 to 253 does not
# read as 5.
STATUSES = [0, 1, 2, 3, 4, 5, 6, 254, 255]
PROMPT = ("Drive A: full!  Hit \x11\xc4\xd9 to continue, Esc to quit, "
          "or enter new drive letter:\r\n")


def dos_text(text):
    return text.replace("\n", "\r\n")


class Dos:
    """One DOSBox run in a fresh directory: C: the directory, A: an image."""

    def __init__(self, root, com, launch):
        self.root = root
        self.c = os.path.join(root, "c")
        self.image = os.path.join(root, "a.img")
        os.mkdir(self.c)
        shutil.copy(com, os.path.join(self.c, "DISKFILL.COM"))
        shutil.copy(launch, os.path.join(self.c, "LAUNCH.COM"))
        subprocess.run(["mkfs.fat", "-C", self.image, "1440"], check=True,
                       stdout=subprocess.DEVNULL)

    def write(self, name, data):
        path = os.path.join(self.c, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def floppy_put(self, name, data):
        local = os.path.join(self.root, "put.tmp")
        with open(local, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-i", self.image, local, "::" + name], check=True)

    def floppy_mkdir(self, name):
        subprocess.run(["mmd", "-i", self.image, "::" + name], check=True)

    def floppy_files(self, directory=""):
        listing = subprocess.run(["mdir", "-i", self.image, "-b", "::/" + directory],
                                 capture_output=True, text=True).stdout
        return sorted(os.path.basename(line) for line in listing.split() if line)

    def floppy_get(self, name):
        out = os.path.join(self.root, "get.tmp")
        if subprocess.run(["mcopy", "-n", "-i", self.image, "::" + name, out]).returncode:
            return None
        with open(out, "rb") as f:
            return f.read()

    def run(self, command, keys=b"", version=None, out="OUT.TXT"):
        """Runs one command line of LAUNCH, under the DOS version given
        ("2 11") or DOSBox's own; gives stdout, stderr, status."""
        self.write("KEYS.TXT", keys)
        lines = ["ver set " + version] if version else []
        lines += [command + " < KEYS.TXT > " + out]
        # DOSBox opens a redirection even when the IF is false: one file each.
        lines += ["IF ERRORLEVEL %d ECHO %d >S%d.TXT" % (s, s, s) for s in STATUSES]
        conf = os.path.join(self.root, "dosbox.conf")
        with open(conf, "w") as f:
            f.write("[cpu]\ncputype=386\ncore=normal\ncycles=max\n"
                    "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
                    "[autoexec]\nmount c \"%s\"\nimgmount a \"%s\" -t floppy\nc:\n%s\nexit\n"
                    % (self.c, self.image, "\n".join(lines)))
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        try:
            subprocess.run(["dosbox", "-conf", conf, "-exit"], env=env, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return None, None, "hung"

        def read(name):
            try:
                with open(os.path.join(self.c, name), "rb") as f:
                    return f.read().decode("latin-1")
            except FileNotFoundError:
                return None
        reached = [s for s in STATUSES if read("S%d.TXT" % s)]
        return read("OUT.TXT"), read("ERR.TXT"), reached[-1] if reached else None


class Case:
    def __init__(self, name, workdir, args):
        self.name = name
        self.problems = []
        self.dos = Dos(tempfile.mkdtemp(prefix=name + "-", dir=workdir), args.com, args.launch)

    def expect(self, what, got, wanted):
        def short(value):
            text = repr(value)
            return text if len(text) < 400 else text[:400] + "..."
        if got != wanted:
            self.problems.append("%s: got %s, wanted %s" % (what, short(got), short(wanted)))


def case_usage(case):
    out, err, status = case.dos.run("LAUNCH ERR.TXT DISKFILL.COM /?")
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
        subprocess.run(["mdel", "-i", case.dos.image, "::*.*"], stderr=subprocess.DEVNULL)
        out, err, reached = case.dos.run("LAUNCH ERR.TXT DISKFILL.COM" + arguments)
        what = "%r: " % arguments
        case.expect(what + "stdout", out, stdout)
        case.expect(what + "stderr", err, BANNER + stderr)
        case.expect(what + "status", reached, status)
        case.expect(what + "A.DAT", case.dos.floppy_get("A.DAT"), b"abc" if stdout else None)


def case_program_name(case):
    """The name comes from the program's own file, through the environment;
    DOS 2 does not say it."""
    shutil.copy(os.path.join(case.dos.c, "DISKFILL.COM"), os.path.join(case.dos.c, "DF.COM"))
    for version, name in [(None, "DF"), ("2 11", "DISKFILL")]:
        out, err, status = case.dos.run("LAUNCH ERR.TXT DF.COM", version=version)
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
            out, err, status = case.dos.run(
                "LAUNCH ERR.TXT DISKFILL.COM A:\\SRC\\*.* " + destination, version=version)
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
    out, err, status = case.dos.run("LAUNCH ERR.TXT DISKFILL.COM C:\\SRC\\*.* C:\\DST\\",
                                    out="A:\\OUT.TXT")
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
    out, err, status = case.dos.run("LAUNCH ERR.TXT DISKFILL.COM C:\\SRC\\*.* A:")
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
    out, err, status = case.dos.run("LAUNCH ERR.TXT DISKFILL.COM C:\\SRC\\*.* A:\\SUB\\")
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
    check = subprocess.run(["fsck.fat", "-n", case.dos.image], capture_output=True, text=True)
    case.expect("fsck.fat", check.returncode, 0)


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
        subprocess.run(["mdel", "-i", case.dos.image, "::*.*"], stderr=subprocess.DEVNULL)
        out, err, status = case.dos.run(
            "LAUNCH /B:%d ERR.TXT DISKFILL.COM C:\\SRC\\*.* A:" % write)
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
        out, err, status = case.dos.run(
            "LAUNCH ERR.TXT DISKFILL.COM C:\\SRC\\*.* A:", keys)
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
    out, err, status = case.dos.run("LAUNCH ERR.TXT DISKFILL.COM C:\\MANY\\*.* C:\\DST\\")
    case.expect("stderr", err, BANNER)
    case.expect("status", status, 0)
    case.expect("copies", sorted(os.listdir(os.path.join(case.dos.c, "DST"))), sorted(names))


def case_too_many_files(case):
    """The list has the rest of the 64 KiB segment: past it the run stops
    before copying anything."""
    for i in range(2500):
        case.dos.write("MANY\\N%d.DAT" % i, b"")
    out, err, status = case.dos.run("LAUNCH ERR.TXT DISKFILL.COM C:\\MANY\\*.* A:")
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
    parser = argparse.ArgumentParser()
    parser.add_argument("--com")
    parser.add_argument("--launch")
    parser.add_argument("--list", action="store_true", help="print the cases' names")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    if args.list:
        print("\n".join(case_name(c) for c in CASES))
        return 0
    missing = [t for t in ("dosbox", "mkfs.fat", "fsck.fat", "mcopy") if not shutil.which(t)]
    if missing:
        print("skipped: %s not found" % ", ".join(missing))
        return 77
    workdir = tempfile.mkdtemp(prefix="diskfill-dos-")
    failed = 0
    try:
        for run_case in CASES:
            name = case_name(run_case)
            if args.cases and name not in args.cases:
                continue
            case = Case(name, workdir, args)
            run_case(case)
            print("%s %s" % ("FAIL" if case.problems else "ok  ", name))
            for problem in case.problems:
                print("    " + problem)
            failed += bool(case.problems)
    finally:
        shutil.rmtree(workdir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
