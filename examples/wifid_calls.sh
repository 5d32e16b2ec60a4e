#!/bin/sh
# Calls wifid by name with the quor tool on a scratch socket: a scan, a join
# with a wrong key, the stats. The test that runs on every target, emulated
# ones included, where the Python client cannot start the programs.
# usage: wifid_calls.sh WIFID QUOR WIFI_JSON [EMULATOR ARGS...]
set -eu
wifid=$1 quor=$2 schema=$3
shift 3

dir=$(mktemp -d "${TMPDIR:-/tmp}/quor-wifid.XXXXXX")
pid=
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 1' INT TERM
sock=$dir/wifid.sock

"$@" "$wifid" "$sock" >"$dir/wifid.log" 2>&1 &
pid=$!
# Bounded wait for the daemon to bind: at most 20 s (emulators are slow to start).
i=0
while [ ! -S "$sock" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "wifid did not start:"; cat "$dir/wifid.log"; exit 1
  fi
  sleep 0.1
done

call() { "$@" "$quor" --json call --schema "$schema" "unix:$sock" "$name" "$request"; }
expect() {
  if ! printf '%s\n' "$out" | grep -q -F -- "$1"; then
    echo "$name: no $1 in:"; echo "$out"; exit 1
  fi
}
# The 5 GHz networks of the daemon's table, as the generated encoder lays
# them out (by hand: bssid, channel, rssi, band, security, ssid; scan_ms).
name=wifi.scan request='{"band": "5g"}'
out=$(call "$@")
expect '"payload":"020011223344550024c302000604686f6d65025e100000010095b3020001046361666500000028"'
expect '"rssi":-77'
name=wifi.join request='{"ssid": "home", "key": "guess"}'
out=$(call "$@")
expect '"status":3'
# 64-bit counters past 2^32: 5000000000 plus the 2 + 11 request bytes so far.
name=wifi.stats request='{}'
out=$(call "$@")
expect '"rx_bytes":"5000000013"'
kill "$pid"
wait "$pid" || true
pid=
[ ! -e "$sock" ] || { echo "wifid left its socket behind"; exit 1; }
echo "wifid calls: ok"
