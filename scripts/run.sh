#!/bin/sh
# Installs what is missing, builds the connector and starts it; arguments
# are passed on to the program.
#
# Secrets go to the Secret Service of the desktop session. Without one (a
# headless machine, a root shell over ssh), the connector runs in a private
# D-Bus session with the user's login keyring from ~/.local/share/keyrings,
# unlocked with a random password kept beside it (owner-only file): the
# keyring persists across runs and is as private as that file.
# Without a display, and when no arguments are given, the setup link is
# printed instead of opening a browser.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target vlq-connector
program="$(pwd)/build/src/vlq-connector"

if [ $# -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  set -- --no-open --print-setup-link
fi

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec "$program" "$@"
fi

keyrings="${XDG_DATA_HOME:-$HOME/.local/share}/keyrings"
password_file="$keyrings/velquist-connector.password"
mkdir -p "$keyrings"
chmod 700 "$keyrings"
if [ ! -s "$password_file" ]; then
  (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$password_file")
fi
echo "No desktop session found: using a private session with the login keyring in $keyrings." >&2
exec dbus-run-session -- sh -c '
  gnome-keyring-daemon --unlock --components=secrets <"$1" >/dev/null
  shift
  exec "$@"
' sh "$password_file" "$program" "$@"
