#!/usr/bin/env bash
# Builds orvanti_agent_runtime_native and the benchmark's own lock-floor module in Release
# (build-runtime-bench/) and runs its benchmarks with Debian's python3. Prints figures; not
# run by CI.
#   bench/agent_runtime_bench.sh [stream|tools|all] [--chunks N] [--repeat R]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-runtime-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTI_COMPONENTS="agent_runtime;bench" >/dev/null
cmake --build "$build" --target orvanti_agent_runtime orvanti_bench_call_floor >/dev/null
PYTHONPATH="$build/agent_runtime:$build/bench" PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 bench/agent_runtime_bench.py "$@"
