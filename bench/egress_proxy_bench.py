#!/usr/bin/python3
"""Benchmark of orvanti-egress-proxy's CONNECT tunnels beside a direct connection and peer relays,
each at its best for the job, all in the same run on loopback: haproxy as a TCP relay and passing
CONNECT on to its server (64 KiB buffers, splice on), socat -b 65536 and tinyproxy. The subjects
take turns within every repetition; each ratio to a peer is taken per repetition and printed as
median and range. Every subject runs on the same single core, the load driver and the target on
the others. Prints figures; asserts none.

Run it through egress_proxy_bench.sh, which installs the peers and builds the programs.
"""

import argparse
import json
import os
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30
MIB = 1 << 20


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
    """The subject under test on one core of its own, everything else (load driver, target,
    upstream) on the others; with a single core nothing is pinned."""

    def __init__(self):
        cores = sorted(os.sched_getaffinity(0))
        self.enabled = len(cores) >= 2
        self.subject = [cores[-1]] if self.enabled else None
        self.others = cores[:-1] if self.enabled else None

    def wrap(self, cores, command):
        return ["taskset", "-c", ",".join(map(str, cores)), *command] if cores else command

    def describe(self):
        if not self.enabled:
            return "not pinned (one core)"
        return f"subjects on core {self.subject[0]}, driver and target on cores {self.others}"


def summary(values):
    """'median (min to max)' of a list of numbers."""
    if not values:
        return "n/a"
    return f"{statistics.median(values):.2f} ({min(values):.2f} to {max(values):.2f})"


def raise_descriptor_limit(wanted):
    """Lets this process and its children hold `wanted` descriptors (the hard limit too when
    allowed); returns the soft limit reached."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in ((max(wanted, hard), max(wanted, hard)), (hard, hard)):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            break
        except (ValueError, OSError):
            continue
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def strace_counts(pid, action):
    """System calls of `pid` and its threads and children while `action()` runs: (total, the
    busiest calls as text). None when strace cannot attach."""
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out.name, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # strace says "attached" for each thread once it holds them.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready, _, _ = select.select([tracer.stderr], [], [], 0.2)
            if ready and b"attached" in tracer.stderr.readline():
                break
        time.sleep(0.3)
        try:
            result = action()
        finally:
            tracer.send_signal(2)
            tracer.wait(timeout=30)
        calls = {}
        for line in open(out.name):
            parts = line.split()
            if len(parts) >= 5 and parts[3].isdigit() and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    return result, calls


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


def wait_port_quietly(port):
    # A probe connection would make a forking relay dial the target once; only wait for the bind.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                lines = open(table).readlines()
            except OSError:
                continue
            for line in lines:
                parts = line.split()
                if len(parts) > 3 and parts[1].endswith(f":{port:04X}") and parts[3] == "0A":
                    return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Subject:
    """One way of reaching the target: its port, whether it speaks CONNECT, its process."""

    def __init__(self, name, connect, many=True):
        self.name = name
        self.connect = connect
        self.many = many  # can hold 10,000 tunnels without a process or thread for each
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
    def __init__(self, name, binary, target_port, pinning):
        super().__init__(name, True)
        self.command = pinning.wrap(pinning.subject, [binary, "--bind", "127.0.0.1:0", "--allow",
                                                      f"127.0.0.1:{target_port}"])

    def start(self):
        self.proc = subprocess.Popen(self.command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = wait_line(self.proc, self.proc.stderr, "(compiled)")
        self.port = int(line.rsplit(":", 1)[1].split()[0])


class Socat(Subject):
    def __init__(self, target_port, pinning):
        super().__init__("socat -b 65536", False, many=False)
        self.target_port = target_port
        self.pinning = pinning

    def start(self):
        self.port = free_port()
        self.proc = subprocess.Popen(self.pinning.wrap(self.pinning.subject, [
            "socat", "-b", "65536", f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
            f"TCP:127.0.0.1:{self.target_port}"]), stdout=subprocess.DEVNULL)
        wait_port_quietly(self.port)


class Tinyproxy(Subject):
    def __init__(self, target_port, pinning, folder):
        super().__init__("tinyproxy", True, many=False)
        self.target_port, self.pinning, self.folder = target_port, pinning, folder

    def start(self):
        self.port = free_port()
        config = os.path.join(self.folder, "tinyproxy.conf")
        with open(config, "w") as out:
            out.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 4000\n"
                      f"Allow 127.0.0.1\nConnectPort {self.target_port}\nLogLevel Critical\n"
                      f"LogFile \"{self.folder}/tinyproxy.log\"\n")
        self.proc = subprocess.Popen(self.pinning.wrap(self.pinning.subject, ["tinyproxy", "-d", "-c", config]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port_quietly(self.port)


class Haproxy(Subject):
    """haproxy on one thread with 64 KiB buffers and splicing both ways: as a TCP relay (mode tcp),
    or in http mode passing the CONNECT request on to its one server, which accepts it; from then
    on haproxy relays the tunnel like the others. `pipe` sets tune.pipesize (default: the
    system's)."""

    def __init__(self, mode, target_port, pinning, folder, maxconn, pipe=None):
        label = "tcp" if mode == "tcp" else "CONNECT"
        if pipe:
            label += f", {pipe >> 10} KiB pipes"
        super().__init__(f"haproxy ({label})", mode == "http")
        self.mode, self.pipe, self.maxconn = mode, pipe, maxconn
        self.target_port, self.pinning, self.folder = target_port, pinning, folder

    def start(self):
        self.port = free_port()
        config = os.path.join(self.folder, f"haproxy-{self.mode}-{self.pipe}.cfg")
        pipe = f"  tune.pipesize {self.pipe}\n" if self.pipe else ""
        with open(config, "w") as out:
            out.write(f"""global
  nbthread 1
  maxconn {self.maxconn}
  maxpipes 256
  tune.bufsize 65536
{pipe}defaults
  mode {self.mode}
  option splice-request
  option splice-response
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
        self.proc = subprocess.Popen(self.pinning.wrap(self.pinning.subject, ["haproxy", "-db", "-f", config]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port_quietly(self.port)


def run_stream(driver, pinning, subject, target_port, direction, size):
    """(GiB/s, the subject's CPU seconds) for `size` bytes one way through one tunnel."""
    before = tree_cpu_seconds(subject.proc.pid) if subject.proc else None
    out = subprocess.run(pinning.wrap(pinning.others, [
        driver, "stream", str(subject.port), "connect" if subject.connect else "plain",
        str(target_port), direction, str(size)]), capture_output=True, check=True, timeout=600)
    figures = json.loads(out.stdout)
    # CPU time of a process is brought up to date at its next tick at the latest.
    time.sleep(0.05)
    cpu = tree_cpu_seconds(subject.proc.pid) - before if subject.proc else None
    return figures["bytes"] / figures["seconds"] / GIB, cpu


def run_hold(driver, pinning, subject, target_port, count):
    """PSS bytes per open tunnel with `count` quiet tunnels held through the subject."""
    idle = pss_bytes(subject.proc.pid)
    hold = subprocess.Popen(pinning.wrap(pinning.others, [
        driver, "hold", str(subject.port), "connect" if subject.connect else "plain",
        str(target_port), str(count)]), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        wait_line(hold, hold.stdout, "OPEN", timeout=300)
        time.sleep(0.5)
        busy = pss_bytes(subject.proc.pid)
    finally:
        hold.communicate(b"\n", timeout=120)
    return (busy - idle) / count


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--proxy", required=True, help="path of orvanti-egress-proxy")
    parser.add_argument("--before", help="an earlier build of the proxy, run beside it")
    parser.add_argument("--driver", required=True, help="path of tunnel_bench")
    parser.add_argument("--bytes", type=int, default=GIB, help="bytes per direction and run")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--tunnels", default="1000,10000", help="counts of idle tunnels to hold")
    parser.add_argument("--only", default="", help="comma-separated subject names to run")
    parser.add_argument("--skip", default="", help="parts to leave out: stream,syscalls,memory")
    args, _ = parser.parse_known_args()  # the forwarding part's options pass by
    skip = set(filter(None, args.skip.split(",")))
    counts = [int(n) for n in args.tunnels.split(",") if n]

    limit = raise_descriptor_limit(2 * max(counts, default=0) + 1000)
    pinning = Pinning()
    folder = tempfile.mkdtemp(prefix="egress-bench-")
    target_port = free_port()
    server = subprocess.Popen(pinning.wrap(pinning.others, [args.driver, "serve", str(target_port)]),
                              stdout=subprocess.PIPE)
    wait_line(server, server.stdout, "SERVING")
    ours = Orvanti("orvanti-egress-proxy", args.proxy, target_port, pinning)
    subjects = [Direct(target_port), ours]
    before = None
    if args.before:
        before = Orvanti("orvanti-egress-proxy (before)", args.before, target_port, pinning)
        subjects.append(before)
    # Two descriptors per tunnel in a relay, and some to spare for listeners and haproxy's pipes.
    most = (limit - 600) // 2
    # haproxy's pipes are the system's 64 KiB unless told; with 1 MiB, as the proxy's, it splices
    # with as few calls, which is its best for bulk data.
    subjects += [Haproxy("tcp", target_port, pinning, folder, most),
                 Haproxy("tcp", target_port, pinning, folder, most, pipe=MIB),
                 Haproxy("http", target_port, pinning, folder, most),
                 Haproxy("http", target_port, pinning, folder, most, pipe=MIB),
                 Socat(target_port, pinning), Tinyproxy(target_port, pinning, folder)]
    if args.only:
        wanted = args.only.split(",")
        subjects = [s for s in subjects if s is ours or any(w in s.name for w in wanted)]
    print(f"cores: {pinning.describe()}; descriptor limit {limit}")
    print(f"{args.bytes / MIB:.0f} MiB per direction and run through one tunnel, {args.repeat} "
          f"repetitions, subjects interleaved\n")
    try:
        for subject in subjects:
            subject.start()
        rows = {s.name: {"up": [], "down": []} for s in subjects}
        if "stream" not in skip:
            for repetition in range(args.repeat):
                # A different subject goes first each time, so none always meets a cold cache.
                turn = subjects[repetition % len(subjects):] + subjects[:repetition % len(subjects)]
                for subject in turn:
                    for direction in ("up", "down"):
                        rows[subject.name][direction].append(
                            run_stream(args.driver, pinning, subject, target_port, direction, args.bytes))
            gib = args.bytes / GIB
            print(f"{'subject':40} {'GiB/s up':>20} {'GiB/s down':>20} {'CPU s/GiB up':>20} {'CPU s/GiB down':>20}")
            for subject in subjects:
                row = rows[subject.name]
                cpu = [summary([c / gib for _, c in row[d]]) if subject.proc else "" for d in ("up", "down")]
                print(f"{subject.name:40} {summary([r for r, _ in row['up']]):>20} "
                      f"{summary([r for r, _ in row['down']]):>20} {cpu[0]:>20} {cpu[1]:>20}")
            print("\nratios per repetition, median (range): throughput, and CPU per GiB (below 1: "
                  "the proxy spends less)")
            for mine in [s for s in (ours, before) if s in subjects]:
                for peer in subjects:
                    if peer in (ours, before):
                        continue
                    parts = []
                    for direction in ("up", "down"):
                        a, b = rows[mine.name][direction], rows[peer.name][direction]
                        parts.append(f"{direction} x{summary([x[0] / y[0] for x, y in zip(a, b)])}")
                        if peer.proc:
                            parts.append(f"cpu x{summary([x[1] / y[1] for x, y in zip(a, b) if y[1]])}")
                    print(f"  {mine.name} / {peer.name:34} " + "  ".join(parts))
        if "syscalls" not in skip:
            print(f"\nsystem calls per MiB through one tunnel ({args.bytes // 4 // MIB} MiB each "
                  "way under strace -c; CPU figures come from the runs above, not from these)")
            for subject in subjects:
                if not subject.proc:
                    continue
                size = args.bytes // 4
                total = 0
                busiest = {}
                for direction in ("up", "down"):
                    _, calls = strace_counts(subject.proc.pid, lambda: run_stream(
                        args.driver, pinning, subject, target_port, direction, size))
                    total += sum(calls.values())
                    for name, count in calls.items():
                        busiest[name] = busiest.get(name, 0) + count
                top = ", ".join(f"{name} {count / (2 * size / MIB):.2f}" for name, count in
                                sorted(busiest.items(), key=lambda item: -item[1])[:4])
                print(f"  {subject.name:40} {total / (2 * size / MIB):7.2f}   ({top})", flush=True)
        if "memory" not in skip:
            print("\nmemory per idle tunnel (PSS of the subject's processes, KiB)")
            for wanted in counts:
                count = min(wanted, most)
                if count < wanted:
                    print(f"  {wanted} tunnels need {2 * wanted + 600} descriptors in a relay; the "
                          f"hard limit here is {limit}: holding {count}")
                for subject in subjects:
                    if not subject.proc:
                        continue
                    if count > 1000 and not subject.many:
                        print(f"  {count:6} {subject.name:40} skipped: a process or thread per tunnel")
                        continue
                    kib = run_hold(args.driver, pinning, subject, target_port, count) / 1024
                    print(f"  {count:6} {subject.name:40} {kib:8.2f}", flush=True)
    finally:
        for subject in subjects:
            subject.stop()
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
