#!/usr/bin/env bash
# Installs what a fresh machine lacks and configures the build. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
# What the build needs, from the list the installers read too (setup.py and
# python3/cmake_backend.py), then what the tests and benchmarks build with and
# the private X server the window tests start.
PACKAGES=()
while read -r package _; do
  case "$package" in ''|'#'*) continue ;; esac
  PACKAGES+=("$package")
done < build-needs.txt
PACKAGES+=(libgtest-dev libbenchmark-dev xvfb x11-utils)
# The viewer's window tests send input through the XTest extension.
PACKAGES+=(libxtst6)
# The Python 3 module is also built for the system's python3 and tested there
# with Debian's Pillow (the PIL cases), numpy (a buffer kind) and Tkinter (the
# README's window host).
PACKAGES+=(python3 python3-dev python3-pil python3-numpy python3-tk)
# A GTK 3 host paints through the cairo context of its draw handler: pycairo
# and its C interface (the graphics layer's bridge is built against it), and
# GTK 3 through GObject introspection for the README's example.
PACKAGES+=(python3-cairo python3-cairo-dev python3-gi python3-gi-cairo gir1.2-gtk-3.0)
# The viewer's photo features, opened through ctypes: EXIF details (libexif),
# colour profiles (lcms2, which the tests also use to make their profiles)
# and the desktop trash (gio). Each is optional at run time.
PACKAGES+=(libexif12 liblcms2-2 libglib2.0-0)
# The pages of a multi-page TIFF, which gdk-pixbuf's loader does not read.
PACKAGES+=(libtiff6)
# gdk-pixbuf loaders beyond its own, for the viewer's formats: WebP (still and
# animated: an animation plays), AVIF, HEIF and SVG. Debian 12 has no JPEG XL
# loader. The tests make their animated WebP files with libwebp.
PACKAGES+=(webp-pixbuf-loader libwebp7 libavif-gdk-pixbuf heif-gdk-pixbuf librsvg2-common)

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

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Another install may hold the package manager's locks (an unattended
# upgrade, a second setup). apt waits for dpkg's lock itself, but not for
# each of its own (the package lists' one, which `apt-get update` takes), so a
# step refused for a lock is tried again a while later; any other failure is
# left to the check after installing, which names what is still missing.
apt_get() {
  local errors attempt
  errors=$(mktemp)
  for attempt in $(seq 20); do
    if $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" \
        2>"$errors"; then
      rm -f "$errors"
      return 0
    fi
    cat "$errors" >&2
    grep -qi 'lock' "$errors" || break
    echo "setup: apt-get $1 waits for another install to let go of its lock ($attempt)" >&2
    sleep 30
  done
  rm -f "$errors"
  return 1
}

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  apt_get update -qq || echo "setup: apt-get update failed; installing from the lists at hand" >&2
  apt_get install -y -qq "${missing[@]}" >/dev/null || true
  still=()
  for p in "${missing[@]}"; do
    installed "$p" || still+=("$p")
  done
  if [ ${#still[@]} -gt 0 ]; then
    echo "setup: still not installed: ${still[*]}; install them (apt-get install" \
         "${still[*]}) and run the setup again" >&2
    exit 1
  fi
fi

# The interpreters: find-python2.sh and find-python3.sh say in plain words
# what is missing. $PYTHON3 names other Python 3 interpreters.
PYTHON2=$(scripts/find-python2.sh) || { echo "setup: no usable Python 2.7" >&2; exit 1; }
PYTHON3_LIST=$(scripts/find-python3.sh | paste -sd ';' -) ||
  { echo "setup: no usable Python 3" >&2; exit 1; }
cmake -S . -B "$BUILD_DIR" -DPYTHON2_EXECUTABLE="$PYTHON2" -DPYTHON3_EXECUTABLES="$PYTHON3_LIST" \
  -DIMAGERENDERER_TESTS=ON -DIMAGERENDERER_BENCH=ON \
  >/dev/null
echo "setup: configured $BUILD_DIR for $PYTHON2 and ${PYTHON3_LIST//;/, }"
