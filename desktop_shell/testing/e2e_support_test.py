"""The end-to-end helpers against stand-in programs that hang: a wait that times out fails the test
with the program's output, its process tree and the windows (never a bare TimeoutExpired), and
ends the program; whatever a test leaves running, the helpers end when it ends, even a process
that ignores SIGTERM in a session of its own."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import DesktopTestCase, alive  # noqa: E402

# Ignores SIGTERM, says so on both streams, prints a line as long as a page's picture, and starts
# two children that sleep: one below it and one in a session of its own, re-parented away from it
# (as a host's job guard is). Prints their pids.
STAND_IN = r"""
import signal, subprocess, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
below = subprocess.Popen(["sleep", "1000"])
away = subprocess.Popen(["setsid", "-f", "sh", "-c", "echo $$; exec sleep 1001"], stdout=subprocess.PIPE)
print("stand-in output on stdout", flush=True)
print("a huge line " + "y" * 100000, flush=True)
print("stand-in output on stderr", file=sys.stderr, flush=True)
print("children %d %s" % (below.pid, away.stdout.readline().decode().strip()), flush=True)
while True:
    time.sleep(1)
"""

seen = {}  # what the inner tests saw, for the outer test's checks


def inner_tests():
    """Tests run by the ones below, which check how they end: made here, so that the loader does
    not find them in the module and run them on their own."""

    class Inner(DesktopTestCase):
        def start_stand_in(self):
            hung = self.start([sys.executable, "-c", STAND_IN])
            line = self.wait_line(hung.out, lambda l: l.startswith("children "), 20, "the stand-in's children")
            seen["pids"] = [hung.pid] + [int(pid) for pid in line.split()[1:]]
            return hung

        def test_waits_for_an_exit_that_never_comes(self):
            hung = self.start_stand_in()
            hung.terminate()
            self.wait_exit(hung, 2)

        def test_leaves_its_program_running(self):
            self.start_stand_in()

    return Inner


def run_inner(name):
    result = unittest.TestResult()
    seen.clear()
    unittest.TestSuite([inner_tests()(name)]).run(result)
    return result


class WaitHelpers(unittest.TestCase):
    def test_a_planted_hang_fails_with_its_output_process_tree_and_windows(self):
        result = run_inner("test_waits_for_an_exit_that_never_comes")
        self.assertEqual(result.errors, [], "an error instead of a failure")
        self.assertEqual(len(result.failures), 1, "the hang did not fail the test")
        message = result.failures[0][1]
        self.assertNotIn("TimeoutExpired", message)
        self.assertRegex(message, r"timed out after 2 s waiting for python[0-9.]* to exit")
        stdout = message.index("stdout:\n")
        stderr = message.index("stderr:\n")
        self.assertIn("stand-in output on stdout", message[stdout:stderr])
        self.assertIn("stand-in output on stderr", message[stderr:])
        # A huge line is cut, saying how much of it is left out.
        self.assertIn("a huge line " + "y" * 1988 + "... (98012 more characters cut)\n", message[stdout:stderr])
        self.assertNotIn("y" * 1989, message)
        stand_in, below, away = seen["pids"]
        tree = message[message.index("--- process tree:\n"):message.index("--- windows:\n")]
        # The stand-in, its child indented below it, and the child it started in another session.
        self.assertRegex(tree, r"(?m)^%d \S+ .*python.*\n  %d \S+ sleep 1000$" % (stand_in, below))
        self.assertRegex(tree, r"(?m)^%d \S+ sleep 1001$" % away)
        self.assertIn("managed (wmctrl -lp):", message)
        for pid in seen["pids"]:
            self.assertFalse(alive(pid), "process %d outlived the failed test" % pid)

    def test_what_a_test_leaves_running_ends_with_it(self):
        result = run_inner("test_leaves_its_program_running")
        self.assertEqual((result.errors, result.failures), ([], []))
        self.assertEqual(len(seen["pids"]), 3)
        for pid in seen["pids"]:
            self.assertFalse(alive(pid), "process %d outlived its test" % pid)


if __name__ == "__main__":
    unittest.main()
