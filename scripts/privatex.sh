# Sourced by the scripts that need a private X server: start_private_x starts
# Xvfb (1920x1080x24, Composite) on a display number with neither a lock nor
# a socket, then the openbox window manager, and exports DISPLAY. It sets
# xvfb_pid and openbox_pid for the caller's cleanup; `who` names the caller
# in the error line.
start_private_x() {
  local who="$1"
  local n=99
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do
    n=$((n + 1))
  done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp +extension Composite >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  if [ ! -e "/tmp/.X11-unix/X$n" ]; then
    echo "$who: Xvfb did not start on :$n" >&2
    return 1
  fi
  export DISPLAY=":$n"
  openbox >/dev/null 2>&1 &
  openbox_pid=$!
}
