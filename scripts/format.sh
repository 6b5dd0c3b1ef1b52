#!/usr/bin/env bash
# Formats the C++ of server/, desktop/ and bench/ in place with .clang-format (Debian's clang-format).
# Usage: format.sh [--check]: with --check nothing changes and the files that would are listed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 2; fi
dirs=()
for d in server desktop bench; do [ -d "$d" ] && dirs+=("$d"); done
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- "${dirs[@]}" | grep -zE '\.(h|hpp|cpp|cc)$' || true)
[ ${#files[@]} -eq 0 ] && exit 0
if [ "${1:-}" = "--check" ]; then
  bad=$(printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "${MORVELLAN_JOBS:-$(nproc)}" "$tool" --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
  if [ -n "$bad" ]; then
    echo "check_format: not formatted (run scripts/format.sh):" >&2
    echo "$bad" >&2
    exit 1
  fi
  exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "${MORVELLAN_JOBS:-$(nproc)}" "$tool" -i
