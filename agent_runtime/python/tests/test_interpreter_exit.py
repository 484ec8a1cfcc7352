"""A turn still running on a daemon thread when the interpreter finalizes: the process must
exit cleanly, whichever of the turn's threads asks for the interpreter lock meanwhile."""
import os
import subprocess
import sys
import textwrap
import unittest

# The child starts a turn on a daemon thread, waits until the turn has reached the state
# named by its argument, and returns from the main thread. An object whose finalizer gives
# the lock up for a while keeps the interpreter finalizing long enough for the turn's
# threads to ask for the lock several times (the retry wait polls the host every 50 ms,
# the slow tool wakes every 20 ms).
CHILD = textwrap.dedent("""
    import json
    import sys
    import threading
    import time
    import types

    import orvanti_agent_runtime_native as native

    scenario = sys.argv[1]
    reached = threading.Event()

    def stream_llm(_request):
        if scenario == "retry_wait":
            return json.dumps({"ok": False, "error": "overloaded"})
        return json.dumps({"stream_id": "s"})

    frames = [{"kind": "chunk", "chunk": {"tool_call_delta": {"id": "c1", "name": "slow", "arguments": {}}}},
              {"kind": "done"}]

    def next_stream_chunk(_stream_id):
        return json.dumps(frames.pop(0) if frames else {"kind": "done"})

    def on_request_error(_request):
        return json.dumps({"kind": "retry", "delay_ms": 600000})

    def poll_control(_request):
        if scenario == "retry_wait" and not reached.is_set():
            # Answering this poll is the first thing the turn does between retries.
            reached.set()
        return "{}"

    def exec_tool(_call):
        reached.set()
        while True:
            time.sleep(0.02)

    def answer(reply):
        return lambda *_args: reply

    def turn():
        native.run_turn("{}", json.dumps([{"role": "user", "content": "hi"}]), "[]", "p", "m",
                        answer(None), stream_llm, next_stream_chunk, exec_tool, answer(False), answer(False),
                        answer(None), answer(None), answer("{}"), answer("{}"), poll_control, answer("{}"),
                        on_request_error, answer(True))

    class LingersAtFinalization:
        def __del__(self, sleep=time.sleep):  # bound now: module globals may be gone by then
            sleep(0.5)

    # Held by a module of its own: __main__'s globals stay alive with the turn's callables.
    holder = types.ModuleType("lingers_at_finalization")
    holder.lingers = LingersAtFinalization()
    sys.modules[holder.__name__] = holder
    del holder
    threading.Thread(target=turn, daemon=True).start()
    if not reached.wait(60):
        sys.exit("the turn never reached " + scenario)
    print("returning", flush=True)
""")

# The child starts a turn whose round has WIDE_ROUND concurrency-safe calls (distinct, so
# none is skipped as a duplicate) and returns from the main thread once the first one has
# started: the pool is still handing the others to threads, which would ask for the lock
# for the first time while the interpreter finalizes. Once the exit has begun the pool must
# start no more threads (each could only be parked): an atexit function registered before
# the module's own, and so run after it, reports the process gaining more than
# WIDE_EXIT_THREADS threads within a while (a submission in flight may still start one).
WIDE_ROUND = 400
WIDE_EXIT_THREADS = 32
WIDE_CHILD = textwrap.dedent("""
    import atexit
    import json
    import os
    import sys
    import threading
    import time

    width, exit_threads = int(sys.argv[1]), int(sys.argv[2])

    def report_threads_started_at_exit(window=0.5):
        at_exit = len(os.listdir("/proc/self/task"))
        deadline = time.monotonic() + window
        now = at_exit
        while now - at_exit <= exit_threads and time.monotonic() < deadline:
            time.sleep(0.005)
            now = len(os.listdir("/proc/self/task"))
        if now - at_exit > exit_threads:
            print("%d threads started after the interpreter began to exit" % (now - at_exit), file=sys.stderr)

    atexit.register(report_threads_started_at_exit)

    import orvanti_agent_runtime_native as native

    started = threading.Event()
    frames = [{"kind": "chunk", "chunk": {"tool_call_delta": {"id": "c%d" % i, "name": "wide", "arguments": {"n": i}}}}
              for i in range(width)]
    frames.append({"kind": "done"})

    def next_stream_chunk(_stream_id):
        return json.dumps(frames.pop(0) if frames else {"kind": "done"})

    def exec_tool(_call):
        started.set()
        return "{}"

    def answer(reply):
        return lambda *_args: reply

    def turn():
        native.run_turn("{}", json.dumps([{"role": "user", "content": "hi"}]), "[]", "p", "m",
                        answer(None), answer(json.dumps({"stream_id": "s"})), next_stream_chunk, exec_tool,
                        answer(True), answer(False), answer(None), answer(None), answer("{}"), answer("{}"),
                        answer("{}"), answer("{}"), answer("{}"), answer(True))

    threading.Thread(target=turn, daemon=True).start()
    if not started.wait(60):
        sys.exit("no tool call started")
    print("returning", flush=True)
""")
# A crash needs a thread to ask for its first state at the wrong moment of finalization,
# which one run in a few hits: enough runs to see it in nearly every test run.
WIDE_RUNS = 12


class InterpreterExitTest(unittest.TestCase):
    def test_a_turn_on_a_daemon_thread_lets_the_process_exit_cleanly(self):
        for scenario in ["retry_wait", "slow_tool"]:
            with self.subTest(scenario=scenario):
                child = subprocess.run([sys.executable, "-c", CHILD, scenario], capture_output=True, text=True,
                                       timeout=60, env=dict(os.environ))
                self.assertEqual((child.returncode, child.stdout, child.stderr), (0, "returning\n", ""))

    def test_a_wide_round_starting_on_a_daemon_thread_lets_the_process_exit_cleanly(self):
        outcomes = []
        for _ in range(WIDE_RUNS):
            child = subprocess.run([sys.executable, "-c", WIDE_CHILD, str(WIDE_ROUND), str(WIDE_EXIT_THREADS)],
                                   capture_output=True, text=True, timeout=60, env=dict(os.environ))
            outcomes.append((child.returncode, child.stdout, child.stderr))
        self.assertEqual(outcomes, [(0, "returning\n", "")] * WIDE_RUNS)


if __name__ == "__main__":
    unittest.main()
