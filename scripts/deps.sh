#!/bin/sh
# Installs the Debian packages of the named groups of scripts/packages.txt that
# are missing, and does nothing else when all of them are there: the check is
# dpkg-query alone, so a machine that has everything never calls apt (no
# network, no lock).
#
# usage: scripts/deps.sh [--best-effort] GROUP...
#
# As root it installs quietly, saying in one line what it installs; otherwise
# through sudo where sudo works without a password. Where it cannot install,
# it names the one apt-get command that would, and fails: nothing has been
# configured or built by then. --best-effort installs what can be had and
# always succeeds (for optional packages such as the benchmark's peers).
set -u
cd "$(dirname "$0")/.."
list=scripts/packages.txt

best_effort=false
if [ "${1:-}" = --best-effort ]; then
  best_effort=true
  shift
fi
[ $# -gt 0 ] || { echo "usage: scripts/deps.sh [--best-effort] GROUP..." >&2; exit 2; }

# A group may take several lines; a "#" starts a comment.
wanted=""
for group in "$@"; do
  packages=$(sed -n "s/^$group:\([^#]*\).*/\1/p" "$list")
  [ -n "$packages" ] || { echo "deps: no group \"$group\" in $list" >&2; exit 2; }
  wanted="$wanted $packages"
done
# One of each, in the order first named.
wanted=$(printf '%s\n' $wanted | awk '!seen[$0]++' | tr '\n' ' ')

fail() {
  echo "deps: $*" >&2
  $best_effort && exit 0
  exit 1
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps: not a Debian system, so nothing is checked or installed; the build needs the equivalents of: $wanted" >&2
  exit 0
fi

installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $wanted 2>/dev/null | awk '$1 == "ii" { print $2 }')
missing=""
for pkg in $wanted; do
  printf '%s\n' "$installed" | grep -qxF "$pkg" || missing="$missing $pkg"
done
[ -n "$missing" ] || exit 0
missing=${missing# }

by_hand="apt-get install --no-install-recommends $missing"
if [ "$(id -u)" = 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root="sudo -n"
else
  fail "missing $missing; as root, run: $by_hand"
fi
command -v apt-get >/dev/null 2>&1 || fail "missing $missing, and there is no apt-get to install them"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Another apt run may hold the lock for a while; wait for it rather than fail.
apt() {
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 "$@" >"$log" 2>&1
}
get() { apt install -y --no-install-recommends "$@"; }

echo "deps: installing $missing"
# The package lists may be missing (a fresh root) or out of date: refresh them
# only when the install cannot do without.
get $missing && exit 0
# An index that cannot be fetched fails the update, rather than leaving the
# install to report packages it cannot find.
apt update --error-on=any || fail "apt-get update failed (offline?): $(grep -m 1 '^[EW]:' "$log")"
get $missing && exit 0
if $best_effort; then
  # One at a time, so that one that cannot be had leaves the others.
  for pkg in $missing; do
    get "$pkg" || echo "deps: could not install $pkg" >&2
  done
  exit 0
fi
grep "^E:" "$log" | tail -n 3 >&2
fail "could not install $missing: $by_hand failed"
