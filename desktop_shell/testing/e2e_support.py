"""Helpers for the desktop end-to-end tests, run under `xvfb-run -a dbus-run-session --`.

A session gives every test a private home and XDG folders (nothing lands in the real ones) and
a window manager (openbox) for activation and closing; a PageServer is the stand-in Node host (server.js)
whose reports the test pages post.
"""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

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


class HostReports:
    """The reports a page posts to the stand-in host that an application launched: the host's lines
    reach the application's own output as "[node-host] REPORT <json>"."""

    PREFIX = "[node-host] REPORT "

    def __init__(self, agent):
        self.out = agent.out

    def report(self, page, timeout=20):
        """The first report posted by `page`, as a dict, or None."""
        line = self.out.wait_for(
            lambda l: l.startswith(self.PREFIX) and json.loads(l[len(self.PREFIX):]).get("page") == page, timeout
        )
        return None if line is None else json.loads(line[len(self.PREFIX):])


def pids_with_environment(entry):
    """Processes whose environment holds `entry` ("NAME=value", bytes) as one whole variable; a
    process that has ended (a zombie shows no environment) is not among them."""
    found = []
    needle = b"\0" + entry + b"\0"
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as env:
                if needle in b"\0" + env.read() + b"\0":
                    found.append(int(name))
        except OSError:
            pass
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


class LineReader:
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

    def text(self):
        with self._changed:
            return "\n".join(self.seen)


class PageServer:
    """server.js on 127.0.0.1 with an ephemeral port."""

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

    def report(self, page, timeout=20):
        """The first report posted by `page`, as a dict, or None."""
        line = self.out.wait_for(
            lambda l: l.startswith("REPORT ") and json.loads(l[7:]).get("page") == page, timeout
        )
        return None if line is None else json.loads(line[7:])

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.process.stdin.close()
        self.process.stdout.close()


def wait_until(predicate, timeout, step=0.1):
    """Polls `predicate` until it holds (True) or `timeout` seconds have passed (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class DesktopTestCase(unittest.TestCase):
    """Private XDG folders and a window manager for each test class."""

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
        if "DISPLAY" in cls.env and shutil.which("openbox"):
            cls.window_manager = subprocess.Popen(
                ["openbox"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
            )
            # Ready once it answers as the display's window manager.
            wait_until(
                lambda: subprocess.run(["wmctrl", "-m"], env=cls.env, capture_output=True).returncode == 0, 15, 0.05
            )

    @classmethod
    def tearDownClass(cls):
        if cls.window_manager is not None:
            cls.window_manager.terminate()
            cls.window_manager.wait(timeout=10)
        shutil.rmtree(cls.temp, ignore_errors=True)

    def start(self, argv, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.out = LineReader(process.stdout)
        process.err = LineReader(process.stderr)
        self.addCleanup(self._stop, process)
        return process

    @staticmethod
    def _stop(process):
        if process.poll() is None:
            process.kill()
        process.wait(timeout=10)
        process.stdout.close()
        process.stderr.close()

    def tool(self, *argv):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=20)

    wait_until = staticmethod(wait_until)
