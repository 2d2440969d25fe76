# Fixtures of the web page's tests: tavlo-scpid with --http on 127.0.0.1 (free ports, private simulated bus),
# plain HTTP requests, a server-sent events reader, and the SCPI side to change the board as another client.
import http.client
import json
import re
import socket
import threading
import time

import pytest

# start_server is a fixture: imported here, pytest finds it for this suite (with server_class below).
from scpid import SERVER, Server, start_server, wait_for  # noqa: F401


class WebServer(Server):
    """The server with --http on 127.0.0.1 and a free port as well (self.http_port)."""

    stop_timeout = 10

    def __init__(self, args=(), **kw):
        self.http_port = None
        super().__init__(("--http", "127.0.0.1:0", *args), **kw)

    def _read_start_line(self, line):
        super()._read_start_line(line)
        if m := re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line):
            self.http_port = int(m.group(1))

    def _started(self):
        return super()._started() and self.http_port is not None

    @property
    def scpi_port(self):
        return self.port

    # ---- HTTP ----
    def request(self, method, path, body=None, headers=None):
        """(status, headers dict with lower-case names, body text)"""
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read().decode()
        finally:
            conn.close()

    def get_json(self, path):
        status, _, body = self.request("GET", path)
        assert status == 200, body
        return json.loads(body)

    def metrics(self):
        status, headers, body = self.request("GET", "/metrics")
        assert status == 200, body
        assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
        return body

    def token(self):
        _, _, page = self.request("GET", "/")
        m = re.search(r'<meta name="tavlo-token" content="([0-9a-f]*)">', page)
        assert m, page
        return m.group(1)

    def post_set(self, document, token=None, origin="own", extra=None):
        return self.post("/api/set", document, token, origin, extra)

    def post(self, path, document, token=None, origin="own", extra=None):
        """(status, the reply as parsed JSON) of a page's write: document as JSON (a str as it is)."""
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["X-Tavlo-Token"] = token
        if origin == "own":
            headers["Origin"] = f"http://127.0.0.1:{self.http_port}"
        elif origin is not None:
            headers["Origin"] = origin
        headers.update(extra or {})
        body = document if isinstance(document, str) else json.dumps(document)
        status, _, reply = self.request("POST", path, body, headers)
        return status, json.loads(reply)

    # ---- SCPI ----
    def scpi(self, *lines):
        """Sends the lines on a new connection; returns the reply of each query and the error queue's head."""
        with self.connect() as s:
            f = s.makefile("rw", newline="\n")
            replies = []
            for line in (*lines, "SYST:ERR?"):
                f.write(line + "\n")
                f.flush()
                if "?" in line:
                    replies.append(f.readline().rstrip("\n"))
            return replies


def metric(text, name, labels=""):
    """The value of one sample of the exposition, or None when it is not there."""
    m = re.search(r"^" + re.escape(name + labels) + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


class EventStream:
    """A viewer of /events on a raw socket. reading=False: a viewer that never reads what it is sent."""

    def __init__(self, server, reading=True, receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", server.http_port))
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{server.http_port}\r\n"
                          "Accept: text/event-stream\r\n\r\n".encode())
        self.events = []  # (event name, data as parsed JSON)
        self.status = None
        self.closed = threading.Event()
        self.buffer = b""
        if reading:
            self.head = self._read_head()
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()

    def _read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        head = head.decode()
        self.status = int(head.split(" ")[1]) if head else None
        return head

    def _run(self):
        self.sock.settimeout(None)
        try:
            while True:
                while b"\n\n" in self.buffer:
                    block, _, self.buffer = self.buffer.partition(b"\n\n")
                    name, data = "message", None
                    for line in block.decode().split("\n"):
                        if line.startswith("event: "):
                            name = line[7:]
                        elif line.startswith("data: "):
                            data = json.loads(line[6:])
                    if data is not None:
                        self.events.append((name, data))
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buffer += chunk
        except OSError:
            pass
        self.closed.set()

    def wait_for(self, predicate, timeout=5):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for name, data in list(self.events):
                if predicate(name, data):
                    return data
            time.sleep(0.01)
        return None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


@pytest.fixture
def server_class():
    """start_server starts the server with its web page."""
    return WebServer
