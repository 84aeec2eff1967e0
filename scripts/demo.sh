#!/usr/bin/env bash
# The main job: builds everything, then runs the server against a simulated robot
# controller on a loopback address with a client at work (robbrennic-demo): the
# network scanner finds the controller, the client gets the controller's server
# object, connects, watches the connection state, reads and writes controller data,
# and disconnects. Each step prints what the client saw. The server's own trace
# lines go to standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${ROB_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo
"$dir/tools/robbrennic-demo"
