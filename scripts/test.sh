#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the CTest suites of the normal
# build, then the C++ tests under the sanitizers, then each fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
scripts/sanitize.sh
scripts/fuzz.sh 20
