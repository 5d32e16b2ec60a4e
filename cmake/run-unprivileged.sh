#!/bin/sh
# Runs a command as an unprivileged user and group without supplementary
# groups, so that tests of credentials cannot pass only because root's ids are 0.
# usage: run-unprivileged.sh COMMAND [ARGS...]
# Prints "SKIPPED: <reason>" and succeeds where the switch cannot be made.
uid=1234
gid=5678
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: not root, so the regular run already is unprivileged (uid $(id -u))"
  exit 0
fi
if ! command -v setpriv >/dev/null 2>&1; then
  echo "SKIPPED: setpriv (util-linux) is not installed"
  exit 0
fi
exec setpriv --reuid=$uid --regid=$gid --clear-groups "$@"
