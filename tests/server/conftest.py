# Fixtures of the tavlo-scpid tests: a server on 127.0.0.1 and a free port, on
# a private simulated bus, stopped (and its exit status checked) at the end.
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

SERVER = os.environ.get("TAVLO_SCPID", "tavlo-scpid")


class Server:
    def __init__(self, args=(), korvan_port="sim:slot=5", env=None, pass_fds=(), argv=None):
        e = dict(os.environ)
        e["KORVAN_PORT"] = korvan_port
        e.pop("TAVLO_SLOT", None)
        e.update(env or {})
        cmd = argv or [SERVER, "--listen", "127.0.0.1:0", *args]
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, env=e, text=True, pass_fds=pass_fds)
        self.log = []
        line = self.proc.stderr.readline()
        self.log.append(line)
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            self.proc.kill()
            raise AssertionError("server did not start: " + line + self.proc.stderr.read())
        self.port = int(m.group(1))
        # The log is collected as it comes, so tests can look at it while
        # the server runs.
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def connect(self, timeout=5):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def stop(self, sig=signal.SIGTERM, timeout=5):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout=timeout)
        self.reader.join(timeout)
        return status

    def stderr(self):
        return "".join(self.log)


@pytest.fixture
def start_server():
    servers = []

    def start(*args, **kw):
        s = Server(args, **kw)
        servers.append(s)
        return s

    yield start
    for s in servers:
        if s.proc.poll() is None:
            assert s.stop() == 0, s.stderr()


@pytest.fixture
def server(start_server):
    return start_server()


def read_line(sock, timeout=5):
    """One reply line (without its LF)."""
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError("connection closed after %r" % data)
        data += chunk
    return data[:-1].decode()


def ask(sock, line):
    sock.sendall(line.encode() + b"\n")
    return read_line(sock)


def wait_for(predicate, timeout=5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False
