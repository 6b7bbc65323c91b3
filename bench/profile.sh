#!/usr/bin/env bash
# Profiles one view's whole fast and quality pass from C++ with perf and
# prints where the time goes. Usage: bench/profile.sh [BUILD_DIR] [VIEW] [FORMAT]
# with VIEW one of the names in bench/geometry.py (default fit) and FORMAT
# rgb, rgba or l8 (default rgb).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
VIEW=${2:-fit}
FORMAT=${3:-rgb}
BENCH="$BUILD_DIR/bench/imagerenderer_bench"
SOURCES="$BUILD_DIR/bench/sources"
case "$FORMAT" in
  rgb) code=1; reference=rgb ;;
  rgba) code=2; reference=rgba ;;
  l8) code=3; reference=l8-rgb ;;
  *) echo "profile: unknown format $FORMAT" >&2; exit 2 ;;
esac
argument=$(/usr/bin/python3 -c "
import sys; sys.path.insert(0, 'bench'); import geometry
print(' '.join(c.argument() for c in geometry.all_cases() if c.name == sys.argv[1]))" "$VIEW")
[ -n "$argument" ] || { echo "profile: unknown view $VIEW" >&2; exit 2; }
size=6000x4000
[ -f "$SOURCES/source-$FORMAT.raw" ] || { mkdir -p "$SOURCES"; "$BENCH" generate --size $size --out "$SOURCES"; }
# The view again and again, so that its passes outweigh the process's start.
cases=()
for _ in $(seq "${PROFILE_REPEAT:-30}"); do cases+=(--steps-case "$argument"); done
data="$BUILD_DIR/bench/perf-$FORMAT.data"
perf record -q -o "$data" -- "$BENCH" passes --size $size --format $code \
  --source "$SOURCES/source-$FORMAT.raw" --reference "$SOURCES/source-$reference.raw" \
  "${cases[@]}" --out /dev/null >/dev/null
# gdk-pixbuf's scaler loops are internal, unnamed functions: the split by
# library says more than the symbols do.
echo "== $VIEW $FORMAT: share of samples by library"
perf report -i "$data" --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | head -12
echo "== by symbol"
perf report -i "$data" --sort dso,symbol --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' |
  sed -E 's/ +- +- *$//; s/ +$//' | head -20
