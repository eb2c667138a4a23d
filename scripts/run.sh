#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
#   scripts/run.sh
# With a display (DISPLAY or WAYLAND_DISPLAY set) the window opens there.
# Without one, the program runs on a private X server (Xvfb, 1920x1080x24,
# Composite) with the openbox window manager; the script prints the display
# and how to take a screenshot, and stops the server when the program ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target quorbel
program="$build/quorbel"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi

xvfb_pid=""
openbox_pid=""
cleanup() {
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
# shellcheck source=privatex.sh
. "$root/scripts/privatex.sh"
start_private_x run

echo "run: no display found; QUOrbel runs on the private X server $DISPLAY"
echo "run: screenshot:  DISPLAY=$DISPLAY import -window root quorbel.png"
"$program" "$@"
