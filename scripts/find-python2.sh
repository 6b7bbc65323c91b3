#!/usr/bin/env bash
# Prints the Python 2.7 interpreter to build and test with: $PYTHON2 if set,
# else pyenv's 2.7.18. When it is missing, is not 2.7, or lacks a module the
# project uses, says so on standard error and fails.
set -euo pipefail
fail() {
  echo "find-python2: $*" >&2
  exit 1
}
if [ -n "${PYTHON2:-}" ]; then
  python=$PYTHON2
  [ -e "$python" ] || command -v "$python" >/dev/null ||
    fail "PYTHON2 is set to $python, which does not exist; point PYTHON2 at a Python 2.7 interpreter"
else
  root=$(pyenv root 2>/dev/null || true)
  [ -n "$root" ] || root=${PYENV_ROOT:-$HOME/.pyenv}
  python=$root/versions/2.7.18/bin/python2.7
  [ -e "$python" ] ||
    fail "no Python 2.7: looked for pyenv's 2.7.18 at $python, which does not exist." \
      "Install it (pyenv install 2.7.18) or point PYTHON2 at another Python 2.7 interpreter," \
      "as in: make test PYTHON2=/path/to/python2.7"
fi
version=$("$python" -c 'import sys; sys.stdout.write("%d.%d" % sys.version_info[:2])' 2>/dev/null) ||
  fail "$python does not run as a Python interpreter; point PYTHON2 at a Python 2.7 interpreter"
[ "$version" = 2.7 ] ||
  fail "$python is Python $version, not 2.7; point PYTHON2 at a Python 2.7 interpreter"
# ctypes carries the graphics layer's host face; Tkinter the viewer and the
# window tests. Both are parts of Python that its build leaves out when their
# libraries' headers are missing.
for module in ctypes:libffi-dev Tkinter:tk-dev; do
  "$python" -c "import ${module%%:*}" 2>/dev/null ||
    fail "$python has no ${module%%:*} module: that Python was built without" \
      "${module#*:}; install ${module#*:} and build it again (pyenv install --force 2.7.18)," \
      "or point PYTHON2 at a Python 2.7 that has ${module%%:*}"
done
echo "$python"
