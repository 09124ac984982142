#!/usr/bin/env bash
# Times the README's first command from a fresh clone: clones the checkout
# this script lives in (committed state, HEAD) into a temporary folder, runs
#   cmake -S . -B build && cmake --build build -j2 --target tamrel-daq &&
#   ./build/tools/tamrel-daq stream --simulator --seconds 3
# there, and reports the seconds from the start until the first sample line
# (the first row after the CSV header) is printed and until the command is
# done, with the machine's processors and load before and after. The build is
# cold: ccache, if installed, is bypassed. Not part of the test run.
#
# Usage: bench/time_first_sample.sh [REPOSITORY]   (default: this checkout)
set -euo pipefail

repository=${1:-$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

git clone --quiet "$repository" "$scratch/clone"
cd "$scratch/clone"

# A newcomer's build: no compiler cache, no launcher or generator from this shell.
export CCACHE_DISABLE=1
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER CMAKE_GENERATOR CMAKE_BUILD_PARALLEL_LEVEL

load() { cut -d ' ' -f 1-3 /proc/loadavg; }
echo "$(nproc) processors; load average before: $(load)"

log=$scratch/command.log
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
done < <({ cmake -S . -B build >"$log" 2>&1 && cmake --build build -j2 --target tamrel-daq >>"$log" 2>&1 &&
          ./build/tools/tamrel-daq stream --simulator --seconds 3 2>>"$log"; } || echo "failed ($?)" >>"$log")
end=$(date +%s.%N)
echo "load average after: $(load)"

if [ -z "$first" ]; then
    echo "no sample line was printed; the end of the command's output:" >&2
    tail -n 30 "$log" >&2
    exit 1
fi
awk -v s="$start" -v f="$first" -v e="$end" -v n="$rows" 'BEGIN {
    printf "first sample line after %.1f s (%d sample lines, command done after %.1f s)\n", f - s, n, e - s
}'
