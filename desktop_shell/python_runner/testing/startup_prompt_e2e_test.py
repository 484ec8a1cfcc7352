"""The start-up offer to download the Python runner, under a virtual display: the dialog comes up
with its title and buttons, accepting it downloads the default runner in the background (the fake
installer, no network) with its events, and closing it downloads nothing."""

import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
from e2e_support import DesktopTestCase, node_program  # noqa: E402

HARNESS = os.environ.get("RUNNER_PROMPT_HARNESS", "")
TITLE = "安装 Python 代码运行器"


class StartupPrompt(DesktopTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="runner-prompt-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.resources = os.path.join(self.dir, "engine")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.resources)
        shutil.copy(os.path.join(HERE, "fake_installer.mjs"), os.path.join(self.resources, "install-python-runner.mjs"))
        self.record = os.path.join(self.dir, "record.json")
        # CI runs set CI, which suppresses the offer under test, as VELMORA_PYTHON_RUNNER=skip does.
        self.env = {k: v for k, v in self.env.items() if k not in ("CI", "VELMORA_PYTHON_RUNNER")}

    def start_harness(self):
        env = {"FAKE_INSTALLER_MODE": "success", "FAKE_INSTALLER_RECORD": self.record}
        return self.start([HARNESS, self.resources, self.data, node_program()], env)

    def dialog(self):
        search = lambda: self.tool("xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE).stdout.split()
        self.assertTrue(self.wait_until(lambda: bool(search()), 20), "no dialog " + TITLE)
        window = search()[0]
        self.tool("xdotool", "windowactivate", "--sync", window)
        return window

    def stop(self, harness):
        harness.send_signal(signal.SIGTERM)
        self.assertEqual(harness.wait(timeout=20), 0, harness.err.text())

    def test_accepting_downloads_the_default_runner_in_the_background(self):
        harness = self.start_harness()
        self.dialog()
        self.assertIsNotNone(harness.out.wait_for(lambda l: l == "[harness] start-up check done", 10),
                             "the check must not wait for the answer")
        # The confirming button "后台下载" has the focus.
        self.tool("xdotool", "key", "--clearmodifiers", "Return")
        self.assertIsNotNone(harness.out.wait_for(lambda l: l == "[harness] answer ok", 10), harness.out.text())
        done = harness.out.wait_for(lambda l: l.startswith("[harness] event python-runner-state ready"), 30)
        self.assertIsNotNone(done, harness.out.text() + harness.err.text())
        events = [l for l in harness.out.seen if l.startswith("[harness] event ")]
        self.assertEqual(events[0], "[harness] event python-runner-state downloading 0")
        with open(os.path.join(self.data, "python-runner", "config.json"), encoding="utf-8") as config:
            self.assertEqual(json.load(config)["source"], "default")
        with open(self.record, encoding="utf-8") as record:
            self.assertIn("--sha256", json.load(record)["argv"])
        self.stop(harness)

    def test_closing_the_dialog_downloads_nothing(self):
        harness = self.start_harness()
        self.dialog()
        self.tool("xdotool", "key", "--clearmodifiers", "Escape")
        self.assertIsNotNone(harness.out.wait_for(lambda l: l == "[harness] answer closed", 10), harness.out.text())
        self.stop(harness)
        self.assertNotIn("[harness] event", harness.out.text())
        self.assertFalse(os.path.exists(self.record), "no installer may run")


if __name__ == "__main__":
    unittest.main()
