#!/bin/sh
# Installs what is missing, builds the connector and starts it; arguments
# are passed on to the program.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target vlq-connector
exec ./build/src/vlq-connector "$@"
