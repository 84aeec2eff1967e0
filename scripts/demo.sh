#!/usr/bin/env bash
# The main job. Today the server, the simulator and the client are still being
# built, so this builds everything and shows, area by area, what already works
# (each area's tests run and report). It becomes the real demonstration (server,
# simulated controller and a client doing real work) as those parts land.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${ROB_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo
echo "What works so far:"
for area in platform idl common; do
  if out=$(ctest --test-dir "$dir" -L "^${area}" 2>&1); then
    echo "  ${area}: $(echo "$out" | grep -E 'tests passed' | sed 's/^ *//')"
  else
    echo "  ${area}: FAILING"
    echo "$out" | grep -E 'Failed|\*\*\*' || true
  fi
done
