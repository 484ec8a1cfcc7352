"""velmora_agent start-up: time from launch to the window showing the host's page, less the host's
own start-up time, and resident memory with the page loaded. The peer is the bare GTK/WebKit layer
(the bridge harness) opening the same page from an already running server, the least any shell on
this stack can take. Runs interleaved and repeated under a virtual display; prints median and range.

Usage (through run_headless.sh, see desktop_startup_bench.sh): desktop_startup_bench.py --agent PATH
--harness PATH [--runs N]"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "desktop_shell", "testing")
sys.path.insert(0, TESTING)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    if int(stat.read().rsplit(") ", 1)[1].split()[1]) == pid:
                        children.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return children + [grand for child in children for grand in descendants(child)]


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return ""


def loaded_report(lines, prefix, timeout, href_suffix=""):
    """The shell page's load report whose address ends with `href_suffix`."""

    def wanted(line):
        if not line.startswith(prefix):
            return False
        record = json.loads(line[len(prefix):])
        return record.get("page") == "shell" and record.get("loaded") and record["href"].endswith(href_suffix)

    line = lines.wait_for(wanted, timeout)
    return None if line is None else json.loads(line[len(prefix):])


def run_agent(program, env, support):
    launched = time.time() * 1000
    agent = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = support.LineReader(agent.stdout)
    try:
        ready = out.wait_for(lambda l: l.startswith("[node-host] ORVANTI_HOST_READY "), 60)
        page = loaded_report(out, "[node-host] REPORT ", 60)
        if ready is None or page is None:
            raise RuntimeError("velmora_agent did not show the host's page")
        host_ms = json.loads(ready.split(" ", 2)[2])["startupMs"]
        shell_rss = rss_kib(agent.pid)
        webkit = [p for p in descendants(agent.pid) if command_name(p).startswith("WebKit")]
        return page["at"] - launched - host_ms, host_ms, shell_rss, shell_rss + sum(rss_kib(p) for p in webkit)
    finally:
        agent.terminate()
        agent.wait(timeout=20)
        agent.stdout.close()


def run_harness(harness, server, env, support, run):
    launched = time.time() * 1000
    process = subprocess.Popen([harness, server.url("shell.html?run=%d" % run)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        page = loaded_report(server.out, "REPORT ", 60, "?run=%d" % run)
        if page is None:
            raise RuntimeError("the harness did not show the page")
        own = rss_kib(process.pid)
        webkit = [p for p in descendants(process.pid) if command_name(p).startswith("WebKit")]
        return page["at"] - launched, own, own + sum(rss_kib(p) for p in webkit)
    finally:
        process.terminate()
        process.wait(timeout=20)


def describe(values, unit):
    return "median %8.1f %s   range %.1f .. %.1f" % (statistics.median(values), unit, min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--harness", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    import e2e_support as support

    root = tempfile.mkdtemp(prefix="velmora-bench-")
    try:
        program = support.make_install(root, args.agent)
        env = dict(os.environ)
        env.pop("ORVANTI_PYTHON", None)
        env["VELMORA_APP_UPDATE"] = "0"  # no update check against the outside world
        env.update({"VELMORA_TAURI_NODE": support.node_program(), "VELMORA_USER_DATA_DIR": os.path.join(root, "data")})
        window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = support.PageServer()
        agent_ms, host_ms, agent_rss, agent_total, bare_ms, bare_rss, bare_total = [], [], [], [], [], [], []
        try:
            run_agent(program, env, support)  # warm the caches once
            for run in range(args.runs):
                shell, host, rss, total = run_agent(program, env, support)
                agent_ms.append(shell)
                host_ms.append(host)
                agent_rss.append(rss / 1024)
                agent_total.append(total / 1024)
                bare, rss, total = run_harness(args.harness, server, env, support, run)
                bare_ms.append(bare)
                bare_rss.append(rss / 1024)
                bare_total.append(total / 1024)
        finally:
            server.close()
            window_manager.terminate()
            window_manager.wait(timeout=10)
        print("start-up to the host's page shown, %d runs, interleaved" % args.runs)
        print("  velmora_agent, less the host's own start-up  %s" % describe(agent_ms, "ms"))
        print("  (the stand-in host's own start-up           %s)" % describe(host_ms, "ms"))
        print("  bare GTK/WebKit window, same page            %s" % describe(bare_ms, "ms"))
        print("resident memory with the page loaded")
        print("  velmora_agent process                        %s" % describe(agent_rss, "MiB"))
        print("  velmora_agent with its WebKit processes      %s" % describe(agent_total, "MiB"))
        print("  bare GTK/WebKit window process               %s" % describe(bare_rss, "MiB"))
        print("  bare window with its WebKit processes        %s" % describe(bare_total, "MiB"))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
