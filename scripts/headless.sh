#!/usr/bin/env bash
# Runs a command under a virtual X display with a window manager, unless a
# display is already there. Usage: scripts/headless.sh COMMAND [ARGS...]
set -euo pipefail

if [ -n "${DISPLAY:-}" ]; then
    exec "$@"
fi

# Each try starts Xvfb on a number that looks free; Xvfb takes it under its
# own lock and names it on the display-fd once it accepts connections, or
# exits if another took it first: two of these started at once cannot end up
# on one display. The numbers stay clear of :0, which a JUCE program without
# a DISPLAY falls back to.
display_file=$(mktemp)
xvfb_pid=
cleanup() {
    [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -f "$display_file"
}
trap cleanup EXIT

display=
for n in $(seq 91 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    : >"$display_file"
    Xvfb ":$n" -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        [ -s "$display_file" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -s "$display_file" ]; then
        display=":$n"
        break
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
done
: "${display:?no free X display number}"
export DISPLAY="$display"

openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 0.5

"$@"
