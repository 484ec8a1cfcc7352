#!/usr/bin/env bash
# Installs every system package that the build, the tests and the examples need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  cmake ninja-build g++ pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # libraries
  nlohmann-json3-dev libasio-dev libssl-dev libcurl4-openssl-dev libsodium-dev libpng-dev libbrotli-dev
  python3 python3-dev
  # the desktop application and its tests under a virtual display
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth openbox xdotool wmctrl xclip imagemagick fonts-noto-cjk dbus
  # tools the end-to-end tests drive
  curl openssl nodejs minisign
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
# Node.js may come from a package other than Debian's; any working `node` will do.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
