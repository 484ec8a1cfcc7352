#!/usr/bin/env bash
# Usage: scripts/stress-display.sh [-n ROUNDS] [-b normal|asan|both] [-j JOBS] [-c CPUS] [-H HOGS] [-o LOGDIR]
#
# Runs every display test (the desktop's CTest tests that are not GoogleTest cases, as
# scripts/sanitize.sh picks them) ROUNDS times in a row (20 by default), in the normal build (build/)
# and the AddressSanitizer build (build-asan/), pinned to two cores (CPUS, 0,1 by default) with
# HOGS busy loops (2 by default) on the same cores, so that the tests meet the load of a shared CI
# machine. The soaks run shortened (VELMORA_SOAK_LAUNCHES and VELMORA_SOAK_SECONDS, 5 and 10
# unless set). At the end it prints how many rounds failed and, per test, each failing round's
# log. It builds nothing: a missing build is named with what to build. CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n 2p "$0" | sed 's/^# //' >&2; exit 2; }

rounds=20 which=both jobs=2 cpus=0,1 hog_count=2 logdir=
while getopts n:b:j:c:H:o:h opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    b) which=$OPTARG ;;
    j) jobs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    H) hog_count=$OPTARG ;;
    o) logdir=$OPTARG ;;
    *) usage ;;
  esac
done
[ $# -ge $OPTIND ] && usage
case $which in
  normal) builds=(build) ;;
  asan) builds=(build-asan) ;;
  both) builds=(build build-asan) ;;
  *) usage ;;
esac
[[ $rounds =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ && $hog_count =~ ^[0-9]+$ ]] || usage

# The display tests of a build as one alternation of anchored names (as scripts/sanitize.sh). A
# GoogleTest program that was not built shows as one "<program>_NOT_BUILT" entry, which is none.
display_tests() {
  ctest --test-dir "$1" -N | awk '/Test +#/ {print $3}' | grep -E '^(desktop|velmora)_' | grep -v '\.' |
    grep -v '_NOT_BUILT$' | sed 's/$/$/' | paste -sd'|'
}

# Every file of the build tree that a display test runs or is pointed to (its command, and paths in
# its environment): a test whose program is missing would fail every round for a dull reason.
missing_files() {  # build-dir pattern
  ctest --test-dir "$1" -R "^($2)" --show-only=json-v1 | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
for test in json.load(sys.stdin)["tests"]:
    words = list(test.get("command") or [])
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            words += [v.split("=", 1)[-1] for v in prop["value"]]
    for word in words:
        if os.path.realpath(word).startswith(build + os.sep) and not os.path.exists(word):
            print(test["name"] + ": " + word)
' "$1"
}

ready=1
declare -A pattern
for build in "${builds[@]}"; do
  if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "stress-display: $build/ is not configured" >&2
    ready=0
    continue
  fi
  pattern[$build]=$(display_tests "$build") || true
  if [ -z "${pattern[$build]}" ]; then
    echo "stress-display: $build/ has no display tests (configure it with -DORVANTI_BUILD_DESKTOP=ON)" >&2
    ready=0
    continue
  fi
  missing=$(missing_files "$build" "${pattern[$build]}")
  if [ -n "$missing" ]; then
    echo "stress-display: $build/ lacks what its display tests run:" >&2
    sed 's/^/  /' <<<"$missing" >&2
    ready=0
  fi
done
if [ $ready -eq 0 ]; then
  echo "stress-display: build first: scripts/build.sh makes build/; scripts/sanitize.sh asan makes" \
    "build-asan/ (or configure it as that script does and build the desktop targets)" >&2
  exit 2
fi

[ -n "$logdir" ] || logdir=$(mktemp -d "${TMPDIR:-/tmp}/stress-display-XXXXXX")
mkdir -p "$logdir"

# The busy loops share the tests' cores; they are ended by process id whatever way this script ends.
hogs=()
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT
trap 'echo "stress-display: interrupted; logs in $logdir" >&2; exit 130' INT TERM
for ((i = 0; i < hog_count; i++)); do
  taskset -c "$cpus" sh -c 'while :; do :; done' &
  hogs+=($!)
done

export VELMORA_SOAK_LAUNCHES=${VELMORA_SOAK_LAUNCHES:-5} VELMORA_SOAK_SECONDS=${VELMORA_SOAK_SECONDS:-10}
echo "stress-display: $rounds rounds of ${builds[*]} on cores $cpus, -j$jobs, $hog_count hogs; logs in $logdir"

declare -A failed_rounds fail_logs
for build in "${builds[@]}"; do
  failed_rounds[$build]=0
  env=()
  [ "$build" = build-asan ] && env=(ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
  for ((round = 1; round <= rounds; round++)); do
    log=$logdir/$build-$round.log
    start=$SECONDS
    if env "${env[@]}" taskset -c "$cpus" ctest --test-dir "$build" --output-on-failure -j"$jobs" \
        -R "^(${pattern[$build]})" >"$log" 2>&1; then
      echo "  $build round $round: passed ($((SECONDS - start)) s)"
    else
      failed_rounds[$build]=$((failed_rounds[$build] + 1))
      # ctest's summary lists each failed test as "  <n> - <name> (<reason>)".
      names=$(sed -n '/The following tests FAILED:/,$p' "$log" | awk '$2 == "-" {print $3}')
      [ -n "$names" ] || names="(no test named; see the log)"
      echo "  $build round $round: FAILED ($((SECONDS - start)) s):" $names
      for name in $names; do fail_logs["$build $name"]+=" $log"; done
    fi
  done
done

echo "stress-display: summary ($rounds rounds each)"
total=0
for build in "${builds[@]}"; do
  echo "  $build: ${failed_rounds[$build]} of $rounds rounds failed"
  total=$((total + failed_rounds[$build]))
done
while IFS= read -r key; do
  read -ra logs <<<"${fail_logs[$key]}"
  echo "  $key: failed ${#logs[@]} times"
  printf '    %s\n' "${logs[@]}"
done < <(printf '%s\n' "${!fail_logs[@]}" | sort | grep .)
[ $total -eq 0 ]
