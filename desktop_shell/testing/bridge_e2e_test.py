"""The bridge between a page and the shell, end to end: the GTK/WebKit layer of the harness, a page
served by server.js, invocations answered by id, events, and frames that must not reach the shell."""

import json
import os
import signal
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import DesktopTestCase, PageServer  # noqa: E402

HARNESS = os.environ.get("ORVANTI_BRIDGE_HARNESS", "")


class BridgeEndToEnd(DesktopTestCase):
    def test_page_invokes_receives_events_and_frames_cannot_borrow_its_rights(self):
        top = PageServer()
        self.addCleanup(top.close)
        other = PageServer()
        self.addCleanup(other.close)
        harness = self.start([HARNESS, top.url("bridge.html?other=%d" % other.port)])

        report = self.wait_report(top, "bridge", timeout=30)
        results = report["results"]
        self.assertTrue(results["hasBridge"])
        self.assertEqual(results["snapshot"], {"resolved": {"phase": "idle"}})
        self.assertEqual(results["check"], {"resolved": {"phase": "idle", "version": "0.2.43"}})
        # The sync body's event and the worker's event both arrive, each before its answer; after
        # unlisten the first kind is no longer delivered.
        self.assertEqual(
            results["events"],
            [
                {"event": "python-runner-state", "payload": {"phase": "idle"}},
                {"event": "app-update-state", "payload": {"phase": "checking"}},
            ],
        )
        self.assertEqual(results["afterUnlisten"], {"resolved": {"phase": "idle"}})
        self.assertEqual(results["refused"], {"rejected": "Command ui_get_zoom not allowed by ACL"})
        self.assertEqual(results["unknown"], {"resolved": "0.2.43"})
        self.assertEqual(
            results["badArgs"],
            {
                "rejected": "invalid args `path` for command `python_runner_use_local`: "
                "invalid type: integer 5, expected a string"
            },
        )
        # Answers that finish in reverse order still settle their own invocations.
        self.assertEqual(
            results["concurrent"],
            [{"resolved": {"url": "1"}}, {"resolved": {"url": "2"}}, {"resolved": {"url": "3"}}],
        )
        self.assertEqual(results["cutText"], {"resolved": {"url": "cut \ufffd"}})
        self.assertRegex(
            results["deep"]["rejected"],
            r"^invalid bridge message: the arguments cannot be read: recursion limit exceeded",
        )
        self.assertEqual(results["hooked"], {"resolved": {"url": "4"}})
        self.assertEqual(results["hookSaw"], [["url"]], "the hook saw more than the page's own arguments")
        self.assertTrue(results["frozen"])
        self.assertEqual(results["zoom"], {"resolved": 1.25})
        before, after = results["widths"]
        self.assertAlmostEqual(after, before / 1.25, delta=2, msg="widths %r" % results["widths"])

        forger = self.wait_report(top, "forger", timeout=5)
        self.assertFalse(forger["hasBridge"], "sub-frames get no bridge of their own")
        # The forged posts never reached a command body: only the page's own two calls did.
        self.assertEqual(harness.out.text().count("[harness] body python_runner_snapshot"), 2)
        self.assertIsNone(other.report("foreign", timeout=1), "a frame from another origin loaded")

        harness.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(harness, 20), 0)
        harness.err.finish()
        errors = harness.err.text()
        self.assertEqual(errors.count("[bridge] ignored a message without the page's secret"), 2)
        self.assertIn("[bridge] refused a sub-frame from another origin", errors)

    def test_the_window_refuses_every_download_a_page_starts(self):
        server = PageServer()
        self.addCleanup(server.close)
        home = os.path.join(self.temp, "download-home")
        os.makedirs(home)
        # A page that starts downloads, and a window opened on an attachment.
        for start, refused in (
            ("downloads.html", ("downloads.html", "attachment?name=frame-download.txt")),
            ("attachment?name=top-download.txt", ("attachment?name=top-download.txt",)),
        ):
            harness = self.start([HARNESS, server.url(start)], {"HOME": home})
            for url in map(server.url, refused):
                self.wait_line(harness.err, lambda l: l == "[bridge] refused a download of " + url, 20,
                               "the refusal of " + url)
            harness.send_signal(signal.SIGTERM)
            self.assertEqual(self.wait_exit(harness, 20), 0)
        saved = [os.path.join(root, name) for root, _, names in os.walk(home) for name in names]
        self.assertEqual([path for path in saved if "download" in os.path.basename(path)], [])

    def dialog_state(self, harness, title):
        """The last state the harness printed for its dialog `title` (see bridge_harness.cc)."""
        prefix = "[harness] dialog %s: " % title
        return ([l for l in list(harness.out.seen) if l.startswith(prefix)] or [""])[-1][len(prefix):]

    def dialog(self, harness, title, state=lambda s: True, what="shown"):
        """Waits until the harness's dialog `title` has the focus and its state satisfies `state`."""
        self.focus(harness, "^%s$" % title)
        self.wait_for("the dialog %s %s and active" % (title, what),
                      lambda: self.dialog_state(harness, title).endswith(" active")
                      and state(self.dialog_state(harness, title)), 20)

    def test_dialogs_run_on_the_main_thread_for_worker_and_main_thread_callers(self):
        server = PageServer()
        self.addCleanup(server.close)
        chosen = os.path.join(self.temp, "python3.bin")
        with open(chosen, "w") as handle:
            handle.write("#")
        harness = self.start([HARNESS, server.url("dialogs.html")], stdin=subprocess.PIPE)

        # An async command waits on its worker while the folder dialog runs; cancelling resolves.
        self.dialog(harness, "Harness folder")
        self.keys(harness, "^Harness folder$", "Escape")
        folder = self.wait_report(server, "folder", timeout=15)
        self.assertEqual(folder["folder"], {"resolved": {"canceled": True, "filePaths": []}})

        # A sync command runs its dialog in a nested loop on the main thread; a path is chosen in the
        # location entry. The harness sets the entry's text whole: typed keys would race with the
        # entry's completion of the folders it reads in the background. Each step waits for the
        # state the dialog reports: the location entry is focused, then holds the whole path with
        # no completion offered, and the chooser would answer that file.
        title = "Pick a Python"
        self.dialog(harness, title)
        self.keys(harness, "^%s$" % title, "ctrl+l")
        self.dialog(harness, title, lambda s: s.startswith('entry ""'), "with its location entry")
        harness.stdin.write(("entry %s\t%s\n" % (title, chosen)).encode())
        harness.stdin.flush()
        self.dialog(harness, title, lambda s: s == 'entry "%s" file=%s active' % (chosen, chosen), "holding the path")
        # The chooser may check the file in the background before it answers; Return is given
        # again, to the dialog while it is still shown, until the page has its answer.
        picked = server.out.matching(lambda l: l.startswith("REPORT ") and json.loads(l[7:]).get("page") == "file")

        def answered():
            line = picked()
            if line is None and self.windows(harness, "^%s$" % title):
                self.keys(harness, "^%s$" % title, "Return")
            return line

        line = self.wait_for("the page's answer from the dialog " + title, answered, 30, step=2)
        self.assertEqual(json.loads(line[7:])["file"], {"resolved": chosen})

    def test_saving_over_an_existing_file_asks_first(self):
        server = PageServer()
        self.addCleanup(server.close)
        # An absolute path proposed by the page: one Return used to replace the file unasked.
        target = os.path.join(self.temp, "existing notes.md")
        with open(target, "w") as handle:
            handle.write("the user's notes\n")
        harness = self.start([HARNESS, server.url("save.html?path=" + urllib.parse.quote(target))])
        title, question = "Harness save", "^Replace file$"
        question_shown = lambda: bool(self.windows(harness, question))

        def confirm_name():
            """Return in the save dialog until it asks about replacing the file. The chooser may
            check the file in the background before it answers Return; while the question is up
            the chooser cannot take the focus, so each Return waits a while for the question."""
            self.dialog(harness, title, lambda s: s.endswith(" file=%s active" % target), "proposing " + target)

            def asked():
                if question_shown():
                    return True
                self.keys(harness, "^%s$" % title, "Return")
                return self.wait_until(question_shown, 5)

            self.wait_for("the save dialog to ask before replacing", asked, 60, step=0)

        # Declining keeps the file and the save dialog open; cancelling that answers the page.
        confirm_name()
        self.keys(harness, question, "Escape")
        self.wait_for("the question to close once declined", lambda: not question_shown(), 15)
        self.assertIsNone(server.report("save-declined", timeout=0.5), "declining answered the page")
        with open(target) as handle:
            self.assertEqual(handle.read(), "the user's notes\n")
        self.keys(harness, "^%s$" % title, "Escape")
        declined = self.wait_report(server, "save-declined", timeout=15)
        self.assertEqual(declined["result"], {"resolved": {"canceled": True, "filePath": None}})
        with open(target) as handle:
            self.assertEqual(handle.read(), "the user's notes\n")

        # Accepting replaces it.
        confirm_name()
        self.keys(harness, question, "alt+r")
        accepted = self.wait_report(server, "save-accepted", timeout=15)
        self.assertEqual(accepted["result"], {"resolved": {"canceled": False, "filePath": target}})
        with open(target) as handle:
            self.assertEqual(handle.read(), "second save\n")

        harness.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(harness, 10), 0)

if __name__ == "__main__":
    unittest.main()
