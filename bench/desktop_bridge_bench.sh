#!/usr/bin/env bash
# Benchmarks the page bridge of the desktop shell: N concurrent calls from a page, answered by an
# async command of the bridge harness. Builds the harness in build-bench-desktop/ and runs it under
# a virtual display; compares with other harness builds given as LABEL=PATH (an earlier commit's,
# say). Prints figures. Not run by CI.
#   bench/desktop_bridge_bench.sh [--harness LABEL=PATH ...] [--calls N] [--rounds R] [--runs K]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench-desktop
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTI_COMPONENTS="desktop_shell" >/dev/null
cmake --build "$build" --target orvanti_bridge_harness -- -j3
exec desktop_shell/testing/run_headless.sh /usr/bin/python3 bench/desktop_bridge_bench.py \
  --harness "current=$build/desktop_shell/gtk/orvanti_bridge_harness" "$@"
