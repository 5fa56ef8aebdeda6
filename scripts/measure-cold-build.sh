#!/usr/bin/env bash
# The cold build-and-test figure: a fresh clone of HEAD, no compiler cache, two cores,
# `make test` as a new user runs it. Prints the wall time of the whole run and of its
# build and test parts. Run it on an otherwise quiet machine; the target is 5 minutes.
#
#   scripts/measure-cold-build.sh [cores, default 0,1]
set -euo pipefail
cores=${1:-0,1}
src=$(git -C "$(dirname "${BASH_SOURCE[0]}")/.." rev-parse --show-toplevel)
work=$(mktemp -d /tmp/kp-cold.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q "$src" "$work/tree"
cd "$work/tree"
echo "cold build of $(git rev-parse --short HEAD) on cores $cores (load now: $(cut -d' ' -f1-3 /proc/loadavg))"
start=$(date +%s.%N)
CCACHE_DISABLE=1 /usr/bin/time -f '%U %S' -o "$work/cpu" taskset -c "$cores" make test CTEST_JOBS=2 > "$work/log" 2>&1 || {
  tail -40 "$work/log"; echo "make test failed"; exit 1; }
end=$(date +%s.%N)
tests=$(grep -o 'Total Test time (real) = *[0-9.]*' "$work/log" | grep -o '[0-9.]*$')
read -r user sys < "$work/cpu"
awk -v s="$start" -v e="$end" -v t="$tests" -v u="$user" -v y="$sys" 'BEGIN {
  w = e - s
  printf "whole run  %4d s (%d min %02d s)\n", w, w / 60, w % 60
  printf "  tests    %4d s\n", t
  printf "  the rest %4d s (dependency check, configure, build)\n", w - t
  printf "processor  %4d s user, %d s system\n", u, y
  printf "target     300 s: %s\n", (w <= 300 ? "met" : "missed")
}'
