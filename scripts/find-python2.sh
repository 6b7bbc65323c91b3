#!/usr/bin/env bash
# Prints the Python 2.7 interpreter to use: $PYTHON2 if set, else pyenv's 2.7.18.
set -euo pipefail
if [ -n "${PYTHON2:-}" ]; then echo "$PYTHON2"; exit 0; fi
root=$(pyenv root 2>/dev/null || true)
[ -n "$root" ] || root=${PYENV_ROOT:-$HOME/.pyenv}
echo "$root/versions/2.7.18/bin/python2.7"
