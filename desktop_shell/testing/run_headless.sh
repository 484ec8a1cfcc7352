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
# The software renderer's shader cache would go into the private cache folder (the end-to-end tests
# give each test class its own), which goes with the run and so seldom serves a later launch; its
# writer thread is joined at every program's exit, which on a loaded machine holds the exit (and
# the start-up) up by seconds.
export MESA_SHADER_CACHE_DISABLE=true
status=0
xvfb-run -a dbus-run-session -- "$@" || status=$?
exit "$status"
