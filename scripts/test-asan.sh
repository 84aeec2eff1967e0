#!/usr/bin/env bash
# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${ROB_BUILD_DIR:-$root/build-asan}"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug -DROB_SANITIZE=address
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$(nproc)" "$@"
