#!/bin/sh
# Runs a command in a private D-Bus session with a throwaway, unlocked
# Secret Service keyring and HOME/XDG folders in a temporary directory, so
# that no user's real keyring or data is touched.
set -eu

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
unset LOCALAPPDATA

dbus-run-session -- sh -c '
  set -eu
  # A password made for this run only; the keyring dies with the session.
  password=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d " \n")
  eval "$(printf %s "$password" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  # Tests that write to the Secret Service run only when they see this.
  export VLQ_THROWAWAY_KEYRING=1
  exec "$@"
' sh "$@"
