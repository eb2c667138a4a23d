#!/usr/bin/env bash
# Checks that the README's Threads table names every thread the program
# starts, and only those.
#   scripts/check-threads.sh [source root]
#
# Every place in the program's sources that starts a thread or makes a pool
# (std::thread and std::jthread, a vector of them growing, QThread,
# QThreadPool, std::async, QtConcurrent, pthread_create, and the program's
# own starters below) carries on its line, or in the comment lines just
# above it, a marker naming its owner as the table's owner column does:
#
#     // Thread owner: OutputRouter
#
# The owner of a row is the first `quoted` name of its owner column, or the
# whole column when it quotes none. The check fails on a start without a
# marker, a marker naming an owner the table does not list, and a row of the
# table whose owner no marker names (a thread that is gone).
#
# Tests, benchmarks and build folders start their own threads and are not
# looked at.
here="$(cd "$(dirname "$0")" && pwd)"
# The walk of the tree both checks share sits beside this script; no
# bytecode is written into the tree.
PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 exec python3 - "${1:-$(dirname "$here")}" <<'PYTHON'
import os
import re
import sys

from sourcetree import source_files

root = os.path.abspath(sys.argv[1])

NOT_PROGRAM = ("tests", "bench")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".inl", ".ipp", ".tpp")

# The program's own classes and functions that start threads for whoever
# makes them: their use is a start; their own file is their machinery.
STARTERS = {
    "engine/bandworkers.cpp": r"\bmake_(?:unique|shared)<BandWorkers>|\bnew\s+BandWorkers\b|\bBandWorkers\s+\w+\s*[({]",
    "base/exitdrainedpool.cpp": r"\bexitdrainedpool::create\s*\(",
}

STARTS = [
    r"\bstd::j?thread\s*[({]",                       # a thread made in place
    r"\bstd::j?thread\s+\w+\s*[({]",                 # a named one, started with its function
    r"\bQThread::create\s*\(",
    r"\bnew\s+QThread\b(?!Pool)",
    r"\bmake_(?:unique|shared)<QThread>",
    r"\bnew\s+QThreadPool\b",
    r"\bmake_(?:unique|shared)<QThreadPool>",
    r"(?<![\w:<,])QThreadPool\s+\w+\s*[;({]",        # a pool object, a member or a local
    r"\bQThreadPool::globalInstance\s*\(\s*\)\s*->\s*(?:start|tryStart)\b",
    r"\bstd::async\s*\(",
    r"\bQtConcurrent::\w+\s*\(",
    r"\bpthread_create\s*\(",
] + list(STARTERS.values())

MARKER = re.compile(r"//.*\bThread owner:\s*(.+?)\s*\.?\s*$", re.IGNORECASE)
MARKER_REACH = 4  # comment lines above a start that may carry its marker


def code_of(line):
    """The line without its // comment (string literals are left alone:
    the program's sources spell no thread start inside one)."""
    return line.split("//", 1)[0]


def table_owners():
    try:
        with open(os.path.join(root, "README.md"), encoding="utf-8") as text:
            readme = text.read().splitlines()
    except OSError as error:
        sys.exit(f"FAIL: README.md cannot be read: {error.strerror}")
    owners, inside, rows = {}, False, 0
    for line in readme:
        if line.startswith("## "):
            inside = line.strip() == "## Threads"
            continue
        if not inside or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        rows += 1
        if rows <= 2 or len(cells) < 2:
            continue  # the heading and its rule
        quoted = re.findall(r"`([^`]+)`", cells[1])
        owners[quoted[0] if quoted else cells[1]] = cells[0]
    return owners


files = source_files(root, SOURCE_SUFFIXES, NOT_PROGRAM)
texts = {}
for file in files:
    with open(os.path.join(root, file), encoding="utf-8", errors="replace") as text:
        texts[file] = text.read().splitlines()

# Vectors of threads: growing one starts a thread.
thread_vectors = set()
for lines in texts.values():
    for line in lines:
        thread_vectors.update(re.findall(r"std::vector<\s*std::j?thread\s*>\s+(\w+)", code_of(line)))
starts = [re.compile(p) for p in STARTS]
if thread_vectors:
    starts.append(re.compile(r"\b(?:%s)\s*\.\s*(?:emplace_back|push_back)\s*\(" % "|".join(sorted(thread_vectors))))

owners = table_owners()
failures = []
if not owners:
    failures.append("README.md has no Threads table with owners")

named = {}
for file, lines in texts.items():
    for number, line in enumerate(lines, 1):
        code = code_of(line)
        if not any(p.search(code) for p in starts):
            continue
        if file in STARTERS:
            continue  # the starter's own machinery; its users are the starts
        marker = MARKER.search(line)
        reach = number - 1
        while not marker and reach > 0 and number - reach <= MARKER_REACH and lines[reach - 1].strip().startswith("//"):
            marker = MARKER.search(lines[reach - 1])
            reach -= 1
        where = f"{file}:{number}"
        if not marker:
            failures.append(f"{where} starts a thread or pool without a '// Thread owner: ...' marker: "
                            f"{line.strip()}")
            continue
        owner = marker.group(1).strip().strip("`")
        named.setdefault(owner, []).append(where)
        if owner not in owners:
            failures.append(f"{where} names the owner '{owner}', which the README's Threads table does not list")

for owner, thread in sorted(owners.items()):
    if owner not in named:
        failures.append(f"the README's Threads table lists '{thread}' of '{owner}', which no start in the "
                        f"sources names")

print("Threads started, by owner:")
for owner in sorted(named):
    print(f"  {owner}: {', '.join(named[owner])}")
print()
if failures:
    print("FAIL: the README's Threads table and the sources disagree:")
    for failure in failures:
        print("  " + failure)
    sys.exit(1)
print("OK: every thread start names an owner of the README's Threads table, and every owner there starts one.")
PYTHON
