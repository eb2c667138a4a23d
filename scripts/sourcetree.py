"""The tree's own source files, for the checks in this folder that read
them (check-layers.sh, check-threads.sh)."""

import os


def skipped_folder(here, name):
    """Hidden folders and build trees (a CMake cache at their top) hold
    nothing of ours."""
    return name.startswith(".") or os.path.exists(os.path.join(here, name, "CMakeCache.txt"))


def source_files(root, suffixes, left_out):
    """Every file below root whose name ends in one of suffixes, relative to
    root and in order; the top folders named in left_out are not entered."""
    found = []
    for here, dirs, files in os.walk(root):
        relative = os.path.relpath(here, root)
        dirs[:] = sorted(d for d in dirs if not skipped_folder(here, d))
        if relative != "." and relative.split(os.sep)[0] in left_out:
            dirs[:] = []
            continue
        for name in sorted(files):
            if name.endswith(suffixes):
                found.append(os.path.normpath(os.path.join(relative, name)))
    return found
