#!/bin/sh
# Runs a command on a private D-Bus session bus with its own gnome-keyring
# (secrets only, login keyring unlocked), keyrings and home in a temporary
# folder: the developer's own keyring and home are never touched.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" PRIVATE_SECRET_SERVICE=1
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The daemon leaves when the bus does, at the end of dbus-run-session.
dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' sh "$@"
