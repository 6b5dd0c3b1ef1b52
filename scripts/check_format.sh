#!/usr/bin/env bash
# Fails when a C++ file of server/, desktop/ or bench/ is not laid out as .clang-format says.
exec bash "$(dirname "$0")/format.sh" --check
