"""Argument binding of run_turn: the TypeErrors, their exact texts and the order of checks."""
import unittest

from orvanti_agent_runtime_native import run_turn
from turn_args import PARAMETERS, arguments, positional


class BindingTest(unittest.TestCase):
    def assert_type_error(self, text, *args, **kwargs):
        with self.assertRaises(TypeError) as caught:
            run_turn(*args, **kwargs)
        self.assertEqual(caught.exception.args, (text,))

    def test_too_many_positional_arguments(self):
        self.assert_type_error("run_turn() takes 19 positional arguments but 20 were given", *positional(), None)
        # The count is checked before anything else, even an unknown keyword.
        self.assert_type_error("run_turn() takes 19 positional arguments but 21 were given",
                               *positional(), 1, 2, bogus=3)

    def test_keywords_are_checked_in_the_order_given(self):
        args = positional()
        self.assert_type_error("run_turn() got an unexpected keyword argument 'bogus'", *args[:3], bogus=1,
                               tools_json="[]")
        self.assert_type_error("run_turn() got multiple values for argument 'tools_json'", *args[:3],
                               tools_json="[]", bogus=1)
        self.assert_type_error("run_turn() got an unexpected keyword argument '\udcff'", **{"\udcff": 1})

    def test_missing_arguments_are_listed_in_parameter_order(self):
        cases = [
            (18, "run_turn() missing 1 required positional argument: 'wrap_up_may_drop_tools'"),
            (17, "run_turn() missing 2 required positional arguments: 'on_request_error' and "
                 "'wrap_up_may_drop_tools'"),
            (16, "run_turn() missing 3 required positional arguments: 'pre_step', 'on_request_error', and "
                 "'wrap_up_may_drop_tools'"),
        ]
        for given, text in cases:
            with self.subTest(given=given):
                self.assert_type_error(text, *positional()[:given])
        everything = ", ".join(f"'{name}'" for name in PARAMETERS[:-1]) + f", and '{PARAMETERS[-1]}'"
        self.assert_type_error(f"run_turn() missing 19 required positional arguments: {everything}")
        # Keyword problems come before missing ones.
        self.assert_type_error("run_turn() got an unexpected keyword argument 'x'", x=1)

    def test_texts_must_be_str_and_are_checked_in_parameter_order(self):
        class Custom:
            class Inner:
                pass

        cases = [
            ("config_json", b"{}", "bytes"),
            ("messages_json", None, "NoneType"),
            ("tools_json", 3, "int"),
            ("provider_name", Custom.Inner(), "BindingTest.test_texts_must_be_str_and_are_checked_in_parameter_order"
                                              ".<locals>.Custom.Inner"),
            ("provider_model", ["x"], "list"),
        ]
        for name, value, qualname in cases:
            with self.subTest(name=name):
                self.assert_type_error(f"argument '{name}': '{qualname}' object cannot be converted to 'PyString'",
                                       **arguments(**{name: value}))
        # The earlier parameter wins when two texts are wrong; missing arguments win over both.
        self.assert_type_error("argument 'messages_json': 'int' object cannot be converted to 'PyString'",
                               **arguments(messages_json=1, provider_model=2))
        values = arguments(config_json=1)
        del values["emit"]
        self.assert_type_error("run_turn() missing 1 required positional argument: 'emit'", **values)

    def test_str_subclass_is_a_text(self):
        class Text(str):
            pass

        result = run_turn(**arguments(config_json=Text("{}"), provider_name=Text("")))
        self.assertEqual(result, '{"history":[]}')

    def test_lone_surrogate_raises_the_codec_error(self):
        with self.assertRaises(UnicodeEncodeError):
            run_turn(**arguments(provider_name="\ud800"))

    def test_any_order_of_keywords_equals_positional(self):
        messages = '[{"role":"user","content":"x"}]'
        expected = run_turn(*positional(messages_json=messages))
        values = arguments(messages_json=messages)
        self.assertEqual(run_turn(**dict(reversed(list(values.items())))), expected)
        self.assertEqual(run_turn(*positional(messages_json=messages)[:7], **{k: values[k] for k in PARAMETERS[7:]}),
                         expected)

    def test_callables_are_not_checked(self):
        values = arguments(**{name: None for name in PARAMETERS[5:]})
        self.assertEqual(run_turn(**values), '{"history":[]}')


if __name__ == "__main__":
    unittest.main()
