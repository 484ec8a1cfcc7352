#!/usr/bin/python3
"""Benchmark of orvanti-egress-proxy's secret-injecting forwarder: plain-HTTP proxy requests, one
per connection, to a local upstream over plain HTTP and over TLS, beside peers that set a header
the same way (nginx with one worker, haproxy with one thread), each at its best for the job: both
keep their default reuse of TLS sessions with the upstream, as the proxy does. Every subject
reaches the upstream by its address (no name resolution) and verifies its certificate. The
subjects take turns within every repetition on the same single core, the load driver and the
upstream on the others; each ratio is taken per repetition and printed as median and range, then
the system calls per request under strace -c. Prints figures; asserts nothing.

Run it through egress_proxy_bench.sh, which installs the peers and builds the programs.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from egress_proxy_bench import (Pinning, free_port, raise_descriptor_limit, strace_counts,  # noqa: E402
                                summary, tree_cpu_seconds, wait_line, wait_port_quietly)

SECRET = "Bearer s3cret"
UPSTREAM = "127.0.0.1"


def make_certificates(folder):
    run = lambda *args: subprocess.run(args, cwd=folder, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=bench ca")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    # The address as an IP entry for the proxy, and as a name for the peers, which match names only.
    with open(os.path.join(folder, "ext.cnf"), "w") as ext:
        ext.write(f"subjectAltName=DNS:localhost,IP:{UPSTREAM},DNS:{UPSTREAM}\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "ext.cnf")


def nginx_conf(folder, name, body):
    path = os.path.join(folder, name)
    temp = os.path.join(folder, name + ".tmp")
    os.makedirs(temp, exist_ok=True)
    with open(path, "w") as out:
        out.write(f"""pid {folder}/{name}.pid;
error_log {folder}/{name}.err crit;
{body[0]}
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {temp}; proxy_temp_path {temp}; fastcgi_temp_path {temp};
  uwsgi_temp_path {temp}; scgi_temp_path {temp};
  {body[1]}
}}
""")
    return path


class Process:
    def __init__(self, name, scheme, command, port, env=None, startup=None, ours=False):
        self.name, self.scheme, self.command, self.port = name, scheme, command, port
        self.env, self.startup, self.ours = env, startup, ours
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.command, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE if self.startup else subprocess.DEVNULL)
        if self.startup:
            line = wait_line(self.proc, self.proc.stderr, self.startup)
            self.port = int(line.rsplit(":", 1)[1].split()[0])
        else:
            wait_port_quietly(self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--before", help="an earlier build of the proxy, run beside it")
    parser.add_argument("--driver", required=True)
    parser.add_argument("--seconds", type=float, default=4.0, help="seconds per subject and run")
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--skip", default="", help="parts to leave out: requests,syscalls")
    args, _ = parser.parse_known_args()
    skip = set(filter(None, args.skip.split(",")))

    raise_descriptor_limit(65536)
    pinning = Pinning()
    folder = tempfile.mkdtemp(prefix="egress-forward-bench-")
    make_certificates(folder)
    ca = os.path.join(folder, "ca.pem")
    plain_port, tls_port = free_port(), free_port()
    upstream = Process("upstream", "", pinning.wrap(pinning.others, [
        "nginx", "-p", folder, "-e", f"{folder}/upstream.err", "-c", nginx_conf(folder, "upstream.conf", (
            "worker_processes 2; daemon off;",
            f"""log_format tls '$ssl_protocol $ssl_session_reused';
  server {{
    listen {UPSTREAM}:{plain_port} backlog=4096; listen {UPSTREAM}:{tls_port} ssl backlog=4096;
    ssl_certificate {folder}/server.pem; ssl_certificate_key {folder}/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    access_log {folder}/upstream.tls tls if=$https;
    location / {{ return 200 "ok"; }}
  }}"""))]), plain_port)
    tls_log = os.path.join(folder, "upstream.tls")

    def ours(scheme, port, binary, label=""):
        return Process(f"orvanti-egress-proxy{label} ({scheme})", scheme, pinning.wrap(pinning.subject, [
            binary, "--bind", "127.0.0.1:0", "--allow", "unused.test", "--inject-host", UPSTREAM,
            "--inject-port", str(port), "--inject-scheme", scheme, "--inject-secret-env", "SECRET"]),
            None, env={"SECRET": SECRET, "SSL_CERT_FILE": ca}, startup="(compiled)", ours=True)

    def nginx(scheme, port):
        listen = free_port()
        tls = (f"proxy_ssl_verify on; proxy_ssl_trusted_certificate {ca}; "
               f"proxy_ssl_name {UPSTREAM}; proxy_ssl_server_name off;") if scheme == "https" else ""
        conf = nginx_conf(folder, f"nginx-{scheme}.conf", (
            "worker_processes 1; daemon off; master_process off;",
            f"""server {{
    listen 127.0.0.1:{listen} backlog=4096;
    location / {{
      proxy_pass {scheme}://{UPSTREAM}:{port}; proxy_http_version 1.1;
      proxy_set_header Host {UPSTREAM}; proxy_set_header Authorization "{SECRET}";
      proxy_set_header Connection close; {tls}
    }}
  }}"""))
        return Process(f"nginx, 1 worker ({scheme})", scheme, pinning.wrap(pinning.subject, [
            "nginx", "-p", folder, "-e", f"{folder}/nginx.err", "-c", conf]), listen)

    def haproxy(scheme, port):
        listen = free_port()
        tls = f" ssl verify required ca-file {ca} verifyhost {UPSTREAM}" if scheme == "https" else ""
        path = os.path.join(folder, f"haproxy-{scheme}.cfg")
        with open(path, "w") as out:
            out.write(f"""global
  nbthread 1
  maxconn 8000
defaults
  mode http
  option httpclose
  timeout connect 10s
  timeout client 30s
  timeout server 30s
frontend proxy
  bind 127.0.0.1:{listen}
  default_backend upstream
backend upstream
  http-request set-header Host {UPSTREAM}
  http-request set-header Authorization "{SECRET}"
  server up {UPSTREAM}:{port}{tls}
""")
        return Process(f"haproxy, 1 thread ({scheme})", scheme,
                       pinning.wrap(pinning.subject, ["haproxy", "-db", "-f", path]), listen)

    subjects = []
    for scheme, port in (("http", plain_port), ("https", tls_port)):
        subjects.append(ours(scheme, port, args.proxy))
        if args.before:
            subjects.append(ours(scheme, port, args.before, " (before)"))
        subjects += [nginx(scheme, port), haproxy(scheme, port)]

    def load(subject, seconds):
        """(requests per second, the subject's CPU microseconds per request, failures, requests)."""
        before = tree_cpu_seconds(subject.proc.pid)
        out = subprocess.run(pinning.wrap(pinning.others, [
            args.driver, "requests", str(subject.port), UPSTREAM, str(args.threads), str(seconds)]),
            capture_output=True, check=True)
        time.sleep(0.05)
        cpu = tree_cpu_seconds(subject.proc.pid) - before
        figures = json.loads(out.stdout)
        done = max(figures["requests"], 1)
        return (figures["requests"] / figures["seconds"], cpu / done * 1e6, figures["failures"],
                figures["requests"])

    print(f"cores: {pinning.describe()}")
    print(f"{args.threads} client threads, {args.seconds:.0f} s per subject and run, {args.repeat} "
          "repetitions interleaved, one request per connection\n")
    try:
        upstream.start()
        wait_port_quietly(tls_port)
        for subject in subjects:
            subject.start()
        print("TLS with the upstream (which offers 1.2 and 1.3), as the upstream saw it in a "
              "warm-up run:")
        for subject in subjects:
            open(tls_log, "w").close()
            load(subject, 0.5)  # warm-up: sessions, pools, caches
            if subject.scheme == "https":
                time.sleep(0.2)  # the upstream's log lines land
                seen = {}
                for line in open(tls_log):
                    seen[line.strip()] = seen.get(line.strip(), 0) + 1
                total = max(sum(seen.values()), 1)
                text = ", ".join(f"{key.replace(' r', ' resumed').replace(' .', ' full')} "
                                 f"{100 * count / total:.0f}%" for key, count in sorted(seen.items()))
                print(f"  {subject.name:44} {text}")
        print()
        if "requests" not in skip:
            runs = {subject.name: [] for subject in subjects}
            for repetition in range(args.repeat):
                turn = subjects[repetition % len(subjects):] + subjects[:repetition % len(subjects)]
                for subject in turn:
                    runs[subject.name].append(load(subject, args.seconds))
            print(f"{'subject':44} {'requests/s':>24} {'us CPU/request':>24}  failures")
            for subject in subjects:
                row = runs[subject.name]
                print(f"{subject.name:44} {summary([r[0] for r in row]):>24} "
                      f"{summary([r[1] for r in row]):>24}  {sum(r[2] for r in row)}")
            print("\nratios per repetition, median (range): CPU per request (below 1: the proxy "
                  "spends less) and requests per second")
            for mine in [s for s in subjects if s.ours]:
                for peer in [s for s in subjects if not s.ours and s.scheme == mine.scheme]:
                    a, b = runs[mine.name], runs[peer.name]
                    print(f"  {mine.name:38} / {peer.name:26} "
                          f"cpu x{summary([x[1] / y[1] for x, y in zip(a, b)])}  "
                          f"rate x{summary([x[0] / y[0] for x, y in zip(a, b)])}")
        if "syscalls" not in skip:
            print("\nsystem calls per request (strace -c over 2 s; slowed by the tracing)")
            for subject in subjects:
                figures, calls = strace_counts(subject.proc.pid, lambda: load(subject, 2.0))
                done = max(figures[3], 1)
                top = ", ".join(f"{name} {count / done:.2f}" for name, count in
                                sorted(calls.items(), key=lambda item: -item[1])[:6])
                print(f"  {subject.name:44} {sum(calls.values()) / done:6.2f}   ({top})", flush=True)
    finally:
        for subject in subjects:
            subject.stop()
        upstream.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
