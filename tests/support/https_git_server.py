#!/usr/bin/python3
"""Loopback HTTPS git server for the tests: `git http-backend` behind Basic auth.

Binds 127.0.0.1 on a free port and writes the port to --port-file once it listens. Every request
is logged as one JSON line (method, path, whether the Authorization header was right, the names of
all headers received, lower case, repeats kept). Modes for
failure tests: "hang" accepts and never answers, "403" / "404" answer with that status, "302"
redirects to --redirect-to, "stall-fetch" answers everything but a request for objects (a fetch
that wants something), which it logs once more with "stalled" and never answers, "error" answers
--error-status with --error-body as text/plain (git prints such a body as the server's "remote:"
lines).
"""
import argparse
import base64
import http.server
import json
import os
import ssl
import subprocess
import threading
import time


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True, help="folder holding the served repositories")
    p.add_argument("--port-file", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--mode", default="serve", choices=["serve", "hang", "403", "404", "302", "stall-fetch", "error"])
    p.add_argument("--redirect-to", default="")
    p.add_argument("--error-status", type=int, default=500)
    p.add_argument("--error-body", default="")
    return p.parse_args()


ARGS = parse_args()
EXPECTED_AUTH = "Basic " + base64.b64encode(f"{ARGS.user}:{ARGS.password}".encode()).decode()
LOG_LOCK = threading.Lock()


def log_request(method, path, auth_ok, headers, stalled=False):
    line = json.dumps({"method": method, "path": path, "auth_ok": auth_ok, "headers": headers, "time": time.time(),
                       "stalled": stalled})
    with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # the JSON log is the record; keep stderr quiet
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def reply(self, status, headers=(), body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size_line = self.rfile.readline().split(b";", 1)[0].strip()
                size = int(size_line, 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()  # CRLF after each chunk
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def hang(self):
        """Never answers; the connection stays open until the client goes."""
        self.close_connection = True
        try:
            while self.connection.recv(1024):
                pass
        except OSError:
            pass

    def handle_any(self):
        auth_ok = self.headers.get("Authorization") == EXPECTED_AUTH
        log_request(self.command, self.path, auth_ok, [name.lower() for name in self.headers.keys()])
        body = self.read_body()
        if ARGS.mode == "hang":
            self.hang()
            return
        if ARGS.mode == "stall-fetch" and auth_ok and self.path.endswith("/git-upload-pack") and (
                b"command=fetch" in body or b"want " in body):
            log_request(self.command, self.path, auth_ok, [name.lower() for name in self.headers.keys()], True)
            self.hang()
            return
        if ARGS.mode in ("403", "404"):
            self.reply(int(ARGS.mode), [("Content-Type", "text/plain")], ARGS.mode.encode() + b"\n")
            return
        if ARGS.mode == "error":
            self.reply(ARGS.error_status, [("Content-Type", "text/plain")], ARGS.error_body.encode())
            return
        if ARGS.mode == "302":
            self.reply(302, [("Location", ARGS.redirect_to + self.path)])
            return
        if not auth_ok:
            self.reply(401, [("WWW-Authenticate", 'Basic realm="velto-test"'), ("Content-Type", "text/plain")],
                       b"authentication required\n")
            return
        self.run_backend(body)

    def run_backend(self, body):
        path, _, query = self.path.partition("?")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/"),
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_PROJECT_ROOT": ARGS.root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": self.client_address[0],
            # An authenticated user is what lets http-backend accept pushes.
            "REMOTE_USER": ARGS.user,
            "SERVER_PROTOCOL": "HTTP/1.1",
            "GATEWAY_INTERFACE": "CGI/1.1",
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["HTTP_GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        done = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = done.stdout.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name and name.lower() != "content-length":
                headers.append((name, value.strip()))
        if done.returncode != 0 and not done.stdout:
            status, headers, payload = 500, [("Content-Type", "text/plain")], done.stderr
        self.reply(status, headers, payload)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so one slow client blocks no other.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.RequestHandlerClass(tls, client_address, self)


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server = Server(context)
    port = server.server_address[1]
    temp = ARGS.port_file + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(f"{port}\n")
    os.replace(temp, ARGS.port_file)  # the reader never sees a half-written port
    server.serve_forever()


if __name__ == "__main__":
    main()
