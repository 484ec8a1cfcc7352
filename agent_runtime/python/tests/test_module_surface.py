import importlib
import inspect
import unittest

import orvanti_agent_runtime_native as native
from turn_args import PARAMETERS


class ModuleSurfaceTest(unittest.TestCase):
    def test_exports_in_order(self):
        self.assertEqual(native.__all__, ["run_turn", "__version__", "CORELOOP_API_VERSION"])
        self.assertEqual(native.__version__, "1.0.7")
        self.assertIs(type(native.CORELOOP_API_VERSION), int)
        self.assertEqual(native.CORELOOP_API_VERSION, 1)
        self.assertEqual(native.__doc__, "")

    def test_internal_fault_is_named_but_not_listed(self):
        self.assertTrue(issubclass(native.InternalFault, BaseException))
        self.assertFalse(issubclass(native.InternalFault, Exception))
        self.assertEqual((native.InternalFault.__module__, native.InternalFault.__qualname__),
                         ("orvanti_agent_runtime_native", "InternalFault"))
        self.assertNotIn("InternalFault", native.__all__)

    def test_run_turn_signature_lists_the_19_parameters(self):
        signature = inspect.signature(native.run_turn)
        self.assertEqual(list(signature.parameters), PARAMETERS)
        for parameter in signature.parameters.values():
            self.assertIs(parameter.kind, inspect.Parameter.POSITIONAL_OR_KEYWORD)
            self.assertIs(parameter.default, inspect.Parameter.empty)
        self.assertIsNone(native.run_turn.__doc__)

    def test_reimport_in_same_interpreter_gives_the_same_module(self):
        self.assertIs(importlib.import_module("orvanti_agent_runtime_native"), native)

    def test_a_second_interpreter_cannot_use_the_module(self):
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            try:
                import _interpreters as interpreters
            except ImportError:
                self.skipTest("no subinterpreter support")
        interpreter = interpreters.create()
        try:
            # Depending on the version, the import itself fails or run_turn refuses to run.
            code = ("import orvanti_agent_runtime_native as m\n"
                    "m.run_turn('{}', '[]', '[]', '', '', *([None] * 14))\n")
            try:
                failure = interpreters.run_string(interpreter, code)
            except interpreters.RunFailedError as error:
                failure = str(error)
            self.assertIsNotNone(failure)
            self.assertRegex(str(failure), r"ImportError|RuntimeError'?>?: run_turn\(\) called from an interpreter "
                                           r"that does not own the module")
        finally:
            interpreters.destroy(interpreter)

    def test_module_file_is_a_stable_abi_build(self):
        self.assertTrue(native.__file__.endswith("orvanti_agent_runtime_native.abi3.so"))


if __name__ == "__main__":
    unittest.main()
