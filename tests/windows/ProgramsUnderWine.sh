#!/usr/bin/env bash
# End-to-end runs of the Windows programs under Wine, and mixed runs with the
# Linux programs (both speak the same wire format).
#   ProgramsUnderWine.sh CASE WINDOWS_BIN LINUX_BIN
set -uo pipefail
case_name=$1 windows_bin=$2 linux_bin=$3
export WINEDEBUG=-all
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

# Console output under Wine ends lines with CR LF.
lines() { tr -d '\r' < "$1"; }

# Waits, at most $2 seconds, for a line matching $1 in the server's output.
wait_for_server() {
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    lines "$work/server.out" | grep -q -- "$1" && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_server() { # command...
  "$@" >"$work/server.out" 2>&1 &
  server_pid=$!
  wait_for_server "Polling for events..." 60 || fail "server did not start"
}

run_client() { # command...
  "$@" >"$work/client.out" 2>&1
  echo $? >"$work/client.status"
}

expect_client_success() {
  [ "$(cat "$work/client.status")" = 0 ] || fail "client exit status $(cat "$work/client.status")"
  expected=$'Starting client main...\nKivo instance created !\nKivo initialized !\nConnection to Kivo_Srv_Project:1234 succeeded.\nSending reliable packet to peer\nEND.'
  [ "$(lines "$work/client.out")" = "$expected" ] || fail "client output differs"
}

expect_server_report() {
  wait_for_server "A packet of length 10 containing 'packetfoo' was received from Client information on channel 0" 20 \
    || fail "server did not report the packet"
  lines "$work/server.out" | grep -q -E '^16777343 on port :[0-9]+$' || fail "no address line"
}

case "$case_name" in
  client-server)
    start_server wine "$windows_bin/Kivo_Srv_Project.exe"
    run_client wine "$windows_bin/KivoCli.exe"
    expect_client_success
    expect_server_report
    ;;
  client-alone)
    run_client wine "$windows_bin/KivoCli.exe"
    [ "$(cat "$work/client.status")" = 0 ] || fail "client exit status"
    expected=$'Starting client main...\nKivo instance created !\nKivo initialized !\nConnection to Kivo_Srv_Project:1234 failed.\nSending reliable packet to peer\nEND.'
    [ "$(lines "$work/client.out")" = "$expected" ] || fail "client output differs"
    ;;
  missing-library)
    cp "$windows_bin/KivoCli.exe" "$work/"
    run_client wine "$work/KivoCli.exe"
    [ "$(cat "$work/client.status")" = 1 ] || fail "client exit status"
    expected=$'Starting client main...\nError:Could not create Kivo instance!Exiting'
    [ "$(lines "$work/client.out")" = "$expected" ] || fail "client output differs"
    ;;
  linux-server-windows-client|windows-server-linux-client)
    if [ ! -x "$linux_bin/Kivo_Srv_Project" ]; then
      echo "The Linux programs are not built in $linux_bin"; exit 77
    fi
    if [ "$case_name" = linux-server-windows-client ]; then
      start_server "$linux_bin/Kivo_Srv_Project"
      run_client wine "$windows_bin/KivoCli.exe"
    else
      start_server wine "$windows_bin/Kivo_Srv_Project.exe"
      run_client "$linux_bin/KivoCli"
    fi
    expect_client_success
    expect_server_report
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
