#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the CTest suites of the normal
# build, then the C++ tests under the sanitizers, then each fuzz target for a short bounded time.
# At the end, also when a stage fails or the run is interrupted, it prints each stage's time.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=() times=() current= current_start=0
stage() {  # name command...
  current=$1 current_start=$SECONDS
  shift
  "$@"
  stages+=("$current") times+=($((SECONDS - current_start)))
  current=
}
report() {
  local status=$? i
  [ -n "$current" ] && stages+=("$current (failed)") times+=($((SECONDS - current_start)))
  echo "stage times:"
  for i in "${!stages[@]}"; do
    printf '  %-24s %3d:%02d\n' "${stages[i]}" $((times[i] / 60)) $((times[i] % 60))
  done
  printf '  %-24s %3d:%02d\n' total $((SECONDS / 60)) $((SECONDS % 60))
  exit "$status"
}
trap report EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stage setup scripts/setup.sh
# The release build without debug information: on two cores the debug information is a quarter of
# the compile time, and the sanitizer builds below keep line tables for their reports.
stage build scripts/build.sh -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
stage tests ctest --test-dir build --output-on-failure -j"$(nproc)"
stage "sanitizer asan" scripts/sanitize.sh asan
stage "sanitizer tsan" scripts/sanitize.sh tsan
stage fuzzing scripts/fuzz.sh 20
