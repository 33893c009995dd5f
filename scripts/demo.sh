#!/usr/bin/env bash
# The demo: builds, starts the test server, runs the test client against it,
# and shows the server's report of the client's connection and packet.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh
ensure_packages "${KIVO_BUILD_PACKAGES[@]}"

cmake --preset default >/dev/null
cmake --build --preset default --target KivoCli Kivo_Srv_Project >/dev/null
bin=build/default/bin
log=$(mktemp)
"$bin/Kivo_Srv_Project" >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$log"' EXIT

# Waits (at most ten seconds) for the server to print a line.
wait_for() {
  for _ in $(seq 100); do
    grep -q "$1" "$log" && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  echo "The server did not print \"$1\":"; cat "$log"; return 1
}

wait_for "Polling for events..."
echo "== KivoCli"
"$bin/KivoCli"
wait_for "was received from"
# The server would otherwise poll for two minutes after its last event.
kill -TERM "$server"
wait "$server" 2>/dev/null || true
echo "== Kivo_Srv_Project"
cat "$log"
