#!/bin/sh
# Runs a command under a virtual display with its own D-Bus session, with every XDG folder (and so
# the caches and sockets of WebKit, dconf and the accessibility bus) in a private temporary folder
# that is removed afterwards. Usage: run_headless.sh COMMAND [ARGS...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/desktop-headless-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/cache" "$home/data" "$home/config" "$home/runtime"
export XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
export XDG_RUNTIME_DIR="$home/runtime"
status=0
xvfb-run -a dbus-run-session -- "$@" || status=$?
exit "$status"
