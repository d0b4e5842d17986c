#!/usr/bin/env bash
# Checks that every C++ source follows .clang-format; with --fix, formats them.
# The style is pinned to one clang-format version: another version formats some
# constructs differently and would flag code that this one accepts.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
formatter="${VELLIX_CLANG_FORMAT:-clang-format-14}"

if ! command -v "$formatter" >/dev/null; then
    echo "check-format: $formatter is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
fi

cd "$root"
mapfile -d '' sources < <(find src tests bench tools -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "${1:-}" = "--fix" ]; then
    "$formatter" --style=file -i "${sources[@]}"
    exit 0
fi

if ! "$formatter" --style=file --dry-run --Werror "${sources[@]}"; then
    echo "check-format: the files above do not follow .clang-format; ./scripts/check-format.sh --fix formats them" >&2
    exit 1
fi
echo "check-format: ${#sources[@]} files follow .clang-format"
