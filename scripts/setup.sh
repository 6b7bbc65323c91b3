#!/usr/bin/env bash
# Installs what a fresh machine lacks and configures the build. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
PACKAGES=(cmake g++ pkg-config make libgtest-dev libbenchmark-dev
          libgdk-pixbuf-2.0-dev libcairo2-dev libx11-dev libxext-dev xvfb x11-utils)
# The viewer's window tests send input through the XTest extension.
PACKAGES+=(libxtst6)
# The Python 3 module is also built for the system's python3 and tested there
# with Debian's Pillow (the PIL cases), numpy (a buffer kind) and Tkinter (the
# README's window host).
PACKAGES+=(python3 python3-dev python3-pil python3-numpy python3-tk)
# The viewer's photo features, opened through ctypes: EXIF details (libexif),
# colour profiles (lcms2, which the tests also use to make their profiles)
# and the desktop trash (gio). Each is optional at run time.
PACKAGES+=(libexif12 liblcms2-2 libglib2.0-0)

# `make bench` also needs the peers it is measured against and a profiler.
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(python3 python3-pil libvips-dev linux-perf)
fi

# `make bench-viewer`: the viewers it is measured against, a window manager,
# and what drives and reads the screen.
if [ "${1:-}" = "--bench-viewer" ]; then
  PACKAGES+=(python3 python3-pil feh nsxiv geeqie openbox)
fi

# `make test-cross`: the aarch64 cross compiler, the engine's dependencies and
# GoogleTest for arm64 beside the native ones (multiarch), and the user-mode
# emulator that runs the C++ tests built for it.
if [ "${1:-}" = "--cross" ]; then
  dpkg --print-foreign-architectures | grep -qx arm64 || {
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO dpkg --add-architecture arm64
  }
  PACKAGES+=(g++-aarch64-linux-gnu libgdk-pixbuf-2.0-dev:arm64 libcairo2-dev:arm64
             libx11-dev:arm64 libxext-dev:arm64 libgtest-dev:arm64 qemu-user)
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

# The interpreters: find-python2.sh and find-python3.sh say in plain words
# what is missing. $PYTHON3 names other Python 3 interpreters.
PYTHON2=$(scripts/find-python2.sh) || { echo "setup: no usable Python 2.7" >&2; exit 1; }
PYTHON3_LIST=$(scripts/find-python3.sh | paste -sd ';' -) ||
  { echo "setup: no usable Python 3" >&2; exit 1; }
cmake -S . -B "$BUILD_DIR" -DPYTHON2_EXECUTABLE="$PYTHON2" -DPYTHON3_EXECUTABLES="$PYTHON3_LIST" \
  >/dev/null
echo "setup: configured $BUILD_DIR for $PYTHON2 and ${PYTHON3_LIST//;/, }"
