#!/usr/bin/env bash
# Runs a command while busy loops keep the processors occupied, to show
# whether tests that pass on a quiet machine also pass on a loaded one.
#
#   scripts/busy-machine.sh [-n LOOPS] COMMAND [ARGS...]
#
# LOOPS defaults to one per core (VELLIX_BUSY_LOOPS overrides it too). The
# loops are stopped however the command ends, and the command's exit status
# is returned.
set -uo pipefail

loops="${VELLIX_BUSY_LOOPS:-$(nproc)}"

if [ "${1:-}" = "-n" ]; then
    loops="${2:?-n needs a number}"
    shift 2
fi

if [ $# -eq 0 ]; then
    echo "usage: $0 [-n LOOPS] COMMAND [ARGS...]" >&2
    exit 2
fi

pids=()

stop_loops()
{
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done

    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done

    pids=()
}

trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A loop whose script is killed outright (no trap runs then) dies with it.
orphan_guard=()
if command -v setpriv > /dev/null; then
    orphan_guard=(setpriv --pdeathsig KILL)
fi

for _ in $(seq 1 "$loops"); do
    # One process per loop, so that stopping it by its id stops all of it.
    ( exec "${orphan_guard[@]}" yes > /dev/null ) &
    pids+=("$!")
done

"$@"
