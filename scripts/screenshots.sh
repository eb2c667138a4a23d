#!/usr/bin/env bash
# Takes screenshots of the program for people to look at: the main window
# with generated clips in its channels, every panel docked and floating, and
# every dialog, in English and in Chinese.
#   scripts/screenshots.sh [output folder]
# Builds into ./build first if the program is not there. Runs on a private X
# server (Xvfb, 1920x1080) with openbox and fresh settings in a temporary
# home, so nothing of the user's is read or changed. Prints the folder of the
# pictures at the end; exits non-zero if any picture is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
out="${1:-$build/screenshots/$(date +%Y%m%d-%H%M%S)}"

launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -x "$build/quorbel" ]; then
  cmake -S "$root" -B "$build" -G Ninja "${launchers[@]}" >/dev/null
  cmake --build "$build" -j2 --target quorbel helper_screenshots
elif [ ! -x "$build/tests/helper_screenshots" ]; then
  cmake --build "$build" -j2 --target helper_screenshots
fi
photographer="$build/tests/helper_screenshots"

work=$(mktemp -d)
xvfb_pid=""
openbox_pid=""
cleanup() {
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Fresh settings: a home and XDG folders of our own.
export HOME="$work/home"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$out"
chmod 700 "$XDG_RUNTIME_DIR"

# A few seconds of picture and tone for each channel.
clips=()
for n in 1 2 3 4; do
  clip="$work/clip$n.mp4"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=640x360:rate=30" -f lavfi -i "sine=frequency=$((220 * n))" \
    -t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac "$clip"
  clips+=("$clip")
done

# shellcheck source=privatex.sh
. "$root/scripts/privatex.sh"
start_private_x screenshots
# openbox is ready once it names itself on the root window.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done

export QT_QPA_PLATFORM=xcb
if ! timeout 150 "$photographer" "$out" "${clips[@]}"; then
  echo "screenshots: some pictures are missing; see above" >&2
  echo "$out"
  exit 1
fi
echo "$out"
