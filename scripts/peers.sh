#!/usr/bin/env bash
# Installs the pinned outside programs of tests/peers/ into build/peers (or $MORVELLAN_PEERS_DIR).
# Skipped when the installed lock matches; never fails the build: without a registry the tests that
# need a peer skip themselves and say why.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/tests/peers"
dest=${MORVELLAN_PEERS_DIR:-$root/build/peers}
mkdir -p "$dest"
stamp="$dest/.installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json" && [ -d "$dest/node_modules" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "peers: npm not found; tests that drive the real agent CLIs will skip" >&2
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
# Install scripts stay on: the Claude CLI puts its real binary in place from one.
if (cd "$dest" && npm ci --no-audit --no-fund --loglevel=error >"$dest/npm.log" 2>&1); then
  cp "$src/package-lock.json" "$stamp"
  echo "peers: installed into $dest"
else
  rm -f "$stamp"
  echo "peers: npm ci failed (see $dest/npm.log); tests that drive the real agent CLIs will skip" >&2
fi
exit 0
