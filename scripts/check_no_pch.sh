#!/usr/bin/env bash
# Builds the release kind without the precompiled headers (build/nopch), so that each file includes
# what it uses, and links the benches there for scripts/bench_guard.sh. Every object is compiled,
# tests included; only the benches and what they need are linked. The release kind's -O2, without
# its debug information, which only costs time and disk here. ccache keeps repeated runs cheap.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/nopch"
args=(-G Ninja -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DMORVELLAN_NO_PCH=ON -DMORVELLAN_BENCH_GUARD=ON)
if [ -n "${MORVELLAN_PEERS_DIR:-}" ]; then args+=("-DMORVELLAN_PEERS_DIR=$MORVELLAN_PEERS_DIR"); fi
if [ -n "${CI:-}" ]; then args+=(-DMORVELLAN_WERROR=ON); fi
cmake "${args[@]}" >/dev/null
mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p; s/^\(bench\/bench_[a-z_]*\): .*/\1/p')
log="$dir/check_no_pch.log"
ninja -C "$dir" -j "${MORVELLAN_JOBS:-$(nproc)}" "${targets[@]}" >"$log" 2>&1 || {
  # The first run's own lines: a second run could pass where the first failed, and show nothing.
  grep -E -A20 'error|FAILED' "$log" | head -60 >&2 || tail -40 "$log" >&2
  echo "check_no_pch: a file does not compile without the precompiled header" >&2
  exit 1
}
