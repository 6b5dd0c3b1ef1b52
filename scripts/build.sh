#!/usr/bin/env bash
# Configures and builds into build/<kind>. Usage: build.sh <kind> [extra cmake args...]
# kind: release, debug or test. MORVELLAN_SANITIZE (for instance "address,undefined") adds sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
dir="$root/build/$kind"
args=(-G Ninja -S "$root" -B "$dir")
case "$kind" in
  release) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  debug|test) args+=(-DCMAKE_BUILD_TYPE=Debug) ;;
  *) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
esac
if [ -n "${MORVELLAN_SANITIZE:-}" ]; then args+=("-DMORVELLAN_SANITIZE=${MORVELLAN_SANITIZE}"); fi
if [ -n "${CI:-}" ]; then args+=(-DMORVELLAN_WERROR=ON); fi
if [ -n "${MORVELLAN_DEBUG_INFO:-}" ]; then args+=("-DMORVELLAN_DEBUG_INFO=$MORVELLAN_DEBUG_INFO"); fi
cmake "${args[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "${MORVELLAN_JOBS:-$(nproc)}"
