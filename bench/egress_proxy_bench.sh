#!/usr/bin/env bash
# Benchmarks orvanti-egress-proxy against peers in the same run: CONNECT tunnels (a direct
# connection, haproxy, socat, tinyproxy) and the secret-injecting forwarder (nginx, haproxy).
# Installs the peers it compares with (not part of the project's set-up), builds the proxy and the
# load driver in build-bench/, and prints figures. Not run by CI.
#   bench/egress_proxy_bench.sh [tunnel|forward|all] [options]
# Options: --repeat N, --before PATH (an earlier build run beside the proxy); tunnels: --bytes N,
# --tunnels 1000,10000, --only NAMES, --skip stream,syscalls,memory; forwarding: --seconds S,
# --threads N, --skip requests,syscalls.
set -euo pipefail
cd "$(dirname "$0")/.."

peers=(socat tinyproxy haproxy nginx openssl util-linux)
missing=()
for package in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTI_COMPONENTS="egress_proxy;bench" >/dev/null
cmake --build "$build" --target orvanti-egress-proxy tunnel_bench
part=all
if [[ $# -gt 0 && $1 =~ ^(tunnel|forward|all)$ ]]; then part=$1; shift; fi
programs=(--proxy "$build/egress_proxy/orvanti-egress-proxy" --driver "$build/bench/tunnel_bench")
if [[ $part != forward ]]; then /usr/bin/python3 bench/egress_proxy_bench.py "${programs[@]}" "$@"; echo; fi
if [[ $part != tunnel ]]; then /usr/bin/python3 bench/egress_forward_bench.py "${programs[@]}" "$@"; fi
