"""Helpers for the desktop end-to-end tests, run under `xvfb-run -a dbus-run-session --`.

A session gives every test a private home and XDG folders (nothing lands in the real ones) and
a window manager (openbox) for activation and closing; a PageServer is the stand-in Node host (server.js)
whose reports the test pages post, and HostReports reads those an application's own host got from
the host's log.

Every wait of a test goes through DesktopTestCase.wait_for: on time-out the failure message holds
the output of each program the test started, their process tree and the visible windows, and the
programs are ended. Every program a test starts, with whatever it started (its host, web
processes, a job guard in a session of its own), is ended by process id when the test ends, and
its windows are gone before the next test begins. Keys go only to a window found by its program's
process id once it is mapped and has the input focus. Single-threaded: one test at a time.
"""

import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_JS = os.path.join(HERE, "server.js")
READY_PREFIX = "ORVANTI_HOST_READY "


def node_program():
    return os.environ.get("ORVANTI_NODE") or shutil.which("node") or "node"


def make_install(root, agent, host_script=None, index_page="shell.html"):
    """A packaged install under `root`: a copy of the program `agent` (its folder is the resource
    folder), the stand-in host as the product's server.js with its pages, the product's runner mode
    and a sidecar Python file. `host_script`, when given, is the product's server.js instead; the
    stand-in host is then beside it as stand_in_host.js. Returns the copied program."""
    product = os.path.join(root, "node-host", "app-dist", "products", "nuvari")
    pages = os.path.join(product, "pages")
    shutil.copytree(os.path.join(HERE, "pages"), pages)
    shutil.copy(os.path.join(pages, index_page), os.path.join(pages, "index.html"))
    if host_script is None:
        shutil.copy(SERVER_JS, os.path.join(product, "server.js"))
    else:
        shutil.copy(SERVER_JS, os.path.join(product, "stand_in_host.js"))
        with open(os.path.join(product, "server.js"), "w") as out:
            out.write(host_script)
    with open(os.path.join(product, "product.json"), "w") as out:
        json.dump({"pythonRunner": "sidecar"}, out)
    os.makedirs(os.path.join(root, "node-host", "web-dist"))
    sidecar = os.path.join(root, "python-runtime", "win32-x64", "python")
    os.makedirs(sidecar)
    open(os.path.join(sidecar, "python.exe"), "w").close()
    program = os.path.join(root, "velmora_agent")
    shutil.copy(agent, program)
    return program


def pids_with_environment(*entries):
    """Processes whose environment holds any of `entries` ("NAME=value", bytes) as one whole
    variable; a process that has ended (a zombie shows no environment) is not among them."""
    found = []
    needles = [b"\0" + entry + b"\0" for entry in entries]
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as env:
                variables = b"\0" + env.read() + b"\0"
        except OSError:
            continue
        if any(needle in variables for needle in needles):
            found.append(int(name))
    return found


def host_pids(agent_pid):
    """Processes started as this application's host (they carry its pid in their environment)."""
    return pids_with_environment(b"ORVANTI_HOST_PARENT_PID=%d" % agent_pid)


def alive(pid):
    """Whether `pid` names a process that has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


# Every process a test starts carries its own value of this variable, and so does whatever that
# process starts with its environment: the test finds them all even once they are re-parented or
# in a session of their own.
PROCESS_MARKER = "ORVANTI_E2E_PROCESS"


# One line of /proc/PID/stat: the name is cut to 15 characters and may hold anything, ")" included.
ProcessEntry = collections.namedtuple("ProcessEntry", "parent state session name")


def process_table():
    """{pid: ProcessEntry} of every process now in the table, zombies included."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as stat:
                line = stat.read()
            command, fields = line[line.index("(") + 1:line.rindex(")")], line[line.rindex(")") + 2:].split()
            table[int(name)] = ProcessEntry(int(fields[1]), fields[0], int(fields[3]), command)
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
    return table


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return " ".join(cmdline.read().replace(b"\0", b" ").decode("utf-8", "replace").split())
    except OSError:
        return "(gone)"


def descendants(roots, table=None):
    """The processes below any of `roots` (not the roots themselves), by parent pid."""
    table = process_table() if table is None else table
    children = {}
    for pid, entry in table.items():
        children.setdefault(entry.parent, []).append(pid)
    found, todo = set(), list(roots)
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def process_tree_text(pids, table=None):
    """`pids` as an indented tree: one line per process with its pid, state and command line."""
    table = process_table() if table is None else table
    pids = {pid for pid in pids if pid in table}
    lines = []

    def show(pid, depth):
        lines.append("%s%d %s %s" % ("  " * depth, pid, table[pid].state, command_line(pid)[:300]))
        for child in sorted(p for p in pids if table[p].parent == pid):
            show(child, depth + 1)

    for root in sorted(p for p in pids if table[p].parent not in pids):
        show(root, 0)
    return "\n".join(lines) or "(none running)"


def visible_windows_text(env):
    """The display's windows as the window manager lists them (id, desktop, pid, title), and every
    viewable window with its pid and name as xdotool sees them (a window the manager does not list,
    or no manager at all)."""

    def run(*argv):
        try:
            return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.TimeoutExpired) as error:
            return "(%s: %s)" % (argv[0], error)

    managed = run("wmctrl", "-lp").strip() or "(none)"
    viewable = []
    for window in run("xdotool", "search", "--onlyvisible", "--name", "").split():
        if not window.isdigit():
            continue
        pid = run("xdotool", "getwindowpid", window).strip() or "-"
        viewable.append("0x%08x pid %s %r" % (int(window), pid, run("xdotool", "getwindowname", window).strip()))
    return "managed (wmctrl -lp):\n%s\nviewable (xdotool):\n%s" % (managed, "\n".join(viewable) or "(none)")


def kill_all(pids):
    """SIGKILL to each of `pids` that still runs."""
    for pid in pids:
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def wait_for(what, condition, timeout, on_timeout, step=0.05):
    """The first true value of `condition()` within `timeout` seconds. Otherwise `on_timeout(text)`
    is called with "timed out after N s waiting for WHAT", and must raise. `what` is text, or a
    callable giving it at the time-out (to tell the state the wait last saw)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        left = deadline - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(step, left))
    on_timeout("timed out after %g s waiting for %s" % (timeout, what() if callable(what) else what))
    raise AssertionError("on_timeout returned")  # a caller's fault: the wait must not go on


class Lines:
    """Lines that keep coming, in order. A subclass gives `since(count)`: the lines so far after
    the first `count`."""

    def lines(self):
        """Every line so far."""
        return self.since(0)

    def text(self):
        return "\n".join(self.lines())

    def matching(self, predicate):
        """A condition for wait_for: the first line so far that satisfies `predicate`, else None.
        Each call looks only at the lines come since the previous one."""
        checked = [0]

        def first():
            for line in self.since(checked[0]):
                checked[0] += 1
                if predicate(line):
                    return line
            return None

        return first


class LineReader(Lines):
    """Collects a pipe's lines on a thread so that tests can wait for them with a deadline."""

    def __init__(self, stream):
        self.seen = []
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._changed:
                self.seen.append(line)
                self._changed.notify_all()

    def wait_for(self, predicate, timeout):
        """The first line so far or to come (within `timeout` seconds) that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        checked = 0
        with self._changed:
            while True:
                for line in self.seen[checked:]:
                    if predicate(line):
                        return line
                checked = len(self.seen)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def finish(self, timeout=5):
        """Waits until the pipe has been read to its end (the writer has exited)."""
        self._thread.join(timeout)

    def since(self, count):
        with self._changed:
            return self.seen[count:]

    def tail(self, count=200, width=None):
        """The last `count` lines, after a note of how many came before them; each cut to `width`
        characters, when given, with a note of how many were cut."""
        with self._changed:
            lines = list(self.seen)
        head = ["(%d earlier lines)" % (len(lines) - count)] if len(lines) > count else []
        lines = lines[-count:]
        if width is not None:
            lines = [l if len(l) <= width else "%s... (%d more characters cut)" % (l[:width], len(l) - width)
                     for l in lines]
        return "\n".join(head + lines)


class AppendedLines(Lines):
    """The whole lines appended to a file from the moment this was made on, read by polling (a
    file is never waited on the way a pipe is). The last line of the file may still be being
    written: it is taken once its line feed is there."""

    def __init__(self, path):
        self.path = path
        try:
            self._read_to = os.path.getsize(path)
        except FileNotFoundError:
            self._read_to = 0
        self._lines = []

    def since(self, count):
        try:
            with open(self.path, "rb") as appended:
                appended.seek(self._read_to)
                data = appended.read()
        except FileNotFoundError:
            data = b""
        whole = data.rfind(b"\n") + 1
        self._read_to += whole
        self._lines.extend(line.decode("utf-8", "replace") for line in data[:whole].split(b"\n")[:-1])
        return self._lines[count:]

    def wait_for(self, predicate, timeout):
        """The first line so far or to come (within `timeout` seconds) that satisfies `predicate`,
        or None."""
        return wait_until(self.matching(predicate), timeout, 0.02)


class Reports:
    """What a page posted to a stand-in host (server.js): the host's lines "REPORT <json>", among
    the lines of `self.out` (Lines)."""

    PREFIX = "REPORT "

    @classmethod
    def record(cls, line):
        """The report `line` holds, as a dict, or None for another line."""
        return json.loads(line[len(cls.PREFIX):]) if line.startswith(cls.PREFIX) else None

    def where(self, condition):
        """A predicate on lines: a report whose record satisfies `condition`."""
        return lambda line: line.startswith(self.PREFIX) and condition(self.record(line))

    def records(self):
        """Every report so far, in order."""
        return [record for record in map(self.record, self.out.lines()) if record is not None]

    def report(self, page, timeout=20):
        """The first report posted by `page`, as a dict, or None."""
        line = self.out.wait_for(self.where(lambda record: record.get("page") == page), timeout)
        return None if line is None else self.record(line)


# The application's own data folder, and in it the log that holds every line its host wrote.
USER_DATA_VARIABLE = "VELMORA_USER_DATA_DIR"
HOST_LOG_NAME = "host-node.log"


class HostReports(Reports):
    """The reports a page posts to the stand-in host that an application launched, read from the
    host's log in the application's data folder: it holds every line, while the application's
    console echo of them drops lines once it falls behind. Only this launch's lines count: the log
    is never truncated, so a launch after another with the same folder follows the earlier one's
    lines. `agent` is a program started by DesktopTestCase.start with USER_DATA_VARIABLE set; it
    is the same process across a restart in place, whose lines count too."""

    def __init__(self, agent):
        if agent.host_log is None:
            raise ValueError("%s was started without %s: its host's log is unknown"
                             % (" ".join(agent.argv), USER_DATA_VARIABLE))
        self.out = agent.host_log


class PageServer(Reports):
    """server.js on 127.0.0.1 with an ephemeral port; its output is read straight from its pipe."""

    def __init__(self):
        self.process = subprocess.Popen(
            [node_program(), SERVER_JS],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        self.out = LineReader(self.process.stdout)
        line = self.out.wait_for(lambda l: l.startswith(READY_PREFIX), 15)
        if line is None:
            self.close()
            raise RuntimeError("server.js did not report readiness")
        record = json.loads(line[len(READY_PREFIX):])
        self.port = record["port"]

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.process.stdin.close()
        self.process.stdout.close()


def wait_until(predicate, timeout, step=0.1):
    """Polls `predicate` until it gives a true value, which it returns, or `timeout` seconds have
    passed (its last value)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class DesktopTestCase(unittest.TestCase):
    """Private XDG folders and a window manager for each test class; the programs each test starts,
    ended with all they started when the test ends, whatever its outcome."""

    # How long ending a program's processes and its windows may take before the test fails.
    END_TIMEOUT = 20
    # The longest output line the diagnostics show whole: a page's report may carry a picture of
    # hundreds of KB, which would bury the rest of the failure message.
    DIAGNOSTIC_LINE_WIDTH = 2000

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="desktop-e2e-")
        cls.env = dict(os.environ)
        for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(cls.temp, name.lower())
            os.makedirs(path, mode=0o700)
            cls.env[name] = path
        # The user data folder defaults to one below the home folder: a private home keeps a test
        # that names no data folder of its own away from the real one.
        cls.env["HOME"] = os.path.join(cls.temp, "home")
        os.makedirs(cls.env["HOME"], mode=0o700)
        # The program's update checks would reach its real release server; tests never go outside.
        cls.env["VELMORA_APP_UPDATE"] = "0"
        cls.window_manager = None
        cls.window_manager_exits = []  # earlier starts that exited before they came up
        if "DISPLAY" in cls.env and shutil.which("openbox"):
            cls.window_manager_log = os.path.join(cls.temp, "openbox.log")
            cls.start_window_manager()

            # Ready once it answers as the display's window manager. Without one no window can be
            # activated, so a class whose manager never came up fails here, saying so, instead of
            # in its first wait for the focus. Under load a manager started just after the display
            # came up has been seen to find no display and exit, while one started later in the
            # same session came up: an exit is noted and the manager started again, a second apart.
            def up():
                if cls.window_manager.poll() is not None:
                    if time.monotonic() - cls.window_manager_started >= 1:
                        cls.window_manager_exits.append(cls.window_manager_text())
                        print("window manager exited before it came up; starting it again\n"
                              + cls.window_manager_exits[-1], file=sys.stderr, flush=True)
                        cls.start_window_manager()
                    return False
                return subprocess.run(["wmctrl", "-m"], env=cls.env, capture_output=True).returncode == 0

            if not wait_until(up, 60, 0.05):
                status = "\n".join(cls.window_manager_exits + [cls.window_manager_text()])
                cls.window_manager.kill()
                cls.window_manager.wait()
                raise RuntimeError("the window manager did not come up within 60 s\n" + status)

    @classmethod
    def start_window_manager(cls):
        with open(cls.window_manager_log, "wb") as log:
            cls.window_manager = subprocess.Popen(["openbox"], env=cls.env, stdout=log, stderr=log)
        cls.window_manager_started = time.monotonic()

    @classmethod
    def window_manager_text(cls):
        """The window manager's state and the end of its output, for failure messages."""
        if cls.window_manager is None:
            return "window manager: none"
        status = cls.window_manager.poll()
        with open(cls.window_manager_log, "rb") as log:
            output = log.read()[-4000:].decode("utf-8", "replace")
        return "window manager: openbox (pid %d, %s)\n%s" % (
            cls.window_manager.pid, "running" if status is None else "exit status %d" % status, output)

    @classmethod
    def tearDownClass(cls):
        if cls.window_manager is not None:
            cls.window_manager.terminate()
            cls.window_manager.wait(timeout=10)
        shutil.rmtree(cls.temp, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.started = []  # the programs this test started, for diagnostics and the end

    def start(self, argv, extra_env=None, stdin=None):
        """Starts `argv` with the class's environment and `extra_env`; its stdout and stderr are
        read into `.out` and `.err` (LineReaders). The program and all it starts end with the
        test."""
        env = dict(self.env)
        env.update(extra_env or {})
        env[PROCESS_MARKER] = uuid.uuid4().hex
        # Taken before the launch: every line of its host comes after this point of the log.
        data = env.get(USER_DATA_VARIABLE)
        host_log = AppendedLines(os.path.join(data, HOST_LOG_NAME)) if data else None
        process = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.argv = list(argv)
        process.marker = ("%s=%s" % (PROCESS_MARKER, env[PROCESS_MARKER])).encode()
        process.out = LineReader(process.stdout)
        process.err = LineReader(process.stderr)
        process.host_log = host_log
        if not hasattr(self, "started"):
            self.started = []  # a subclass's setUp that does not call ours
        self.started.append(process)
        self.addCleanup(self._end, process)
        return process

    @staticmethod
    def family(process, table=None):
        """The program's processes now running: itself, its descendants, its hosts and whatever
        carries its marker (a job guard or host re-parented away from it)."""
        pids = set(pids_with_environment(process.marker, b"ORVANTI_HOST_PARENT_PID=%d" % process.pid))
        # Once reaped, its pid may name another process; what it started has been re-parented.
        if process.poll() is None:
            table = process_table() if table is None else table
            pids |= {process.pid} | descendants([process.pid], table)
        return {pid for pid in pids if alive(pid)}

    def diagnostics(self):
        """The output of every program this test started, their process tree and the windows."""
        table = process_table()
        parts = []
        pids = set()
        for process in getattr(self, "started", []):
            status = process.poll()
            parts.append("--- %s (pid %d, %s)" % (
                " ".join(process.argv), process.pid, "running" if status is None else "exit status %d" % status))
            parts.append("stdout:\n" + process.out.tail(width=self.DIAGNOSTIC_LINE_WIDTH))
            parts.append("stderr:\n" + process.err.tail(width=self.DIAGNOSTIC_LINE_WIDTH))
            pids |= self.family(process, table)
        parts.append("--- process tree:\n" + process_tree_text(pids, table))
        parts.append("--- windows:\n" + visible_windows_text(self.env))
        parts.append("--- " + self.window_manager_text())
        return "\n".join(parts)

    def fail_with_diagnostics(self, headline):
        """Fails the test with `headline` and the diagnostics, after ending every program it started."""
        text = headline + "\n" + self.diagnostics()
        for process in getattr(self, "started", []):
            kill_all(self.family(process))
        self.fail(text)

    def wait_for(self, what, condition, timeout, step=0.05):
        """The first true value of `condition()` within `timeout` seconds; on time-out the test
        fails with the diagnostics and what it waited for."""
        return wait_for(what, condition, timeout, self.fail_with_diagnostics, step)

    def wait_line(self, reader, predicate, timeout, what="a line"):
        """The first line of `reader` (a LineReader) so far or to come that satisfies `predicate`."""
        return self.wait_for(what, reader.matching(predicate), timeout, 0.02)

    def wait_exit(self, process, timeout, what=None):
        """The program's exit status, once it has ended within `timeout` seconds."""
        self.wait_for(what or "%s to exit" % os.path.basename(process.argv[0]),
                      lambda: process.poll() is not None, timeout, 0.02)
        return process.returncode

    def wait_report(self, server, page, timeout=20):
        """The first report posted by `page` to `server` (a PageServer or HostReports), as a dict."""
        return self.wait_report_where(server, lambda record: record.get("page") == page, timeout,
                                      "a report from the page %r" % page)

    def wait_report_where(self, server, condition, timeout, what):
        """The first report to `server` whose record (a dict) satisfies `condition`."""
        return server.record(self.wait_line(server.out, server.where(condition), timeout, what))

    def _end(self, process):
        """Ends the program and all it started by process id, then waits until they and the
        program's windows are gone."""
        def ended():
            running = self.family(process)
            kill_all(running)
            return not running

        self.wait_for("the processes of %s to end" % os.path.basename(process.argv[0]), ended, self.END_TIMEOUT)
        process.wait()  # reaped: it has ended
        if "DISPLAY" in self.env and self.env["DISPLAY"]:
            self.wait_for("the windows of %s to close" % os.path.basename(process.argv[0]),
                          lambda: not self.windows(process, viewable=False), self.END_TIMEOUT)
        process.out.finish(timeout=10)
        process.err.finish(timeout=10)
        process.stdout.close()
        process.stderr.close()
        if process.stdin is not None:
            process.stdin.close()

    # Kept for tests that end a program they started before the test's own end.
    def _stop(self, process):
        self._end(process)

    def tool(self, *argv):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=20)

    def windows(self, process, title=None, viewable=True):
        """The ids of the program's windows (by its process id, _NET_WM_PID) whose title matches
        the regular expression `title`, in the order xdotool finds them; only mapped ones unless
        `viewable` is False."""
        argv = ["xdotool", "search", "--all", "--pid", str(process.pid), "--name", title or ""]
        if viewable:
            argv.insert(2, "--onlyvisible")
        return self.tool(*argv).stdout.split()

    def wait_window(self, process, title, timeout=20):
        """The one viewable window of the program titled `title` (a regular expression)."""
        found = self.wait_for("a window %r of %s" % (title, os.path.basename(process.argv[0])),
                              lambda: self.windows(process, title), timeout, 0.05)
        return found[0]

    def focused(self, window):
        """Whether `window` is the active window and holds the input focus."""
        active = self.tool("xdotool", "getactivewindow").stdout.strip()
        focus = self.tool("xdotool", "getwindowfocus").stdout.strip()
        return active == window and focus == window

    def focus(self, process, title, timeout=20):
        """The program's window titled `title`, once it is mapped, active and holds the input
        focus (its focus widget then takes the keys)."""
        window = self.wait_window(process, title, timeout)

        def activated():
            if self.focused(window):
                return True
            self.tool("xdotool", "windowactivate", "--sync", window)
            return self.wait_until(lambda: self.focused(window), 1, 0.02)

        self.wait_for("the window %s %r to have the focus" % (window, title), activated, timeout, 0)
        return window

    def keys(self, process, title, *keys):
        """Sends `keys` (xdotool key names) to the program's window titled `title` once it has the
        focus; the caller waits for their effect."""
        window = self.focus(process, title)
        for key in keys:
            if not self.focused(window):
                window = self.focus(process, title)
            self.tool("xdotool", "key", "--clearmodifiers", key)
        return window

    def close_window(self, window):
        """Asks the window manager to close `window` (an id, as from windows())."""
        self.tool("wmctrl", "-i", "-c", hex(int(window)))

    wait_until = staticmethod(wait_until)
