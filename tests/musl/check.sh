#!/usr/bin/env bash
# The library on musl, built by gcc and by clang (presets musl-gcc, musl-clang):
# what each libquor.so needs and exports, and the tree's C programs, built with
# musl-gcc, run against each build through musl's loader: alone, against each
# other over Unix-domain and TCP sockets, and against the glibc build's quor
# tool, so that the two C libraries meet on the wire. Nothing is installed: the
# programs find the musl builds through LD_LIBRARY_PATH, which only they get.
# Ends with a PASS/FAIL line per check; the exit status is 1 if any failed.
# usage: tests/musl/check.sh   (make test-musl)
set -u
cd "$(dirname "$0")/../.."
root=$PWD
work=$root/build/musl-check
bin=$work/bin
logs=$work/logs
rm -rf "$work"
mkdir -p "$bin" "$logs"

presets=(musl-gcc musl-clang)
glibc_preset=package
quor=$root/build/$glibc_preset/tools/quor
# The largest payload a message carries: the limit less the 44-byte header.
largest=$((0x100000 - 44))
# What the musl library may need at run time: musl's libc and the two stand-ins.
needed_library="libballoc.so libc.so libclockgettime.so"
needed_stand_in="libc.so"

results=()
failures=0
# check NAME COMMAND...: runs COMMAND with its output in a log of its own.
check() {
  local name=$1 log
  shift
  log=$logs/$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_').log
  if "$@" >"$log" 2>&1; then
    results+=("PASS  $name")
  else
    results+=("FAIL  $name (${log#"$root"/})")
    failures=$((failures + 1))
    echo "FAIL  $name:"
    tail -n 25 "$log"
  fi
}

servers=()
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-musl.XXXXXX")
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# start_server LOG COMMAND...: starts a server that prints "listening on ADDR"
# (on either stream, after any prefix), waits for that line (at most 10 s) and
# sets $address and $server.
start_server() {
  local log=$1 i
  shift
  "$@" >"$log" 2>&1 &
  server=$!
  servers+=("$server")
  address=
  for ((i = 0; i < 200; i++)); do
    address=$(sed -n 's/.*listening on \([^ ]*\)$/\1/p' "$log" | head -n 1)
    [ -n "$address" ] && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  echo "server did not start: $*"
  cat "$log"
  return 1
}

# finish_server: waits (at most 10 s) for the server to exit by itself, with 0.
finish_server() {
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  kill "$server" 2>/dev/null && { echo "server still running"; return 1; }
  wait "$server"
}

build() {
  cmake --preset "$1" && cmake --build --preset "$1"
}

# needs_exactly FILE NAMES: the NEEDED entries of FILE are NAMES (sorted).
needs_exactly() {
  local got
  got=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  echo "NEEDED: $got"
  [ "$got" = "$2 " ]
}

exports_exactly_public() {
  cmake -DCHECK=exports -DLIBRARY="$1" -DNM=nm -P tests/exports.cmake
}

# The access-rule add-on's interface, as its version script names it.
acl_names=$(sed -n 's/^ *\(quor_acl_.*\)/\1/p' acl/quor_acl.map | tr -d ' \n' | tr ';' ',' | sed 's/,$//')
acl_exports_exactly_public() {
  cmake -DCHECK=exports -DLIBRARY="$1" -DNM=nm -DPUBLIC_NAMES="$acl_names" -P tests/exports.cmake
}

# Every C program of the tree, strict C99 as its own build compiles it, linked
# against the gcc build (both builds have the same interface, so the programs
# run against either).
man_standalone=(libquor send_message_to_client recv_message send_message_to_server quor_header_hton log_add)
compile_program() {
  local name=$1 source=$2
  musl-gcc -std=c99 -pedantic -Wall -Wextra -Werror -Iinclude "$source" -o "$bin/$name" \
    -L"build/musl-gcc/src" -lquor -Wl,-rpath-link,build/musl-gcc/platform
}
compile_programs() {
  local page
  compile_program public_header_c tests/public_header_c.c &&
    musl-gcc -std=c99 -pedantic -Wall -Wextra -Werror -Iacl/include tests/acl_header_c.c -o "$bin/acl_header_c" \
      -L"build/musl-gcc/acl" -lquor_acl &&
    musl-gcc -std=c99 -pedantic -Wall -Wextra -Werror -Iinclude -Iacl/include examples/acl_server.c \
      -o "$bin/acl_server" -L"build/musl-gcc/src" -L"build/musl-gcc/acl" -lquor -lquor_acl \
      -Wl,-rpath-link,build/musl-gcc/platform &&
    compile_program echo_server examples/echo_server.c &&
    compile_program echo_client examples/echo_client.c &&
    musl-gcc -std=c99 -pedantic -Wall -Wextra -Werror -Iinclude examples/wifid.c examples/wifi.c -o "$bin/wifid" \
      -L"build/musl-gcc/src" -lquor -Wl,-rpath-link,build/musl-gcc/platform &&
    compile_program wire_dump docs/wire_dump.c &&
    compile_program echo_peer tests/musl/echo_peer.c || return 1
  for page in docs/man/examples/*.c; do
    compile_program "$(basename "$page" .c)" "$page" || return 1
  done
  # Built for musl: its loader is the one they ask for.
  readelf -l "$bin/echo_peer" | grep -F '/lib/ld-musl-x86_64.so.1'
}

man_page_output() {
  cmake -DPROGRAM="$bin/$1" "-DEMULATOR=env|LD_LIBRARY_PATH=$libpath" -DPAGE="docs/man/$1.3" \
    -P docs/cmake/check_output.cmake
}

# The musl echo_peer serves ADDR; the musl echo_peer calls with payloads up to the largest.
peer_echo() {
  start_server "$scratch/peer.log" "${musl[@]}" "$bin/echo_peer" serve "$1" 1 || return 1
  "${musl[@]}" "$bin/echo_peer" call "$address" 0 1 4096 $largest || return 1
  finish_server
}

# Credentials as the receiving end (built as $1) reports them for the sender.
cred_reported() {
  local log=$1 sender=$2 line
  line=$(grep -o 'cred pid=[0-9]* uid=[0-9]* gid=[0-9]*' "$log" | head -n 1)
  echo "reported: $line; sender: pid=$sender uid=$(id -u) gid=$(id -g)"
  [ "$line" = "cred pid=$sender uid=$(id -u) gid=$(id -g)" ]
}

# The musl echo_peer as server asks for credentials; the sender is a musl echo_peer.
peer_credentials() {
  local client
  start_server "$scratch/cred.log" "${musl[@]}" "$bin/echo_peer" serve "unix:$scratch/cred.sock" 1 --cred ||
    return 1
  "${musl[@]}" "$bin/echo_peer" call "$address" 1 $largest &
  client=$!
  wait "$client" || return 1
  finish_server && cat "$scratch/cred.log" && cred_reported "$scratch/cred.log" "$client"
}

# The musl example daemon under access rules, called by the glibc quor call:
# an allowed request is echoed, a denied one answered with the rule's status
# and logged with the rule's line.
acl_daemon() {
  local rules=$scratch/acl.rules out
  printf 'allow user %s cmd 1\ndeny local cmd 2 status 77\n' "$(id -u)" >"$rules"
  chmod 600 "$rules"
  start_server "$scratch/acl.log" "${musl[@]}" "$bin/acl_server" "$rules" "$scratch/acl.sock" || return 1
  out=$("$quor" --json call "unix:$scratch/acl.sock" --cmd 1 --data ok) || return 1
  echo "$out" | grep -q '"status":0,"len":2' || { echo "allowed: $out"; return 1; }
  out=$("$quor" --json call "unix:$scratch/acl.sock" --cmd 2 --data no) || return 1
  echo "$out" | grep -q '"status":77,"len":0' || { echo "denied: $out"; return 1; }
  kill "$server"
  grep -E "^acl_server: denied pid=[0-9]+ uid=$(id -u) gid=$(id -g) cmd=2 status=77 rule=$rules:2\$" "$scratch/acl.log"
}

# The glibc quor serve answers the musl programs: echo_client over Unix, echo_peer
# over TCP with the largest payload, and echo_peer's credentials over Unix.
client_against_glibc_server() {
  local out client
  start_server "$scratch/glibc-unix.log" "$quor" --quiet serve --count 3 "unix:$scratch/glibc.sock" || return 1
  out=$("${musl[@]}" "$bin/echo_client" "$scratch/glibc.sock" hello "musl to glibc" x) || return 1
  [ "$out" = "$(printf 'hello\nmusl to glibc\nx')" ] || { echo "replies: $out"; return 1; }
  finish_server || return 1

  start_server "$scratch/glibc-tcp.log" "$quor" --quiet serve --count 2 tcp:127.0.0.1:0 || return 1
  "${musl[@]}" "$bin/echo_peer" call "$address" 1 $largest || return 1
  finish_server || return 1

  start_server "$scratch/glibc-cred.log" "$quor" serve --cred --count 1 "unix:$scratch/glibc-cred.sock" ||
    return 1
  "${musl[@]}" "$bin/echo_peer" call "$address" 16 &
  client=$!
  wait "$client" || return 1
  finish_server && cred_reported "$scratch/glibc-cred.log" "$client"
}

# quor call (glibc) against the musl servers: echo_server over Unix, echo_peer
# over TCP (with credentials asked for over Unix), each with the largest payload.
glibc_client_against_server() {
  local client
  head -c $largest /dev/urandom >"$scratch/largest.bin"
  start_server "$scratch/musl-echo.log" "${musl[@]}" "$bin/echo_server" "$scratch/echo.sock" 1 || return 1
  "$quor" --quiet call "unix:$scratch/echo.sock" --file "$scratch/largest.bin" --out "$scratch/reply.bin" &&
    cmp "$scratch/largest.bin" "$scratch/reply.bin" && finish_server || return 1

  start_server "$scratch/musl-tcp.log" "${musl[@]}" "$bin/echo_peer" serve tcp:127.0.0.1:0 1 || return 1
  rm -f "$scratch/reply.bin"
  "$quor" --quiet call "$address" --file "$scratch/largest.bin" --out "$scratch/reply.bin" &&
    cmp "$scratch/largest.bin" "$scratch/reply.bin" && finish_server || return 1

  start_server "$scratch/musl-cred.log" "${musl[@]}" "$bin/echo_peer" serve "unix:$scratch/musl-cred.sock" 1 \
    --cred || return 1
  "$quor" --quiet call "$address" --data "glibc to musl" &
  client=$!
  wait "$client" && finish_server && cred_reported "$scratch/musl-cred.log" "$client"
}

# The C `quor schema c` generates for the golden cases, with the drivers of
# tests/schema_c_golden.py, written by the glibc tool and built for musl.
golden_cases=(example:wifi_gen scalars:scalars_gen station:station_gen)
compile_golden_drivers() {
  local pair case prefix dir
  for pair in "${golden_cases[@]}"; do
    case=${pair%%:*} prefix=${pair#*:} dir=$work/schema_c/$case
    python3 tests/schema_c_golden.py generate "tests/vectors/schema/cases/$case.json" "$dir" "$quor" &&
      musl-gcc -std=c99 -pedantic -Wall -Wextra -Werror -Wconversion -Iinclude -I"$dir" "$dir/$prefix.c" \
        "$dir/${prefix}_driver.c" -o "$bin/schema_c_$case" -L"build/musl-gcc/src" -lquor -lm \
        -Wl,-rpath-link,build/musl-gcc/platform || return 1
  done
}

check "glibc quor tool builds ($glibc_preset)" \
  sh -c "cmake --preset $glibc_preset && cmake --build --preset $glibc_preset --target quor_tool"
for preset in "${presets[@]}"; do
  check "$preset: libquor.so and the stand-ins build" build "$preset"
  dir=build/$preset
  check "$preset: libquor.so needs only $needed_library" needs_exactly "$dir/src/libquor.so" "$needed_library"
  for stand_in in balloc clockgettime; do
    check "$preset: lib$stand_in.so needs only $needed_stand_in" \
      needs_exactly "$dir/platform/lib$stand_in.so" "$needed_stand_in"
  done
  check "$preset: libquor.so exports exactly the public names" exports_exactly_public "$dir/src/libquor.so"
  check "$preset: libquor_acl.so needs only libc.so" needs_exactly "$dir/acl/libquor_acl.so" "libc.so"
  check "$preset: libquor_acl.so exports exactly its names" acl_exports_exactly_public "$dir/acl/libquor_acl.so"
done
check "musl-gcc builds the tree's C programs" compile_programs
# The glibc tool, started where the musl programs' LD_LIBRARY_PATH is set.
printf '#!/bin/sh\nunset LD_LIBRARY_PATH\nexec "%s" "$@"\n' "$quor" >"$bin/quor-glibc"
chmod +x "$bin/quor-glibc"
check "musl-gcc builds the generated C of the golden cases" compile_golden_drivers

for preset in "${presets[@]}"; do
  libpath=$root/build/$preset/src:$root/build/$preset/platform:$root/build/$preset/acl
  musl=(env "LD_LIBRARY_PATH=$libpath")
  check "$preset: C99 header test" "${musl[@]}" "$bin/public_header_c"
  check "$preset: quor_acl.h C99 test" "${musl[@]}" "$bin/acl_header_c"
  check "$preset: the example daemon enforces its rules" acl_daemon
  for example in "${man_standalone[@]}"; do
    check "$preset: $example(3) example prints what its page shows" man_page_output "$example"
  done
  check "$preset: socket_init(3) server answers socket_connect(3) client" \
    sh docs/cmake/server_and_client.sh "$bin/socket_init" "$bin/socket_connect" docs/man/socket_connect.3 \
    "${musl[@]}"
  check "$preset: quor(7) shows the bytes the library sends" "${musl[@]}" "$bin/wire_dump" --check docs/man/quor.7
  check "$preset: echo_server and echo_client over Unix" \
    sh examples/echo_roundtrip.sh "$bin/echo_server" "$bin/echo_client" "${musl[@]}"
  check "$preset: wifid on its generated C answers the glibc tool by name" \
    sh examples/wifid_calls.sh "$bin/wifid" "$bin/quor-glibc" examples/wifi.json "${musl[@]}"
  check "$preset: echo over TCP up to the largest payload" peer_echo tcp:127.0.0.1:0
  check "$preset: echo over Unix up to the largest payload" peer_echo "unix:$scratch/peer.sock"
  check "$preset: credentials over Unix" peer_credentials
  check "$preset: musl clients against glibc quor serve" client_against_glibc_server
  check "$preset: glibc quor call against musl servers" glibc_client_against_server
  for pair in "${golden_cases[@]}"; do
    check "$preset: generated C of the ${pair%%:*} golden cases" "${musl[@]}" "$bin/schema_c_${pair%%:*}"
  done
done

echo
echo "musl checks:"
printf '  %s\n' "${results[@]}"
echo "$((${#results[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
