#!/usr/bin/env bash
# Installs what is missing, runs the source checks, builds the release kind without precompiled
# headers, checks its programs' unwind tables, guards the bench ratios and runs the whole suite in
# it, then builds the test kind (with MORVELLAN_SANITIZE's sanitizers) and runs the suite there too.
# A failed guard fails the run once both suites have run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each stage's start, with the seconds since the run began.
stage() { echo "test: $1 (at ${SECONDS}s)"; }
stage "set-up"
bash "$root/scripts/setup.sh"
stage "the source checks"
python3 "$root/scripts/check_layers.py" "$root"
python3 "$root/scripts/check_kinds.py" "$root"
bash "$root/scripts/check_format.sh"
stage "the pinned peers"
export MORVELLAN_PEERS_DIR=${MORVELLAN_PEERS_DIR:-$root/build/peers}
bash "$root/scripts/peers.sh"
stage "the release kind without precompiled headers"
bash "$root/scripts/check_no_pch.sh"
python3 "$root/scripts/check_unwind.py" "$root/build/nopch"
stage "the bench guard"
guard=0
bash "$root/scripts/bench_guard.sh" || guard=$?
stage "the suite in the release kind"
(cd "$root/build/nopch" && ctest -LE bench --output-on-failure --parallel "${MORVELLAN_JOBS:-$(nproc)}" --timeout 600 "$@")
kind=test
if [ -n "${MORVELLAN_SANITIZE:-}" ]; then kind="test-$(echo "$MORVELLAN_SANITIZE" | tr ',' '-')"; fi
stage "the $kind kind"
# The benches were built and run in build/nopch above; here they would only take disk and time.
bash "$root/scripts/build.sh" "$kind" -DMORVELLAN_BENCHES=OFF
python3 "$root/scripts/check_unwind.py" "$root/build/$kind"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$root/build/$kind"
stage "the suite in the $kind kind"
ctest --output-on-failure --parallel "${MORVELLAN_JOBS:-$(nproc)}" --timeout 600 "$@"
stage "done"
if [ "$guard" -ne 0 ]; then
  # Repeated here, since a log's tail may be all that is kept of a run.
  grep -h 'bench-guard: FAIL' "$root/build/nopch/bench-guard.log" >&2 || true
  echo "test: the bench guard failed (its failed ratios above; each bench's output further up)" >&2
  exit "$guard"
fi
