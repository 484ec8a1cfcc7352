"""The rule for calling Python callables: failures as answers, and the truth-value rule."""
import unittest

import orvanti_agent_runtime_probe as probe
from probe_turn import Recorder, run


class BadStr(ValueError):
    def __str__(self):
        raise RuntimeError("no text")


class Outer:
    class Failure(Exception):
        pass


class Text(str):
    pass


class JsonCallableTest(unittest.TestCase):
    def test_answers(self):
        cases = [
            ("str", lambda text: text.upper(), ('{"A":1}', False)),
            ("str subclass", lambda text: Text("sub"), ("sub", False)),
            ("bytes holding JSON", lambda text: b'{"a":1}', ("", False)),
            ("None", lambda text: None, ("", False)),
            ("dict", lambda text: {"a": 1}, ("", False)),
            ("str with a lone surrogate", lambda text: "\ud800", ("", False)),
        ]
        for name, callable_, expected in cases:
            with self.subTest(name):
                self.assertEqual(probe.call_json(callable_, '{"a":1}'), expected)

    def test_failures_become_spaced_reply_objects(self):
        def raising(exception):
            def callable_(text):
                raise exception
            return callable_

        cases = [
            ("ValueError", raising(ValueError("boom")), '{"ok": false, "error": "ValueError: boom"}'),
            ("str() fails", raising(BadStr()), '{"ok": false, "error": "BadStr: <exception str() failed>"}'),
            ("nested qualname", raising(Outer.Failure("x")), '{"ok": false, "error": "Outer.Failure: x"}'),
            ("quotes and control characters", raising(KeyError('a"b')),
             '{"ok": false, "error": "KeyError: \'a\\"b\'"}'),
            ("lone surrogate", raising(ValueError("a\udc80b")), '{"ok": false, "error": "ValueError: a\ufffdb"}'),
            ("not callable", None, '{"ok": false, "error": "TypeError: \'NoneType\' object is not callable"}'),
            ("raise in a worker: interrupts are ordinary", raising(KeyboardInterrupt()),
             '{"ok": false, "error": "KeyboardInterrupt: "}'),
        ]
        for name, callable_, reply in cases:
            with self.subTest(name):
                self.assertEqual(probe.call_json(callable_, "{}"), (reply, True))

    def test_request_is_one_positional_str(self):
        recorder = Recorder("ok")
        probe.call_json(recorder, '{"x":"\u00e9"}')
        self.assertEqual(recorder.calls, [('{"x":"\u00e9"}',)])


def fake_numpy_bool(result):
    """A class that looks like NumPy's bool scalar type (numpy is not installed here)."""
    cls = type("bool_", (), {"__bool__": lambda self: result, "__module__": "numpy"})
    return cls()


class TruthValueTest(unittest.TestCase):
    def test_only_bools_count(self):
        cases = [
            (True, True, True),
            (False, False, False),
            (1, False, True),
            (0, False, True),
            ("yes", False, True),
            (None, False, True),
            (ValueError("x"), False, True),
            (fake_numpy_bool(True), True, True),
            (fake_numpy_bool(False), False, False),
            (fake_numpy_bool(1), False, True),  # __bool__ must give a bool
        ]
        script = [{"op": "concurrency_safe", "call": {"name": "t"}}, {"op": "dedup_exempt", "call": {"name": "t"}},
                  {"op": "wrap_up"}]
        for answer, yes_no, wrap_up in cases:
            with self.subTest(answer=answer):
                log = run(script, tool_concurrency_safe=Recorder(answer), tool_dedup_exempt=Recorder(answer),
                          wrap_up_may_drop_tools=Recorder(answer))
                # A failed question means false for the two tool questions and true for wrap-up.
                self.assertEqual(log, [yes_no, yes_no, wrap_up])

    def test_tool_questions_get_the_call_and_wrap_up_gets_nothing(self):
        safe, exempt, wrap = Recorder(True), Recorder(True), Recorder(True)
        run([{"op": "concurrency_safe", "call": {"name": "t", "arguments": "{\"a\": 1}", "id": "c"}},
             {"op": "dedup_exempt", "call": {"name": "u"}}, {"op": "wrap_up"}],
            tool_concurrency_safe=safe, tool_dedup_exempt=exempt, wrap_up_may_drop_tools=wrap)
        self.assertEqual(safe.calls, [('{"id":"c","name":"t","arguments":"{\\"a\\": 1}"}',)])
        self.assertEqual(exempt.calls, [('{"id":"","name":"u","arguments":{}}',)])
        self.assertEqual(wrap.calls, [()])


if __name__ == "__main__":
    unittest.main()
