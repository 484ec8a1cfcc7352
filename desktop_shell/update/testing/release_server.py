"""A loopback HTTPS release server for the updater's tests.

Usage: release_server.py DIR

Makes a throwaway CA and a certificate for 127.0.0.1 in DIR (DIR/ca.pem is the CA to trust;
DIR/other-ca.pem is a CA that signed nothing here), serves the files of DIR/www on 127.0.0.1 on a
free port, and prints "PORT <n>" once it listens. Paths:
  /files/NAME      the file, with Content-Length, written in pieces of 4096 bytes
  /nolength/NAME   the file without Content-Length, ended by closing the connection
  /stall/NAME      the headers and the first half of the file, then nothing until the process ends
  /trickle/NAME    the headers (with Content-Length), then the file one byte every 400 ms
  /status/CODE     an answer with that status and a short body
  /redirect/PATH   302 to /PATH on this server, with a body
  /to-http/PATH    302 to http://127.0.0.1/PATH
"""

import http.server
import os
import ssl
import subprocess
import sys
import threading

ROOT = sys.argv[1]
WWW = os.path.join(ROOT, "www")
STOP = threading.Event()


def make_certificates():
    def run(*args):
        subprocess.run(["openssl", *args], cwd=ROOT, check=True, capture_output=True)

    for name in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    with open(os.path.join(ROOT, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
        "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def read(self, name):
        path = os.path.join(WWW, os.path.basename(name))
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        kind, _, name = self.path.lstrip("/").partition("/")
        if kind == "status":
            body = b"status page\n"
            self.send_response(int(name))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if kind in ("redirect", "to-http"):
            body = b"moved\n"
            host = "https://127.0.0.1:%d" % self.server.server_address[1] if kind == "redirect" else "http://127.0.0.1"
            self.send_response(302)
            self.send_header("Location", host + "/" + name)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        body = self.read(name)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        if kind != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if kind == "trickle":
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i : i + 1])
                    self.wfile.flush()
                    STOP.wait(0.4)
            except OSError:
                pass  # the client cut the transfer, as it should
            return
        if kind == "stall":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            STOP.wait()
            return
        for start in range(0, len(body), 4096):
            self.wfile.write(body[start : start + 4096])
            self.wfile.flush()


def main():
    os.makedirs(WWW, exist_ok=True)
    make_certificates()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(ROOT, "server.pem"), os.path.join(ROOT, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
