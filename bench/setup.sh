#!/usr/bin/env bash
# Installs what `make bench` uses when it is missing: Google Benchmark and the
# comparison peers ZeroMQ and nng. The library never needs them; a peer that
# cannot be installed is reported as unavailable by the comparison instead.
set -u
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need=()
for pkg in libbenchmark-dev pkg-config libzmq3-dev libnng-dev; do
  have "$pkg" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "bench: not installing ${need[*]} (needs root and apt-get); missing peers are skipped"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
install() { apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1; }
echo "bench: installing ${need[*]}"
if ! install "${need[@]}"; then
  apt-get update -qq >/dev/null 2>&1
  # One at a time, so that one package that cannot be had leaves the others.
  for pkg in "${need[@]}"; do
    install "$pkg" || echo "bench: could not install $pkg"
  done
fi
exit 0
