"""End-to-end tests of orvanti-egress-proxy through its binary, on loopback only.

The binary comes from ORVANTI_EGRESS_PROXY. TLS material is made at test time with openssl in a
temporary folder; nothing secret is kept in the repository.
"""

import http.server
import os
import resource
import select
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("ORVANTI_EGRESS_PROXY", "")
WAIT = 10.0  # seconds any single step may take before the test gives up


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
        self.proc = subprocess.Popen([BINARY, *args], env=env if env is not None else {},
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.startup = self._read_line(self.proc.stderr)
        self.port = int(self.startup.rsplit(":", 1)[1].split(" ")[0]) if "(compiled)" in self.startup else None

    def _read_line(self, stream):
        ready, _, _ = select.select([stream], [], [], WAIT)
        if not ready:
            raise AssertionError("no line from the proxy in time")
        return stream.readline().decode().rstrip("\n")

    def read_stdout_line(self):
        return self._read_line(self.proc.stdout)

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


def exchange(port, request):
    """Sends raw bytes to the proxy, ends the sending side and returns everything it answers."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        return recv_all(sock)


def status(code, reason):
    return f"HTTP/1.1 {code} {reason}\r\ncontent-length: 0\r\n\r\n".encode()


class EchoServer:
    """Answers each connection with "got:" and all it received, once the peer ends its sending."""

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

    def _answer(self, conn):
        with conn:
            conn.settimeout(WAIT)
            data = recv_all(conn)
            time.sleep(0.2)  # the answer comes well after the client's half-close
            conn.sendall(b"got:" + data)

    def close(self):
        self.sock.close()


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
        with Proxy(["--allow", "a", "--bind", "127.0.0.1:0", "--control-token-env", "TOK",
                    "--control-port", "0"], env={"TOK": "t"}) as proxy:
            line = proxy.read_stdout_line()
            self.assertRegex(line, r"^EGRESS_CONTROL_PORT=\d+$")
            control_port = int(line.split("=")[1])
            self.assertNotEqual(control_port, proxy.port)
            self.assertEqual(exchange(control_port, b"GET / HTTP/1.1\r\n\r\n"),
                             status(401, "Unauthorized"))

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

    def test_keeps_serving_when_descriptors_run_out(self):
        def small_table():
            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

        echo = EchoServer()
        with Proxy(["--allow", f"127.0.0.1:{echo.port}", "--bind", "127.0.0.1:0"],
                   preexec_fn=small_table) as proxy:
            flood = [socket.create_connection(("127.0.0.1", proxy.port)) for _ in range(40)]
            time.sleep(0.5)
            self.assertIsNone(proxy.proc.poll(), "the proxy stopped when accept failed")
            for sock in flood:
                sock.close()
            time.sleep(0.5)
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


class TlsThroughTheTunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        d = cls.folder.name
        run = lambda *args: subprocess.run(args, cwd=d, check=True, capture_output=True, timeout=60)
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=test ca")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        with open(os.path.join(d, "ext.cnf"), "w") as ext:
            ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "ext.cnf")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))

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


if __name__ == "__main__":
    unittest.main()
