#!/usr/bin/env bash
# Compiles every source once without the precompiled headers (build/nopch), so that each file
# includes what it uses. ccache keeps repeated runs cheap: only changed files compile again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/nopch"
args=(-G Ninja -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DMORVELLAN_NO_PCH=ON)
if [ -n "${CI:-}" ]; then args+=(-DMORVELLAN_WERROR=ON); fi
cmake "${args[@]}" >/dev/null
# Objects only: linking adds nothing to the check.
targets=$(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p')
# shellcheck disable=SC2086
ninja -C "$dir" -j "${MORVELLAN_JOBS:-$(nproc)}" $targets >/dev/null || {
  ninja -C "$dir" -j "${MORVELLAN_JOBS:-$(nproc)}" $targets | grep -E 'error|FAILED' | head -40
  echo "check_no_pch: a file does not compile without the precompiled header" >&2
  exit 1
}
