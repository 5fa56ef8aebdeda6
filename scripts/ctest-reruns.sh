#!/usr/bin/env bash
# Lists the tests of a ctest run (its console output in $1) that failed and then passed on
# a rerun (`--repeat until-pass:N`). Such a test is a defect to mend, not a pass: the list
# is printed at the end of every `make test`, `make asan` and `make tsan` run.
set -euo pipefail
log=${1:?usage: ctest-reruns.sh CTEST_OUTPUT}
[[ -f "$log" ]] || exit 0
awk '
  /Test +#[0-9]+: / {
    name = $0; sub(/^.*Test +#[0-9]+: /, "", name); sub(/ \.+.*$/, "", name); sub(/ +$/, "", name)
    if ($0 ~ /\*\*\*|Failed|Timeout|Exception|Not Run/) { if ($0 !~ / Passed /) fails[name]++ }
    else if ($0 ~ / Passed /) passed[name] = 1
  }
  END {
    n = 0
    for (t in fails) if (t in passed) { list[++n] = t }
    if (n == 0) exit
    print ""
    print "Tests that failed and passed only on a rerun (defects to mend, not passes):"
    for (i = 1; i <= n; i++) printf "  RERUN %s (failed %d time(s) before passing)\n", list[i], fails[list[i]]
  }' "$log"
