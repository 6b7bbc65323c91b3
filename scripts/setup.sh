#!/usr/bin/env bash
# Installs what a fresh machine lacks and configures the build. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
PACKAGES=(cmake g++ pkg-config make libgtest-dev libbenchmark-dev
          libgdk-pixbuf-2.0-dev libcairo2-dev libx11-dev libxext-dev xvfb x11-utils)
# The viewer's window tests send input through the XTest extension.
PACKAGES+=(libxtst6)

# `make bench` also needs the peers it is measured against and a profiler.
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(python3 python3-pil libvips-dev linux-perf)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON2=${PYTHON2:-$(scripts/find-python2.sh)}
"$PYTHON2" -c 'import sys; assert sys.version_info[:2] == (2, 7)' ||
  { echo "setup: $PYTHON2 is not Python 2.7" >&2; exit 1; }
cmake -S . -B "$BUILD_DIR" -DPYTHON2_EXECUTABLE="$PYTHON2" >/dev/null
echo "setup: configured $BUILD_DIR for $PYTHON2"
