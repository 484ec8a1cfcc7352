"""End-to-end tests of orvanti-egress-proxy through its binary, on loopback only.

The binary comes from ORVANTI_EGRESS_PROXY. TLS material is made at test time with openssl in a
temporary folder; nothing secret is kept in the repository.
"""

import fcntl
import http.server
import json
import os
import resource
import select
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("ORVANTI_EGRESS_PROXY", "")
WAIT = 10.0  # seconds any single step may take before the test gives up


def built_with_sanitizer(path):
    """Sanitizers keep freed memory in quarantine or grow shadow memory of their own, so a
    sanitized build's resident size says nothing about the program's."""
    try:
        with open(path, "rb") as binary:
            content = binary.read()
            return b"__asan_init" in content or b"__tsan_init" in content
    except OSError:
        return False


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def send_ignoring_errors(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def built_with_ubsan(path):
    """UndefinedBehaviorSanitizer probes memory through a pipe before each type check; with every
    descriptor taken that probe fails and it reports objects it could not inspect as broken."""
    try:
        with open(path, "rb") as binary:
            return b"__ubsan_handle" in binary.read()
    except OSError:
        return False


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(condition, timeout=WAIT):
    """Polls `condition` until it holds or `timeout` seconds have passed; whether it held."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def has_open(pid, path):
    """Whether process `pid` holds the file at `path` open."""
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, name)) == path:
                return True
        except OSError:
            pass
    return False


def readable(sock):
    return bool(select.select([sock], [], [], 0)[0])


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_to_exit(args, env=None):
    """Runs the proxy expecting it to stop by itself; returns (status, stdout, stderr)."""
    proc = subprocess.run([BINARY, *args], env=env if env is not None else {}, capture_output=True,
                          timeout=WAIT, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class Proxy:
    """A running proxy; its start-up line has been read."""

    def __init__(self, args, env=None, preexec_fn=None):
        # Unbuffered: readline() then takes a byte at a time, so that no line waits in a buffer
        # where select() on the pipe cannot see it.
        self.proc = subprocess.Popen([BINARY, *args], env=env if env is not None else {},
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn, bufsize=0)
        self.startup = self._read_line(self.proc.stderr)
        self.port = int(self.startup.rsplit(":", 1)[1].split(" ")[0]) if "(compiled)" in self.startup else None

    def _read_line(self, stream):
        ready, _, _ = select.select([stream], [], [], WAIT)
        if not ready:
            raise AssertionError("no line from the proxy in time")
        return stream.readline().decode().rstrip("\n")

    def read_stdout_line(self):
        return self._read_line(self.proc.stdout)

    def read_stderr_line(self):
        return self._read_line(self.proc.stderr)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def recv_all(sock):
    chunks = []
    sock.settimeout(WAIT)
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            chunks.append(b"<reset>")
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def exchange(port, request, timeout=WAIT):
    """Sends raw bytes to the proxy, ends the sending side and returns everything it answers."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        return recv_all(sock)


def status(code, reason):
    return f"HTTP/1.1 {code} {reason}\r\ncontent-length: 0\r\n\r\n".encode()


class LoopbackServer:
    """Accepts on 127.0.0.1 (port read back) and answers each connection on a thread of its own
    with the subclass's _answer."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def close(self):
        self.sock.close()


class EchoServer(LoopbackServer):
    """Answers each connection with "got:" and all it received, once the peer ends its sending."""

    def _answer(self, conn):
        with conn:
            conn.settimeout(WAIT)
            data = recv_all(conn)
            time.sleep(0.2)  # the answer comes well after the client's half-close
            conn.sendall(b"got:" + data)


class ConfigurationThroughTheBinary(unittest.TestCase):
    def test_refusals_exit_with_their_lines(self):
        cases = [
            ("no arguments", [], {},
             "error: allow-list is empty: an egress proxy with no entries is either a mistake or "
             "should not be run at all\n"),
            ("unknown argument", ["--allow", "a", "--help"], {}, "error: unknown argument --help\n"),
            ("option without value", ["--allow"], {}, ""),
            ("bad port number", ["--allow", "a", "--inject-port", "65536"], {}, ""),
            ("bad timeout number", ["--allow", "a", "--connect-timeout", "abc"], {}, ""),
            ("pair incomplete", ["--allow", "a", "--inject-host", "h"], {},
             "error: --inject-host and --inject-secret-env must come together\n"),
            ("secret unset", ["--allow", "a", "--inject-host", "h", "--inject-secret-env",
                              "SECRET_VAR"], {},
             "error: inject secret env var \"SECRET_VAR\" is empty or unset\n"),
            ("secret empty", ["--allow", "a", "--inject-host", "h", "--inject-secret-env", "S"],
             {"S": ""}, "error: inject secret env var \"S\" is empty or unset\n"),
            ("empty inject host", ["--allow", "a", "--inject-host", "", "--inject-secret-env",
                                   "S"], {"S": "v"}, "error: InjectRule.host is required\n"),
            ("scheme", ["--allow", "a", "--inject-host", "h", "--inject-secret-env", "S",
                        "--inject-scheme", "ftp"], {"S": "v"},
             "error: InjectRule.scheme must be https|http, got \"ftp\"\n"),
            ("record without rule", ["--allow", "a", "--record-requests", "/tmp/x"], {},
             "error: --record-requests requires --inject-host\n"),
            ("token unset", ["--allow", "a", "--control-token-env", "TOK"], {},
             "error: control token env var \"TOK\" is empty or unset\n"),
            ("token empty", ["--allow", "a", "--control-token-env", "TOK"], {"TOK": ""},
             "error: control token env var \"TOK\" is empty or unset\n"),
            ("bind without colon", ["--allow", "a", "--bind", "127.0.0.1"], {},
             "error: --bind must be host:port, got \"127.0.0.1\"\n"),
            ("bind empty host", ["--allow", "a", "--bind", ":8899"], {},
             "error: --bind must be host:port, got \":8899\"\n"),
            ("bind bad port", ["--allow", "a", "--bind", "host:"], {},
             "error: --bind must be host:port, got \"host:\"\n"),
            ("bad allow entry", ["--allow", " a b "], {},
             "error: invalid allow entry \" a b \": expected host or host:port\n"),
            ("empty allow entry", ["--allow", ""], {},
             "error: invalid allow entry \"\": expected host or host:port\n"),
            ("allow port range", ["--allow", "h:0"], {},
             "error: invalid allow entry \"h:0\": port out of range\n"),
            ("timeout out of range", ["--allow", "a", "--connect-timeout", "-1"], {},
             "error: --connect-timeout must be a finite number of seconds from 0 to below 2^64\n"),
            ("timeout nan", ["--allow", "a", "--connect-timeout", "NaN"], {},
             "error: --connect-timeout must be a finite number of seconds from 0 to below 2^64\n"),
        ]
        for name, args, env, stderr in cases:
            with self.subTest(name):
                code, out, err = run_to_exit(args, env)
                self.assertEqual(code, 2)
                self.assertEqual(err, stderr)
                self.assertEqual(out, "")

    def test_argument_that_is_not_utf8_is_refused(self):
        proc = subprocess.run([BINARY.encode(), b"--allow", b"a\xff"], env={},
                              capture_output=True, timeout=WAIT)
        self.assertEqual(proc.returncode, 2)
        self.assertTrue(proc.stderr.startswith(b"error: "))

    def test_unresolvable_bind_host_exits_1_without_start_up_line(self):
        code, out, err = run_to_exit(["--allow", "a", "--bind", "[::1]:0"])
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("error: "), err)
        self.assertNotIn("(compiled)", err)


class StartUpAndListeners(unittest.TestCase):
    def test_start_up_line_names_bind_text_and_chosen_port(self):
        for bind in ["127.0.0.1:0", "localhost:0"]:
            with self.subTest(bind), Proxy(["--allow", "a", "--bind", bind]) as proxy:
                self.assertRegex(proxy.startup, "^egress proxy on " + bind + r":\d+ \(compiled\)$")
                self.assertNotEqual(proxy.port, 0)
                # It serves on that port: a client that closes at once is answered 400.
                self.assertEqual(exchange(proxy.port, b""), status(400, "Bad Request"))

    def test_default_bind(self):
        try:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 8899))
        except OSError:
            self.skipTest("port 8899 is taken on this machine")
        with Proxy(["--allow", "a", "--control-port", "1"]) as proxy:
            self.assertEqual(proxy.startup, "egress proxy on 127.0.0.1:8899:8899 (compiled)")
            proxy.proc.kill()
            self.assertEqual(proxy.proc.stdout.read(), b"")  # no token: no control line

    def test_occupied_port_exits_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            code, out, err = run_to_exit(["--allow", "a", "--bind", f"127.0.0.1:{port}"])
        self.assertEqual(code, 1)
        self.assertEqual(err, "error: Address already in use (os error 98)\n")

    def test_control_port_line_with_token(self):
        binds = ["127.0.0.1:0"]
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
            binds.append("::1:0")  # the control side stays on 127.0.0.1 all the same
        except OSError:
            pass
        for bind in binds:
            with self.subTest(bind), Proxy(["--allow", "a", "--bind", bind, "--control-token-env",
                                            "TOK", "--control-port", "0"], env={"TOK": "t"}) as proxy:
                line = proxy.read_stdout_line()
                self.assertRegex(line, r"^EGRESS_CONTROL_PORT=\d+$")
                control_port = int(line.split("=")[1])
                self.assertNotEqual(control_port, proxy.port)
                self.assertEqual(exchange(control_port, b"GET / HTTP/1.1\r\n\r\n"),
                                 status(401, "Unauthorized"))

    def test_control_port_without_token_opens_nothing(self):
        port = free_port()
        with Proxy(["--allow", "a", "--bind", "127.0.0.1:0", "--control-port", str(port)]) as proxy:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
            proxy.proc.kill()
            self.assertEqual(proxy.proc.stdout.read(), b"")

    def test_control_port_taken_exits_1_after_start_up_line(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            code, out, err = run_to_exit(
                ["--allow", "a", "--bind", "127.0.0.1:0", "--control-token-env", "TOK",
                 "--control-port", str(port)], {"TOK": "t"})
        self.assertEqual(code, 1)
        lines = err.splitlines()
        self.assertRegex(lines[0], r"^egress proxy on 127\.0\.0\.1:0:\d+ \(compiled\)$")
        self.assertEqual(lines[1:], ["error: Address already in use (os error 98)"])
        self.assertEqual(out, "")

    @unittest.skipIf(built_with_ubsan(BINARY), "the sanitizer itself needs free descriptors")
    def test_keeps_serving_when_descriptors_run_out(self):
        def small_table():
            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

        echo = EchoServer()
        with Proxy(["--allow", f"127.0.0.1:{echo.port}", "--bind", "127.0.0.1:0"],
                   preexec_fn=small_table) as proxy:
            pid = proxy.proc.pid
            idle = open_descriptors(pid)
            flood = [socket.create_connection(("127.0.0.1", proxy.port)) for _ in range(40)]
            # Every descriptor taken, with connections still queued: accepting fails from now on.
            self.assertTrue(wait_for(lambda: open_descriptors(pid) >= 24), "the table never filled up")
            self.assertIsNone(proxy.proc.poll(), "the proxy stopped when accept failed")
            for sock in flood:
                sock.close()
            self.assertTrue(wait_for(lambda: open_descriptors(pid) <= idle), "the flood was never let go")
            with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT) as sock:
                sock.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\n\r\nping".encode())
                sock.shutdown(socket.SHUT_WR)
                self.assertEqual(recv_all(sock),
                                 status(200, "Connection Established") + b"got:ping")
        echo.close()


class Tunnels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = EchoServer()
        cls.closed_port = free_port()
        cls.proxy = Proxy(["--allow", f"127.0.0.1:{cls.echo.port}", "--allow",
                           f"localhost:{cls.closed_port}", "--allow", "only-tls.test",
                           "--bind", "127.0.0.1:0", "--connect-timeout", "1"])

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.echo.close()

    def test_refusals(self):
        port = self.echo.port
        cases = [
            ("not allowed", f"CONNECT 127.0.0.1:{port + 1} HTTP/1.1\r\n\r\n",
             status(403, f"Forbidden; egress denied for 127.0.0.1:{port + 1}")),
            ("other port of a name", "CONNECT Only-TLS.test:8080 HTTP/1.1\r\n\r\n",
             status(403, "Forbidden; egress denied for only-tls.test:8080")),
            ("bracketed literal", f"CONNECT [127.0.0.1]:{port} HTTP/1.1\r\n\r\n",
             status(403, f"Forbidden; egress denied for [127.0.0.1]:{port}")),
            ("no port", "CONNECT only-tls.test HTTP/1.1\r\n\r\n", status(400, "Bad Request")),
            ("port 0", "CONNECT only-tls.test:0 HTTP/1.1\r\n\r\n", status(400, "Bad Request")),
            ("port too large", "CONNECT h:65536 HTTP/1.1\r\n\r\n", status(400, "Bad Request")),
            ("empty host", f"CONNECT :{port} HTTP/1.1\r\n\r\n", status(400, "Bad Request")),
            ("two parts", "CONNECT h:443\r\n\r\n", status(400, "Bad Request")),
            ("empty request", "", status(400, "Bad Request")),
            ("bare CR in target", f"CONNECT 127.0.0.1\r:{port} HTTP/1.1\r\n\r\n",
             status(400, "Bad Request")),
            ("NUL in target", f"CONNECT 127.0.0.1\0:{port} HTTP/1.1\r\n\r\n",
             status(400, "Bad Request")),
            ("plain request", "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n",
             status(405, "Method Not Allowed")),
            ("malformed target, other method", "POST :::: HTTP/1.1\r\n\r\n",
             status(405, "Method Not Allowed")),
            ("head too large", "GET / HTTP/1.1\r\nX: " + "a" * 17000 + "\r\n\r\n",
             status(431, "Request Header Fields Too Large")),
            ("connection refused", f"CONNECT localhost:{self.closed_port} HTTP/1.1\r\n\r\n",
             status(502, "Bad Gateway")),
            ("name that does not resolve", "CONNECT only-tls.test:443 HTTP/1.1\r\n\r\n",
             status(502, "Bad Gateway")),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertEqual(exchange(self.proxy.port, request.encode("latin-1")), answer)

    def test_head_ending_at_the_limit_is_accepted(self):
        head = b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nX: " % self.echo.port
        head += b"a" * (16385 - len(head) - 4) + b"\r\n\r\n"
        self.assertEqual(len(head), 16385)
        answer = exchange(self.proxy.port, head + b"after")
        self.assertEqual(answer, status(200, "Connection Established") + b"got:after")

    def test_bytes_after_the_head_and_half_close_reach_the_target(self):
        # Lower-case method, headers ignored, early data in the same packet as the head; the
        # client ends its sending at once and still gets the whole answer.
        request = (f"connect 127.0.0.1:{self.echo.port} HTTP/1.1\r\n"
                   "Proxy-Authorization: Basic eA==\r\n\r\nearly data").encode()
        self.assertEqual(exchange(self.proxy.port, request),
                         status(200, "Connection Established") + b"got:early data")

    def test_large_transfer_both_ways(self):
        payload = os.urandom(3 << 20)
        with socket.create_connection(("127.0.0.1", self.proxy.port), timeout=WAIT) as sock:
            sock.sendall(f"CONNECT 127.0.0.1:{self.echo.port} HTTP/1.1\r\n\r\n".encode())
            sender = threading.Thread(target=lambda: (sock.sendall(payload),
                                                      sock.shutdown(socket.SHUT_WR)))
            sender.start()
            answer = recv_all(sock)
            sender.join()
        self.assertEqual(answer, status(200, "Connection Established") + b"got:" + payload)

    def test_refusal_reaches_a_client_that_is_still_sending(self):
        # The client sends its whole body before it reads; closing on unread input would reset
        # the connection under it instead of letting it read the answer.
        body = b"x" * (512 << 10)
        request = b"POST http://h/ HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body)
        self.assertEqual(exchange(self.proxy.port, request + body),
                         status(405, "Method Not Allowed"))

    def test_connect_timeout_gives_502(self):
        # A listener whose queue is full and never accepts: further handshakes go unanswered.
        with socket.socket() as stuck:
            stuck.bind(("127.0.0.1", 0))
            stuck.listen(0)
            port = stuck.getsockname()[1]
            fillers = []
            for _ in range(4):
                filler = socket.socket()
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", port))
                fillers.append(filler)
            time.sleep(0.2)
            with Proxy(["--allow", f"127.0.0.1:{port}", "--bind", "127.0.0.1:0",
                        "--connect-timeout", "0.5"]) as proxy:
                started = time.monotonic()
                answer = exchange(proxy.port, f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\n\r\n".encode())
                elapsed = time.monotonic() - started
            for filler in fillers:
                filler.close()
        self.assertEqual(answer, status(502, "Bad Gateway"))
        self.assertLess(elapsed, WAIT)


def make_test_ca(folder):
    """A throwaway CA and two server certificates signed by it: "server" for localhost and
    127.0.0.1, "wrong" for another name only."""
    run = lambda *args: subprocess.run(args, cwd=folder, check=True, capture_output=True, timeout=60)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=test ca")
    for name, names in (("server", "DNS:localhost,IP:127.0.0.1"), ("wrong", "DNS:wrong.test")):
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        with open(os.path.join(folder, f"{name}.cnf"), "w") as ext:
            ext.write(f"subjectAltName={names}\n")
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "1", "-extfile", f"{name}.cnf")


def server_context(folder, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key"))
    return context


class TlsThroughTheTunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        d = cls.folder.name
        make_test_ca(d)
        context = server_context(d, "server")

        class Hello(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"hello over tls"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
        cls.server.socket = context.wrap_socket(cls.server.socket, server_side=True)
        cls.tls_port = cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.proxy = Proxy(["--allow", f"localhost:{cls.tls_port}", "--bind", "127.0.0.1:0"])

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.server.shutdown()
        cls.folder.cleanup()

    def curl(self, url):
        return subprocess.run(
            ["curl", "-sS", "-v", "--proxytunnel", "-x", f"http://127.0.0.1:{self.proxy.port}",
             "--cacert", os.path.join(self.folder.name, "ca.pem"), "--noproxy", "", url],
            capture_output=True, timeout=WAIT, env={"PATH": os.environ.get("PATH", "")})

    def test_curl_reaches_allowed_tls_server(self):
        result = self.curl(f"https://localhost:{self.tls_port}/")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"hello over tls")

    def test_curl_is_refused_for_another_port(self):
        other = free_port()
        result = self.curl(f"https://localhost:{other}/")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"< HTTP/1.1 403 Forbidden; egress denied for localhost:{other}",
                      result.stderr.decode())


class Upstream(LoopbackServer):
    """An upstream HTTP server (plain or TLS) that keeps the exact bytes of each request and
    answers with fixed bytes. With silent=True it accepts and never says a word; with
    reset_after_head=True it resets the connection once the head has arrived. Over TLS it notes,
    for each completed handshake, whether the client resumed a session."""

    ANSWER = b"HTTP/1.1 200 OK\r\nX-Up: 1\r\nContent-Length: 2\r\n\r\nok"

    def __init__(self, context=None, silent=False, reset_after_head=False):
        self.context, self.silent, self.reset_after_head = context, silent, reset_after_head
        self.received = []
        self.resumed = []
        self.done = threading.Event()
        super().__init__()

    def _answer(self, conn):
        try:
            if self.silent:
                time.sleep(WAIT)
                return
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
                self.resumed.append(conn.session_reused)
            conn.settimeout(WAIT)
            data = bytearray()
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            if self.reset_after_head:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            head = data.split(b"\r\n\r\n")[0].decode("latin-1").lower()
            length = 0
            for line in head.split("\r\n"):
                if line.startswith("content-length:"):
                    length = int(line.split(":")[1])
            want = data.index(b"\r\n\r\n") + 4 + length if b"\r\n\r\n" in data else 0
            while len(data) < want:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.received.append(bytes(data))
            if len(data) == want:
                conn.sendall(self.ANSWER)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()
            self.done.set()


class Forwarder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        make_test_ca(cls.folder.name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def start(self, upstream, scheme="http", host="localhost", extra=(), env=None, preexec_fn=None):
        record = os.path.join(self.folder.name, "records", f"{self.id()}.jsonl")
        environment = {"SECRET": "Bearer s3cret"}
        environment.update(env or {})
        proxy = Proxy(["--allow", "unused.test", "--bind", "127.0.0.1:0", "--inject-host", host,
                       "--inject-port", str(upstream.port), "--inject-scheme", scheme,
                       "--inject-secret-env", "SECRET", "--record-requests", record,
                       "--connect-timeout", "1", *extra], env=environment, preexec_fn=preexec_fn)
        self.addCleanup(proxy.stop)
        self.addCleanup(upstream.close)
        return proxy, record

    def test_plain_request_reaches_upstream_byte_for_byte_and_is_recorded(self):
        upstream = Upstream()
        proxy, record = self.start(upstream)
        request = (b'POST http://LOCALHOST:1/x?y=1 HTTP/1.0\r\nHost: localhost\r\n'
                   b'Authorization: Bearer client-own\r\nConnection: keep-alive\r\n'
                   b' X-Id :  7 \r\nContent-Length: 7\r\n\r\n{"a":1}')
        self.assertEqual(exchange(proxy.port, request), Upstream.ANSWER)
        self.assertEqual(upstream.received, [
            b"POST /x?y=1 HTTP/1.1\r\nHost: localhost\r\nX-Id: 7\r\nContent-Length: 7\r\n"
            b"Authorization: Bearer s3cret\r\nConnection: close\r\n\r\n{\"a\":1}"])
        with open(record, "rb") as lines:
            self.assertEqual(lines.read(),
                             b'{"body":"{\\"a\\":1}","body_bytes":7,"method":"POST","path":"/x?y=1"}\n')

    def test_curl_through_the_proxy_carries_only_the_injected_secret(self):
        upstream = Upstream()
        proxy, record = self.start(upstream)
        result = subprocess.run(
            ["curl", "-sS", "-x", f"http://127.0.0.1:{proxy.port}", "--noproxy", "",
             "-H", "Authorization: Bearer mine", f"http://localhost:{upstream.port}/path"],
            capture_output=True, timeout=WAIT, env={"PATH": os.environ.get("PATH", "")})
        self.assertEqual(result.stdout, b"ok", result.stderr)
        head = upstream.received[0].decode()
        self.assertIn("\r\nAuthorization: Bearer s3cret\r\nConnection: close\r\n\r\n", head)
        self.assertNotIn("mine", head)
        self.assertTrue(head.startswith("GET /path HTTP/1.1\r\nHost: localhost\r\n"))

    def test_refusals(self):
        upstream = Upstream()
        proxy, record = self.start(upstream)
        cases = [
            ("other host", b"GET http://other.test/ HTTP/1.1\r\n\r\n", status(403, "Forbidden")),
            ("https target", b"GET https://localhost/ HTTP/1.1\r\n\r\n", status(403, "Forbidden")),
            ("header without colon", b"GET http://localhost/ HTTP/1.1\r\nbad\r\n\r\n",
             status(400, "Bad Request")),
            ("bare LF smuggling a header",
             b"GET http://localhost/ HTTP/1.1\r\nX: a\nAuthorization: evil\r\n\r\n",
             status(400, "Bad Request")),
            ("chunked", b"POST http://localhost/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
             status(501, "Not Implemented")),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertEqual(exchange(proxy.port, request), answer)
        self.assertEqual(upstream.received, [])
        self.assertFalse(os.path.exists(record))

    def test_recorded_body_is_bounded_but_forwarded_whole(self):
        upstream = Upstream()
        proxy, record = self.start(upstream)
        body = b"b" * ((64 << 20) + 10)
        request = b"PUT http://localhost/big HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body)
        # 64 MiB may take a while through an instrumented build.
        self.assertEqual(exchange(proxy.port, request + body, timeout=120), Upstream.ANSWER)
        self.assertEqual(len(upstream.received[0]), upstream.received[0].index(b"\r\n\r\n") + 4 + len(body))
        with open(record, "rb") as lines:
            line = lines.read()
        prefix = b'{"body":"' + b"b" * (64 << 20) + b'","body_bytes":%d,' % len(body)
        self.assertTrue(line.startswith(prefix), line[-80:])
        self.assertTrue(line.endswith(b'"method":"PUT","path":"/big"}\n'))

    def test_recording_a_body_of_control_bytes_keeps_memory_near_the_body(self):
        # Escaped, each control byte takes six; the line must go to the file in pieces, never
        # whole in memory, while its bytes stay exact.
        upstream = Upstream()
        proxy, record = self.start(upstream)
        cycle = bytes(range(32))
        body = cycle * ((16 << 20) // len(cycle))
        idle = memory_kib(proxy.proc.pid, "VmRSS")
        request = b"POST http://localhost/ctl HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body)
        self.assertEqual(exchange(proxy.port, request + body, timeout=120), Upstream.ANSWER)
        peak = memory_kib(proxy.proc.pid, "VmHWM")
        escaped = json.dumps(cycle.decode()).encode()[1:-1]
        with open(record, "rb") as lines:
            self.assertEqual(lines.read(9), b'{"body":"')
            for _ in range(len(body) // len(cycle) // 4096):
                self.assertEqual(lines.read(len(escaped) * 4096), escaped * 4096)
            self.assertEqual(lines.read(), b'","body_bytes":%d,"method":"POST","path":"/ctl"}\n' % len(body))
        if not built_with_sanitizer(BINARY):
            self.assertLess(peak - idle, 2 * len(body) // 1024, f"peak {peak} KiB from {idle} KiB")

    def test_record_file_that_blocks_holds_up_only_its_own_request(self):
        # A record path that is a FIFO without a reader blocks whoever opens it: the one request
        # being recorded waits for it, no one else does.
        upstream = Upstream()
        proxy, record = self.start(upstream)
        os.makedirs(os.path.dirname(record), exist_ok=True)
        os.mkfifo(record)
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT) as recorded:
            recorded.sendall(b"POST http://localhost/r HTTP/1.1\r\nContent-Length: 2\r\n\r\n\x00\x01")
            recorded.shutdown(socket.SHUT_WR)
            self.assertTrue(upstream.done.wait(WAIT))
            self.assertEqual(exchange(proxy.port, b"GET http://other.test/ HTTP/1.1\r\n\r\n"),
                             status(403, "Forbidden"))
            with open(record, "rb") as fifo:
                self.assertEqual(fifo.read(),
                                 b'{"body":"\\u0000\\u0001","body_bytes":2,"method":"POST","path":"/r"}\n')
            self.assertEqual(recv_all(recorded), Upstream.ANSWER)

    def test_record_that_does_not_fit_on_the_disk_leaves_whole_lines(self):
        # The proxy's file size limit stands in for a full disk: the second record does not fit
        # (the writes past the limit fail, SIGXFSZ being ignored); once the limit is lifted, the
        # third record follows the first on a line of its own.
        room = 4096
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (room, hard))

        upstream = Upstream()
        proxy, record = self.start(upstream, preexec_fn=limit_file_size)
        requests = [(b"/first", b'{"a":1}'), (b"/too-big", b"z" * (2 * room)), (b"/third", b'{"b":2}')]
        for path, body in requests:
            if path == b"/third":
                resource.prlimit(proxy.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))
            request = b"POST http://localhost%s HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (path, len(body))
            self.assertEqual(exchange(proxy.port, request + body), Upstream.ANSWER, path)
        with open(record, "rb") as lines:
            recorded = lines.read().split(b"\n")
        self.assertEqual(recorded[-1], b"")
        self.assertEqual([json.loads(line) for line in recorded[:-1]],
                         [{"body": '{"a":1}', "body_bytes": 7, "method": "POST", "path": "/first"},
                          {"body": '{"b":2}', "body_bytes": 7, "method": "POST", "path": "/third"}])
        # The lost record is reported once, by its file and the reason alone.
        self.assertEqual(proxy.read_stderr_line(), f"record not written to {record}: File too large")

    def test_record_file_locked_by_another_proxy_is_waited_for(self):
        # Another proxy recording into the same file holds the file's lock while it writes its line:
        # this one's record follows that line instead of cutting into it (or, should that line
        # fail, being cut away with it), and the answer still follows the record. The proxy tries
        # the lock once it has the file open.
        upstream = Upstream()
        proxy, record = self.start(upstream)
        os.makedirs(os.path.dirname(record), exist_ok=True)
        theirs = b'{"body":"","body_bytes":0,"method":"GET","path":"/theirs"}\n'
        with open(record, "ab") as other, \
                socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT) as client:
            fcntl.flock(other, fcntl.LOCK_EX)
            client.sendall(b"POST http://localhost/mine HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")
            client.shutdown(socket.SHUT_WR)
            # A proxy that ignored the lock has written its record by the time it answers.
            self.assertTrue(wait_for(lambda: has_open(proxy.proc.pid, record) or readable(client)))
            other.write(theirs)
            other.flush()
            fcntl.flock(other, fcntl.LOCK_UN)
            self.assertEqual(recv_all(client), Upstream.ANSWER)
        with open(record, "rb") as lines:
            self.assertEqual(lines.read(), theirs +
                             b'{"body":"hi","body_bytes":2,"method":"POST","path":"/mine"}\n')

    def test_record_file_locked_elsewhere_costs_the_record_not_the_answer(self):
        # Another program holds the record file's lock for longer than a record may wait: each
        # request is answered all the same, its record reported as not written. Requests that come
        # together wait out the lock together, not one after the other (which would take three
        # times the proxy's wait of 5 s, past the per-step limit).
        upstream = Upstream()
        proxy, record = self.start(upstream)
        os.makedirs(os.path.dirname(record), exist_ok=True)
        holder = subprocess.Popen(["flock", "-x", record, "sh", "-c", "echo held; exec cat"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def end_holder():
            holder.kill()
            holder.wait(WAIT)
            holder.stdin.close()
            holder.stdout.close()

        self.addCleanup(end_holder)
        self.assertTrue(select.select([holder.stdout], [], [], WAIT)[0])
        self.assertEqual(holder.stdout.readline(), b"held\n")
        requests = [b"POST http://localhost/%d HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi" % i
                    for i in range(3)]
        answers = [None] * len(requests)

        def send(i):
            answers[i] = exchange(proxy.port, requests[i])

        senders = [threading.Thread(target=send, args=(i,)) for i in range(len(requests))]
        started = time.monotonic()
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join(2 * WAIT)
        self.assertLess(time.monotonic() - started, WAIT)
        self.assertEqual(answers, [Upstream.ANSWER] * len(requests))
        lost = f"record not written to {record}: Resource temporarily unavailable"
        self.assertEqual([proxy.read_stderr_line() for _ in requests], [lost] * len(requests))
        with open(record, "rb") as lines:
            self.assertEqual(lines.read(), b"")
        # Once the lock is free, records are written again.
        holder.stdin.close()
        holder.wait(WAIT)
        self.assertEqual(exchange(proxy.port, requests[0]), Upstream.ANSWER)
        with open(record, "rb") as lines:
            self.assertEqual(lines.read(), b'{"body":"hi","body_bytes":2,"method":"POST","path":"/0"}\n')

    def test_upstream_that_cannot_take_the_request_gives_502(self):
        # The upstream resets once it has the head: writing the body fails before any byte of an
        # answer, which the client is told as for a connection that failed.
        upstream = Upstream(reset_after_head=True)
        proxy, record = self.start(upstream)
        body = b"x" * (16 << 20)
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT) as sock:
            sock.sendall(b"PUT http://localhost/ HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body))
            sender = threading.Thread(target=send_ignoring_errors, args=(sock, body), daemon=True)
            sender.start()
            answer = recv_all(sock)
            sender.join(WAIT)
        self.assertTrue(answer.startswith(status(502, "Bad Gateway")), answer[:80])
        self.assertFalse(os.path.exists(record))

    def test_client_closing_before_its_body_ends_gets_nothing_and_nothing_is_recorded(self):
        upstream = Upstream()
        proxy, record = self.start(upstream)
        request = b"POST http://localhost/ HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + b"x" * 50
        self.assertEqual(exchange(proxy.port, request), b"")
        self.assertTrue(upstream.done.wait(WAIT))
        self.assertTrue(upstream.received[0].endswith(b"\r\n\r\n" + b"x" * 50))
        self.assertFalse(os.path.exists(record))

    def test_tls_upstream_verified_against_the_test_ca(self):
        upstream = Upstream(server_context(self.folder.name, "server"))
        ca = os.path.join(self.folder.name, "ca.pem")
        proxy, record = self.start(upstream, scheme="https", env={"SSL_CERT_FILE": ca})
        self.assertEqual(exchange(proxy.port, b"GET http://localhost/a HTTP/1.1\r\n\r\n"),
                         Upstream.ANSWER)
        self.assertEqual(upstream.received, [
            b"GET /a HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer s3cret\r\n"
            b"Connection: close\r\n\r\n"])

    def test_tls_upstream_by_ip_address(self):
        upstream = Upstream(server_context(self.folder.name, "server"))
        ca = os.path.join(self.folder.name, "ca.pem")
        proxy, record = self.start(upstream, scheme="https", host="127.0.0.1",
                                   env={"SSL_CERT_FILE": ca})
        self.assertEqual(exchange(proxy.port, b"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n"),
                         Upstream.ANSWER)

    def test_tls_failures_give_502(self):
        ca = os.path.join(self.folder.name, "ca.pem")
        cases = [
            ("certificate for another name", Upstream(server_context(self.folder.name, "wrong")),
             {"SSL_CERT_FILE": ca}),
            ("issuer not trusted", Upstream(server_context(self.folder.name, "server")),
             {"SSL_CERT_FILE": os.path.join(self.folder.name, "wrong.pem")}),
            ("upstream silent during the handshake", Upstream(silent=True), {"SSL_CERT_FILE": ca}),
        ]
        for name, upstream, env in cases:
            with self.subTest(name):
                proxy, record = self.start(upstream, scheme="https", env=env)
                started = time.monotonic()
                self.assertEqual(exchange(proxy.port, b"GET http://localhost/ HTTP/1.1\r\n\r\n"),
                                 status(502, "Bad Gateway"))
                self.assertLess(time.monotonic() - started, WAIT - 2)
                self.assertEqual(upstream.received, [])

    def test_tls_sessions_resume_only_after_a_verified_handshake(self):
        # The upstream first shows a certificate for another name, then the right one with the
        # same ticket keys: the failed handshake must leave nothing to resume, the first good one
        # is full, and the next resumes it.
        ca = os.path.join(self.folder.name, "ca.pem")
        request = b"GET http://localhost/ HTTP/1.1\r\n\r\n"
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version.name):
                context = server_context(self.folder.name, "wrong")
                context.maximum_version = version
                upstream = Upstream(context)
                proxy, record = self.start(upstream, scheme="https", env={"SSL_CERT_FILE": ca})
                self.assertEqual(exchange(proxy.port, request), status(502, "Bad Gateway"))
                context.load_cert_chain(os.path.join(self.folder.name, "server.pem"),
                                        os.path.join(self.folder.name, "server.key"))
                for _ in range(3):
                    self.assertEqual(exchange(proxy.port, request), Upstream.ANSWER)
                self.assertEqual(upstream.resumed, [False, True, True])

    def test_refused_configurations_of_the_rule(self):
        for name, args, env, line in [
            ("header not a token", ["--inject-header", "X Key"], {"S": "v"},
             "error: InjectRule.header must be an HTTP token, got \"X Key\"\n"),
            ("secret with CR", [], {"S": "v\rw"},
             "error: InjectRule.secret must not contain CR, LF or NUL\n"),
        ]:
            with self.subTest(name):
                code, out, err = run_to_exit(["--allow", "a", "--inject-host", "h",
                                              "--inject-secret-env", "S", *args], env)
                self.assertEqual((code, err), (2, line))


class ControlApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = EchoServer()
        cls.proxy = Proxy(["--allow", "unused.test", "--bind", "127.0.0.1:0",
                           "--control-token-env", "TOK"], env={"TOK": "t0ken"})
        cls.control = int(cls.proxy.read_stdout_line().split("=")[1])

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.echo.close()

    def allow(self, body, token="t0ken", line="POST /allow HTTP/1.1", length=None):
        length = len(body) if length is None else length
        head = f"{line}\r\nAuthorization: Bearer {token}\r\nContent-Length: {length}\r\n\r\n"
        return exchange(self.control, head.encode() + body)

    def test_addition_takes_effect_for_the_next_connect(self):
        target = f"127.0.0.1:{self.echo.port}"
        connect = f"CONNECT {target} HTTP/1.1\r\n\r\nhi".encode()
        self.assertEqual(exchange(self.proxy.port, connect),
                         status(403, f"Forbidden; egress denied for {target}"))
        body = f'{{"allowed": "127.0.0.1", "ports": "{self.echo.port}"}}'.encode()
        self.assertEqual(self.allow(f'{{"host": "{target}"}}'.encode()),
                         b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
                         + str(len(body)).encode() + b"\r\n\r\n" + body)
        self.assertEqual(exchange(self.proxy.port, connect),
                         status(200, "Connection Established") + b"got:hi")

    def test_silent_control_client_holds_up_nobody(self):
        with socket.create_connection(("127.0.0.1", self.control), timeout=WAIT):
            time.sleep(0.2)
            self.assertEqual(exchange(self.proxy.port, b"GET / HTTP/1.1\r\n\r\n"),
                             status(405, "Method Not Allowed"))

    def test_answers(self):
        ok45 = (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 45\r\n\r\n"
                b'{"allowed": "example.com", "ports": "80,443"}')
        cases = [
            ("name without port", self.allow(b'{"host": "Example.COM"}'), ok45),
            ("again", self.allow(b' {"host": "example.com", "x": [1]} '), ok45),
            ("wrong token", self.allow(b'{"host": "a"}', token="nope"), status(401, "Unauthorized")),
            ("wrong route", self.allow(b'{"host": "a"}', line="GET /allow HTTP/1.1"),
             status(404, "Not Found")),
            ("no token, any route", exchange(self.control, b"GET /anything HTTP/1.1\r\n\r\n"),
             status(401, "Unauthorized")),
            ("no path", exchange(self.control, b"POST\r\n\r\n"), status(400, "Bad Request")),
            ("body too long", self.allow(b"x" * 4097), status(400, "Bad Request")),
            ("host not a string", self.allow(b'{"host": 1}'), status(400, "Bad Request")),
            ("not JSON", self.allow(b"host=a"), status(400, "Bad Request")),
            ("entry refused", self.allow(b'{"host": "a b"}'), status(400, "Bad Request")),
            ("head too large", exchange(self.control, b"POST /allow HTTP/1.1\r\nX: " + b"a" * 17000),
             status(431, "Request Header Fields Too Large")),
            ("closes at once", exchange(self.control, b""), status(400, "Bad Request")),
            ("body cut short", self.allow(b"12345", length=10), b""),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
