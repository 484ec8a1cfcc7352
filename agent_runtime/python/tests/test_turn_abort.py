"""Exceptions that stop a turn, nested turns, and references left behind."""
import contextlib
import io
import sys
import threading
import unittest

import orvanti_agent_runtime_native as native
import orvanti_agent_runtime_probe as probe
from probe_turn import Recorder, SlowToolExecutor, run
from turn_args import PARAMETERS, arguments


class TurnAbortTest(unittest.TestCase):
    def test_interrupts_stop_the_turn_and_are_raised_after_running_jobs_finish(self):
        for exception in [KeyboardInterrupt(), SystemExit(3)]:
            with self.subTest(exception=type(exception).__name__):
                exec_tool = SlowToolExecutor()

                def poll_control(_request_json):
                    exec_tool.release()
                    raise exception

                wrap_up = Recorder(True)
                with self.assertRaises(type(exception)) as caught:
                    run([{"op": "exec", "calls": [{"name": "slow"}, {"name": "marker"}], "until_finished": 1},
                         {"op": "poll"}, {"op": "wrap_up"}],
                        exec_tool=exec_tool, poll_control=poll_control, wrap_up_may_drop_tools=wrap_up)
                self.assertIs(caught.exception, exception)
                self.assertEqual(len(exec_tool.finished), 1)  # the abandoned job was waited for
                self.assertEqual(wrap_up.calls, [])  # nothing ran after the interrupt

    def test_interrupt_in_emit_or_a_truth_callable_stops_the_turn_too(self):
        with self.assertRaises(KeyboardInterrupt):
            run([{"op": "emit", "kind": "x", "payload": {}}], emit=Recorder(KeyboardInterrupt()))
        with self.assertRaises(KeyboardInterrupt):
            run([{"op": "wrap_up"}], wrap_up_may_drop_tools=Recorder(KeyboardInterrupt()))

    def test_internal_fault_from_a_callable_is_printed_and_raised(self):
        fault = probe.InternalFault("broken")
        self.assertTrue(issubclass(probe.InternalFault, BaseException))
        self.assertFalse(issubclass(probe.InternalFault, Exception))
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr), self.assertRaises(probe.InternalFault) as caught:
            run([{"op": "pre_step"}], pre_step=Recorder(fault))
        self.assertIs(caught.exception, fault)
        self.assertIn("InternalFault: broken", stderr.getvalue())

    def test_nested_turn_on_the_same_thread_is_an_internal_fault(self):
        seen = []

        def pre_step(transcript_json):
            try:
                # The probe carries its own copy of the module's code, so the nested call
                # must go through the probe too.
                probe.run_script("[]", **arguments())
            except BaseException as error:  # noqa: B036 - the fault type derives from BaseException
                seen.append(error)
            return "{}"

        run([{"op": "pre_step"}], pre_step=pre_step)
        self.assertEqual(len(seen), 1)
        self.assertIs(type(seen[0]), probe.InternalFault)
        self.assertIn("inside a callable", str(seen[0]))

    def test_turn_started_on_another_thread_from_a_callable_runs(self):
        results = []

        def pre_step(transcript_json):
            thread = threading.Thread(target=lambda: results.append(probe.run_script("[]", **arguments())))
            thread.start()
            thread.join()
            return "{}"

        run([{"op": "pre_step"}], pre_step=pre_step)
        self.assertEqual(len(results), 1)
        self.assertIn('"role":"probe-log"', results[0])


class RealTurnAbortTest(unittest.TestCase):
    """The same rules with the module's own turn loop."""

    @staticmethod
    def quiet_arguments(**overrides):
        values = arguments(**{name: None for name in PARAMETERS[5:]})
        values.update(overrides)
        return values

    def test_interrupt_raised_by_emit_stops_a_real_turn(self):
        interrupt = KeyboardInterrupt()
        with self.assertRaises(KeyboardInterrupt) as caught:
            native.run_turn(**self.quiet_arguments(emit=Recorder(interrupt)))
        self.assertIs(caught.exception, interrupt)

    def test_nested_run_turn_from_a_callable_of_a_real_turn(self):
        seen = []

        def emit(kind, payload):
            try:
                native.run_turn(**self.quiet_arguments())
            except native.InternalFault as error:
                seen.append(error)

        result = native.run_turn(**self.quiet_arguments(emit=emit))
        self.assertIn('"history"', result)
        self.assertTrue(seen)

        def escaping_emit(kind, payload):
            native.run_turn(**self.quiet_arguments())

        with contextlib.redirect_stderr(io.StringIO()), self.assertRaises(native.InternalFault):
            native.run_turn(**self.quiet_arguments(emit=escaping_emit))


class ReferenceTest(unittest.TestCase):
    def test_a_turn_leaves_no_reference_behind(self):
        def callable_(*args):
            return '{"stream_id": "s", "kind": "done", "result": {"success": true}}'

        script = [{"op": "emit", "kind": "k", "payload": {}}, {"op": "poll"}, {"op": "sync_history"},
                  {"op": "sync_context"}, {"op": "stream"}, {"op": "exec", "calls": [{"name": "a"}, {"name": "b"}]},
                  {"op": "exec", "calls": [{"name": "slow"}], "wait_ms": 0}, {"op": "concurrency_safe"},
                  {"op": "dedup_exempt"}, {"op": "pre_step"}, {"op": "request_error"}, {"op": "before_completion"},
                  {"op": "post_tool_result"}, {"op": "wrap_up"}]
        run(script, **{name: callable_ for name in arguments() if name not in
                       ("config_json", "messages_json", "tools_json", "provider_name", "provider_model")})
        before = sys.getrefcount(callable_)
        for _ in range(3):
            run(script, **{name: callable_ for name in arguments() if name not in
                           ("config_json", "messages_json", "tools_json", "provider_name", "provider_model")})
        self.assertEqual(sys.getrefcount(callable_), before)
        self.assertEqual(probe.pending_releases(), 0)


if __name__ == "__main__":
    unittest.main()
