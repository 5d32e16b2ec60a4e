#!/bin/sh
# Pastes each example program into the .EX block that follows its
# '.\" From examples/NAME.c' line, escaped for roff, in every page given
# (default: all pages here). The test suite checks that the pages match.
set -eu
cd "$(dirname "$0")"
[ $# -gt 0 ] || set -- *.3 *.7
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The rules of docs/cmake/roff_escape.cmake: \ - ' ` and a leading dot.
for example in examples/*.c; do
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/'/\\\\(aq/g" -e 's/`/\\(ga/g' \
      -e 's/^\./\\\&./' "$example" > "$tmp/$(basename "$example")"
done
for page in "$@"; do
  awk -v dir="$tmp" '
    skipping && /^\.EE$/ { skipping = 0 }
    skipping { next }
    { print }
    pending != "" && /^\.EX$/ {
      while ((getline line < (dir "/" pending)) > 0) print line
      close(dir "/" pending)
      pending = ""
      skipping = 1
      next
    }
    /^\.\\" From examples\/[A-Za-z0-9_]+\.c/ {
      pending = $0
      sub(/^\.\\" From examples\//, "", pending)
      sub(/;.*/, "", pending)
    }
  ' "$page" > "$tmp/page"
  if ! cmp -s "$page" "$tmp/page"; then cat "$tmp/page" > "$page"; echo "updated $page"; fi
done
