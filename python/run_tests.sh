#!/bin/sh
# Runs the Python package's tests under the oldest and the newest Python 3 that
# have pytest, among Debian's /usr/bin/python3 and every python3.X on PATH, and
# says which. QUOR_PYTHON, when set, is the only interpreter tried. An
# interpreter without pytest is named in one line and left out; without any,
# the run reports itself skipped (the line ctest looks for).
# usage: run_tests.sh [PYTEST ARGS...]

# Paths given relative to where the script was started from stay valid after
# the change of directory below.
for var in QUOR_TOOL QUOR_EXAMPLES_DIR; do
  eval "value=\${$var:-}"
  case $value in
    ""|/*) ;;
    */*) eval "$var=\$(pwd)/\$value; export $var" ;;
  esac
done
cd "$(dirname "$0")" || exit 1

if [ -n "${QUOR_PYTHON:-}" ]; then
  candidates=$QUOR_PYTHON
else
  candidates=/usr/bin/python3
  old_ifs=$IFS
  IFS=:
  for dir in $PATH; do
    for py in "$dir"/python3.[0-9] "$dir"/python3.[0-9][0-9]; do
      [ -x "$py" ] && candidates="$candidates $py"
    done
  done
  IFS=$old_ifs
fi

# One line per usable interpreter: "VERSION-KEY PATH", the same program once.
found=""
seen=""
for candidate in $candidates; do
  py=$(command -v "$candidate" 2>/dev/null) || continue
  real=$("$py" -c 'import os, sys; print(os.path.realpath(sys.executable))' 2>/dev/null) || continue
  case " $seen " in *" $real "*) continue ;; esac
  seen="$seen $real"
  if ! "$py" -c 'import sys; sys.exit(sys.version_info < (3, 9))' 2>/dev/null; then
    echo "python tests: $py is older than Python 3.9, not run with it"
    continue
  fi
  if ! "$py" -c 'import pytest' 2>/dev/null; then
    echo "python tests: $py ($("$py" -c 'import sys; print("Python", sys.version.split()[0])')) has no pytest, not run with it"
    continue
  fi
  key=$("$py" -c 'import sys; print("%03d%03d%03d" % sys.version_info[:3])')
  found="$found$key $py
"
done

if [ -z "$found" ]; then
  echo "SKIPPED: no Python 3.9 or later with pytest (Debian: apt-get install python3-pytest)"
  exit 0
fi
oldest=$(printf '%s' "$found" | sort | head -n 1 | cut -d' ' -f2-)
newest=$(printf '%s' "$found" | sort | tail -n 1 | cut -d' ' -f2-)
status=0
for py in $(printf '%s\n%s\n' "$oldest" "$newest" | uniq); do
  echo "python tests: $py ($("$py" -c 'import pytest, sys; print("Python", sys.version.split()[0], "with pytest", pytest.__version__)'))"
  # The sources are tested in place: no bytecode or cache files in the tree.
  PYTHONDONTWRITEBYTECODE=1 "$py" -m pytest -p no:cacheprovider -rs "$@" || status=1
done
exit $status
