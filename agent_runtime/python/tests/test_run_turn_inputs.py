"""run_turn's JSON inputs: RuntimeError texts, lenient configuration and tools, and the history."""
import json
import sys
import unittest

from orvanti_agent_runtime_native import run_turn
from turn_args import arguments


def history_of(messages_json):
    return run_turn(**arguments(messages_json=messages_json))


class InputErrorTest(unittest.TestCase):
    def assert_runtime_error(self, text_check, **overrides):
        with self.assertRaises(RuntimeError) as caught:
            run_turn(**arguments(**overrides))
        self.assertEqual(len(caught.exception.args), 1)
        text_check(caught.exception.args[0])

    def test_json_that_does_not_parse(self):
        for name, text in [("config_json", ""), ("config_json", "{"), ("messages_json", "[1,]"),
                           ("tools_json", "[] x"), ("config_json", "[" * 128 + "]" * 128)]:
            with self.subTest(name=name, text=text):
                self.assert_runtime_error(lambda message: self.assertRegex(message, r" at line \d+ column \d+$"),
                                          **{name: text})
        # 127 levels are accepted.
        run_turn(**arguments(config_json="[" * 127 + "]" * 127))

    def test_config_is_parsed_before_messages_and_tools(self):
        self.assert_runtime_error(lambda message: self.assertIn("line 1", message), config_json="{",
                                  messages_json="{", tools_json="{")

    def test_message_errors_keep_the_readers_text(self):
        cases = [
            ("{}", "messages must be an array"),
            ("null", "messages must be an array"),
            ('[{"role":"a"}, 5]', "message must be an object"),
            ('[{"content":"x"}]', "message.role required"),
            ('[{"role":"a","content":[1]}]', "content part must be an object"),
            ('[{"role":"a","tool_calls":[{"id":"x"}]}]', "tool call name required"),
            ('[{"role":"a","tool_calls":[[]]}]', "tool call must be an object"),
        ]
        for messages, text in cases:
            with self.subTest(messages=messages):
                self.assert_runtime_error(lambda message: self.assertEqual(message, text), messages_json=messages)

    def test_lenient_config_and_tools(self):
        for name, text in [("config_json", "null"), ("config_json", "[]"), ("config_json", "5"),
                           ("config_json", '{"max_rounds": "x", "budget": 1}'), ("tools_json", "{}"),
                           ("tools_json", "null"), ("tools_json", '[1, "search"]')]:
            with self.subTest(name=name, text=text):
                self.assertEqual(run_turn(**arguments(**{name: text})), '{"history":[]}')


class HistoryTest(unittest.TestCase):
    def test_without_usage_history_is_the_only_key(self):
        result = json.loads(run_turn(**arguments()))
        self.assertEqual(list(result), ["history"])

    def test_history_round_trips_with_the_writers_key_order(self):
        messages = [
            {"content": "hi", "role": "user"},
            {"role": "assistant", "reasoning": "", "tool_calls": [
                {"arguments": {"z": 1, "a": [1.0, -2, 18446744073709551615, 1e300]}, "name": "t", "id": "c"},
                {"name": "u", "arguments": "{\"raw\": true}"}]},
            {"role": "tool", "tool_call_id": "c", "name": "t",
             "content": [{"type": "image", "source": "QUJD"}, {"text": "ok", "type": "other"}]},
        ]
        text = run_turn(**arguments(messages_json=json.dumps(messages)))
        history = json.loads(text)["history"]
        self.assertEqual([list(m) for m in history], [["role", "content", "name", "tool_call_id", "tool_calls",
                                                       "reasoning", "reasoning_details"]] * 3)
        self.assertEqual(history[0]["content"], [{"type": "text", "text": "hi"}])
        self.assertEqual(history[1]["tool_calls"][0], {"id": "c", "name": "t",
                                                       "arguments": {"z": 1, "a": [1.0, -2, 18446744073709551615,
                                                                                   1e300]}})
        self.assertEqual(list(history[1]["tool_calls"][0]["arguments"]), ["z", "a"])
        self.assertEqual(history[1]["tool_calls"][1], {"id": "", "name": "u", "arguments": "{\"raw\": true}"})
        self.assertEqual(history[2]["content"], [{"type": "image", "source": "QUJD", "media_type": "image/png"},
                                                 {"type": "text", "text": "ok"}])
        # Number kinds survive as written: 1.0 stays a double, the integers stay integers.
        self.assertIn('"a":[1.0,-2,18446744073709551615,1e300]', text)
        # Feeding the history back in gives the same text: the writer's output is a fixed point.
        again = run_turn(**arguments(messages_json=json.dumps(history)))
        self.assertEqual(again, text)

    def test_text_is_compact_raw_utf8(self):
        text = history_of('[{"role":"user","content":"h\\u00e9 \\u2603 \\ud83d\\ude00 \\"q\\" \\u0007"}]')
        self.assertNotIn(" ", text.replace("h\u00e9 \u2603 \U0001F600 \\\"q\\\" \\u0007", ""))
        self.assertIn("h\u00e9 \u2603 \U0001F600", text)
        self.assertIn("\\u0007", text)

    def test_large_history_round_trips(self):
        messages = [{"role": "user", "content": f"m{i}"} for i in range(20000)]
        history = json.loads(history_of(json.dumps(messages)))["history"]
        self.assertEqual(len(history), 20000)
        self.assertEqual(history[-1]["content"][0]["text"], "m19999")


class RefCountTest(unittest.TestCase):
    def test_arguments_are_released_after_the_call(self):
        def callable_():
            pass

        provider = "provider-" + str(id(self))
        before = (sys.getrefcount(callable_), sys.getrefcount(provider))
        for _ in range(3):
            run_turn(**arguments(provider_name=provider, **{name: callable_ for name in
                                                             ["emit", "exec_tool", "poll_control", "pre_step"]}))
        self.assertEqual((sys.getrefcount(callable_), sys.getrefcount(provider)), before)


if __name__ == "__main__":
    unittest.main()
