"""velmora_agent's clipboard reads under a flood, from a packaged install with the stand-in host
under a virtual display: thousands of reads in flight at once are all answered while another
program owns the clipboard, and reads pending on an owner that never answers do not hold up the
exit on SIGTERM."""

import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing")
)
from e2e_support import DesktopTestCase, HostReports, make_install, node_program  # noqa: E402

AGENT = os.environ.get("VELMORA_AGENT", "")
COPIED = "copied before the flood \u6587"
# Generous for a loaded machine: once the loop is asked to end, nothing it waits for is the owner's.
EXIT_BOUND = 15


class ClipboardFlood(DesktopTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmora-flood-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def own_clipboard(self, text):
        """Another program (xclip, left running) owns the clipboard with `text`; returns it once
        the text can be read back."""
        source = os.path.join(self.root, "copied")
        with open(source, "w", encoding="utf-8") as handle:
            handle.write(text)
        # Ended with the test by SIGKILL, which ends a stopped owner too. It prints a line for
        # every request: that goes nowhere, so that an owner never waits for the test to read it.
        owner = self.start(["sh", "-c", 'exec xclip -quiet -selection clipboard -i "$0" 2>/dev/null', source])
        paste = lambda: self.tool("xclip", "-selection", "clipboard", "-o").stdout
        self.wait_for("xclip to serve the text", lambda: paste() == text, 15)
        return owner

    def start_flood(self, count, commands):
        program = make_install(self.root, AGENT, index_page="clipboard_flood.html")
        pages = os.path.join(self.root, "node-host", "app-dist", "products", "nuvari", "pages")
        with open(os.path.join(pages, "flood.json"), "w") as config:
            json.dump({"count": count, "commands": commands}, config)
        return self.start([program], {"VELMORA_TAURI_NODE": node_program(),
                                      "VELMORA_USER_DATA_DIR": os.path.join(self.root, "user-data")})

    def report(self, agent, key, timeout):
        return self.wait_report_where(HostReports(agent), lambda record: key in record, timeout, "a report %r" % key)

    def test_thousands_of_reads_in_flight_are_all_answered(self):
        self.own_clipboard(COPIED)
        agent = self.start_flood(3000, ["host_read_clipboard_text", "host_read_clipboard"])
        # Generous: under ASan on two heavily loaded cores, sending the 3,000 calls has outlasted a
        # minute.
        self.report(agent, "sent", 120)
        done = self.report(agent, "answered", 120)
        self.assertIsNone(agent.poll(), agent.err.text())
        self.assertEqual(done["tally"], {
            json.dumps({"ok": True, "value": COPIED}, separators=(",", ":"), ensure_ascii=False): 1500,
            json.dumps({"ok": True, "value": {"text": COPIED, "files": []}}, separators=(",", ":"),
                       ensure_ascii=False): 1500,
        })
        agent.terminate()
        self.assertEqual(self.wait_exit(agent, EXIT_BOUND, "SIGTERM to end the application"), 0, agent.err.text())

    def test_reads_pending_on_an_owner_that_never_answers_do_not_hold_up_the_exit(self):
        owner = self.own_clipboard(COPIED)
        os.kill(owner.pid, signal.SIGSTOP)
        agent = self.start_flood(40, ["host_read_clipboard_text", "host_read_clipboard"])
        self.report(agent, "sent", 60)
        agent.terminate()
        code = self.wait_exit(agent, EXIT_BOUND, "SIGTERM to end the application")
        self.assertEqual(code, 0, agent.err.text())


if __name__ == "__main__":
    unittest.main()
