#!/usr/bin/env bash
# The concurrency tests, the transport's tests and the end-to-end tests under
# ThreadSanitizer; only they are built here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${ROB_BUILD_DIR:-$root/build-tsan}"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROB_SANITIZE=thread -DROB_CONCURRENCY_TESTS_ONLY=ON
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
if [ $# -eq 0 ]; then set -- -L "concurrency|^e2e$|^rpc$|^security$"; fi
ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$(nproc)" "$@"
