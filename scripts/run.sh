#!/usr/bin/env bash
# Installs what is missing, builds everything and starts Morvellan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release
exe="$root/build/release/desktop/morvellan"
if [ -x "$exe" ]; then
  exec "$exe" "$@"
fi
echo "Built the server library, tests and benchmarks in build/release; the desktop application does not exist yet, so there is nothing to start."
