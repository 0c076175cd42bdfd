#!/bin/sh
# Builds the Windows program and its test programs (scripts/build-windows.sh)
# and runs the Windows tests under wine64, headless: the platform layer's
# tests through ctest, whose emulator is wine64, and the tests of the
# program as a process, which a Linux test program starts under wine.
# Everything wine keeps (its prefix, HOME, TMPDIR) lives in a folder of this
# run, removed at the end; one wine server stays up for the whole run so
# that each start is quick.
#
# VLQ_JOBS caps the parallel compile jobs (default: the number of processors).
# VLQ_LINUX_BUILD names the configured Linux build that builds the Linux
# side of the process tests (default: build/, the dev preset, configured
# here when missing).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VLQ_JOBS:-$(nproc)}
linux_build=${VLQ_LINUX_BUILD:-build}

./scripts/build-windows.sh

if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  if [ -n "${VLQ_LINUX_BUILD:-}" ]; then
    echo "test-windows.sh: $linux_build is not a configured build" >&2
    exit 1
  fi
  cmake --preset dev
fi
cmake --build "$linux_build" -j "$jobs" --target windows_process_tests

run=$(mktemp -d)
# Debian's wine64 package keeps its programs out of PATH (the wine package
# would add the names there); they are called where wine64 puts them.
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
stop_wine() {
  WINEPREFIX="$run/prefix" "$wineserver" -k 2>/dev/null || true
  WINEPREFIX="$run/prefix" "$wineserver" -w 2>/dev/null || true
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
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot --init </dev/null >/dev/null 2>&1
"$wine64" cmd /c exit </dev/null >/dev/null 2>&1

ctest --test-dir build-windows --output-on-failure -j "$jobs"

VLQ_WINE64="$wine64" VLQ_WINDOWS_BUILD="$root/build-windows" \
  "$linux_build/tests/windows_process_tests"
