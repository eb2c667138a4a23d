#!/usr/bin/env bash
# Checks that the source folders include one another one way only.
#   scripts/check-layers.sh [source root]
#
# Every folder that holds source files sits on one level of LEVELS below; a
# file may include files of its own folder and of the levels under its own,
# never of its level's other folders or of a level above. A folder that is
# on no level fails the check until it is placed.
#
# Includes are read in both spellings ("..." and <...>) when they name a
# file of the tree, and followed through headers: a file also includes what
# its headers include.
#
# Tests, benchmarks and build folders are not layers.
exec python3 - "${1:-$(cd "$(dirname "$0")/.." && pwd)}" <<'PYTHON'
import collections
import os
import re
import sys

# Bottom to top. Folders on one level do not include one another.
LEVELS = [
    ("avglue", "base", "platform"),
    ("app", "wgccapture"),  # logging, single-instance lock, update client; the window capture library
    ("engine",),
    ("ui/common",),
    ("net",),
    ("input", "output"),
    ("show",),  # what puts a show together from the channels and the outputs
    ("schedule",),
    ("ui",),
    ("app/main.cpp",),  # the program entry, on top of everything
]

# Not layers: nothing of the product includes them.
NOT_LAYERS = ("tests", "bench")

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".cxx")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')

root = os.path.abspath(sys.argv[1])


def source_files():
    found = []
    for here, dirs, files in os.walk(root):
        relative = os.path.relpath(here, root)
        # Hidden folders and build trees (a CMake cache at their top) hold
        # nothing of ours.
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and not os.path.exists(os.path.join(here, d, "CMakeCache.txt")))
        if relative != "." and relative.split(os.sep)[0] in NOT_LAYERS:
            dirs[:] = []
            continue
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.normpath(os.path.join(relative, name)))
    return found


def resolve(file, spelling, name):
    """The tree's file an include names, or None for a system header."""
    candidates = []
    if spelling == '"':
        candidates.append(os.path.join(os.path.dirname(file), name))
    candidates.append(name)
    for candidate in candidates:
        path = os.path.normpath(candidate)
        if not path.startswith("..") and os.path.isfile(os.path.join(root, path)):
            return path
    return None


def direct_includes(file):
    found = []
    with open(os.path.join(root, file), encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match:
                target = resolve(file, *match.groups())
                if target:
                    found.append((number, target))
    return found


level_of = {}
for index, level in enumerate(LEVELS):
    for place in level:
        level_of[place] = index


def place_of(file):
    """The entry of LEVELS a file sits in: itself, else its folder."""
    if file in level_of:
        return file
    folder = os.path.dirname(file)
    return folder if folder in level_of else None


def folder_of(file):
    return os.path.dirname(file) or "."


def may_include(file, target):
    source, dest = place_of(file), place_of(target)
    if source is None or dest is None:
        return False  # told apart as unknown folders
    if source == dest or folder_of(file) == folder_of(target):
        return True
    return level_of[dest] < level_of[source]


files = source_files()
includes = {f: direct_includes(f) for f in files}


def reached(file):
    """Every tree file `file` includes, directly or through headers, with the
    header chain that brings it in. Headers it may not include are not
    entered (what they bring is told there)."""
    seen = {}
    stack = [(target, (target,)) for _, target in reversed(includes.get(file, []))]
    while stack:
        target, chain = stack.pop()
        if target in seen or target == file:
            continue
        seen[target] = chain
        if not may_include(file, target):
            continue
        for _, further in includes.get(target, []):
            stack.append((further, chain + (further,)))
    return seen


failures = []

unknown = sorted({folder_of(f) for f in files if place_of(f) is None})
for folder in unknown:
    failures.append(f"{folder}/ is on no level: place it in LEVELS of scripts/check-layers.sh")

counts = collections.Counter()
for file in files:
    for _, target in includes[file]:
        if folder_of(file) != folder_of(target):
            counts[(folder_of(file), folder_of(target))] += 1
    if place_of(file) is None:
        continue  # told as an unknown folder
    for target, chain in sorted(reached(file).items()):
        if may_include(file, target):
            continue
        if len(chain) > 1:
            through = " through " + " -> ".join(chain[:-1])
        else:
            line = next(n for n, t in includes[file] if t == target)
            through = f" (line {line})"
        where = place_of(target)
        above = f"{where}/ sits above or beside it" if where else f"{folder_of(target)}/ is on no level"
        failures.append(f"{file} includes {target}{through}: {above}")

print("Folder -> folder includes (number of include lines):")
for (source, dest), count in sorted(counts.items()):
    print(f"  {source:<12} -> {dest:<12} {count}")
print()
print("Levels, bottom to top:")
for level in LEVELS:
    print("  " + ", ".join(level))
print()
if failures:
    print("FAIL: these includes break the one-way order of the folders:")
    for failure in failures:
        print("  " + failure)
    sys.exit(1)
print("OK: every include points down.")
PYTHON
