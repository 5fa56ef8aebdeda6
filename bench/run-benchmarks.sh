#!/bin/bash
# Runs every benchmark to its end, one after another, whatever the one before did:
#   run-benchmarks.sh LIST RESULTS [--check]
# LIST has one benchmark a line: name, tab, program, then its arguments separated by tabs.
# Each writes its JSON into RESULTS (KP_BENCH_RESULTS). At the end the missed targets of
# all are listed. The exit status is 1 when a benchmark could not run to its end or wrote
# no JSON; with --check also when a target was missed (`make bench-check`).
set -u
list=$1 results=$2 check=${3:-}
mkdir -p "$results"
failed=()
while IFS=$'\t' read -r -a line; do
  [ ${#line[@]} -ge 2 ] || continue
  name=${line[0]} program=${line[1]}
  args=("${line[@]:2}")
  rm -f "$results/$name.json" "$results/$name.targets.json"
  echo "== $name"
  KP_BENCH_RESULTS=$results "$program" "${args[@]}"
  rc=$?
  if [ $rc -ne 0 ]; then
    failed+=("$name (exit status $rc)")
  elif [ ! -s "$results/$name.json" ]; then
    failed+=("$name (no JSON written)")
  fi
done < "$list"

echo "== summary"
missed=$(grep -l '"met": false' "$results"/*.json 2>/dev/null)
if [ -n "$missed" ]; then
  for f in $missed; do
    grep -o '"name": "[^"]*", "value": [^,]*, "unit": "[^"]*", "target": "[^"]*", "met": false' "$f" |
      sed -e "s|^|  MISSED $(basename "$f" .json): |" -e 's/"name": //; s/, "met": false//'
  done
else
  echo "  every target met"
fi
for f in "${failed[@]}"; do echo "  FAILED TO RUN: $f"; done
[ ${#failed[@]} -eq 0 ] || exit 1
[ "$check" = --check ] && [ -n "$missed" ] && exit 1
exit 0
