#!/bin/sh
# Builds the examples out of the tree against a staged install of libquor, as
# an application would, and runs them against each other.
#
# usage: check_installed.sh STAGE PREFIX WORKDIR [TOOLCHAIN_FILE]
#   STAGE    the DESTDIR the install went to; PREFIX  its install prefix
#   Natively: once through pkg-config (cc on the command line) and once through
#   find_package(quor). With a cross toolchain file: through find_package, the
#   programs running under the toolchain's emulator.
set -eu
stage=$1 prefix=$2 work=$3 toolchain=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$stage$prefix
rm -rf "$work"
mkdir -p "$work"

if [ -z "$toolchain" ] && [ -x "$root/bin/quor" ]; then
  # The installed tool finds the installed library by itself.
  "$root/bin/quor" --version
fi

if [ -z "$toolchain" ]; then
  pc=$(find "$root" -name quor.pc | head -n 1)
  [ -n "$pc" ] || { echo "no quor.pc under $root"; exit 1; }
  # The .pc file names the final prefix; the sysroot points pkg-config at the stage.
  export PKG_CONFIG_PATH="$(dirname "$pc")" PKG_CONFIG_SYSROOT_DIR="$stage"
  mkdir -p "$work/pkg-config"
  # wifid with the C generated from its description (wifi.c).
  for example in echo_server echo_client wifid; do
    sources="$here/$example.c"
    [ "$example" != wifid ] || sources="$sources $here/wifi.c"
    # shellcheck disable=SC2046,SC2086  # the flags and sources are meant to split into words
    ${CC:-cc} -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags quor) \
      -o "$work/pkg-config/$example" $sources $(pkg-config --libs quor)
  done
  # Nothing tells these programs where the staged library lives but this.
  LD_LIBRARY_PATH="$(dirname "$(dirname "$pc")")" \
    sh "$here/echo_roundtrip.sh" "$work/pkg-config/echo_server" "$work/pkg-config/echo_client"
  echo "pkg-config build: ok"
  set -- -DCMAKE_PREFIX_PATH="$root"
else
  # A cross toolchain searches its own root only: add the stage to it.
  set -- --toolchain "$toolchain" -DCMAKE_FIND_ROOT_PATH="$stage" -DCMAKE_PREFIX_PATH="$prefix"
fi

cmake -S "$here" -B "$work/cmake" -G Ninja "$@" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake"
ctest --test-dir "$work/cmake" --output-on-failure
echo "find_package build${toolchain:+ for $(basename "$toolchain" .cmake)}: ok"
