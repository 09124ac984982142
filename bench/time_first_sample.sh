#!/usr/bin/env bash
# Times the README's first command from a fresh clone: clones the checkout
# this script lives in (committed state, HEAD) into a temporary folder, runs
#   cmake -S . -B build && cmake --build build -j2 &&
#   ./build/tools/tamrel-daq stream --simulator --seconds 3
# there, and reports the seconds from the start until the first sample line
# (the first row after the CSV header) is printed. Not part of the test run.
#
# Usage: bench/time_first_sample.sh [REPOSITORY]   (default: this checkout)
set -euo pipefail

repository=${1:-$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

git clone --quiet "$repository" "$scratch/clone"
cd "$scratch/clone"

start=$(date +%s.%N)
first=""
rows=0
while IFS= read -r line; do
    case $line in
        time_s,*) ;;
        [0-9-]*)
            if [ -z "$first" ]; then
                first=$(date +%s.%N)
            fi
            rows=$((rows + 1))
            ;;
    esac
done < <({ cmake -S . -B build >/dev/null && cmake --build build -j2 >/dev/null &&
          ./build/tools/tamrel-daq stream --simulator --seconds 3 2>/dev/null; } || echo "command failed" >&2)
end=$(date +%s.%N)

if [ -z "$first" ]; then
    echo "no sample line was printed" >&2
    exit 1
fi
awk -v s="$start" -v f="$first" -v e="$end" -v n="$rows" 'BEGIN {
    printf "first sample line after %.1f s (%d sample lines, command done after %.1f s)\n", f - s, n, e - s
}'
