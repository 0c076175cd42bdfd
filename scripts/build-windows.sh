#!/bin/sh
# Cross-builds the Windows program and the test programs of the Windows
# tests into build-windows/ (the program is build-windows/src/vlq-connector.exe):
# installs what is missing, builds or reuses the cross-built dependencies
# (scripts/windows-deps.sh, cached outside the clone by their versions),
# then builds with the `windows` preset. Warnings are errors.
#
# VLQ_JOBS caps the parallel compile jobs (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh windows

deps=$(./scripts/windows-deps.sh | tail -n 1)
cmake --preset windows -DVLQ_WINDOWS_DEPS="$deps"
cmake --build --preset windows -j "${VLQ_JOBS:-$(nproc)}"
