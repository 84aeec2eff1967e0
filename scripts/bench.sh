#!/usr/bin/env bash
# Builds the benchmarks (RelWithDebInfo, in build-bench/) and runs them all, printing
# the median of every figure next to its target (docs/performance.md). Extra arguments
# go to robbrennic-bench (for example: scripts/bench.sh --only 1b,3 --runs 9).
# The transport benchmarks (6a-6d) run robbrennicserver, built beside the benchmarks,
# in a process of its own and the clients in processes of theirs. The in-process
# server's trace lines go to build-bench/bench-trace.log. Takes about five minutes,
# a minute of it the two idle benchmarks. Exit status 1 when a target is missed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${ROB_BENCH_DIR:-$root/build-bench}"
"$root/scripts/install-deps.sh"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$dir" --target robbrennic-bench -j "$(nproc)"
"$dir/bench/robbrennic-bench" "$@" 2>"$dir/bench-trace.log"
