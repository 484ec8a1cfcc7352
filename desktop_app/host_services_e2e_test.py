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

    def dialog(self, title):
        """The dialog titled `title`, once shown, activated for typing."""
        search = lambda: self.tool("xdotool", "search", "--onlyvisible", "--name", "^%s$" % title).stdout.split()
        self.assertTrue(self.wait_until(lambda: bool(search()), 15), "no dialog " + title)
        window = search()[0]
        self.tool("xdotool", "windowactivate", "--sync", window)
        return window

    def answer_with_path(self, title, path, location_key, confirm_key="Return"):
        """Types `path` into the dialog's location entry and confirms. The chooser may still be
        completing the typed text when the key arrives and keep itself open; the key is then given
        again once the dialog is seen still open."""
        self.dialog(title)
        self.tool("xdotool", "key", "--clearmodifiers", location_key)
        self.tool("xdotool", "type", "--delay", "5", path)
        for _ in range(3):
            self.tool("xdotool", "key", "--clearmodifiers", confirm_key)
            if self.wait_until(lambda: self.tool("xdotool", "search", "--onlyvisible", "--name", "^%s$" % title).returncode != 0, 5):
                return
        self.fail("the dialog %s stayed open" % title)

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
        self.assertIsNotNone(server.report("loaded", timeout=30), "no page; stderr:\n" + agent.err.text())

        # Text copied elsewhere, line ends and all.
        text = "\u4e2d\u6587 copied\r\n\tsecond line "
        self.copy("UTF8_STRING", text.encode("utf-8"))
        report = server.report("text", timeout=15)
        self.assertIsNotNone(report, agent.err.text())
        self.assertEqual(report["content"], {"text": text, "files": []})
        self.assertEqual(report["plain"], {"resolved": text})

        # Files copied elsewhere: local paths only, named by their last component.
        self.copy(
            "text/uri-list",
            b"file:///home/ann/My%20Report.pdf\r\nhttps://example.invalid/x\r\nfile:///srv/photos/\r\n",
        )
        report = server.report("files", timeout=15)
        self.assertIsNotNone(report, agent.err.text())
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
        report = server.report("screenshot", timeout=15)
        self.assertIsNotNone(report, agent.err.text())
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
        self.answer_with_path("Save harness", target, "ctrl+a")
        report = server.report("save", timeout=15)
        self.assertIsNotNone(report, agent.err.text())
        self.assertEqual(report["result"], {"resolved": {"canceled": False, "filePath": target}})
        with open(target, "rb") as handle:
            self.assertEqual(handle.read(), "\u4e2d\u6587 notes\r\nsecond line\r\n".encode("utf-8"))
        self.assertEqual(sorted(os.listdir(self.temp)).count("saved notes.md"), 1)
        self.assertFalse([name for name in os.listdir(self.temp) if name.endswith(".tmp")])

        # Cancelled dialogs are results, not errors.
        self.dialog("Save cancel")
        self.tool("xdotool", "key", "--clearmodifiers", "Escape")
        report = server.report("saveCanceled", timeout=15)
        self.assertIsNotNone(report, agent.err.text())
        self.assertEqual(report["result"], {"resolved": {"canceled": True, "filePath": None}})

        self.dialog("Pick folder")
        self.tool("xdotool", "key", "--clearmodifiers", "Escape")
        report = server.report("folderCanceled", timeout=15)
        self.assertIsNotNone(report, agent.err.text())
        self.assertEqual(report["result"], {"resolved": {"canceled": True, "filePaths": []}})

        # A folder chosen by its typed path: exactly that one path.
        folder = os.path.join(self.temp, "chosen \u6587")
        os.mkdir(folder)
        # Return in the location entry would open the folder; the Open button (alt+o) chooses it.
        self.answer_with_path("Pick folder", folder, "ctrl+l", "alt+o")
        report = server.report("folder", timeout=15)
        self.assertIsNotNone(report, agent.err.text())
        self.assertEqual(report["result"], {"resolved": {"canceled": False, "filePaths": [folder]}})

        agent.terminate()
        self.assertEqual(agent.wait(timeout=10), 0, agent.err.text())


if __name__ == "__main__":
    unittest.main()
