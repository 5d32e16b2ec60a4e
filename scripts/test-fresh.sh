#!/bin/sh
# The README's two commands on a clean Debian 12 root that holds only git, make
# and ca-certificates, as a newcomer's machine would: a clone of the committed
# HEAD runs `make demo` and then `make test` there as root, each installing its
# own packages. Around them, as an unprivileged user: both stop with the
# apt-get line while the packages are missing, and `make demo` builds without
# any once they are there; and as root, the dependency step then calls no apt.
#
# usage: scripts/test-fresh.sh [JOBS]    (make test-fresh)
#
# The root is made once with mmdebstrap from this machine's own Debian sources
# and kept as build/fresh/bookworm.tar; each run unpacks it anew. It runs in a
# private mount namespace, so that what is mounted into it (/proc, /sys, /dev)
# is never seen outside and goes away with it.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=${1:-$(nproc)}
work=$top/build/fresh
tarball=$work/bookworm.tar
root=$work/root
# Where the newcomer's clone lies inside the root.
clone=/srv/libquor

say() { echo "test-fresh: $*"; }
die() { say "$*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "cannot make the root: needs root (mmdebstrap, chroot and a mount namespace)"
unshare -m true 2>/dev/null || die "cannot make the root: no private mount namespace here (unshare -m failed)"
sh scripts/deps.sh fresh || die "cannot make the root without mmdebstrap"
head=$(git rev-parse HEAD)

mkdir -p "$work"
if [ ! -f "$tarball" ]; then
  # The machine's own Debian sources for bookworm, one-line or deb822, so that
  # the root comes from where this machine's packages come from.
  sources=$work/sources
  : >"$sources"
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && grep -E '^deb .*/debian(-security)?/? +bookworm' "$file" >>"$sources"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)URIs:[^\n]*\/debian(-security)?\/?([ \n]|$)/ && /(^|\n)Suites:[^\n]*bookworm/' "$file" >>"$sources"
  done
  if [ -s "$sources" ]; then
    mirror=$sources
  else
    say "no Debian bookworm sources on this machine; using mmdebstrap's default mirror"
    mirror=
  fi
  say "making the root (mmdebstrap --variant=minbase bookworm)"
  started=$(date +%s)
  # shellcheck disable=SC2086 # no mirror argument at all when there is none
  mmdebstrap --quiet --format=tar --variant=minbase --include=git,make,ca-certificates \
    bookworm "$tarball.part" $mirror >"$work/mmdebstrap.log" 2>&1 \
    || { tail -n 20 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed: $work/mmdebstrap.log"; }
  mv "$tarball.part" "$tarball"
  say "root made in $(($(date +%s) - started)) s: $tarball"
fi

# A new root from the tarball each run: nothing a previous run installed stays.
rm -rf --one-file-system "$root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
# What every installed system has and a minbase root lacks: the name server
# (for apt) and the hosts file (for localhost).
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
[ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
git clone -q --no-hardlinks "$top" "$root$clone"
git -C "$root$clone" checkout -q --detach "$head"
# The unprivileged user's own clone.
git clone -q --no-hardlinks "$root$clone" "$root/tmp/libquor"
chown -R 65534:65534 "$root/tmp/libquor"

# Runs inside the namespace: mounts, then each step in the chroot, then
# unmounts. Each step's output goes to its own log beside the tarball.
cat >"$work/inside.sh" <<'EOF'
set -u
root=$1 work=$2 jobs=$3 clone=$4
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
trap 'umount -R "$root/sys" "$root/proc" "$root/dev"' EXIT

in_root() {
  chroot "$root" env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
as_user() {
  in_root setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME=/tmp sh -c "cd /tmp/libquor && $1"
}
failed=0
# step NAME COMMAND...: runs a step, its output in NAME.log, and says how it went.
step() {
  name=$1
  shift
  started=$(date +%s)
  "$@" >"$work/$name.log" 2>&1
  status=$?
  seconds=$(($(date +%s) - started))
  if [ $status -eq 0 ]; then
    echo "test-fresh: $name: ok in $seconds s"
  else
    failed=1
    tail -n 30 "$work/$name.log"
    echo "test-fresh: $name: FAILED (exit $status, $seconds s): $work/$name.log"
  fi
}
# The user's COMMAND stops with the one apt-get line and leaves no build
# directory behind.
stops_with_apt_line() {
  out=$(as_user "$1" 2>&1)
  status=$?
  printf '%s\n' "$out"
  [ $status -ne 0 ] || { echo "exited 0"; return 1; }
  printf '%s\n' "$out" | grep -q '^deps: missing .*; as root, run: apt-get install ' || return 1
  [ ! -e "$root/tmp/libquor/build" ] || { echo "left a build directory"; return 1; }
}

step user-demo-without-packages stops_with_apt_line "make demo"
step user-test-without-packages stops_with_apt_line "make test"
step demo in_root sh -c "cd $clone && make demo JOBS=$jobs"
step test in_root sh -c "cd $clone && make test JOBS=$jobs"
step user-demo as_user "make demo JOBS=$jobs"
# With everything there, the dependency step must not run apt at all: an
# apt-get that records being called comes first on the PATH.
mkdir -p "$root/tmp/no-apt"
printf '#!/bin/sh\necho called >/tmp/no-apt/called\nexit 1\n' >"$root/tmp/no-apt/apt-get"
chmod +x "$root/tmp/no-apt/apt-get"
step no-apt-when-all-there in_root sh -c \
  "cd $clone && PATH=/tmp/no-apt:\$PATH sh scripts/deps.sh build test && [ ! -e /tmp/no-apt/called ]"
exit $failed
EOF
started=$(date +%s)
say "running the README's commands in a clean root of $head"
status=0
unshare -m --propagation private sh "$work/inside.sh" "$root" "$work" "$jobs" "$clone" || status=$?
# A root that failed stays for a look; the tarball stays for the next run.
[ $status -ne 0 ] || rm -rf --one-file-system "$root"
say "$([ $status -eq 0 ] && echo passed || echo FAILED) in $(($(date +%s) - started)) s"
exit $status
