#!/usr/bin/env bash
# Prints the Python 3 interpreters to build the module for and test with, one
# a line: those named in $PYTHON3 (separated by spaces) if it is set, else
# pyenv's newest 3.8 and 3.13 (the oldest and newest supported) and the
# system's /usr/bin/python3, whose Pillow (Debian's python3-pil) the PIL
# cases use. When one is missing, is not Python 3 or lacks ctypes or its
# headers, says so on standard error and fails.
set -euo pipefail
fail() {
  echo "find-python3: $*" >&2
  exit 1
}
pythons=()
if [ -n "${PYTHON3:-}" ]; then
  read -r -a pythons <<<"$PYTHON3"
else
  root=$(pyenv root 2>/dev/null || true)
  [ -n "$root" ] || root=${PYENV_ROOT:-$HOME/.pyenv}
  for minor in 3.8 3.13; do
    newest=$(ls -d "$root/versions/$minor".* 2>/dev/null | sort -V | tail -1 || true)
    [ -n "$newest" ] ||
      fail "no Python $minor: looked for pyenv's $minor.x under $root/versions." \
        "Install it (pyenv install $minor) or name the interpreters to use," \
        "as in: make test PYTHON3='/path/to/python3.8 /path/to/python3.13'"
    pythons+=("$newest/bin/python$minor")
  done
  [ -x /usr/bin/python3 ] && pythons+=(/usr/bin/python3)
fi
for python in "${pythons[@]}"; do
  [ -e "$python" ] || command -v "$python" >/dev/null ||
    fail "$python does not exist; PYTHON3 names the Python 3 interpreters to use"
  version=$("$python" -c 'import sys; sys.stdout.write("%d.%d" % sys.version_info[:2])' 2>/dev/null) ||
    fail "$python does not run as a Python interpreter"
  [ "${version%%.*}" = 3 ] || fail "$python is Python $version, not 3"
  "$python" -c 'import ctypes' 2>/dev/null ||
    fail "$python has no ctypes module (built without libffi-dev)"
  "$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
    fail "$python has no Python.h to build against (for Debian's: apt-get install python3-dev)"
  echo "$python"
done
