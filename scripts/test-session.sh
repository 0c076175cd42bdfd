#!/bin/sh
# Runs a command in a private D-Bus session with a throwaway, unlocked
# Secret Service keyring and HOME/XDG folders in a temporary directory, so
# that no user's real keyring or data is touched. The keyring daemon is
# stopped when the command ends.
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
  set -u
  # A password made for this run only; the keyring dies with the session.
  password=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d " \n")
  printf %s "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then echo "the test keyring did not start" >&2; kill "$keyring"; exit 1; fi
    sleep 0.05
  done
  # Tests that write to the Secret Service check this before they do.
  export VLQ_THROWAWAY_KEYRING=1
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$status"
' sh "$@"
