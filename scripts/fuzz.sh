#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build-fuzz/ and runs each one for a bounded
# time from its seeds and the inputs earlier runs kept (fuzz/corpus/<name>/ and <name>.b64), then
# cross-checks the JSON reader against Python's json module on all JSON inputs, old and new.
# To keep what a long run found: fuzz/corpus_pack.py pack build-fuzz/corpus/<target> fuzz/corpus/<name>.b64
# (after a libFuzzer -merge=1 into an empty folder, to keep only inputs that add coverage).
#   scripts/fuzz.sh [seconds-per-target] [target...]
# The default of 20 seconds suits CI; give 600 or more for a real search. A finding stops that
# target, is saved under build-fuzz/findings/ and makes the script exit 1 after the others ran.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
build=build-fuzz

# -O1 with line tables, as in the sanitizer builds: quick to build on two cores, findings readable.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1 -fsanitize=fuzzer-no-link" \
  -DORVANTI_COMPONENTS="agent_runtime;egress_proxy;desktop_shell;fuzz" -DORVANTI_BUILD_DESKTOP=ON \
  -DORVANTI_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target orvanti_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && targets+=("$(basename "$exe")")
  done
fi

mkdir -p "$build/findings"
failed=()
# One target a core at a time: each is one process, so a two-core machine halves the stage.
jobs=$(nproc)
declare -A running=()  # pid -> target

# Reports a target that has ended: its statistics, and its log's tail when it found something.
report() {  # target status
  echo "== $1: $seconds s"
  if [ "$2" -ne 0 ]; then
    failed+=("$1")
    tail -n 40 "$build/$1.log"
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$1.log" | sed 's/^/   /' || true
}

# Waits for any running target to end and reports it.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  report "${running[$pid]}" "$status"
  unset "running[$pid]"
}

for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target#fuzz_}
  work=$build/corpus/$target
  mkdir -p "$work"
  # Inputs that earlier runs kept, packed beside the seeds, start the search.
  [ -f "$seeds.b64" ] && python3 fuzz/corpus_pack.py unpack "$seeds.b64" "$work"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build/findings/$target-")
  dict=fuzz/dict/${target#fuzz_}.dict
  [ -f "$dict" ] && options+=(-dict="$dict")
  [ ${#running[@]} -ge "$jobs" ] && reap
  # New inputs go to the first folder; the committed seeds are only read.
  "$build/fuzz/$target" "${options[@]}" "$work" "$seeds" >"$build/$target.log" 2>&1 &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do reap; done

echo "== JSON reference check"
if ! python3 fuzz/json_reference_check.py "$build/fuzz/json_verdict" fuzz/corpus/json fuzz/corpus/json.b64 \
    "$build/corpus/fuzz_json"; then
  failed+=(json_reference_check)
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under $build/findings/)"
  exit 1
fi
echo "fuzz: no findings"
