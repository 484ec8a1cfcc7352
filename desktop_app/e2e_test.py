"""velmora_agent end to end under a virtual display: it starts and runs its loop, its page reaches
the dispatcher through the bridge, a second launch hands over and ends with 0 (with or without a
display) while the first keeps running and is revealed, closing the window ends it with 0, and
without a display the build failure ends it with 101."""

import os
import sys
import time
import unittest

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing")
)
from e2e_support import DesktopTestCase, PageServer  # noqa: E402

AGENT = os.environ.get("VELMORA_AGENT", "")
TITLE = "^Nuvari$"


class VelmoraAgentEndToEnd(DesktopTestCase):
    def visible_windows(self):
        found = self.tool("xdotool", "search", "--onlyvisible", "--name", TITLE)
        return found.stdout.split()

    def test_runs_answers_its_page_hands_over_second_launches_and_exits_when_main_closes(self):
        server = PageServer()
        self.addCleanup(server.close)
        first = self.start([AGENT], {"VELMORA_DEV_START_URL": server.url("agent.html")})

        report = server.report("agent", timeout=30)
        self.assertIsNotNone(report, "no report; stderr:\n" + first.err.text())
        results = report["results"]
        self.assertTrue(results["hasBridge"])
        self.assertEqual(results["refused"], {"rejected": "Command ui_get_zoom not allowed by ACL"})
        self.assertEqual(results["unknown"], {"rejected": "Command no_such_command not allowed by ACL"})
        self.assertEqual(
            results["argumentError"],
            {
                "rejected": "invalid args `path` for command `python_runner_use_local`: "
                "command python_runner_use_local missing required key path"
            },
        )
        self.assertEqual(
            results["updates"], {"resolved": {"version": "0.2.43", "enabled": False, "phase": "disabled"}}
        )
        self.assertTrue(self.wait_until(lambda: len(self.visible_windows()) == 1, 10))

        # Minimised, then a second launch: it ends with 0 and the first is shown. The hand-over time
        # is printed as a figure (the aim is under a second), not asserted.
        window = self.visible_windows()[0]
        self.tool("xdotool", "windowminimize", "--sync", window)
        self.assertTrue(self.wait_until(lambda: not self.visible_windows(), 10), "window did not minimise")
        started = time.monotonic()
        second = self.start([AGENT, "--ignored"])
        self.assertEqual(second.wait(timeout=10), 0, second.err.text())
        print("second launch handed over in %.3f s" % (time.monotonic() - started), file=sys.stderr)
        self.assertTrue(self.wait_until(lambda: self.visible_windows() == [window], 10), "main was not revealed")
        self.assertIsNone(first.poll(), "the first instance must keep running")

        # A second launch needs no display.
        headless = self.start([AGENT], {"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        self.assertEqual(headless.wait(timeout=10), 0, headless.err.text())
        self.assertIsNone(first.poll())

        self.tool("wmctrl", "-c", "Nuvari")
        self.assertEqual(first.wait(timeout=10), 0, first.err.text())

    def test_opens_its_own_start_page_without_a_test_page(self):
        first = self.start([AGENT])
        self.assertTrue(self.wait_until(lambda: len(self.visible_windows()) == 1, 15), first.err.text())
        first.terminate()
        self.assertEqual(first.wait(timeout=10), 0, first.err.text())


class VelmoraAgentWithoutDisplay(DesktopTestCase):
    def test_the_build_failure_names_the_product_and_ends_with_101(self):
        env = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}
        agent = self.start([AGENT], env)
        self.assertEqual(agent.wait(timeout=20), 101)
        agent.err.finish()
        self.assertRegex(agent.err.text(), r"^failed to build Nuvari desktop host: cannot open display: ")


if __name__ == "__main__":
    unittest.main()
