#!/usr/bin/env python3
"""Runs diskfill and, at each disk-change prompt, empties the drive and answers Enter.

The drive is emptied by renaming its directory aside and making a new empty
one, the same cost at every disk. Standard output comes through a pipe and is
read as bytes, since the prompt ends without a line feed.

With --times, one JSON line is appended per run: for each disk, the seconds
it took and the files copied onto it. A disk is timed from the Enter that
asked for it (the first disk from the start, listing and all) to its prompt,
or to the end of the run. Only the prompt is sure to come at once: output
that goes to a pipe may be held until then.
"""

import argparse
import json
import os
import subprocess
import sys
import time

PROMPT_END = b"or enter new drive letter:"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--drive", required=True, help="the host directory of the drive")
    parser.add_argument("--aside", required=True, help="where the full disks are moved")
    parser.add_argument("--times", help="append each disk's seconds and files here")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set for diskfill only")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- diskfill and its arguments")
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")

    env = dict(os.environ)
    for setting in options.env:
        name, _, value = setting.partition("=")
        env[name] = value

    start = time.monotonic()
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    out = child.stdout.fileno()
    disks = []
    files = 0
    pending = b""
    while True:
        chunk = os.read(out, 1 << 16)
        if not chunk:
            break
        lines = (pending + chunk).split(b"\n")
        pending = lines.pop()
        files += sum(1 for line in lines if b"\t" in line)
        if not pending.endswith(PROMPT_END):
            continue
        disks.append((time.monotonic() - start, files))
        if files == 0:
            # An empty disk that took nothing: no file left will ever fit.
            child.kill()
            child.wait()
            print("change_disks: nothing fits an empty disk", file=sys.stderr)
            return 1
        os.rename(options.drive, os.path.join(options.aside, "disk%d" % len(disks)))
        os.mkdir(options.drive)
        pending = b""
        files = 0
        start = time.monotonic()
        child.stdin.write(b"\r")
        child.stdin.flush()
    status = child.wait()
    disks.append((time.monotonic() - start, files))

    if options.times:
        with open(options.times, "a") as times:
            times.write(json.dumps({"disks": disks}) + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
