"""velmora_agent launched many times in a row (VELMORA_SOAK_LAUNCHES, 200 by default) from one
packaged install with the stand-in host and one user data folder, under a virtual display. Each
launch waits until the host is ready and the window shows the host's page, then ends: half by
closing the window, the others by SIGTERM and SIGINT in turn, every twentieth by SIGKILL of the
application alone (its job guard must then end the host). Every third launch changes the zoom,
and a launch ended by a signal sends the signal without waiting, so that the save of
window-state.json races with the end.

After each launch: the expected exit status, no process of the launch left (they all carry the
launch's marker in their environment, the job guard too), and no descriptor of the test left
open. After all: no file beyond the expected ones in the user data, runtime and temporary folders,
host-node.log whole with every launch's lines, and every JSON file the application wrote readable.
Prints the launch count and the mean and maximum times from launch to ready and from close to
exit."""

import json
import os
import re
import signal
import socket
import statistics
import sys
import time
import unittest
import uuid

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing")
)
from e2e_support import (  # noqa: E402
    DesktopTestCase, HostReports, host_pids, make_install, node_program, pids_with_environment
)

AGENT = os.environ.get("VELMORA_AGENT", "")
LAUNCHES = int(os.environ.get("VELMORA_SOAK_LAUNCHES", "200"))
MARKER = "VELMORA_SOAK_LAUNCH"
READY_PREFIX = "ORVANTI_HOST_READY "
REPORT_PREFIX = "REPORT "

# The stand-in host, after one line on each stream naming its launch (non-ASCII on purpose: the
# log must stay valid UTF-8 with both readers appending).
HOST_SCRIPT = r"""'use strict';
process.stdout.write('soak launch ' + process.env.VELMORA_SOAK_LAUNCH + ' 启动 stdout\n');
process.stderr.write('soak launch ' + process.env.VELMORA_SOAK_LAUNCH + ' 启动 stderr\n');
require('./stand_in_host.js');
"""
MARK_LINE = re.compile(r"^soak launch (\S+)-(\d+) 启动 (stdout|stderr)$")

# How each launch ends, by its number.
CLOSE, SIGTERM, SIGINT, SIGKILL = "close", "SIGTERM", "SIGINT", "SIGKILL"
EXPECTED_STATUS = {CLOSE: 0, SIGTERM: 0, SIGINT: 0, SIGKILL: -signal.SIGKILL}
SIGNALS = {SIGTERM: signal.SIGTERM, SIGINT: signal.SIGINT, SIGKILL: signal.SIGKILL}


def ending(number):
    if number % 20 == 19:
        return SIGKILL
    return (CLOSE, SIGTERM, CLOSE, SIGINT)[number % 4]


def changes_zoom(number):
    return number % 3 == 0


def session_and_parent(pid):
    """(session id, parent id) of `pid`, from /proc (None once it has gone)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[3]), int(fields[1])


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def relative_tree(root):
    """Every file and folder under `root`, as paths relative to it."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def figures(name, values):
    return "%-24s mean %7.1f ms   max %7.1f ms" % (name, statistics.mean(values) * 1000, max(values) * 1000)


class LaunchSoak(DesktopTestCase):
    def setUp(self):
        self.root = os.path.join(self.temp, "install")
        self.data = os.path.join(self.temp, "user-data")
        self.tmp = os.path.join(self.temp, "tmp")
        os.makedirs(self.tmp)
        self.program = make_install(self.root, AGENT, host_script=HOST_SCRIPT)
        self.run_id = uuid.uuid4().hex[:12]
        self.log_path = os.path.join(self.data, "host-node.log")

    def window_of(self, agent):
        return self.windows(agent, "^Nuvari$")

    def launch(self, number, times):
        """Starts launch `number` and returns it once its window shows the host's page."""
        token = "%s-%d" % (self.run_id, number)
        env = {
            "VELMORA_TAURI_NODE": node_program(),
            "VELMORA_USER_DATA_DIR": self.data,
            "TMPDIR": self.tmp,
            "CI": "1",
            MARKER: token,
        }
        started = time.monotonic()
        agent = self.start([self.program], env)
        agent.token = token
        context = lambda: "launch %d; stdout:\n%s\nstderr:\n%s" % (number, agent.out.text(), agent.err.text())
        # The launch's lines are read from host-node.log, which holds every one (the console echo
        # drops lines once behind), so the log holds them before anything ends the launch (a host
        # killed with the application may take its last unlogged line with it).
        agent.reports = HostReports(agent)
        self.wait_line(agent.host_log, lambda l: l.startswith(READY_PREFIX), 60,
                       "launch %d's host to get ready" % number)
        times["host ready"].append(time.monotonic() - started)
        self.wait_report_where(agent.reports, lambda report: report.get("loaded") is True, 60,
                               "launch %d's page to load" % number)
        agent.window = self.wait_window(agent, "^Nuvari$")
        times["page shown"].append(time.monotonic() - started)
        agent.context = context
        return agent

    def assert_launch_processes(self, agent):
        """The launch's marker finds its host and its job guard (in a session of its own)."""
        own = pids_with_environment(b"%s=%s" % (MARKER.encode(), agent.token.encode()))
        hosts = [pid for pid in host_pids(agent.pid) if (session_and_parent(pid) or (0, 0))[1] == agent.pid]
        self.assertEqual(len(hosts), 1, agent.context())
        self.assertIn(hosts[0], own)
        guards = [pid for pid in own if session_and_parent(pid) == (pid, agent.pid)]
        self.assertEqual(len(guards), 1, "no job guard among %s; %s" % (own, agent.context()))
        return own

    def test_launches_in_a_row_leave_nothing_behind(self):
        self.assertGreater(LAUNCHES, 0)
        baseline_fds = open_descriptors()
        times = {"host ready": [], "page shown": []}
        times.update({"close to exit, " + how: [] for how in (CLOSE, SIGTERM, SIGINT, SIGKILL)})
        times["exit to no process"] = []
        killed = []
        expected_state = None  # the window-state.json text once a saved zoom is known
        zoom_in = True
        began = time.monotonic()
        for number in range(LAUNCHES):
            how = ending(number)
            agent = self.launch(number, times)
            launched = self.assert_launch_processes(agent)

            if changes_zoom(number):
                self.keys(agent, "^Nuvari$", "ctrl+equal" if zoom_in else "ctrl+minus")
                zoom_in = not zoom_in
                if how == CLOSE:
                    changed = self.wait_report_where(
                        agent.reports, lambda report: report.get("event") == "ui:zoom-changed", 20,
                        "launch %d's zoom change" % number)
                    scale = changed["payload"]["scale"]
                    expected_state = '{\n  "zoom": %s\n}\n' % json.dumps(scale)
                else:
                    expected_state = None  # saved or not, as the race went

            closing = time.monotonic()
            if how == CLOSE:
                self.close_window(agent.window)
            else:
                agent.send_signal(SIGNALS[how])
            status = self.wait_exit(agent, 30, "launch %d to end after %s" % (number, how))
            exited = time.monotonic()
            times["close to exit, " + how].append(exited - closing)
            self.assertEqual(status, EXPECTED_STATUS[how], "%s; %s" % (how, agent.context()))
            if how == SIGKILL:
                killed.append(agent.pid)

            marker = b"%s=%s" % (MARKER.encode(), agent.token.encode())
            self.wait_for("the processes of launch %d (%s) to end after %s" % (number, launched, how),
                          lambda: not pids_with_environment(marker), 30, 0.02)
            times["exit to no process"].append(time.monotonic() - exited)
            agent.out.finish(timeout=10)
            agent.err.finish(timeout=10)
            self._stop(agent)
            self.assertLessEqual(open_descriptors(), baseline_fds, "the test's descriptors grew at launch %d" % number)
            # A state file that did not read back whole would be reported at the next start.
            self.assertNotIn("[zoom]", agent.err.text(), agent.context())
            if expected_state is not None:
                with open(os.path.join(self.data, "window-state.json")) as state:
                    self.assertEqual(state.read(), expected_state, "launch %d" % number)

        elapsed = time.monotonic() - began
        print("\n%d launches in %.1f s (%.2f s each)" % (LAUNCHES, elapsed, elapsed / LAUNCHES), file=sys.stderr)
        for name, values in times.items():
            if values:
                print(figures(name, values), file=sys.stderr)

        self.check_folders(killed, ending(LAUNCHES - 1) == SIGKILL)
        self.check_host_log()
        self.check_state_files()

    def check_folders(self, killed, last_killed):
        # A SIGKILL may land between the temporary file of a zoom save and its rename.
        stray_save = re.compile(r"^window-state\.json\.tmp-(\d+)-\d+$")
        expected = {"host-node.log", "host-spawn.txt", "host-ready.json", "host-runtime.json",
                    "window-state.json", "sidecar", "sidecar/tmp"}
        found = relative_tree(self.data)
        extra = {name for name in found - expected
                 if not (stray_save.match(name) and int(stray_save.match(name).group(1)) in killed)}
        self.assertEqual(extra, set(), "stray files in the user data folder")
        self.assertEqual(expected - found, set(), "missing from the user data folder")

        self.assertEqual(relative_tree(self.tmp), set(), "the temporary folder")

        runtime = self.env["XDG_RUNTIME_DIR"]
        expected = {"com.velmora.nuvari-sim.lock", "dconf", "dconf/user"}
        socket_name = "com.velmora.nuvari-siw.sock"
        if last_killed and os.path.exists(os.path.join(runtime, socket_name)):
            # Left by the kill, and free for the next launch: nobody answers on it.
            expected.add(socket_name)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                with self.assertRaises(ConnectionRefusedError):
                    client.connect(os.path.join(runtime, socket_name))
        self.assertEqual(relative_tree(runtime) - expected, set(), "stray files in the runtime folder")

    def check_host_log(self):
        with open(self.log_path, "rb") as log:
            raw = log.read()
        self.assertTrue(raw.endswith(b"\n"), "host-node.log ends inside a line")
        text = raw.decode("utf-8")  # strict: raises on a cut character
        marks = {"stdout": [], "stderr": []}
        ready, loaded = 0, 0
        segments = []  # per stdout mark: [ready lines, loaded reports] up to the next one
        for line in text.split("\n")[:-1]:
            mark = MARK_LINE.match(line)
            if mark:
                self.assertEqual(mark.group(1), self.run_id, line)
                marks[mark.group(3)].append(int(mark.group(2)))
                if mark.group(3) == "stdout":
                    segments.append([0, 0])
            elif line.startswith(READY_PREFIX):
                record = json.loads(line[len(READY_PREFIX):])
                self.assertEqual(record["host"], "127.0.0.1", line)
                ready += 1
                segments[-1][0] += 1
            elif line.startswith(REPORT_PREFIX):
                report = json.loads(line[len(REPORT_PREFIX):])
                self.assertEqual(report["page"], "shell", line)
                if report.get("loaded"):
                    loaded += 1
                    segments[-1][1] += 1
                else:
                    self.assertEqual(report["event"], "ui:zoom-changed", line)
            else:
                self.fail("unexpected line in host-node.log: %r" % line)
        self.assertEqual(marks["stdout"], list(range(LAUNCHES)))
        self.assertEqual(sorted(marks["stderr"]), list(range(LAUNCHES)))
        self.assertEqual((ready, loaded), (LAUNCHES, LAUNCHES))
        self.assertEqual([n for n, segment in enumerate(segments) if segment != [1, 1]], [],
                         "launches without exactly one readiness line and one page report after their mark")

    def check_state_files(self):
        with open(os.path.join(self.data, "window-state.json")) as state:
            saved = json.load(state)
        self.assertEqual(list(saved), ["zoom"])
        self.assertIn(round(saved["zoom"] * 10), range(8, 21))
        self.assertAlmostEqual(saved["zoom"], round(saved["zoom"] * 10) / 10, places=9)
        with open(os.path.join(self.data, "host-ready.json")) as ready:
            self.assertEqual(json.load(ready)["host"], "127.0.0.1")
        with open(os.path.join(self.data, "host-runtime.json")) as runtime:
            self.assertIn("webDist", json.load(runtime))


if __name__ == "__main__":
    unittest.main()
