#!/bin/sh
# Runs echo_server and echo_client against each other on a scratch socket.
# usage: echo_roundtrip.sh SERVER CLIENT [EMULATOR ARGS...]
# With an emulator (qemu-ppc -L ...), both programs run through it.
set -eu
server=$1 client=$2
shift 2

dir=$(mktemp -d "${TMPDIR:-/tmp}/quor-echo.XXXXXX")
pid=
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 1' INT TERM
sock=$dir/echo.sock

"$@" "$server" "$sock" 1 >"$dir/server.log" 2>&1 &
pid=$!
# Bounded wait for the server to bind: at most 20 s (emulators are slow to start).
i=0
while [ ! -S "$sock" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "echo_server did not start:"; cat "$dir/server.log"; exit 1
  fi
  sleep 0.1
done

out=$("$@" "$client" "$sock" hello "big-endian wire" x)
expected=$(printf 'hello\nbig-endian wire\nx')
if [ "$out" != "$expected" ]; then
  echo "unexpected replies:"; echo "$out"; exit 1
fi
# The server exits by itself once its one client has hung up.
wait "$pid"
pid=
echo "echo round trip: ok"
