#!/usr/bin/env bash
# Builds the C++ code of common/, agent_runtime/, egress_proxy/ and the desktop application's
# GUI-free layers under sanitizers, each build in its own directory, and runs the tests there:
#   build-asan/  AddressSanitizer with LeakSanitizer, and UndefinedBehaviorSanitizer: every C++
#                test (the desktop's display tests without leak checking, its soaks shortened),
#                the proxy's end-to-end tests (the instrumented binary driven from Python), and the agent
#                runtime's Python tests with the sanitizer runtimes preloaded into Debian's python3
#                (leak checking off there: CPython is not built with ASan and never frees
#                everything at exit; the C++ tests and the soak test judge leaks).
#   build-tsan/  ThreadSanitizer: the blocking pool's tests, the proxy's tests with its
#                end-to-end runs, the Python tests that drive the pool through the module, and the
#                desktop's threaded parts: task pool, main-thread queue, single-instance hand-over,
#                dispatcher, host jobs, launch and output relay, runner state, the runner
#                download (installer reader, cancellation, state), update state and controller,
#                and the update's transfers against a loopback HTTPS server.
#   scripts/sanitize.sh [asan|tsan]...   (both by default)
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)
jobs=$(nproc)
python=/usr/bin/python3
tests_dir=agent_runtime/python/tests

# -O1 with line tables keeps the builds quick on two cores and the reports readable. GCC 12's
# mismatched-new-delete warning misfires on Asio's coroutine frame allocator once ASan
# instruments it, so that one warning is off here; the ordinary build still checks it.
configure() {  # build-dir sanitizers [extra flags]
  cmake -S . -B "$1" -G Ninja -DORVANTI_WERROR=ON -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1 -g1 -Wno-mismatched-new-delete ${3:-}" -DCMAKE_C_FLAGS="-O1 -g1 ${3:-}" \
    -DORVANTI_COMPONENTS="agent_runtime;egress_proxy;desktop_shell;desktop_app" -DORVANTI_BUILD_DESKTOP=ON \
    -DORVANTI_SANITIZE="$2" >/dev/null
}

run_python_tests() {  # build-dir preload-libraries tests...
  local build=$1 preload=$2 failed=0 log
  shift 2
  log=$build/python-tests.log
  for test in "$@"; do
    if (cd "$tests_dir" &&
        LD_PRELOAD="$preload" PYTHONDONTWRITEBYTECODE=1 \
        PYTHONPATH="$OLDPWD/$build/agent_runtime:$OLDPWD/$build/agent_runtime/testing" \
        "$python" -m unittest "$test") >"$log" 2>&1; then
      echo "   $test: $(grep -E '^Ran ' "$log")"
    else
      echo "   $test: FAILED"
      tail -n 60 "$log"
      failed=1
    fi
  done
  return $failed
}

# Names of the gtest cases of some test executables, as one anchored ctest pattern.
gtest_pattern() {
  local names
  names=$(for exe in "$@"; do
    "$exe" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}'
  done | paste -sd'|')
  echo "${names//./\\.}"
}

# UndefinedBehaviorSanitizer's checks without vptr: to tell whether memory is readable its runtime
# opens a pipe, so once descriptors run out (a case the proxy's tests provoke) every virtual call
# reads as an "invalid vptr".
ubsan_checks=shift,integer-divide-by-zero,unreachable,vla-bound,null,return,signed-integer-overflow
ubsan_checks+=,bounds,alignment,object-size,nonnull-attribute,returns-nonnull-attribute,bool,enum
ubsan_checks+=,pointer-overflow,builtin

# The desktop's tests that need a display: every desktop test that is not a GoogleTest case (those
# are named Suite.Case) runs under run_headless.sh. Under ASan they run without leak checking
# (fontconfig and GTK keep allocations for the process's life, which LeakSanitizer reports at
# exit); ThreadSanitizer leaves them out (see desktop_shell/README.md).
display_tests() {  # build-dir -> an alternation of anchored names
  local names
  names=$(ctest --test-dir "$1" -N | awk '/Test +#/ {print $3}' | grep -E '^(desktop|velmora)_' | grep -v '\.') || {
    echo "sanitize: no display tests in $1" >&2
    return 1
  }
  sed 's/$/$/' <<<"$names" | paste -sd'|'
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for kind in "${kinds[@]}"; do
  case $kind in
    asan)
      echo "sanitize: address,undefined"
      configure build-asan "address,$ubsan_checks"
      cmake --build build-asan -j"$jobs"
      display=$(display_tests build-asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1 \
        ctest --test-dir build-asan --output-on-failure -j"$jobs" -E "^(agent_runtime\\.|$display)" || status=1
      # The soaks run shorter here: the sanitizer looks for faults, and a few minutes of the
      # instrumented application find what the full length would.
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 VELMORA_SOAK_LAUNCHES=20 VELMORA_SOAK_SECONDS=20 \
        ctest --test-dir build-asan --output-on-failure -j"$jobs" -R "^($display)" || status=1
      # The C++ runtime is preloaded too: otherwise ASan cannot find the real __cxa_throw when
      # the module throws inside an interpreter that does not link it.
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 run_python_tests build-asan \
        "$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so) $(g++ -print-file-name=libstdc++.so)" \
        $(cd "$tests_dir" && ls test_*.py | sed 's/\.py$//') || status=1
      ;;
    tsan)
      echo "sanitize: thread"
      # GCC warns that ThreadSanitizer cannot see Asio's atomic_thread_fence; Asio's fences sit
      # beside mutexes and atomics that it does see, so the warning is off for this build.
      configure build-tsan thread -Wno-tsan
      cmake --build build-tsan -j"$jobs" --target orvanti_agent_runtime_pool_test orvanti_egress_core_test \
        orvanti-egress-proxy orvanti_agent_runtime orvanti_agent_runtime_probe \
        orvanti_desktop_core_test orvanti_desktop_glib_test desktop_shell_host_test desktop_shell_update_test \
        desktop_shell_host_launch_test desktop_shell_host_boot_test desktop_shell_python_runner_test \
        desktop_shell_python_runner_commands_test desktop_shell_update_loopback_test
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-glib.supp"
      ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
        -R "^($(gtest_pattern build-tsan/agent_runtime/orvanti_agent_runtime_pool_test \
          build-tsan/egress_proxy/orvanti_egress_core_test build-tsan/desktop_shell/orvanti_desktop_core_test \
          build-tsan/desktop_shell/gtk/orvanti_desktop_glib_test build-tsan/desktop_shell/host/desktop_shell_host_test \
          build-tsan/desktop_shell/update/desktop_shell_update_test \
          build-tsan/desktop_shell/host/desktop_shell_host_launch_test \
          build-tsan/desktop_shell/host/desktop_shell_host_boot_test \
          build-tsan/desktop_shell/python_runner/desktop_shell_python_runner_test \
          build-tsan/desktop_shell/python_runner/desktop_shell_python_runner_commands_test \
          build-tsan/desktop_shell/update/desktop_shell_update_loopback_test))\$" || status=1
      # The proxy's end-to-end tests through the instrumented binary, but for the one that pushes a
      # 64 MiB body: under ThreadSanitizer's slowdown it outlasts the test's per-step limit.
      (cd egress_proxy &&
        ORVANTI_EGRESS_PROXY="$OLDPWD/build-tsan/egress_proxy/orvanti-egress-proxy" PYTHONDONTWRITEBYTECODE=1 \
        "$python" -m unittest $("$python" -c '
import unittest
def names(suite):
    for item in suite:
        yield from names(item) if isinstance(item, unittest.TestSuite) else [item.id()]
print(" ".join(n for n in names(unittest.defaultTestLoader.loadTestsFromName("proxy_e2e_test"))
               if not n.endswith("test_recorded_body_is_bounded_but_forwarded_whole")))
') >"$OLDPWD/build-tsan/proxy-e2e.log" 2>&1 && echo "   proxy end-to-end: $(grep -E "^Ran " "$OLDPWD/build-tsan/proxy-e2e.log")") ||
        { tail -n 60 build-tsan/proxy-e2e.log; status=1; }
      run_python_tests build-tsan \
        "$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)" \
        test_tool_executor test_turn_abort || status=1
      ;;
    *)
      echo "unknown sanitizer build: $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
[ $status -eq 0 ] && echo "sanitize: all passed"
exit $status
