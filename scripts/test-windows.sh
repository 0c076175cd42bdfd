#!/bin/sh
# Builds the Windows program and its test programs (scripts/build-windows.sh)
# and runs the Windows tests under wine64, headless: the platform layer's
# tests through ctest, whose emulator is wine64, and the tests of the
# program as a process, which a Linux test program of the dev build starts
# under wine. Everything wine keeps (its prefix, HOME, TMPDIR) lives in a
# folder of this run, removed at the end; one wine server stays up for the
# whole run so that each start is quick.
#
# VLQ_JOBS caps the parallel compile jobs (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VLQ_JOBS:-$(nproc)}

./scripts/build-windows.sh

# The Linux side of the process tests, in the dev build (configured here
# when this runs on its own).
if [ ! -f build/CMakeCache.txt ]; then
  cmake --preset dev
fi
cmake --build --preset dev -j "$jobs" --target windows_process_tests

run=$(mktemp -d)
wine64=/usr/lib/wine/wine64
stop_wine() {
  WINEPREFIX="$run/prefix" wineserver -k 2>/dev/null || true
  WINEPREFIX="$run/prefix" wineserver -w 2>/dev/null || true
  rm -rf "$run"
}
trap stop_wine EXIT
trap 'exit 1' INT TERM

mkdir -p "$run/home" "$run/tmp"
export HOME="$run/home"
export TMPDIR="$run/tmp"
export WINEPREFIX="$run/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No menu entries on the host, no installers for .NET or the HTML engine.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY

# A persistent server first, then the prefix and wine's own services, all
# with their output going nowhere: a service started by a test program would
# keep ctest's output pipe open, and ctest would wait for it to close.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
"$wine64" wineboot --init </dev/null >/dev/null 2>&1
"$wine64" cmd /c exit </dev/null >/dev/null 2>&1

ctest --test-dir build-windows --output-on-failure -j "$jobs"

VLQ_WINE64="$wine64" VLQ_WINDOWS_BUILD="$root/build-windows" \
  ./build/tests/windows_process_tests
