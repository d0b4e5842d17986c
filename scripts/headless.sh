#!/usr/bin/env bash
# Runs a command under a virtual X display with a window manager, unless a
# display is already there. Usage: scripts/headless.sh COMMAND [ARGS...]
set -euo pipefail

if [ -n "${DISPLAY:-}" ]; then
    exec "$@"
fi

# Xvfb takes the first free display number itself and says which once it
# accepts connections: two of these started at once cannot pick the same one.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
    [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -f "$display_file"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
    [ -s "$display_file" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
number=$(tr -dc 0-9 <"$display_file")
: "${number:?Xvfb did not start}"
export DISPLAY=":$number"

openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 0.5

"$@"
