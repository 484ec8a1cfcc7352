#!/usr/bin/env bash
# Builds the agent runtime under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, each in its own build directory, and runs its C++ tests and its Python
# adapter tests there (the sanitizer runtime preloaded into Debian's python3).
set -euo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3
tests_dir=agent_runtime/python/tests

run_python_tests() {  # build-dir preload-library tests...
  local build=$1 preload=$2
  shift 2
  for test in "$@"; do
    (cd "$tests_dir" &&
      LD_PRELOAD="$preload" PYTHONDONTWRITEBYTECODE=1 \
      PYTHONPATH="$OLDPWD/$build/agent_runtime:$OLDPWD/$build/agent_runtime/testing" \
      "$python" -m unittest "$test")
  done
}

echo "sanitize: address,undefined"
cmake -S . -B build-asan -G Ninja -DORVANTI_WERROR=ON -DORVANTI_COMPONENTS=agent_runtime \
  -DORVANTI_SANITIZE=address,undefined >/dev/null
cmake --build build-asan
for test in build-asan/agent_runtime/*_test; do "$test" --gtest_brief=1; done
# CPython is not built with ASan: its own allocations would show up as leaks.
ASAN_OPTIONS=detect_leaks=0 run_python_tests build-asan \
  "$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  test_callables test_host_adapters test_provider_adapter test_hook_adapters test_tool_executor \
  test_turn_abort test_run_turn_binding test_run_turn_inputs

echo "sanitize: thread"
cmake -S . -B build-tsan -G Ninja -DORVANTI_WERROR=ON -DORVANTI_COMPONENTS=agent_runtime \
  -DORVANTI_SANITIZE=thread >/dev/null
cmake --build build-tsan
build-tsan/agent_runtime/orvanti_agent_runtime_pool_test --gtest_brief=1
TSAN_OPTIONS=halt_on_error=1 run_python_tests build-tsan "$(g++ -print-file-name=libtsan.so)" \
  test_tool_executor test_turn_abort
echo "sanitize: all passed"
