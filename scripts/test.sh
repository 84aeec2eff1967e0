#!/usr/bin/env bash
# Builds everything and runs the whole test suite. Extra arguments go to ctest
# (for example: scripts/test.sh -L eventdb).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${ROB_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$(nproc)" "$@"
