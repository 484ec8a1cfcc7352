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

    def test_run_turn_signature_lists_the_19_parameters(self):
        signature = inspect.signature(native.run_turn)
        self.assertEqual(list(signature.parameters), PARAMETERS)
        for parameter in signature.parameters.values():
            self.assertIs(parameter.kind, inspect.Parameter.POSITIONAL_OR_KEYWORD)
            self.assertIs(parameter.default, inspect.Parameter.empty)
        self.assertIsNone(native.run_turn.__doc__)

    def test_reimport_in_same_interpreter_gives_the_same_module(self):
        self.assertIs(importlib.import_module("orvanti_agent_runtime_native"), native)

    def test_module_file_is_a_stable_abi_build(self):
        self.assertTrue(native.__file__.endswith("orvanti_agent_runtime_native.abi3.so"))


if __name__ == "__main__":
    unittest.main()
