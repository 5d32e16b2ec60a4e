#!/bin/sh
# The C++ of tools/, tests/, bench/, fuzz/ and acl/ in the layout of .clang-format.
#
# usage: scripts/format.sh [--check]
#
# --check changes nothing and fails, naming each file and line, where a file
# differs from that layout (CI runs it so). src/ keeps its own hand layout, and
# the C programs (examples, the C header test) keep the C style of the examples.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files 'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h' 'acl/*.cpp')
if [ "${1:-}" = --check ]; then
  exec clang-format --dry-run --Werror $files
fi
exec clang-format -i $files
