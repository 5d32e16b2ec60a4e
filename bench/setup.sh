#!/bin/sh
# Installs what `make bench` uses when it is missing: Google Benchmark and the
# comparison peers ZeroMQ and nng (the "bench" group of scripts/packages.txt).
# The library never needs them; a peer that cannot be installed is reported as
# unavailable by the comparison instead, so this never fails.
exec sh "$(dirname "$0")/../scripts/deps.sh" --best-effort bench
