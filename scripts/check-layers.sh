#!/usr/bin/env bash
# Lists which source folder includes which, and fails when the folders
# include each other in a circle.
#   scripts/check-layers.sh [source root]
#
# A folder is the directory a file sits in (ui/common is a layer of its own,
# below ui/ and schedule/). Left out, because they look up on purpose:
# - app/main.cpp, the program entry, stands above everything;
# - engine/framepipeline.*, which owns the channel decoders (input/) and the
#   output router (output/), both of which use the engine's frames.
# Tests and benchmarks are not layers.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

folders=(avglue base engine input output net app ui schedule platform)
edges=$(
  for folder in "${folders[@]}"; do
    find "$folder" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \)
  done | sort | while read -r file; do
    case "$file" in
      app/main.cpp | engine/framepipeline.h | engine/framepipeline.cpp) continue ;;
    esac
    from=$(dirname "$file")
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" | while read -r included; do
      # Only includes of our own tree, written from the root.
      [ -f "$included" ] || continue
      to=$(dirname "$included")
      [ "$to" = "$from" ] || echo "$from $to"
    done
  done | sort | uniq -c | awk '{print $2, $3, $1}'
)

echo "Folder -> folder includes (number of include lines):"
echo "$edges" | awk '{printf "  %-12s -> %-12s %s\n", $1, $2, $3}'

# tsort names the folders of a circle on its error output.
if ! loop=$(echo "$edges" | awk '{print $1, $2}' | tsort 2>&1 >/dev/null) || [ -n "$loop" ]; then
  echo
  echo "FAIL: these folders include each other in a circle:"
  echo "$loop" | sed -n 's/^tsort: //p' | grep -v 'input contains a loop' | sed 's/^/  /'
  exit 1
fi
echo
echo "OK: no circle between folders (the frame pipeline's is left out on purpose)."
