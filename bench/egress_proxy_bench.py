#!/usr/bin/python3
"""Benchmark of orvanti-egress-proxy's CONNECT tunnels beside a direct connection, a plain 64 KiB
TCP relay and peer CONNECT proxies, all in the same run on loopback. Prints figures; asserts none.

Run it through egress_proxy_bench.sh, which installs the peers and builds the programs.
"""

import argparse
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    """User plus system time of a process and its threads (and of children it waited for)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / ticks


def tree(pid):
    """The process and all its descendants."""
    found = [pid]
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        return found
    for child in children:
        found += tree(int(child))
    return found


def pss_bytes(pid):
    total = 0
    for member in tree(pid):
        try:
            for line in open(f"/proc/{member}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def tree_cpu_seconds(pid):
    total = 0.0
    for member in tree(pid):
        try:
            total += cpu_seconds(member)
        except OSError:
            pass
    return total


class Pinning:
    def __init__(self):
        cores = sorted(os.sched_getaffinity(0))
        self.enabled = len(cores) >= 4
        self.proxy, self.server, self.client = (cores[1], cores[2], cores[3]) if self.enabled else (None,) * 3

    def wrap(self, core, command):
        return ["taskset", "-c", str(core), *command] if self.enabled else command


def wait_line(proc, stream, needle, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.2)
        if ready:
            line = stream.readline().decode()
            if needle in line:
                return line
            if not line and proc.poll() is not None:
                break
    raise RuntimeError(f"no {needle!r} from {proc.args}")


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Subject:
    """One way of reaching the target: its port, whether it speaks CONNECT, its process."""

    def __init__(self, name, connect):
        self.name = name
        self.connect = connect
        self.proc = None
        self.port = None

    def start(self):
        pass

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Direct(Subject):
    def __init__(self, target_port):
        super().__init__("direct", False)
        self.port = target_port


class Orvanti(Subject):
    def __init__(self, binary, target_port, pinning):
        super().__init__("orvanti-egress-proxy", True)
        self.command = pinning.wrap(pinning.proxy, [binary, "--bind", "127.0.0.1:0", "--allow",
                                                    f"127.0.0.1:{target_port}"])

    def start(self):
        self.proc = subprocess.Popen(self.command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = wait_line(self.proc, self.proc.stderr, "(compiled)")
        self.port = int(line.rsplit(":", 1)[1].split()[0])


class Socat(Subject):
    def __init__(self, target_port, pinning):
        super().__init__("socat -b 65536", False)
        self.target_port = target_port
        self.pinning = pinning

    def start(self):
        self.port = free_port()
        self.proc = subprocess.Popen(self.pinning.wrap(self.pinning.proxy, [
            "socat", "-b", "65536", f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
            f"TCP:127.0.0.1:{self.target_port}"]), stdout=subprocess.DEVNULL)
        wait_port_quietly(self.port)


def wait_port_quietly(port):
    # A probe connection would make a forking relay dial the target once; only wait for the bind.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        for line in open("/proc/net/tcp"):
            parts = line.split()
            if len(parts) > 3 and parts[1].endswith(f":{port:04X}") and parts[3] == "0A":
                return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Tinyproxy(Subject):
    def __init__(self, target_port, pinning, folder):
        super().__init__("tinyproxy", True)
        self.target_port, self.pinning, self.folder = target_port, pinning, folder

    def start(self):
        self.port = free_port()
        config = os.path.join(self.folder, "tinyproxy.conf")
        with open(config, "w") as out:
            out.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 4000\n"
                      f"Allow 127.0.0.1\nConnectPort {self.target_port}\nLogLevel Critical\n"
                      f"LogFile \"{self.folder}/tinyproxy.log\"\n")
        self.proc = subprocess.Popen(self.pinning.wrap(self.pinning.proxy, ["tinyproxy", "-d", "-c", config]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port_quietly(self.port)


class Haproxy(Subject):
    """haproxy in http mode passes the CONNECT request to its one server, which accepts it; from
    then on haproxy relays the tunnel like the others."""

    def __init__(self, target_port, pinning, folder):
        super().__init__("haproxy (CONNECT passed to server)", True)
        self.target_port, self.pinning, self.folder = target_port, pinning, folder

    def start(self):
        self.port = free_port()
        config = os.path.join(self.folder, "haproxy.cfg")
        with open(config, "w") as out:
            out.write(f"""global
  nbthread 1
  maxconn 8000
defaults
  mode http
  timeout connect 10s
  timeout client 600s
  timeout server 600s
  timeout tunnel 600s
frontend proxy
  bind 127.0.0.1:{self.port}
  default_backend target
backend target
  server target 127.0.0.1:{self.target_port}
""")
        self.proc = subprocess.Popen(self.pinning.wrap(self.pinning.proxy, ["haproxy", "-db", "-f", config]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port_quietly(self.port)


def run_stream(driver, pinning, subject, target_port, direction, size):
    before = tree_cpu_seconds(subject.proc.pid) if subject.proc else None
    out = subprocess.run(pinning.wrap(pinning.client, [
        driver, "stream", str(subject.port), "connect" if subject.connect else "plain",
        str(target_port), direction, str(size)]), capture_output=True, check=True, timeout=600)
    figures = eval(out.stdout.decode(), {}, {})  # the driver prints one JSON-compatible dict
    time.sleep(0.2)
    cpu = tree_cpu_seconds(subject.proc.pid) - before if subject.proc else None
    return figures["bytes"] / figures["seconds"] / GIB, cpu


def run_hold(driver, pinning, subject, target_port, count):
    idle = pss_bytes(subject.proc.pid) if subject.proc else 0
    hold = subprocess.Popen(pinning.wrap(pinning.client, [
        driver, "hold", str(subject.port), "connect" if subject.connect else "plain",
        str(target_port), str(count)]), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        wait_line(hold, hold.stdout, "OPEN", timeout=120)
        time.sleep(0.5)
        busy = pss_bytes(subject.proc.pid) if subject.proc else 0
    finally:
        hold.communicate(b"\n", timeout=60)
    return (busy - idle) / count


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--proxy", required=True, help="path of orvanti-egress-proxy")
    parser.add_argument("--driver", required=True, help="path of tunnel_bench")
    parser.add_argument("--bytes", type=int, default=GIB, help="bytes per direction")
    parser.add_argument("--tunnels", type=int, default=1000)
    parser.add_argument("--only", default="", help="comma-separated subject names to run")
    args = parser.parse_args()

    pinning = Pinning()
    folder = tempfile.mkdtemp(prefix="egress-bench-")
    target_port = free_port()
    server = subprocess.Popen(pinning.wrap(pinning.server, [args.driver, "serve", str(target_port)]),
                              stdout=subprocess.PIPE)
    wait_line(server, server.stdout, "SERVING")
    subjects = [Direct(target_port), Socat(target_port, pinning),
                Orvanti(args.proxy, target_port, pinning), Tinyproxy(target_port, pinning, folder),
                Haproxy(target_port, pinning, folder)]
    if args.only:
        wanted = args.only.split(",")
        subjects = [s for s in subjects if any(w in s.name for w in wanted)]
    print(f"cores pinned: {'proxy %d, target %d, client %d' % (pinning.proxy, pinning.server, pinning.client) if pinning.enabled else 'no (fewer than 4)'}")
    print(f"{args.bytes / GIB:.2f} GiB per direction through one tunnel; {args.tunnels} tunnels held open\n")
    results = {}
    try:
        for subject in subjects:
            subject.start()
            row = {}
            for direction in ("up", "down"):
                row[direction] = run_stream(args.driver, pinning, subject, target_port, direction, args.bytes)
            row["memory"] = run_hold(args.driver, pinning, subject, target_port, args.tunnels) if subject.proc else None
            subject.stop()
            results[subject.name] = row
            up, down = row["up"], row["down"]
            cpu = "" if up[1] is None else f"{up[1] / (args.bytes / GIB):6.3f} {down[1] / (args.bytes / GIB):6.3f}"
            memory = "" if row["memory"] is None else f"{row['memory'] / 1024:9.1f}"
            print(f"{subject.name:38} up {up[0]:6.2f} GiB/s  down {down[0]:6.2f} GiB/s  "
                  f"cpu s/GiB up,down {cpu:15}  KiB/tunnel {memory}", flush=True)
    finally:
        for subject in subjects:
            subject.stop()
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)

    ours = results.get("orvanti-egress-proxy")
    if ours:
        print()
        for name, row in results.items():
            if name == "orvanti-egress-proxy":
                continue
            print(f"orvanti / {name:38} throughput up x{ours['up'][0] / row['up'][0]:.2f}  "
                  f"down x{ours['down'][0] / row['down'][0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
