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

    def stop(self, harness):
        harness.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(harness, 20), 0, harness.err.text())

    def test_accepting_downloads_the_default_runner_in_the_background(self):
        harness = self.start_harness()
        self.wait_window(harness, "^%s$" % TITLE)
        # The check does not wait for the answer: it is done while the dialog is still open.
        self.wait_line(harness.out, lambda l: l == "[harness] start-up check done", 10, "the start-up check")
        self.assertTrue(self.windows(harness, "^%s$" % TITLE), "the dialog was answered before the check ended")
        # The confirming button "后台下载" has the focus.
        self.keys(harness, "^%s$" % TITLE, "Return")
        self.wait_line(harness.out, lambda l: l == "[harness] answer ok", 20, "the dialog's answer")
        self.wait_line(harness.out, lambda l: l.startswith("[harness] event python-runner-state ready"), 30,
                       "the runner's download")
        events = [l for l in harness.out.seen if l.startswith("[harness] event ")]
        self.assertEqual(events[0], "[harness] event python-runner-state downloading 0")
        with open(os.path.join(self.data, "python-runner", "config.json"), encoding="utf-8") as config:
            self.assertEqual(json.load(config)["source"], "default")
        with open(self.record, encoding="utf-8") as record:
            self.assertIn("--sha256", json.load(record)["argv"])
        self.stop(harness)

    def test_closing_the_dialog_downloads_nothing(self):
        harness = self.start_harness()
        self.keys(harness, "^%s$" % TITLE, "Escape")
        self.wait_line(harness.out, lambda l: l == "[harness] answer closed", 20, "the dialog's answer")
        self.stop(harness)
        self.assertNotIn("[harness] event", harness.out.text())
        self.assertFalse(os.path.exists(self.record), "no installer may run")


if __name__ == "__main__":
    unittest.main()
