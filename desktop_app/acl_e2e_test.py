"""The access check end to end: pages in the window "main" (the program's own content, and pages
served over http from 127.0.0.1 with and without a port) invoke commands through the bridge and
get the grant table's verdicts; pages from https, localhost or 127.0.0.2, and pages in windows with
other labels, are refused every command. One test server answers for every address through the
harness's proxy setting."""

import json
import os
import subprocess
import sys
import urllib.parse
import unittest

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing")
)
from e2e_support import READY_PREFIX, DesktopTestCase, node_program  # noqa: E402

HARNESS = os.environ.get("VELMORA_ACL_HARNESS", "")
SERVER_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing", "acl_server.js")

CALLS = [
    "python_runner_snapshot",
    "host_read_clipboard_text",
    "app_release_snapshot",
    "ui_get_zoom",
    "ui_set_zoom",
    "ui_set_locale",
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:app|velmora_version",
    "plugin:event|emit",
    "plugin:window|title",
    "plugin:window|set_title",
    "plugin:app|default_window_icon",
    "plugin:window|Title",
    "python_runner_snapshots",
    "no_such_command",
]


def refused(key):
    return {"rejected": "Command %s not allowed by ACL" % key}


def unavailable(key):
    return {"rejected": "command %s is not available in this build" % key}


# What a page that the grants admit gets: own commands reach the dispatcher (whose bodies are not
# built in the harness), the served framework commands answer, the rest of the granted ones are
# not available, and whatever has no grant is refused.
ADMITTED = {
    "python_runner_snapshot": unavailable("python_runner_snapshot"),
    "host_read_clipboard_text": unavailable("host_read_clipboard_text"),
    "app_release_snapshot": unavailable("app_release_snapshot"),
    "ui_get_zoom": refused("ui_get_zoom"),
    "ui_set_zoom": refused("ui_set_zoom"),
    "ui_set_locale": refused("ui_set_locale"),
    "plugin:app|name": {"resolved": "Nuvari"},
    "plugin:app|version": {"resolved": "0.2.43"},
    "plugin:app|identifier": {"resolved": "com.velmora.nuvari"},
    "plugin:app|velmora_version": unavailable("plugin:app|velmora_version"),
    "plugin:event|emit": {"resolved": None},
    "plugin:window|title": unavailable("plugin:window|title"),
    "plugin:window|set_title": refused("plugin:window|set_title"),
    "plugin:app|default_window_icon": refused("plugin:app|default_window_icon"),
    "plugin:window|Title": refused("plugin:window|Title"),
    "python_runner_snapshots": refused("python_runner_snapshots"),
    "no_such_command": refused("no_such_command"),
}
REFUSED = {key: refused(key) for key in CALLS}


class AclServer:
    """acl_server.js on 127.0.0.1 with an ephemeral port, started by `test` (it ends with the test)."""

    def __init__(self, test, folder):
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
             "-keyout", key, "-out", cert],
            check=True, capture_output=True, timeout=60,
        )
        # Its standard input stays open: the server ends when it closes.
        process = test.start([node_program(), SERVER_JS, cert, key], stdin=subprocess.PIPE)
        self.out = process.out
        line = test.wait_line(self.out, lambda l: l.startswith(READY_PREFIX), 15, "acl_server.js to be ready")
        self.port = json.loads(line[len(READY_PREFIX):])["port"]


def chain(pages):
    """The first page's URL, each page opening the next one after its report."""
    url = None
    for base, query in reversed(pages):
        if url is not None:
            query = dict(query, next=url)
        url = base + "?" + urllib.parse.urlencode(query)
    return url


class AccessCheckThroughTheBridge(DesktopTestCase):
    def test_pages_get_the_grant_tables_verdicts(self):
        server = AclServer(self, self.temp)
        port = str(server.port)
        main_pages = [
            ("app://localhost/acl.html", {"tag": "local", "report": port}),
            ("http://127.0.0.1:5173/acl.html", {"tag": "loopback-port", "x": "1"}),
            ("http://127.0.0.1/acl.html", {"tag": "loopback-default"}),
            ("http://localhost:5173/acl.html", {"tag": "localhost"}),
            ("http://127.0.0.2:5173/acl.html", {"tag": "other-address"}),
            ("https://127.0.0.1:5173/acl.html", {"tag": "https"}),
        ]
        harness = self.start(
            [
                HARNESS,
                "main=" + chain(main_pages),
                "Main=" + chain([("http://127.0.0.1:5173/acl.html", {"tag": "label-Main"})]),
                "main2=" + chain([("app://localhost/acl.html", {"tag": "label-main2", "report": port})]),
            ],
            {"ACL_HARNESS_PROXY": "http://127.0.0.1:%d" % server.port},
        )
        expected = {
            "local": ADMITTED,
            "loopback-port": ADMITTED,
            "loopback-default": ADMITTED,
            "localhost": REFUSED,
            "other-address": REFUSED,
            "https": REFUSED,
            "label-Main": REFUSED,
            "label-main2": REFUSED,
        }
        for tag, verdicts in expected.items():
            with self.subTest(page=tag):
                line = self.wait_line(
                    server.out, lambda l: l.startswith("REPORT ") and json.loads(l[7:]).get("page") == "acl-" + tag,
                    30, "the report of the page " + tag)
                results = json.loads(line[7:])["results"]
                self.assertTrue(results["hasBridge"], results["url"])
                self.assertEqual(results["verdicts"], verdicts, results["url"])
                if verdicts is ADMITTED:
                    # The page's own event came back to its listener.
                    self.assertEqual(results.get("heard"), {"from": "page"})
        self.assertTrue(harness.poll() is None, harness.err.text())
        harness.terminate()
        self.assertEqual(self.wait_exit(harness, 20), 0, harness.err.text())


if __name__ == "__main__":
    unittest.main()
