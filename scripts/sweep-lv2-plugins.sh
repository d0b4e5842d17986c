#!/usr/bin/env bash
# Loads every installed LV2 plug-in into the rack, each in a child process of
# its own, and sums up how they fared.
#
#   scripts/sweep-lv2-plugins.sh TOOL [--folder DIR]... [--timeout SECONDS] [--jobs N] [--out FILE] [--isolated HOST]
#
# TOOL is a built vellix-plugin-try (this script builds nothing). The folders
# default to the standard LV2 folders. With --isolated the rack hosts each
# plug-in in a child process of HOST (a built vellix-plugin-host), as the
# application does. Each plug-in gets one outcome:
#   plays, silent, refused: MESSAGE, no slot: WHY, stopped: MESSAGE  as the
#          tool prints them;
#   crash  the child died from a signal or ended without an outcome;
#   hang   the child was still running after the timeout (30 s unless set).
# The table of all plug-ins goes to FILE when given (tab-separated: outcome,
# URI, name), then a summary with the counts and the short lists follows.
# The plug-ins are tried one at a time unless --jobs says otherwise.
set -uo pipefail

usage="usage: sweep-lv2-plugins.sh TOOL [--folder DIR]... [--timeout SECONDS] [--jobs N] [--out FILE] [--isolated HOST]"

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
    echo "$usage" >&2
    exit 2
fi

tool="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
folders=()
timeout=30
jobs=1
out=""
isolated=()

while [ $# -gt 0 ]; do
    case "$1" in
        --folder) folders+=(--folder "$2"); shift 2 ;;
        --timeout) timeout="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --isolated) isolated=(--isolated "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"); shift 2 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One listing fills the description cache, so that each child finds its
# plug-in without reading every bundle again.
cache="$work/cache.xml"

if ! "$tool" --list "${folders[@]}" --cache "$cache" >"$work/list" 2>"$work/list.err"; then
    echo "sweep: the listing failed:" >&2
    cat "$work/list.err" >&2
    exit 1
fi

# Only lines of the form URI<TAB>name; a plug-in may print on its own.
grep -P '^[^\t]+\t' "$work/list" >"$work/plugins" || true
total=$(wc -l <"$work/plugins")
echo "sweep: $total LV2 plug-ins, timeout ${timeout} s, $jobs at a time" >&2

# Tries plug-in number $1 (URI $2) and writes its outcome to $work/N.result.
try_one() {
    local n="$1" uri="$2" started status elapsed result
    started=$(date +%s)
    timeout --kill-after=5 "$timeout" "$tool" --try "$uri" "${folders[@]}" --cache "$cache" "${isolated[@]}" \
        >"$work/$n.out" 2>"$work/$n.err" </dev/null
    status=$?
    elapsed=$(($(date +%s) - started))
    result="$(grep -E '^(plays|silent|refused: |no slot: |stopped: )' "$work/$n.out" | tail -n 1)"

    if [ "$status" -eq 124 ] || { [ "$status" -gt 128 ] && [ "$elapsed" -ge "$timeout" ]; }; then
        result="hang"
    elif [ "$status" -gt 128 ]; then
        result="crash: $(kill -l $((status - 128)) 2>/dev/null || echo "signal $((status - 128))")"
    elif [ "$status" -ne 0 ] || [ -z "$result" ]; then
        result="crash: exit status $status without an outcome"
    fi

    printf '%s\n' "$result" >"$work/$n.result"
}

n=0
while IFS=$'\t' read -r uri name; do
    n=$((n + 1))

    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
    done

    try_one "$n" "$uri" &
done <"$work/plugins"
wait

table="$work/table"
n=0
while IFS=$'\t' read -r uri name; do
    n=$((n + 1))
    printf '%s\t%s\t%s\n' "$(cat "$work/$n.result" 2>/dev/null || echo "crash: no result")" "$uri" "$name"
done <"$work/plugins" >"$table"

if [ -n "$out" ]; then
    cp "$table" "$out"
fi

# The class of an outcome: its text up to the first colon.
echo
echo "Outcome            Count"
cut -f1 "$table" | sed 's/:.*//' | sort | uniq -c | sort -rn | awk '{ c = $1; $1 = ""; printf "%-18s %5d\n", substr($0, 2), c }'
printf '%-18s %5d\n' "total" "$total"

for class in crash hang stopped silent; do
    if grep -q "^$class" "$table"; then
        echo
        echo "$class:"
        grep "^$class" "$table" | awk -F'\t' '{ printf "  %s (%s)%s\n", $3, $2, ($1 ~ /: / ? "  " substr($1, index($1, ": ") + 2) : "") }'
    fi
done

# Refusals and plug-ins that fit no slot, grouped by what was said; the long
# groups only by count, the short ones with their plug-ins.
for class in "no slot" refused; do
    if grep -q "^$class: " "$table"; then
        echo
        echo "$class, by message:"
        cut -f1 "$table" | grep "^$class: " | sort | uniq -c | sort -rn | while read -r count message; do
            echo "  $count  ${message#"$class: "}"
            if [ "$count" -le 10 ]; then
                grep -F "$message"$'\t' "$table" | awk -F'\t' '{ printf "      %s (%s)\n", $3, $2 }'
            fi
        done
    fi
done
