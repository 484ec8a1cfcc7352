"""velmora_agent restarting itself from its page, as a packaged install with the stand-in host:
nothing of the earlier run is left in the process tree, the single-instance guard still holds,
and a program replaced at its path (as an update replaces it) is the one that runs afterwards."""

import collections
import os
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing")
)
from e2e_support import (  # noqa: E402
    DesktopTestCase, HostReports, descendants, host_pids, make_install, node_program, process_table)

AGENT = os.environ.get("VELMORA_AGENT", "")

# The stand-in host with one more address: POST /take-restart answers 200 once for every
# restart-wanted file the test leaves beside it (the answer takes the file away), else 404, so
# that the page restarts the application exactly as often as the test asks, whatever run it is in.
HOST_SCRIPT = r"""'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const wanted = path.join(__dirname, 'restart-wanted');
const create = http.createServer;
http.createServer = (handler) => create((request, response) => {
  if (request.url !== '/take-restart') return handler(request, response);
  let taken = true;
  try { fs.unlinkSync(wanted); } catch (error) { taken = false; }
  response.writeHead(taken ? 200 : 404).end();
});
require('./stand_in_host.js');
"""

# Reports each load with the time of its run, then asks for a restart once the host hands one out.
PAGE = """<!doctype html><meta charset="utf-8"><title>restart</title><script>
'use strict';
function report(body) {
  return fetch('/report', { method: 'POST', body: JSON.stringify(Object.assign({ page: 'restart' }, body)) });
}
(async () => {
  await report({ loaded: true, at: performance.timeOrigin });
  for (;;) {
    const answer = await fetch('/take-restart', { method: 'POST' });
    if (answer.status === 200) {
      await report({ restarting: true });
      velmora.invoke('python_runner_restart');
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
</script>
"""


def process_tree(root):
    """Every process below `root`, zombies included (a child that has ended stays in the table
    until its parent reaps it), as {pid: ProcessEntry}; names are cut to 15 characters."""
    table = process_table()
    return {pid: table[pid] for pid in descendants([root], table)}


def inherited_descriptors(pid):
    """The process's descriptors that a new program image would receive (those without
    close-on-exec), as {fd: what it is}. Kernel status files are left out: the web view's memory
    monitor opens several of them (meminfo, the cgroup's limits) at some point of each run's life
    and keeps them, so whether they are there yet says nothing about what an earlier image left."""
    found = {}
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                flags = int(info.read().split()[3], 8)
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except (OSError, IndexError, ValueError):
            continue
        if not flags & os.O_CLOEXEC and not target.startswith(("/proc/", "/sys/")):
            found[int(fd)] = target
    return found


def carried(descriptors):
    """What `descriptors` ({fd: what it is}) point to, each as often as it is open. A pipe or a
    socket is named by its inode, so one an earlier image held is told apart from the new image's
    own. The numbers are left out: a library's own descriptors (the random device), opened anew by
    every image, land on numbers that vary with the order of its start-up."""
    return collections.Counter(descriptors.values())


def descriptors_text(descriptors):
    return ", ".join("%d -> %s" % item for item in sorted(descriptors.items())) or "none"


class RestartEndToEnd(DesktopTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmora-restart-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.program = make_install(self.root, AGENT, host_script=HOST_SCRIPT)
        self.product = os.path.join(self.root, "node-host", "app-dist", "products", "nuvari")
        with open(os.path.join(self.product, "pages", "index.html"), "w") as index:
            index.write(PAGE)
        self.launch_env = {
            "VELMORA_TAURI_NODE": node_program(),
            "VELMORA_USER_DATA_DIR": os.path.join(self.root, "user-data"),
        }
        self.agent = self.start([self.program], self.launch_env)
        # The restarts run in the same process: their reports count with the first launch's.
        self.reports = HostReports(self.agent)

    def output(self):
        return "stdout:\n%s\nstderr:\n%s" % (self.agent.out.text(), self.agent.err.text())

    def loads(self):
        return [record for record in self.reports.records() if record.get("page") == "restart" and record.get("loaded")]

    def wait_loads(self, count, timeout=40):
        self.wait_for(lambda: "the page to load %d times (it loaded %d)" % (count, len(self.loads())),
                      lambda: len(self.loads()) >= count, timeout)

    def ask_restart(self):
        open(os.path.join(self.product, "restart-wanted"), "w").close()

    def summary(self):
        """The application's process tree by role: the web view's two processes, its hosts (what
        they start is theirs), the job guards (children that lead a session of their own), and
        anything else."""
        tree = process_tree(self.agent.pid)
        hosts = set(host_pids(self.agent.pid))
        roles = {"web": [], "network": [], "host": [], "guard": [], "other": []}
        for pid, (parent, _, session, command) in sorted(tree.items()):
            if pid in hosts:
                roles["host"].append(pid)
            elif parent in hosts or parent in roles["host"]:
                continue
            elif command == "WebKitWebProces":
                roles["web"].append(pid)
            elif command == "WebKitNetworkPr":
                roles["network"].append(pid)
            elif parent == self.agent.pid and session == pid:
                roles["guard"].append(pid)
            else:
                roles["other"].append((pid, command))
        return roles

    def assert_one_of_each(self, earlier):
        def settled():
            roles = self.summary()
            return all(len(roles[role]) == 1 for role in ("web", "network", "host", "guard")) and not roles["other"]
        self.wait_for(lambda: "one web view, network process, host and job guard and nothing else; "
                      "process tree by role: %r" % self.summary(), settled, 20)
        roles = self.summary()
        for role in ("web", "network", "host", "guard"):
            self.assertFalse(set(roles[role]) & set(earlier[role]), "the earlier run's %s is still there" % role)

    def test_a_restart_leaves_one_run_of_web_view_host_and_guard(self):
        self.wait_loads(1)
        self.assert_one_of_each({"web": [], "network": [], "host": [], "guard": []})
        first_inherited = inherited_descriptors(self.agent.pid)
        for count in (2, 3):
            earlier = self.summary()
            self.ask_restart()
            self.wait_loads(count)
            self.assert_one_of_each(earlier)
            # Nothing of an earlier image is carried into the next one: the new image's
            # descriptors that go across exec point to what the first image's did, the standard
            # streams the test gave it and the libraries' own (which may hold one more for a moment).
            def what():
                now = inherited_descriptors(self.agent.pid)
                return "the descriptors that go across exec to point to what they did at first (%s); now %s " \
                    "(more: %r, fewer: %r)" % (
                        descriptors_text(first_inherited), descriptors_text(now),
                        sorted((carried(now) - carried(first_inherited)).elements()),
                        sorted((carried(first_inherited) - carried(now)).elements()))

            self.wait_for(what,
                          lambda: carried(inherited_descriptors(self.agent.pid)) == carried(first_inherited), 10)

        # The restarted program still holds the single-instance guard: a second launch hands over.
        second = self.start([self.program], self.launch_env)
        self.assertEqual(self.wait_exit(second, 20, "the second launch to hand over and exit"), 0, second.err.text())
        self.assertEqual(len(self.loads()), 3)

        self.agent.terminate()
        self.assertEqual(self.wait_exit(self.agent, 20), 0, self.output())
        self.wait_for("no process left below the application", lambda: not process_tree(self.agent.pid), 10)

    def test_a_restart_runs_the_program_that_now_stands_at_its_path(self):
        self.wait_loads(1)
        # An update replaces the program the way installers do: a new file renamed over the old
        # one, whose running image is then unlinked. The new program records how it was started.
        marker = os.path.join(self.root, "new-program-ran")
        replacement = self.program + ".new"
        with open(replacement, "w") as script:
            script.write('#!/bin/sh\nprintf "%%s\\n" "$$" "$0" "$#" > "%s"\nexit 7\n' % marker)
        os.chmod(replacement, stat.S_IRWXU)
        os.replace(replacement, self.program)

        self.ask_restart()
        code = self.wait_exit(self.agent, 40, lambda: "the new program to run and exit (the earlier program "
                              "went on running if the page loaded again; loads: %d)" % len(self.loads()))
        self.assertEqual(code, 7, self.output())
        with open(marker) as record:
            self.assertEqual(record.read().split("\n")[:3], [str(self.agent.pid), self.program, "0"])
        self.assertEqual(len(self.loads()), 1)


if __name__ == "__main__":
    unittest.main()
