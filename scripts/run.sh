#!/bin/sh
# Installs what is missing, builds the connector and starts it; arguments
# are passed on to the program.
#
# On a desktop the connector uses the session's Secret Service (the user's
# own keyring) and the usual data directory. Without a desktop session (a
# headless machine, a root shell over ssh) there is no keyring to keep
# secrets in: the connector then runs in a private D-Bus session with a
# keyring made for this run only, a throwaway data directory, and prints the
# private setup link instead of opening a browser. Nothing saved in such a
# run outlives it.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target vlq-connector
program="$(pwd)/build-release/src/vlq-connector"

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  if [ $# -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    set -- --no-open --print-setup-link
  fi
  exec "$program" "$@"
fi

data_dir=$(mktemp -d)
trap 'rm -rf "$data_dir"' EXIT INT TERM
echo "No desktop session: running with a keyring and a data directory made for this run only." >&2
echo "Nothing saved in this run (routes, keys, connections) will outlive it." >&2
./scripts/test-session.sh "$program" --data-dir "$data_dir/data" --no-open --print-setup-link "$@"
