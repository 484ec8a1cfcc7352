#!/usr/bin/python3
"""Benchmark of orvanti-egress-proxy's secret-injecting forwarder: plain-HTTP proxy requests, one
per connection, to a local upstream over plain HTTP and over TLS, beside peers that set a header
the same way (nginx with one worker, haproxy in http mode), each on the same single core. Prints
requests per second and the proxy's CPU time per request; asserts nothing.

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
from egress_proxy_bench import free_port, tree_cpu_seconds, wait_line, wait_port_quietly  # noqa: E402

SECRET = "Bearer s3cret"


def make_certificates(folder):
    run = lambda *args: subprocess.run(args, cwd=folder, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=bench ca")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext.cnf"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "ext.cnf")


def cores():
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 6:
        return None
    return {"proxy": [available[1]], "client": available[2:4], "upstream": available[4:6]}


def pinned(core_list, command):
    return ["taskset", "-c", ",".join(map(str, core_list)), *command] if core_list else command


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
    def __init__(self, name, command, port, env=None, startup=None):
        self.name, self.command, self.port, self.env, self.startup = name, command, port, env, startup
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
    parser.add_argument("--driver", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--threads", type=int, default=16)
    args = parser.parse_args()

    pins = cores() or {"proxy": None, "client": None, "upstream": None}
    folder = tempfile.mkdtemp(prefix="egress-forward-bench-")
    make_certificates(folder)
    ca = os.path.join(folder, "ca.pem")
    plain_port, tls_port = free_port(), free_port()
    upstream = Process("upstream", pinned(pins["upstream"], [
        "nginx", "-p", folder, "-e", f"{folder}/upstream.err", "-c", nginx_conf(folder, "upstream.conf", (
            "worker_processes 2; daemon off;",
            f"""server {{
    listen 127.0.0.1:{plain_port} backlog=4096; listen 127.0.0.1:{tls_port} ssl backlog=4096;
    listen [::1]:{plain_port} backlog=4096; listen [::1]:{tls_port} ssl backlog=4096;
    ssl_certificate {folder}/server.pem; ssl_certificate_key {folder}/server.key;
    location / {{ return 200 "ok"; }}
  }}"""))]), plain_port)
    upstream.start()
    wait_port_quietly(tls_port)

    def ours(scheme, port):
        # The peers resolve their upstream once at start; ours resolves per request, so plain
        # runs name the upstream by address to compare the forwarding itself.
        host = "localhost" if scheme == "https" else "127.0.0.1"
        return Process(f"orvanti-egress-proxy ({scheme})", pinned(pins["proxy"], [
            args.proxy, "--bind", "127.0.0.1:0", "--allow", "unused.test", "--inject-host",
            host, "--inject-port", str(port), "--inject-scheme", scheme,
            "--inject-secret-env", "SECRET"]), None, env={"SECRET": SECRET, "SSL_CERT_FILE": ca},
            startup="(compiled)")

    def nginx(scheme, port):
        listen = free_port()
        tls = (f"proxy_ssl_verify on; proxy_ssl_trusted_certificate {ca}; proxy_ssl_name localhost; "
               "proxy_ssl_server_name on; proxy_ssl_session_reuse off;") if scheme == "https" else ""
        conf = nginx_conf(folder, f"nginx-{scheme}.conf", (
            "worker_processes 1; daemon off; master_process off;",
            f"""server {{
    listen 127.0.0.1:{listen} backlog=4096;
    location / {{
      proxy_pass {scheme}://127.0.0.1:{port}; proxy_http_version 1.1;
      proxy_set_header Host localhost; proxy_set_header Authorization "{SECRET}";
      proxy_set_header Connection close; {tls}
    }}
  }}"""))
        return Process(f"nginx, 1 worker ({scheme})", pinned(pins["proxy"], [
            "nginx", "-p", folder, "-e", f"{folder}/nginx.err", "-c", conf]), listen)

    def haproxy(scheme, port):
        listen = free_port()
        tls = (f" ssl verify required ca-file {ca} sni str(localhost) verifyhost localhost no-ssl-reuse"
               if scheme == "https" else "")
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
  http-request set-header Host localhost
  http-request set-header Authorization "{SECRET}"
  server up 127.0.0.1:{port}{tls}
""")
        return Process(f"haproxy, 1 thread ({scheme})", pinned(pins["proxy"], ["haproxy", "-db", "-f", path]),
                       listen)

    subjects = []
    for scheme, port in (("http", plain_port), ("https", tls_port)):
        subjects += [ours(scheme, port), nginx(scheme, port), haproxy(scheme, port)]
    print(f"cores: {pins}")
    print(f"{args.threads} client threads, {args.seconds:.0f} s each, one request per connection\n")
    try:
        for subject in subjects:
            subject.start()
            time.sleep(0.3)
            before = tree_cpu_seconds(subject.proc.pid)
            host = "localhost" if "https" in subject.name else "127.0.0.1"
            out = subprocess.run(pinned(pins["client"], [args.driver, "requests", str(subject.port),
                                                        host, str(args.threads), str(args.seconds)]),
                                 capture_output=True, check=True)
            cpu = tree_cpu_seconds(subject.proc.pid) - before
            figures = json.loads(out.stdout)
            subject.stop()
            rate = figures["requests"] / figures["seconds"]
            per_request = cpu / max(figures["requests"], 1) * 1e6
            print(f"{subject.name:36} {rate:9.0f} requests/s  {per_request:7.1f} us CPU/request  "
                  f"failures {figures['failures']}", flush=True)
    finally:
        for subject in subjects:
            subject.stop()
        upstream.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
