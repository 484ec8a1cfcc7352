"""exec_tool on the blocking pool: parallel jobs, abandoned jobs and the failure texts."""
import json
import os
import signal
import sys
import threading
import time
import unittest
import warnings

import orvanti_agent_runtime_probe as probe
from probe_turn import Recorder, SlowToolExecutor, run


class ToolExecutorTest(unittest.TestCase):
    def test_eight_tools_run_together(self):
        barrier = threading.Barrier(8, timeout=10)

        def exec_tool(_call_json):
            barrier.wait()  # breaks, failing every call, unless all eight run at once
            return '{"result": {"success": true}}'

        calls = [{"id": str(i), "name": "meet"} for i in range(8)]
        log = run([{"op": "exec", "calls": calls}], exec_tool=exec_tool)
        self.assertEqual(log[0]["outcomes"], [{"result": {"success": True, "error": None, "data": None,
                                                          "message": None, "terminal": False,
                                                          "needsFollowup": False}}] * 8)

    def test_abandoned_job_delays_the_return_and_its_answer_is_dropped(self):
        exec_tool = SlowToolExecutor()

        def wrap_up():
            exec_tool.release()
            return False

        log = run([{"op": "exec", "calls": [{"name": "slow"}, {"name": "marker"}], "until_finished": 1},
                   {"op": "wrap_up"}], exec_tool=exec_tool, wrap_up_may_drop_tools=wrap_up)
        self.assertEqual(log[0]["outcomes"][0], "abandoned")
        self.assertEqual(log[1], False)  # the turn went on while the job ran
        self.assertEqual(len(exec_tool.finished), 1)  # ...and run_turn returned only after it finished

    def test_a_call_given_up_before_a_worker_took_it_is_never_made(self):
        called = []
        hold = threading.Event()

        def exec_tool(call_json):
            name = json.loads(call_json)["name"]
            called.append(name)
            if name == "busy":
                hold.wait(10)
            return '{"result": {"success": true}}'

        def wrap_up():
            hold.set()
            return True

        # One worker: "busy" holds it, so "queued" cannot start before its wait is given up;
        # "after" runs only once the worker has taken "queued" off the queue.
        log = run({"pool_threads": 1, "steps": [
            {"op": "exec", "calls": [{"name": "busy"}], "keep": True},
            {"op": "exec", "calls": [{"name": "queued"}], "wait_ms": 0},
            {"op": "wrap_up"},
            {"op": "exec", "calls": [{"name": "after"}]}]}, exec_tool=exec_tool, wrap_up_may_drop_tools=wrap_up)
        self.assertEqual(log[1]["outcomes"], ["abandoned"])
        self.assertIn("result", log[3]["outcomes"][0])
        self.assertEqual(called, ["busy", "after"])

    @unittest.skipIf("libtsan" in os.environ.get("LD_PRELOAD", ""),
                     "ThreadSanitizer cannot start threads after a multi-threaded fork")
    def test_a_forked_child_runs_tool_calls_too(self):
        # Worker threads outlive a turn, parked for the next one; a child made by fork() has
        # none of them and must not wait for one.
        ok = Recorder('{"result": {"success": true}}')
        run([{"op": "exec", "calls": [{"name": "a"}, {"name": "b"}]}], exec_tool=ok)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
            pid = os.fork()
        if pid == 0:
            code = 1
            try:
                log = run([{"op": "exec", "calls": [{"name": "c"}, {"name": "d"}], "wait_ms": 5000}], exec_tool=ok)
                code = 0 if all("result" in o for o in log[0]["outcomes"]) else 2
            finally:
                os._exit(code)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            self.fail("the child's tool calls never ran")
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_replies_and_failures(self):
        call = {"id": "c", "name": "t", "arguments": "{\"raw\": 1}"}
        cases = [
            ('{"result": {"success": true, "data": [1]}}', {"result": {
                "success": True, "error": None, "data": [1], "message": None, "terminal": False,
                "needsFollowup": False}}),
            ('{"ok": true}', {"failure": "tool result must be an object"}),
            ('{"ok": false}', {"failure": "tool executor failed"}),
            ('{"ok": false, "error": ""}', {"failure": ""}),
            (ValueError("disk full"), {"failure": "ValueError: disk full"}),
            # On a worker, an interrupt is an ordinary failure of that call.
            (KeyboardInterrupt(), {"failure": "KeyboardInterrupt: "}),
        ]
        for answer, outcome in cases:
            with self.subTest(answer=answer):
                tool = Recorder(answer)
                log = run([{"op": "exec", "calls": [call]}], exec_tool=tool)
                self.assertEqual(log[0]["outcomes"], [outcome])
                self.assertEqual(tool.calls, [('{"id":"c","name":"t","arguments":"{\\"raw\\": 1}"}',)])
        for answer in [None, "not json"]:
            failure = run([{"op": "exec", "calls": [call]}], exec_tool=Recorder(answer))[0]["outcomes"][0]["failure"]
            self.assertRegex(failure, r" at line 1 column \d+$")

    def test_internal_fault_in_a_job_fails_only_that_job(self):
        tool = Recorder(probe.InternalFault("broken invariant"))
        stderr, sys.stderr = sys.stderr, open("/dev/null", "w")  # the fault is printed with its traceback
        try:
            log = run([{"op": "exec", "calls": [{"name": "t"}]}, {"op": "wrap_up"}], exec_tool=tool,
                      wrap_up_may_drop_tools=Recorder(True))
        finally:
            sys.stderr.close()
            sys.stderr = stderr
        self.assertEqual(log[0]["outcomes"], [{"failure": "tool job failed: internal fault: broken invariant"}])
        self.assertEqual(log[1], True)

    def test_other_python_threads_run_during_the_turn(self):
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        thread = threading.Thread(target=ticker)
        thread.start()
        try:
            # The job waits for the ticker, so it can only finish if the lock is free meanwhile.
            def exec_tool(call_json):
                deadline = time.monotonic() + 5
                while len(ticks) < 20 and time.monotonic() < deadline:
                    time.sleep(0.01)
                return '{"result": {"success": true}}'

            log = run([{"op": "exec", "calls": [{"name": "t"}]}], exec_tool=exec_tool)
        finally:
            stop.set()
            thread.join()
        self.assertGreaterEqual(len(ticks), 20)
        self.assertIn("result", log[0]["outcomes"][0])


if __name__ == "__main__":
    unittest.main()
