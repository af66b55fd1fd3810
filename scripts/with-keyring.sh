#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring
# daemon providing the Secret Service, in a throw-away home for its data.
# Without dbus-run-session or the daemon the command runs as it is.
set -euo pipefail
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  exec "$@"
fi
keyring_home=$(mktemp -d)
export PELM_KEYRING_HOME=$keyring_home
exec dbus-run-session -- bash -c '
  export XDG_DATA_HOME="$PELM_KEYRING_HOME/data" XDG_RUNTIME_DIR="$PELM_KEYRING_HOME/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  printf "pelm-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  unset XDG_DATA_HOME
  status=0; "$@" || status=$?
  rm -rf "$PELM_KEYRING_HOME"
  exit $status
' with-keyring "$@"
