"""exec_tool on the blocking pool: parallel jobs, abandoned jobs and the failure texts."""
import sys
import threading
import time
import unittest

import orvanti_agent_runtime_probe as probe
from probe_turn import Recorder, run


def sleeping_tool(seconds, finished=None):
    def exec_tool(call_json):
        time.sleep(seconds)
        if finished is not None:
            finished.append(call_json)
        return '{"result": {"success": true}}'
    return exec_tool


class ToolExecutorTest(unittest.TestCase):
    def test_eight_sleeping_tools_run_together(self):
        calls = [{"id": str(i), "name": "sleep"} for i in range(8)]
        started = time.monotonic()
        log = run([{"op": "exec", "calls": calls}], exec_tool=sleeping_tool(0.3))
        elapsed = time.monotonic() - started
        self.assertEqual([o["result"]["success"] for o in log[0]["outcomes"]], [True] * 8)
        self.assertLess(elapsed, 1.0)

    def test_abandoned_job_delays_the_return_and_its_answer_is_dropped(self):
        finished = []
        started = time.monotonic()
        log = run([{"op": "exec", "calls": [{"name": "slow"}], "wait_ms": 50}, {"op": "wrap_up"}],
                  exec_tool=sleeping_tool(0.4, finished), wrap_up_may_drop_tools=Recorder(False))
        elapsed = time.monotonic() - started
        self.assertEqual(log[0]["outcomes"], ["abandoned"])
        self.assertEqual(log[1], False)  # the turn went on while the job ran
        self.assertEqual(len(finished), 1)  # ...and run_turn returned only after it finished
        self.assertGreaterEqual(elapsed, 0.4)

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
