#!/usr/bin/env bash
# The main job, across processes: builds what is needed, registers robbrennicserver
# under a private registry root and socket (nothing outside a temporary directory is
# touched), starts the simulated controller robctrl-sim with sample data and an FTP
# root, and runs a short session with the robbrennic command-line client. The server
# is started on demand by the first robbrennic and ends by itself after its last
# client. Its own trace goes to a log file named below.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${ROB_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/robbrennic-demo.XXXXXX")"
sim_pid="" watch_pid=""
cleanup() {
  for pid in $watch_pid $sim_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${ROB_DEMO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
show() { printf '  $ %s\n' "robbrennic ${*}"; "$dir/client/robbrennic" "${target[@]}" "$@" | sed 's/^/    /'; }

export ROBBRENNIC_REGISTRY="$work/registry" ROBBRENNIC_SOCKET="$work/robbrennicserver.sock"
export ROBBRENNIC_SERVER_LOG="$work/server.log" ROBBRENNIC_UNIT_DIR="$work/units"
mkdir -p "$work/ftp/hd0a" "$work/pc"

say "1. Register the server (private registry $ROBBRENNIC_REGISTRY, socket $ROBBRENNIC_SOCKET)"
"$dir/host/robbrennicserver" -RegServer
echo "  registered; nothing runs yet: the first client starts the server on demand"

say "2. Start a simulated controller DEMO-1 on 127.0.0.5 (data: tools/data/example.json)"
"$dir/tools/robctrl-sim" --address 127.0.0.5 --port 0 --sysid DEMO-1 --data "$root/tools/data/example.json" \
  --ftp-root "$work/ftp" --control "$work/sim.control" >"$work/sim.out" 2>&1 </dev/null &
sim_pid=$!
for _ in $(seq 100); do grep -q "FTP at" "$work/sim.out" && break; sleep 0.1; done
sed 's/^/  /' "$work/sim.out"
port="$(sed -n 's/.*listening at [0-9.]*:\([0-9]*\).*/\1/p' "$work/sim.out")"
# The server reads the FTP port of its controllers from this; it inherits it from the
# robbrennic that starts it.
export ROBBRENNIC_FTP_PORT="$(sed -n 's/.*FTP at [0-9.]*:\([0-9]*\).*/\1/p' "$work/sim.out")"
target=(--address 127.0.0.5 --port "$port" --sysid DEMO-1 --timeout 10000)

say "3. In a second process, watch an output signal and the connection state"
echo "  (this first client starts the server; it keeps the server busy until the end)"
"$dir/client/robbrennic" "${target[@]}" watch /IO/DO1 Value >"$work/watch.out" 2>&1 &
watch_pid=$!
for _ in $(seq 200); do grep -q ' CONNECTED$' "$work/watch.out" && break; sleep 0.1; done
server_pid=""
for pid in $(pgrep -f "^$dir/host/robbrennicserver" || true); do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "ROBBRENNIC_SOCKET=$ROBBRENNIC_SOCKET" && server_pid=$pid
done
echo "  robbrennicserver is running (pid ${server_pid:-?}); its trace: $ROBBRENNIC_SERVER_LOG"

say "4. Read and write controller data"
show get /RAPID/T_ROB1/user/reg1 Value
show set /RAPID/T_ROB1/user/reg1 Value 43
show get /RAPID/T_ROB1/user/reg1 Value
show --json get /RAPID/T_ROB1/user/blob Data --hex
show set /IO/DO1 Value 1
echo "  what the session holds: two clients (the watch and this status), the watch's state watcher and subscription"
show status

say "5. The controller drops its link; the session comes back with its subscriptions"
python3 - "$work/sim.control" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"drop\n")
print("  simulator:", s.makefile().readline().strip())
EOF
for _ in $(seq 300); do [ "$(grep -c ' CONNECTED$' "$work/watch.out")" -ge 2 ] && break; sleep 0.1; done
show --timeout 30000 set /IO/DO1 Value 0
# The event of this last change, after the link came back, ends the watch (Ctrl-C).
for _ in $(seq 300); do
  awk '/ CONNECTED$/ {up++} up >= 2 && / event .* 0$/ {seen = 1} END {exit !seen}' "$work/watch.out" && break
  sleep 0.1
done
kill -INT "$watch_pid"
wait "$watch_pid" || true
watch_pid=""
echo "  what the watch printed:"
sed 's/^/    /' "$work/watch.out"

say "6. An IPC echo through a slot on task T_ROB1"
show ipc /RAPID/T_ROB1 "hello task"

say "7. A file round trip through the controller's FTP server"
echo "MODULE demo; ENDMODULE" >"$work/pc/demo.mod"
show download "$work/pc/demo.mod" '(HOME$)/demo.mod'
show path '(HOME$)/demo.mod'
show upload '(HOME$)/demo.mod' "$work/pc/back.mod"
cmp "$work/pc/demo.mod" "$work/pc/back.mod" && echo "    the file came back unchanged"
show rm '(HOME$)/demo.mod'

say "8. The server ends by itself after its last client"
if [ -n "$server_pid" ]; then
  for _ in $(seq 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server_pid" 2>/dev/null; then echo "  the server (pid $server_pid) did not end"; exit 1; fi
  echo "  robbrennicserver (pid $server_pid) has ended"
fi
echo "  the last lines of its trace ($ROBBRENNIC_SERVER_LOG):"
tail -n 5 "$ROBBRENNIC_SERVER_LOG" | sed 's/^/    /'
say "Done."
