#!/usr/bin/env bash
# Benchmarks orvanti-egress-proxy's CONNECT tunnels against a direct connection, socat and peer
# proxies. Installs the peers it compares with (not part of the project's set-up), builds the proxy
# and the load driver in build-bench/, and prints figures. Not run by CI.
#   bench/egress_proxy_bench.sh [--bytes N] [--tunnels N] [--only name,name]
set -euo pipefail
cd "$(dirname "$0")/.."

peers=(socat tinyproxy haproxy util-linux)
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
exec /usr/bin/python3 bench/egress_proxy_bench.py --proxy "$build/egress_proxy/orvanti-egress-proxy" \
  --driver "$build/bench/tunnel_bench" "$@"
