#!/bin/sh
# Starts the example server on a fresh Unix-domain path, runs the example client
# against it twice (the server keeps one client at a time), and checks that the
# client prints what its page shows.
# usage: server_and_client.sh SERVER CLIENT PAGE [EMULATOR ARGS...]
set -u
server=$1 client=$2 page=$3
shift 3
dir=$(mktemp -d) || exit 1
"$@" "$server" "$dir/sock" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
# Bounded wait for the server to bind: 20 s, since emulators start slowly.
tries=0
while [ ! -S "$dir/sock" ] && [ "$tries" -lt 400 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
for round in 1 2; do
  out=$("$@" "$client" "$dir/sock") || { echo "client failed in round $round"; exit 1; }
  grep -qxF "$out" "$page" || { echo "$page does not show the client's output: $out"; exit 1; }
done
