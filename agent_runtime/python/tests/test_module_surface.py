import ast
import importlib
import inspect
import json
import os
import subprocess
import sys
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



# Run in each interpreter: imports the module and says where that interpreter keeps the list
# of its stable ABI's symbols (its test package may be missing, as in Debian's python3).
PROBE = """
import importlib.util, json
import orvanti_agent_runtime_native as module
try:
    listing = importlib.util.find_spec("test.test_stable_abi_ctypes")
except ImportError:
    listing = None
print(json.dumps({"file": module.__file__, "symbol_list": listing.origin if listing else None}))
"""


def interpreters():
    """Every interpreter the build runs the tests with, else this one."""
    listed = os.environ.get("ORVANTI_TEST_INTERPRETERS")
    return listed.split(os.pathsep) if listed else [sys.executable]


def stable_abi_symbols(listing_path):
    """The names of SYMBOL_NAMES in an interpreter's generated stable ABI test, all platforms."""
    with open(listing_path, encoding="utf-8") as listing:
        tree = ast.parse(listing.read())
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Assign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(isinstance(t, ast.Name) and t.id == "SYMBOL_NAMES" for t in targets):
                names.update(c.value for c in ast.walk(node.value) if isinstance(c, ast.Constant))
    # Stable since 3.2, but left out of the 3.11 and 3.12 lists: trace-refs builds rename them.
    return names | {"PyModule_Create2", "PyModule_FromDefAndSpec2"}


def python_symbols_needed(module_path):
    """The interpreter's symbols that the module file leaves undefined."""
    listing = subprocess.run(["nm", "-D", "--undefined-only", module_path], capture_output=True, text=True,
                             check=True).stdout
    symbols = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}
    return {symbol for symbol in symbols if symbol.startswith(("Py", "_Py"))}


class StableAbiBuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probes = {}
        for interpreter in interpreters():
            child = subprocess.run([interpreter, "-c", PROBE], capture_output=True, text=True, timeout=60)
            cls.probes[interpreter] = (child.returncode, child.stdout, child.stderr)

    def test_the_one_module_file_imports_in_every_interpreter_found(self):
        self.assertTrue(self.probes)
        for interpreter, (returncode, stdout, stderr) in self.probes.items():
            with self.subTest(interpreter=interpreter):
                self.assertEqual(returncode, 0, stderr)
                self.assertEqual(os.path.realpath(json.loads(stdout)["file"]), os.path.realpath(native.__file__))

    def test_module_needs_no_symbol_outside_the_stable_abi(self):
        listings = {json.loads(stdout)["symbol_list"] for returncode, stdout, _ in self.probes.values()
                    if returncode == 0} - {None}
        if not listings:
            self.skipTest("no interpreter found ships the list of its stable ABI's symbols")
        needed = python_symbols_needed(native.__file__)
        self.assertIn("PyModule_Create2", needed)  # the listing was read at all
        for listing in sorted(listings):
            with self.subTest(listing=listing):
                self.assertEqual(needed - stable_abi_symbols(listing), set())


if __name__ == "__main__":
    unittest.main()
