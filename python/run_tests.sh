#!/bin/sh
# Runs the Python package's tests with the first interpreter that has pytest,
# and says which. QUOR_PYTHON, when set, is tried first; then python3 as PATH
# finds it, then the system's own, which Debian's python3-pytest serves.
# Without any, the run reports itself skipped (the line ctest looks for).
# usage: run_tests.sh [PYTEST ARGS...]
cd "$(dirname "$0")" || exit 1
for candidate in ${QUOR_PYTHON:-} python3 /usr/bin/python3; do
  py=$(command -v "$candidate" 2>/dev/null) || continue
  if ! "$py" -c 'import sys; sys.exit(sys.version_info < (3, 9))' 2>/dev/null; then
    echo "python tests: $py is older than Python 3.9"
    continue
  fi
  if ! version=$("$py" -c 'import pytest, sys; print(sys.version.split()[0], "with pytest", pytest.__version__)' 2>/dev/null); then
    echo "python tests: $py has no pytest"
    continue
  fi
  echo "python tests: $py (Python $version)"
  # The sources are tested in place: no bytecode or cache files in the tree.
  PYTHONDONTWRITEBYTECODE=1 exec "$py" -m pytest -p no:cacheprovider -rs "$@"
done
echo "SKIPPED: no Python 3.9 or later with pytest (Debian: apt-get install python3-pytest)"
exit 0
