"""velmora_agent's clipboard, dialog and screenshot commands from a page, under a virtual display:
text and files copied by another program (xclip) reach host_read_clipboard, the page's picture is
pasted elsewhere as image/png pixel for pixel, and native dialogs answered with xdotool save the
exact bytes, or resolve as cancelled."""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing")
)
from e2e_support import DesktopTestCase, HostReports, make_install, node_program  # noqa: E402

AGENT = os.environ.get("VELMORA_AGENT", "")


class HostServicesEndToEnd(DesktopTestCase):
    def copy(self, target, data):
        """Another program puts `data` on the clipboard under `target` (xclip serves it meanwhile)."""
        subprocess.run(
            ["xclip", "-selection", "clipboard", "-t", target, "-i"],
            input=data,
            env=self.env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=True,
            timeout=20,
        )

    def paste(self, target):
        return subprocess.run(
            ["xclip", "-selection", "clipboard", "-o", "-t", target],
            env=self.env,
            capture_output=True,
            check=True,
            timeout=20,
        ).stdout

    def answer_with_path(self, agent, title, path, select_key, confirm_key="Return", replacing=False):
        """Puts `path` into the dialog's focused entry, the text `select_key` selects, and confirms.
        The path arrives as one paste: typed keys race with the entry's completion of the folders
        it reads in the background, which can change the text as it is typed. The paste is from an
        xclip that ends once the test's probe and the paste have each read the path, so the key
        sent after its end reaches the dialog after the pasted text. `replacing`: the path names an
        existing file, so the dialog must ask before replacing it, and the test accepts."""
        feeder = self.start(["xclip", "-quiet", "-loops", "2", "-selection", "clipboard", "-i"],
                            stdin=subprocess.PIPE)
        feeder.stdin.write(path.encode("utf-8"))
        feeder.stdin.close()
        self.wait_for("xclip to own the clipboard",
                      lambda: self.tool("xclip", "-selection", "clipboard", "-o").stdout == path, 20)
        self.keys(agent, "^%s$" % title, select_key, "ctrl+v")
        self.wait_exit(feeder, 20, "the dialog to paste the path")
        # The chooser may check the path in the background before it answers; the key is given
        # again, to the dialog while it is still shown and asks nothing, until the dialog has gone.
        # While the question is up the chooser cannot take the focus (a key meant for it would
        # answer the question), so each key waits a while for its effect: the question or the end.
        # Once the question is accepted no key goes to the chooser any more: it closes by itself,
        # and a key sent as it closes would reach the page's next dialog.
        asked = []
        question = "^Replace file$"
        shown = lambda: self.windows(agent, "^%s$" % title)

        def answered():
            if self.windows(agent, question):
                asked.append(True)
                self.keys(agent, question, "alt+r")
                self.wait_for("the dialog %s to close once replacing was accepted" % title,
                              lambda: not shown(), 20)
                return True
            if not shown():
                return True
            self.keys(agent, "^%s$" % title, confirm_key)
            self.wait_until(lambda: self.windows(agent, question) or not shown(), 10)
            return False

        self.wait_for("the dialog %s to take the path" % title, answered, 60, step=0)
        self.assertEqual(bool(asked), replacing,
                         "the dialog %s asked before replacing: %s" % (title, bool(asked)))

    def test_clipboard_screenshot_and_dialogs_from_the_page(self):
        root = tempfile.mkdtemp(prefix="velmora-install-")
        self.addCleanup(shutil.rmtree, root, True)
        program = make_install(root, AGENT, index_page="host_services.html")
        # File choosers open on the working folder instead of the recently used files, where
        # a folder cannot be chosen by typing its path.
        settings = os.path.join(self.env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "keyfile"), "w") as handle:
            handle.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        agent = self.start(
            [program],
            {
                "VELMORA_TAURI_NODE": node_program(),
                "VELMORA_USER_DATA_DIR": os.path.join(root, "user-data"),
                "GSETTINGS_BACKEND": "keyfile",
            },
        )
        server = HostReports(agent)
        self.wait_report(server, "loaded", timeout=30)

        # Text copied elsewhere, line ends and all.
        text = "\u4e2d\u6587 copied\r\n\tsecond line "
        self.copy("UTF8_STRING", text.encode("utf-8"))
        report = self.wait_report(server, "text", timeout=15)
        self.assertEqual(report["content"], {"text": text, "files": []})
        self.assertEqual(report["plain"], {"resolved": text})

        # Files copied elsewhere: local paths only, named by their last component.
        self.copy(
            "text/uri-list",
            b"file:///home/ann/My%20Report.pdf\r\nhttps://example.invalid/x\r\nfile:///srv/photos/\r\n",
        )
        report = self.wait_report(server, "files", timeout=15)
        self.assertEqual(
            report["content"],
            {
                "text": "",
                "files": [
                    {"name": "My Report.pdf", "path": "/home/ann/My Report.pdf"},
                    {"name": "photos", "path": "/srv/photos/"},
                ],
            },
        )
        self.assertEqual(report["plain"], {"resolved": ""})

        # The page's picture: refused transfers first, then the one that lands on the clipboard.
        report = self.wait_report(server, "screenshot", timeout=15)
        self.assertEqual(
            report["mismatch"],
            {"resolved": {"success": False, "error": "Screenshot dimensions changed during transfer"}},
        )
        self.assertEqual(report["prefixed"], {"rejected": "Invalid symbol 58, offset 4."})
        self.assertEqual(report["accepted"], {"resolved": {"success": True, "width": 64, "height": 48}})
        targets = self.paste("TARGETS").decode().split()
        self.assertIn("image/png", targets)
        self.assertIn("image/bmp", targets)
        png = self.paste("image/png")
        self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
        pasted = subprocess.run(
            ["convert", "png:-", "-depth", "8", "rgba:-"], input=png, capture_output=True, check=True, timeout=20
        ).stdout
        self.assertEqual(pasted, base64.b64decode(report["pixels"]), "the pasted pixels differ from the page's")

        # A save dialog answered with a path: an existing longer file ends up holding exactly the bytes.
        target = os.path.join(self.temp, "saved notes.md")
        with open(target, "wb") as handle:
            handle.write(b"x" * 4096)
        self.answer_with_path(agent, "Save harness", target, "ctrl+a", replacing=True)
        report = self.wait_report(server, "save", timeout=15)
        self.assertEqual(report["result"], {"resolved": {"canceled": False, "filePath": target}})
        with open(target, "rb") as handle:
            self.assertEqual(handle.read(), "\u4e2d\u6587 notes\r\nsecond line\r\n".encode("utf-8"))
        self.assertEqual(sorted(os.listdir(self.temp)).count("saved notes.md"), 1)
        self.assertFalse([name for name in os.listdir(self.temp) if name.endswith(".tmp")])

        # Cancelled dialogs are results, not errors.
        self.keys(agent, "^Save cancel$", "Escape")
        report = self.wait_report(server, "saveCanceled", timeout=15)
        self.assertEqual(report["result"], {"resolved": {"canceled": True, "filePath": None}})

        self.keys(agent, "^Pick folder$", "Escape")
        report = self.wait_report(server, "folderCanceled", timeout=15)
        self.assertEqual(report["result"], {"resolved": {"canceled": True, "filePaths": []}})

        # A folder chosen by its typed path: exactly that one path.
        folder = os.path.join(self.temp, "chosen \u6587")
        os.mkdir(folder)
        # Return in the location entry would open the folder; the Open button (alt+o) chooses it.
        self.answer_with_path(agent, "Pick folder", folder, "ctrl+l", "alt+o")
        report = self.wait_report(server, "folder", timeout=15)
        self.assertEqual(report["result"], {"resolved": {"canceled": False, "filePaths": [folder]}})

        agent.terminate()
        self.assertEqual(self.wait_exit(agent, 20), 0, agent.err.text())


if __name__ == "__main__":
    unittest.main()
