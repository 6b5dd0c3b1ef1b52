#!/usr/bin/env bash
# Runs every bench of build/nopch (scripts/check_no_pch.sh builds them) once, briefly, on the ratios
# of bench/bounds.txt, one bench at a time, through ctest (so they get the tests' environment), and
# fails when a ratio is past its bound. A ratio over its bound is measured once more before it fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MORVELLAN_BENCH_GUARD_LOG="$root/build/nopch/bench-guard.log"
: >"$MORVELLAN_BENCH_GUARD_LOG"
ctest --test-dir "$root/build/nopch" -L bench --output-on-failure --timeout 900 --no-tests=error
status=$?
echo "The bench guard's ratios:"
cat "$MORVELLAN_BENCH_GUARD_LOG"
exit $status
