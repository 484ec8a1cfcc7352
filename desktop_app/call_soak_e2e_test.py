"""Call-storm soak of velmora_agent under a virtual display: its page keeps a few hundred calls in
flight for VELMORA_SOAK_SECONDS (60 by default), across a mix of commands that need no user and no
network (state queries, the clipboard's text, sync and async bodies, events sent back, calls
refused by the access control, unknown names, bad arguments, arguments that are not an object).
Every call must be answered once, with its own answer, and every event a call sends must arrive
once. (The bridge's script forgets a call at its first answer, so a second one never reaches page
code; an answer delivered to another call does, and the kinds whose answer names what was sent
catch it.) Meanwhile the application's resident memory and open descriptors are sampled; after a
warm-up they must stay flat. The series and the figures are printed.

    VELMORA_SOAK_SECONDS=15 desktop_shell/testing/run_headless.sh /usr/bin/python3 \\
        desktop_app/call_soak_e2e_test.py      (with VELMORA_AGENT naming the built program)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing")
)
from e2e_support import DesktopTestCase, HostReports, make_install, node_program  # noqa: E402

AGENT = os.environ.get("VELMORA_AGENT", "")
SECONDS = float(os.environ.get("VELMORA_SOAK_SECONDS", "60"))
# Enough to keep the main thread, the task pool's workers and the web process busy at once, few
# enough that the calls in flight are not themselves a large share of the memory measured.
INFLIGHT = 256
SAMPLE_EVERY = 2.0
# The first quarter (at least 5 s) loads the page, fills the toolkit's and the allocator's caches
# and grows the task pool's and the bridge's buffers to their working size; growth is judged after.
WARM_UP = max(5.0, SECONDS / 4)
# After the warm-up the floor of the resident size (below) moves by a few MiB either way with
# glibc's arenas, GLib's caches and WebKit's message buffers (up to 4 MiB in our runs). An idle
# machine answers some 7,000 calls a second, some 300,000 from the start of the judged span to its
# end, so 12 MiB is about 40 bytes a call; a leak first takes memory freed meanwhile and shows less
# than its size: a 96-byte block kept per call added 18 MiB. Keeping a call's envelope, answer,
# responder or task would cost more than that. A loaded machine makes fewer calls; the test
# prints the bytes per call it measured.
RSS_GROWTH_BOUND_KIB = 12 * 1024
# A descriptor or two may come and go (a D-Bus or shared-memory handle); one kept per call, or
# per batch of answers, would add thousands.
FD_GROWTH_BOUND = 16
# Once the page has stopped, how long the resident size may take to come back to its floor.
IDLE_WAIT = 15.0

CLIPBOARD_TEXT = "copied-before-the-soak"

MIB = 1024.0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def children_rss_kib(pid):
    """The resident size of the program's direct children (WebKit's web and network processes)."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(") ", 1)[1].split()[1])
            if parent == pid:
                total += rss_kib(int(entry))
        except (OSError, ValueError, AssertionError):
            pass  # gone meanwhile
    return total


def under_address_sanitizer(pid):
    # Freed memory waits in ASan's quarantine, so the resident size says nothing about leaks.
    with open("/proc/%d/maps" % pid) as maps:
        return "libasan" in maps.read()


class CallSoak(DesktopTestCase):
    def latest_progress(self, server):
        progress = [record for record in server.records() if record.get("page") == "soak-progress"]
        return progress[-1] if progress else None

    def test_every_call_is_answered_once_and_memory_and_descriptors_stay_flat(self):
        # With updates off the release check reaches no network.
        self.assertEqual(self.env["VELMORA_APP_UPDATE"], "0")
        # Another program owns the clipboard, so that every read is a round trip to it, answered
        # from the main loop while the other calls keep arriving.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=CLIPBOARD_TEXT.encode(), env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=20)
        root = tempfile.mkdtemp(prefix="velmora-install-")
        self.addCleanup(shutil.rmtree, root, True)
        program = make_install(root, AGENT)
        # The host's first page passes the soak's settings on to the soak page.
        index = os.path.join(root, "node-host", "app-dist", "products", "nuvari", "pages", "index.html")
        with open(index, "w") as page:
            page.write('<!doctype html><script>location.replace(%s);</script>' % json.dumps(
                "/call_soak.html?seconds=%g&inflight=%d&clipboard=%s" % (SECONDS, INFLIGHT, CLIPBOARD_TEXT)))
        data = os.path.join(self.temp, "user-data")
        agent = self.start(
            [program],
            {
                "VELMORA_TAURI_NODE": node_program(),
                "VELMORA_USER_DATA_DIR": data,
                "VELMORA_PYTHON_RUNNER": "skip",
            },
        )
        server = HostReports(agent)

        # (seconds since the page started, RSS KiB, descriptors, children's RSS KiB, calls answered)
        samples = []
        page_clock = None  # the monotonic time at which the page started, from its first progress
        report = None
        give_up = time.monotonic() + SECONDS + 120
        while report is None:
            report = server.report("soak", timeout=SAMPLE_EVERY)
            if agent.poll() is not None:
                self.fail_with_diagnostics("the application ended during the soak")
            if report is None and time.monotonic() >= give_up:
                self.fail_with_diagnostics("no final report from the soak's page")
            progress = self.latest_progress(server)
            if progress is None:
                continue  # still loading
            if page_clock is None:
                page_clock = time.monotonic() - progress["ms"] / 1000.0
            samples.append((time.monotonic() - page_clock, rss_kib(agent.pid), fd_count(agent.pid),
                            children_rss_kib(agent.pid), progress["answered"]))
        end = (time.monotonic() - (page_clock or time.monotonic()), rss_kib(agent.pid), fd_count(agent.pid),
               children_rss_kib(agent.pid), report.get("totals", {}).get("answered", 0))
        asan = under_address_sanitizer(agent.pid)

        print("\ncall soak: %g s, %d calls in flight" % (SECONDS, INFLIGHT), file=sys.stderr)
        print("  %7s %10s %5s %14s %10s" % ("page s", "RSS MiB", "fds", "web procs MiB", "answered"), file=sys.stderr)
        for t, rss, fds, children, answered in samples + [end]:
            print("  %7.1f %10.1f %5d %14.1f %10d" % (t, rss / MIB, fds, children / MIB, answered), file=sys.stderr)

        self.assertFalse(report.get("noBridge"), "the page got no bridge")
        totals = report["totals"]
        for kind in report["kinds"]:
            print("  %-32s sent %8d  resolved %8d  rejected %8d  wrong %d%s" % (
                kind["name"], kind["sent"], kind["resolved"], kind["rejected"], kind["wrong"],
                "  events %d" % kind["events"] if kind["event"] else ""), file=sys.stderr)
        print("  %.0f calls/s over %.1f s" % (totals["answered"] / report["seconds"], report["seconds"]), file=sys.stderr)

        # Every call answered, each with its own answer, and every event owed delivered once.
        self.assertEqual(report["unanswered"], [], "calls never answered")
        self.assertEqual(totals["outstanding"], 0)
        self.assertEqual(totals["answered"], totals["sent"])
        self.assertEqual(report["wrongSamples"], [], "answers that were not the call's own")
        for kind in report["kinds"]:
            self.assertGreater(kind["sent"], 0, kind["name"])
            self.assertEqual(kind["resolved"] + kind["rejected"], kind["sent"], kind["name"])
            if kind["event"]:
                self.assertEqual(kind["events"], kind["resolved"], "events of " + kind["name"])
        self.assertEqual(report["missingPings"], 0, "events sent back that never arrived")
        self.assertEqual(report["strayEvents"], [], "events delivered twice or to no sender")

        # Growth of the floor of the resident size. While calls are in flight it saw-tooths by
        # 10 MiB or more: the values of the bridge's messages live in the shell's JavaScript heap
        # until its collector runs, which it also does within seconds once the page has stopped.
        # So each side is the least of its samples: the first third after the warm-up for the
        # start; the last third and the samples once every call is answered (waited for, bounded)
        # for the end. A trough missed can only hide part of a leak, never make one up.
        judged = [s for s in samples if s[0] >= WARM_UP]
        self.assertTrue(judged, "no sample after the warm-up of %g s" % WARM_UP)
        third = max(1, len(judged) // 3)
        first = judged[:third]
        rss_first, fds_first = min(s[1] for s in first), min(s[2] for s in first)
        idle = [(s[1], s[2]) for s in judged[-third:]] + [(end[1], end[2])]

        # Back well within the bound ends the wait early; the bound itself is judged after it.
        def settled():
            idle.append((rss_kib(agent.pid), fd_count(agent.pid)))
            return ((asan or min(r for r, _ in idle) - rss_first <= RSS_GROWTH_BOUND_KIB / 2)
                    and min(f for _, f in idle) - fds_first <= FD_GROWTH_BOUND / 2)

        self.wait_until(settled, IDLE_WAIT, step=0.5)
        rss_last, fds_last = min(r for r, _ in idle), min(f for _, f in idle)
        print("  last third and at rest: RSS %s MiB" % " ".join("%.1f" % (r / MIB) for r, _ in idle), file=sys.stderr)
        rss_growth = rss_last - rss_first
        fd_growth = fds_last - fds_first
        calls_after = end[4] - first[0][4]
        print("  floor from %.1f s (%d samples): RSS %.1f MiB, %d fds; at the end: RSS %.1f MiB, %d fds" % (
            first[0][0], len(first), rss_first / MIB, fds_first, rss_last / MIB, fds_last), file=sys.stderr)
        print("  growth over %d calls: RSS %+.1f MiB (%+.1f bytes per call), fds %+d" % (
            calls_after, rss_growth / MIB, rss_growth * 1024.0 / max(calls_after, 1), fd_growth), file=sys.stderr)
        self.assertLessEqual(fd_growth, FD_GROWTH_BOUND, "descriptors grew during the soak")
        if asan:
            print("  (AddressSanitizer: resident size not judged)", file=sys.stderr)
        else:
            self.assertLessEqual(rss_growth, RSS_GROWTH_BOUND_KIB, "resident memory grew during the soak")

        # The zoom commands are refused to pages: nothing was saved.
        self.assertFalse(os.path.exists(os.path.join(data, "window-state.json")))
        agent.terminate()
        self.assertEqual(self.wait_exit(agent, 20), 0, agent.err.text())
        agent.err.finish()
        complaints = [line for line in agent.err.seen if line.startswith("[bridge]") or "Sanitizer" in line]
        self.assertEqual(complaints, [])


if __name__ == "__main__":
    unittest.main()
