#!/usr/bin/env bash
# Checks that the source folders include one another one way only.
#   scripts/check-layers.sh [source root] [--build DIR] [--cache DIR]
#
# Every folder that holds source files sits on one level of LEVELS below; a
# file may include files of its own folder and of the levels under its own,
# never of its level's other folders or of a level above. A folder that is
# on no level fails the check until it is placed; a folder nested in a placed
# one and not placed itself belongs to it.
#
# The includes are the compiler's own: each file goes through the C++
# preprocessor alone, with no include path, so that whatever it asks for
# (after its comments, line continuations, conditions and macros) is listed
# as written and nothing is opened. What is listed is then found as the
# compiler finds it: a name in the tree, from the file's folder or the root;
# anything else is a system header, unless it names a folder of the tree or
# climbs out of the file's folder, which fails as unreadable, as does a file
# the preprocessor refuses. Every tree file included is checked in its turn,
# whatever its suffix, and a file also includes what its headers include.
#
# --build gives a build folder whose compile_commands.json supplies each
# listed file's macro definitions; --cache keeps the preprocessor's answers
# by file content, so a second run costs only the files that changed.
#
# Tests, benchmarks and build folders are not layers.
here="$(cd "$(dirname "$0")" && pwd)"
# The walk of the tree both checks share sits beside this script; no
# bytecode is written into the tree.
PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$(dirname "$here")" "$@" <<'PYTHON'
import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile

from sourcetree import skipped_folder, source_files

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

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".c", ".cc", ".cpp", ".cxx", ".c++",
                   ".inl", ".ipp", ".tpp", ".inc")

arguments = argparse.ArgumentParser(prog="check-layers.sh")
arguments.add_argument("root", nargs="?", default=sys.argv[1])
arguments.add_argument("--build")
arguments.add_argument("--cache")
options = arguments.parse_args(sys.argv[2:])
root = os.path.abspath(options.root)
compiler = os.environ.get("CXX") or "g++"


tree_folders = {d for d in os.listdir(root)
                if os.path.isdir(os.path.join(root, d)) and not skipped_folder(root, d)}


def definitions():
    """Each listed file's -D, -U and -std arguments from the build's
    compile commands."""
    if not options.build:
        return {}
    with open(os.path.join(options.build, "compile_commands.json"), encoding="utf-8") as text:
        commands = json.load(text)
    found = {}
    for command in commands:
        words = command.get("arguments") or shlex.split(command["command"])
        path = os.path.normpath(os.path.join(command.get("directory", ""), command["file"]))
        relative = os.path.relpath(path, root)
        if relative.startswith(".."):
            continue
        kept, taking = [], False
        for word in words:
            if taking:
                kept.append(word)
                taking = False
            elif word in ("-D", "-U"):
                kept.append(word)
                taking = True
            elif word.startswith(("-D", "-U", "-std=")):
                kept.append(word)
        found[relative] = kept
    return found


flags_of = definitions()


def preprocessor_command(file):
    language = "c" if file.endswith(".c") else "c++"
    flags = flags_of.get(file) or (["-std=c11"] if language == "c" else ["-std=c++20"])
    # No include path at all: nothing is opened, every include is listed.
    return [compiler, "-x", language, *flags, "-nostdinc", "-isystem", empty_folder,
            "-M", "-MG", "-MT", "x", "-"]


def parse_dependencies(text):
    names, word, escaped = [], "", False
    for char in text.replace("\\\n", " "):
        if escaped:
            word += char
            escaped = False
        elif char == "\\":
            escaped = True
        elif char.isspace():
            if word:
                names.append(word)
            word = ""
        else:
            word += char
    if word:
        names.append(word)
    return [n.replace("$$", "$") for n in names[1:]]  # after "x:"


def preprocess(file):
    """The names the file includes as the compiler reads it, or a reason it
    cannot be read."""
    try:
        with open(os.path.join(root, file), "rb") as text:
            content = text.read()
    except OSError as error:
        return None, f"cannot be read: {error.strerror}"
    command = preprocessor_command(file)
    key = hashlib.sha1("\0".join(command[:-8]).encode() + b"\0" + content).hexdigest()
    if options.cache:
        try:
            with open(os.path.join(options.cache, key), encoding="utf-8") as cached:
                return json.load(cached)
        except (OSError, ValueError):
            pass
    try:
        run = subprocess.run(command, input=content, cwd=empty_folder, capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, f"the preprocessor ({compiler}) did not run: {error}"
    if run.returncode != 0:
        said = run.stderr.decode("utf-8", "replace").strip().replace("<stdin>", file)
        answer = (None, "the preprocessor refuses it: " + " / ".join(said.splitlines()[:3]))
    else:
        answer = (parse_dependencies(run.stdout.decode("utf-8", "replace")), None)
    if options.cache:
        os.makedirs(options.cache, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", dir=options.cache, delete=False, encoding="utf-8") as store:
            json.dump(answer, store)
        os.replace(store.name, os.path.join(options.cache, key))
    return answer


def resolve(file, name):
    """The tree's file an include names; None for a system header; False
    when it names the tree but no file in it."""
    for candidate in (os.path.join(os.path.dirname(file), name), name):
        path = os.path.normpath(candidate)
        if not path.startswith("..") and os.path.isfile(os.path.join(root, path)):
            return path
    first = name.replace("\\", "/").split("/")[0]
    if name.startswith(("./", "../", "/")) or ("/" in name and first in tree_folders):
        return False
    return None


level_of = {}
for index, level in enumerate(LEVELS):
    for place in level:
        level_of[place] = index


def place_of(file):
    """The entry of LEVELS a file sits in: itself, else its folder or the
    nearest folder above it that is placed."""
    if file in level_of:
        return file
    folder = os.path.dirname(file)
    while folder:
        if folder in level_of:
            return folder
        folder = os.path.dirname(folder)
    return None


def folder_of(file):
    return os.path.dirname(file) or "."


def unplaced_folder(file):
    """The top folder of an unplaced file: where it should be placed."""
    return file.split(os.sep)[0] if os.sep in file else "."


def may_include(file, target):
    source, dest = place_of(file), place_of(target)
    if source is None or dest is None:
        return False  # told apart as unknown folders
    if source == dest or folder_of(file) == folder_of(target):
        return True
    return level_of[dest] < level_of[source]


empty_folder = tempfile.mkdtemp(prefix="check-layers-")
failures = []
includes = {}
unreadable = {}
pending = source_files(root, SOURCE_SUFFIXES, NOT_LAYERS)
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as workers:
    while pending:
        batch = [f for f in dict.fromkeys(pending) if f not in includes]
        pending = []
        for file, (names, reason) in zip(batch, workers.map(preprocess, batch)):
            includes[file] = []
            if reason:
                unreadable[file] = reason
                continue
            for name in names:
                target = resolve(file, name)
                if target is False:
                    failures.append(f"{file} includes {name}, which is unreadable: no file of the tree has that name")
                elif target:
                    includes[file].append(target)
                    pending.append(target)
os.rmdir(empty_folder)
files = sorted(includes)

for file, reason in sorted(unreadable.items()):
    failures.append(f"{file} is unreadable: {reason}")


def reached(file):
    """Every tree file `file` includes, directly or through headers, with the
    header chain that brings it in. Headers it may not include are not
    entered (what they bring is told there)."""
    seen = {}
    stack = [(target, (target,)) for target in reversed(includes.get(file, []))]
    while stack:
        target, chain = stack.pop()
        if target in seen or target == file:
            continue
        seen[target] = chain
        if not may_include(file, target):
            continue
        for further in includes.get(target, []):
            stack.append((further, chain + (further,)))
    return seen


unknown = sorted({unplaced_folder(f) for f in files if place_of(f) is None})
for folder in unknown:
    failures.append(f"{folder}/ is on no level: place it in LEVELS of scripts/check-layers.sh")

counts = collections.Counter()
for file in files:
    for target in includes[file]:
        if folder_of(file) != folder_of(target):
            counts[(folder_of(file), folder_of(target))] += 1
    if place_of(file) is None:
        continue  # told as an unknown folder
    for target, chain in sorted(reached(file).items()):
        if may_include(file, target):
            continue
        through = " through " + " -> ".join(chain[:-1]) if len(chain) > 1 else ""
        where = place_of(target)
        above = f"{where}/ sits above or beside it" if where else f"{unplaced_folder(target)}/ is on no level"
        failures.append(f"{file} includes {target}{through}: {above}")

print("Folder -> folder includes (files including, as the preprocessor reads them):")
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
print(f"OK: every include of the {len(files)} files points down.")
PYTHON
