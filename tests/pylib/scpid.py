# tavlo-scpid as the pytest suites run it: a process on 127.0.0.1 and free ports, its stderr, its stop.
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import weakref

import pytest

SERVER = os.environ.get("TAVLO_SCPID", "tavlo-scpid")


class Server:
    """tavlo-scpid listening for SCPI on 127.0.0.1 and a free port (self.port), KORVAN_PORT=korvan_port and no
    TAVLO_SLOT; env adds variables, argv replaces the whole command line. Subclasses add arguments and ports.

    Its local socket goes into a folder of its own (self.socket_dir, TAVLO_SOCKET_DIR unless env names one), so
    that servers of parallel tests never meet; client_env() puts a program on it."""

    # Seconds a stopping server may take before the test fails.
    stop_timeout = 5
    # The exit status start_server expects at the end (1: a test left an output the server could not turn off).
    expected_status = 0

    def __init__(self, args=(), korvan_port="sim:slot=5", env=None, pass_fds=(), argv=None):
        e = dict(os.environ, KORVAN_PORT=korvan_port)
        e.pop("TAVLO_SLOT", None)
        e.update(env or {})
        if "TAVLO_SOCKET_DIR" not in (env or {}):
            folder = tempfile.mkdtemp(prefix="tavlo-socket-")
            os.chmod(folder, 0o755)  # any user may pass: the socket's own mode decides who may connect
            weakref.finalize(self, shutil.rmtree, folder, True)
            e["TAVLO_SOCKET_DIR"] = folder
        self.socket_dir = e["TAVLO_SOCKET_DIR"]
        # Channel names of this server alone (beside its socket), never the user's.
        if "TAVLO_NAMES" not in (env or {}):
            folder = tempfile.mkdtemp(prefix="tavlo-names-")
            os.chmod(folder, 0o755)  # a server run as another user reads it as the service reads its own
            weakref.finalize(self, shutil.rmtree, folder, True)
            e["TAVLO_NAMES"] = os.path.join(folder, "names")
        self.names_file = e["TAVLO_NAMES"]
        cmd = argv or [SERVER, "--listen", "127.0.0.1:0", *args]
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, env=e, text=True, pass_fds=pass_fds)
        self.log = []
        self.port = None
        while not self._started():
            line = self.proc.stderr.readline()
            if not line:
                self.proc.kill()
                raise AssertionError("server did not start: " + self.stderr() + self.proc.stderr.read())
            self.log.append(line)
            self._read_start_line(line)
        # The log is collected as it comes, so tests can look at it while the server runs.
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _read_start_line(self, line):
        if m := re.search(r"listening on 127\.0\.0\.1:(\d+)", line):
            self.port = int(m.group(1))

    def _started(self):
        return self.port is not None

    def _collect(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def client_env(self):
        """The variables that put a program (tavlo, Python) on this server's local socket."""
        return {"TAVLO_SOCKET_DIR": self.socket_dir}

    def connect(self, timeout=5):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def stop(self, sig=signal.SIGTERM):
        """The exit status; the signal goes only to a server still running."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout=self.stop_timeout)
        self.reader.join(5)
        return status

    def stderr(self):
        return "".join(self.log)


@pytest.fixture
def server_class():
    """The Server a suite starts; a suite's conftest overrides it with a subclass."""
    return Server


@pytest.fixture
def start_server(server_class):
    """start_server(*args, **kw) starts a server_class; at the end each one, stopped by the test or not, must
    have exited with its expected_status (0 unless the test says otherwise)."""
    servers = []

    def start(*args, **kw):
        s = server_class(args, **kw)
        servers.append(s)
        return s

    yield start
    for s in servers:
        assert s.stop() == s.expected_status, s.stderr()


def wait_for(predicate, timeout=5):
    """True as soon as predicate() is, False after timeout seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False
