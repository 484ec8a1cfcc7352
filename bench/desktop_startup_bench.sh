#!/usr/bin/env bash
# Benchmarks velmora_agent's start-up (launch to the host's page, less the host's own start-up) and
# its resident memory with the page loaded, beside a bare GTK/WebKit window showing the same page.
# Builds in build-bench/ and runs under a virtual display. Not run by CI.
#   bench/desktop_startup_bench.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTI_COMPONENTS="desktop_shell;desktop_app" >/dev/null
cmake --build "$build" --target velmora_agent orvanti_bridge_harness -- -j3
desktop_shell/testing/run_headless.sh /usr/bin/python3 bench/desktop_startup_bench.py \
  --agent "$build/desktop_app/velmora_agent" --harness "$build/desktop_shell/gtk/orvanti_bridge_harness" "$@"
