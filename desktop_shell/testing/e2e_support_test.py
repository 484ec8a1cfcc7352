"""The end-to-end helpers against stand-in programs that hang: a wait that times out fails the test
with the program's output, its process tree and the windows (never a bare TimeoutExpired), and
ends the program; whatever a test leaves running, the helpers end when it ends, even a process
that ignores SIGTERM in a session of its own. A launch's host reports are the whole lines its
host's log gains after the launch."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (  # noqa: E402
    HOST_LOG_NAME, USER_DATA_VARIABLE, AppendedLines, DesktopTestCase, HostReports, alive)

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


class FollowingAnAppendedFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="appended-lines-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "log")

    def append(self, data):
        with open(self.path, "ab") as log:
            log.write(data)

    def test_only_whole_lines_appended_after_it_was_made(self):
        # An earlier run's lines, the last of them cut short by its end.
        self.append(b"earlier run\nearlier, cut")
        follower = AppendedLines(self.path)
        self.assertEqual(follower.lines(), [])
        # A line may be seen while it is still being written, even inside a character.
        for data, whole in (
            (b"first\nsec", ["first"]),
            (b"ond \xe4\xb8", ["first"]),
            (b"\xad\n", ["first", "second \u4e2d"]),
            (b"\n", ["first", "second \u4e2d", ""]),
        ):
            self.append(data)
            self.assertEqual(follower.lines(), whole)
        self.assertEqual(follower.text(), "first\nsecond \u4e2d\n")

    def test_a_file_made_after_it_is_followed_from_its_start(self):
        follower = AppendedLines(self.path)
        self.assertEqual(follower.lines(), [])
        self.append(b"one\ntwo\n")
        self.assertEqual(follower.lines(), ["one", "two"])

    def test_a_wait_takes_a_line_only_once_it_is_whole(self):
        follower = AppendedLines(self.path)
        wanted = lambda line: line.startswith("REPORT ")
        self.append(b"other\nREPORT {")
        self.assertIsNone(follower.wait_for(wanted, 0.1))
        self.append(b"}\n")
        self.assertEqual(follower.wait_for(wanted, 0.1), "REPORT {}")


# Appends a report of this run to the host's log in its data folder, as an application's host
# relay does, and stays.
REPORTER = r"""
import os, signal, sys
with open(os.path.join(os.environ[sys.argv[1]], sys.argv[2]), "a") as log:
    log.write('REPORT {"page": "started", "run": "this"}\n')
signal.pause()
"""


class HostReportsOfALaunch(DesktopTestCase):
    def test_a_launch_reads_only_its_own_reports_from_the_host_log(self):
        data = os.path.join(self.temp, "user-data")
        os.makedirs(data)
        with open(os.path.join(data, HOST_LOG_NAME), "w") as log:
            log.write('REPORT {"page": "started", "run": "earlier"}\nsome host output\n')
        launch = self.start([sys.executable, "-c", REPORTER, USER_DATA_VARIABLE, HOST_LOG_NAME],
                            {USER_DATA_VARIABLE: data})
        reports = HostReports(launch)
        self.assertEqual(self.wait_report(reports, "started", 20)["run"], "this")
        self.assertEqual(reports.records(), [{"page": "started", "run": "this"}])

    def test_a_launch_without_a_data_folder_has_no_host_log(self):
        launch = self.start([sys.executable, "-c", "pass"])
        with self.assertRaisesRegex(ValueError, "started without " + USER_DATA_VARIABLE):
            HostReports(launch)


if __name__ == "__main__":
    unittest.main()
