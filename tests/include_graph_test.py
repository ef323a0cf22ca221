#!/usr/bin/env python3
"""Checks the include graph of the host layer and of driver/.

A unit is a header with the source of the same name beside it (and its
private header, if it has one). The host
layer's folders are layers, lowest first; a unit may include its own
folder's units and those of the layers below, never one above or beside it,
and no units close a circle. Tests and their helpers may reach anything.
Given the folder of the built libraries (diskfill_<folder>), it also
checks that no library needs a symbol that only a layer above or beside
it defines, so that what the includes allow is what links.
"""

import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "platform/posix"

# Lowest first; folders on one line stand beside each other and may not
# include one another.
LAYERS = [
    ["host"],
    ["fat", "drive"],
    ["directory", "image"],
    ["seam"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def is_test_file(path):
    name = os.path.basename(path)
    return name.endswith("_test.cc") or name.startswith("test_") or "_test_" in name


def unit_of(path):
    """A private header (foo_internal.h) is its unit's own."""
    unit = os.path.splitext(path)[0]
    return unit[: -len("_internal")] if unit.endswith("_internal") else unit


def sources_under(folder):
    for root, _dirs, files in os.walk(os.path.join(REPO, folder)):
        for name in files:
            if name.endswith((".cc", ".h")):
                yield os.path.relpath(os.path.join(root, name), REPO)


def includes_of(path):
    with open(os.path.join(REPO, path), encoding="utf-8") as source:
        return INCLUDE.findall(source.read())


def graph_of(folder):
    """Unit -> the units it includes, of this folder, tests left out."""
    graph = {}
    for path in sources_under(folder):
        if is_test_file(path):
            continue
        unit = graph.setdefault(unit_of(path), set())
        for included in includes_of(path):
            if included.startswith(folder + "/") and not is_test_file(included):
                if unit_of(included) != unit_of(path):
                    unit.add(unit_of(included))
    return graph


def circles(graph):
    """The units of every circle, each circle once (Tarjan's components)."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    found = []
    counter = [0]

    def visit(unit):
        index[unit] = low[unit] = counter[0]
        counter[0] += 1
        stack.append(unit)
        on_stack.add(unit)
        for other in sorted(graph.get(unit, ())):
            if other not in index:
                visit(other)
                low[unit] = min(low[unit], low[other])
            elif other in on_stack:
                low[unit] = min(low[unit], index[other])
        if low[unit] == index[unit]:
            component = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                component.append(other)
                if other == unit:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return found


def layer_of(path):
    parts = path.split("/")
    if len(parts) < 4 or "/".join(parts[:2]) != HOST:
        return None
    for level, folders in enumerate(LAYERS):
        if parts[2] in folders:
            return level, parts[2]
    return None


def layering_faults():
    faults = []
    for path in sources_under(HOST):
        if is_test_file(path):
            continue
        here = layer_of(path)
        if here is None:
            faults.append("%s is in no layer's folder" % path)
            continue
        for included in includes_of(path):
            if not included.startswith(HOST + "/") or is_test_file(included):
                continue
            there = layer_of(included)
            if there is None:
                faults.append("%s includes %s, which is in no layer's folder" % (path, included))
            elif there[0] > here[0] or (there[0] == here[0] and there[1] != here[1]):
                faults.append("%s (%s) includes %s (%s)" % (path, here[1], included, there[1]))
    return faults


def symbols(library, *flags):
    listed = subprocess.run(["nm", "--format=posix"] + list(flags) + [library],
                            capture_output=True, text=True, check=True).stdout
    found = set()
    for line in listed.splitlines():
        fields = line.split()
        if len(fields) >= 2 and not line.endswith(":"):
            if "-u" in flags or fields[1] in "TDBRVW":
                found.add(fields[0])
    return found


def linking_faults(library_dir):
    faults = []
    folders = [(level, folder) for level, line in enumerate(LAYERS) for folder in line]
    path = {folder: os.path.join(library_dir, "libdiskfill_%s.a" % folder) for _, folder in folders}
    defined = {folder: symbols(path[folder], "--defined-only") for _, folder in folders}
    for level, folder in folders:
        needed = symbols(path[folder], "-u")
        for other_level, other in folders:
            if other_level < level:
                continue
            if other != folder and needed & defined[other]:
                some = sorted(needed & defined[other])[:3]
                faults.append("diskfill_%s needs %s of diskfill_%s" % (folder, ", ".join(some), other))
    return faults


def main():
    faults = layering_faults()
    if len(sys.argv) > 1:
        faults += linking_faults(sys.argv[1])
    for folder in (HOST, "driver"):
        for circle in circles(graph_of(folder)):
            faults.append("circle: " + " -> ".join(circle))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
