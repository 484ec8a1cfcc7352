"""velmora_agent end to end under a virtual display: it starts and runs its loop, its page reaches
the dispatcher through the bridge, a second launch hands over and ends with 0 (with or without a
display) while the first keeps running and is revealed, closing the window ends it with 0, and
without a display the build failure ends it with 101. From a packaged install with the stand-in
host: main opens on the host's page with the menu's accelerators, the zoom is kept and restored,
the page cannot leave the host's origin, the host ends with the application, a host that fails
ends the application with 1 after its dialog, and SIGTERM while the host starts ends the
application at once with the host."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing")
)
from e2e_support import (  # noqa: E402
    DesktopTestCase, HostReports, PageServer, alive, host_pids, make_install, node_program)

AGENT = os.environ.get("VELMORA_AGENT", "")
TITLE = "^Nuvari$"


class VelmoraAgentEndToEnd(DesktopTestCase):

    def start_installed(self, page, extra_env=None):
        """The program from a packaged install whose stand-in host serves `page` as its first page,
        and the reports of that page."""
        root = tempfile.mkdtemp(prefix="velmora-install-")
        self.addCleanup(shutil.rmtree, root, True)
        program = make_install(root, AGENT, index_page=page)
        env = {"VELMORA_TAURI_NODE": node_program(), "VELMORA_USER_DATA_DIR": os.path.join(root, "user-data")}
        env.update(extra_env or {})
        agent = self.start([program], env)
        return agent, HostReports(agent)

    def test_runs_answers_its_page_hands_over_second_launches_and_exits_when_main_closes(self):
        first, server = self.start_installed("agent.html")

        report = self.wait_report(server, "agent", timeout=30)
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
        window = self.wait_window(first, TITLE)

        # Minimised, then a second launch: it ends with 0 and the first is shown. The hand-over time
        # is printed as a figure (the aim is under a second), not asserted.
        self.tool("xdotool", "windowminimize", "--sync", window)
        self.wait_for("the window to minimise", lambda: not self.windows(first, TITLE), 10)
        # Local clients that connect and stay silent do not hold up the hand-over.
        silent = []
        for _ in range(10):
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(os.path.join(self.env["XDG_RUNTIME_DIR"], "com.velmora.nuvari-siw.sock"))
            silent.append(client)
        started = time.monotonic()
        second = self.start([AGENT, "--ignored"])
        self.assertEqual(self.wait_exit(second, 20), 0, second.err.text())
        for client in silent:
            client.close()
        print("second launch handed over in %.3f s" % (time.monotonic() - started), file=sys.stderr)
        self.wait_for("main to be revealed", lambda: self.windows(first, TITLE) == [window], 10)
        self.assertIsNone(first.poll(), "the first instance must keep running")

        # A second launch needs no display.
        headless = self.start([AGENT], {"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        self.assertEqual(self.wait_exit(headless, 20), 0, headless.err.text())
        self.assertIsNone(first.poll())

        self.close_window(window)
        self.assertEqual(self.wait_exit(first, 20), 0, first.err.text())

    def test_a_missing_runtime_folder_leaves_the_guard_in_the_private_folder(self):
        # As after `su`: the runtime folder named does not exist.
        tmp = os.path.join(self.temp, "tmp")
        os.makedirs(tmp, exist_ok=True)
        first, server = self.start_installed(
            "agent.html", {"XDG_RUNTIME_DIR": os.path.join(self.temp, "missing"), "TMPDIR": tmp}
        )
        self.wait_report(server, "agent", timeout=30)
        private = os.path.join(tmp, "com.velmora.nuvari-%d" % os.getuid())
        self.assertTrue(os.path.exists(os.path.join(private, "com.velmora.nuvari-siw.sock")))
        first.terminate()
        self.assertEqual(self.wait_exit(first, 20), 0, first.err.text())


class PackagedAgent(DesktopTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmora-install-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.data = os.path.join(self.root, "user-data")
        self.launch_env = {"VELMORA_TAURI_NODE": node_program(), "VELMORA_USER_DATA_DIR": self.data}

    def start_agent(self, program):
        env = dict(self.launch_env)
        agent = self.start([program], env)
        agent.env_copy = env
        return agent

    def main_windows(self, agent):
        return self.windows(agent, TITLE)

    @staticmethod
    def shell_reports(agent):
        """The reports of the host's page in this launch."""
        return [record for record in HostReports(agent).records() if record.get("page") == "shell"]

    def host_report(self, agent, predicate, timeout=20, what="a report of the host's page"):
        """The first report of this launch that satisfies `predicate`."""
        return self.wait_report_where(HostReports(agent), predicate, timeout, what)

    def window_state(self):
        with open(os.path.join(self.data, "window-state.json")) as state:
            return state.read()

    def test_main_shows_the_host_page_with_the_menu_and_keeps_its_zoom(self):
        program = make_install(self.root, AGENT)
        agent = self.start_agent(program)
        loaded = self.host_report(agent, lambda r: r.get("page") == "shell" and r.get("loaded"), 40)
        self.wait_window(agent, TITLE)
        hosts = host_pids(agent.pid)
        self.assertEqual(len(hosts), 1)

        self.keys(agent, TITLE, "ctrl+n")
        self.host_report(agent, lambda r: r.get("event") == "menu:new-chat" and r.get("payload") is None)
        # Paste goes through the menu: the page gets what another program copied.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"copied elsewhere", env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=20)
        self.keys(agent, TITLE, "ctrl+v")
        pasted = self.host_report(agent, lambda r: r.get("event") == "menu:paste")
        self.assertEqual(pasted["payload"]["text"], "copied elsewhere")
        self.assertEqual(pasted["payload"]["files"], [])
        self.keys(agent, TITLE, "ctrl+equal", "ctrl+equal")
        zoomed = self.host_report(agent, lambda r: r.get("event") == "ui:zoom-changed" and r["payload"] == {"scale": 1.2})
        self.assertEqual(self.window_state(), '{\n  "zoom": 1.2\n}\n')
        # The page is shown larger: its CSS viewport shrinks by the zoom.
        self.assertAlmostEqual(loaded["width"] / zoomed["width"], 1.2, delta=0.02)
        self.keys(agent, TITLE, "ctrl+q")
        self.assertEqual(self.wait_exit(agent, 20), 0, agent.err.text())
        self.wait_for("the host to end with the app", lambda: not any(alive(pid) for pid in hosts), 10)

        # A restart restores the zoom before the page is asked, and sends no event for it.
        again = self.start_agent(program)
        self.host_report(again, lambda r: r.get("page") == "shell" and r.get("loaded"), 40)
        window = self.wait_window(again, TITLE)
        hosts = host_pids(again.pid)
        self.keys(again, TITLE, "ctrl+t")
        asked = self.host_report(again, lambda r: r.get("event") == "menu:open-terminal")
        self.assertAlmostEqual(loaded["width"] / asked["width"], 1.2, delta=0.02)
        self.assertEqual([r for r in self.shell_reports(again) if r.get("event") == "ui:zoom-changed"], [])
        self.assertEqual(self.window_state(), '{\n  "zoom": 1.2\n}\n')

        # Closing the window ends the application with 0, and its host with it.
        self.close_window(window)
        self.assertEqual(self.wait_exit(again, 20), 0, again.err.text())
        self.wait_for("the host to end with the app", lambda: not any(alive(pid) for pid in hosts), 10)

    def test_the_page_cannot_leave_the_hosts_origin_nor_open_windows(self):
        program = make_install(self.root, AGENT)
        # Another port of 127.0.0.1 is another origin.
        foreign = PageServer()
        self.addCleanup(foreign.close)
        pages = os.path.join(self.root, "node-host", "app-dist", "products", "nuvari", "pages")
        with open(os.path.join(pages, "index.html"), "w") as index:
            index.write('<!doctype html><meta charset="utf-8"><script>location.replace('
                        '"/shell.html?foreign=" + encodeURIComponent(%s));</script>'
                        % json.dumps(foreign.url("foreign.html")))
        agent = self.start_agent(program)
        tried = self.host_report(agent, lambda r: r.get("page") == "shell" and r.get("tried"), 40)
        self.wait_window(agent, TITLE)
        # Still on the host's page: it answers the menu, and the foreign page never loaded.
        self.keys(agent, TITLE, "ctrl+t")
        self.host_report(agent, lambda r: r.get("event") == "menu:open-terminal")
        self.assertIsNone(foreign.report("foreign", timeout=0))
        self.assertEqual(len(self.windows(agent)), 1)
        self.assertIn(tried["opened"], ("null", "object"))
        self.keys(agent, TITLE, "ctrl+q")
        self.assertEqual(self.wait_exit(agent, 20), 0, agent.err.text())

    def test_a_host_that_exits_at_once_ends_the_application_with_1_after_its_dialog(self):
        program = make_install(self.root, AGENT, host_script="process.exit(3);\n")
        agent = self.start_agent(program)
        title = "^Nuvari 无法启动$"
        self.wait_window(agent, title, 40)
        self.assertEqual(self.main_windows(agent), [])
        self.assertIsNone(agent.poll(), "the application waits for the dialog")
        # The dialog's default button takes Return.
        self.keys(agent, title, "Return")
        self.assertEqual(self.wait_exit(agent, 20), 1, agent.err.text())
        with open(os.path.join(self.data, "host-error.txt")) as error:
            self.assertEqual(error.read(), "Node host exited before reporting readiness: exit code: 3")

    def test_sigterm_while_the_host_starts_ends_at_once_and_leaves_no_host(self):
        # The host never gets ready: the start-up thread is in its readiness wait when the signal
        # comes, and the application's end must neither wait for that wait nor outrun the thread.
        program = make_install(self.root, AGENT, host_script="setInterval(() => {}, 1000);\n")
        agent = self.start_agent(program)
        self.wait_for("the host to start", lambda: any(alive(pid) for pid in host_pids(agent.pid)), 20)
        hosts = host_pids(agent.pid)
        agent.send_signal(signal.SIGTERM)
        # Well within the host's 30 s readiness wait.
        self.assertEqual(self.wait_exit(agent, 10), 0, agent.err.text())
        agent.err.finish()
        self.assertNotIn("Sanitizer", agent.err.text())
        self.wait_for("the host to end with the app", lambda: not any(alive(pid) for pid in hosts), 10)
        self.assertEqual(self.main_windows(agent), [])
        self.assertFalse(os.path.exists(os.path.join(self.data, "host-error.txt")))


class VelmoraAgentWithoutDisplay(DesktopTestCase):
    def test_the_build_failure_names_the_product_and_ends_with_101(self):
        env = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}
        agent = self.start([AGENT], env)
        self.assertEqual(self.wait_exit(agent, 20), 101)
        agent.err.finish()
        self.assertRegex(agent.err.text(), r"^failed to build Nuvari desktop host: cannot open display: ")


if __name__ == "__main__":
    unittest.main()
