#!/usr/bin/env bash
# Builds the release kind without the precompiled headers (build/nopch), so that each file includes
# what it uses, and links every program there: the benches for scripts/bench_guard.sh and the test
# programs, whose suite then runs on the build users run. The compile and link settings are those
# of `build.sh release` (RelWithDebInfo: -O2 with GCC's cold-code splitting, lld, tcmalloc); only
# the debug information may differ, line tables by default (MORVELLAN_DEBUG_INFO).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/nopch"
args=(-G Ninja -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVELLAN_NO_PCH=ON
  -DMORVELLAN_BENCH_GUARD=ON "-DMORVELLAN_DEBUG_INFO=${MORVELLAN_DEBUG_INFO:--g1}")
if [ -n "${MORVELLAN_PEERS_DIR:-}" ]; then args+=("-DMORVELLAN_PEERS_DIR=$MORVELLAN_PEERS_DIR"); fi
if [ -n "${CI:-}" ]; then args+=(-DMORVELLAN_WERROR=ON); fi
cmake "${args[@]}" >/dev/null
log="$dir/check_no_pch.log"
ninja -C "$dir" -j "${MORVELLAN_JOBS:-$(nproc)}" >"$log" 2>&1 || {
  # The first run's own lines: a second run could pass where the first failed, and show nothing.
  grep -E -A20 'error|FAILED' "$log" | head -60 >&2 || tail -40 "$log" >&2
  echo "check_no_pch: the release kind does not build without the precompiled header" >&2
  exit 1
}
