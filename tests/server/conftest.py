# Fixtures of the tavlo-scpid tests: a server on 127.0.0.1 and a free port, on a private simulated bus, stopped
# (and its exit status checked) at the end; the server itself comes from tests/pylib/scpid.py.
import sys
from pathlib import Path

import pytest

# start_server and server_class are fixtures: imported here, pytest finds them for this suite.
from scpid import SERVER, Server, server_class, start_server, wait_for  # noqa: F401


@pytest.fixture
def server(start_server):
    return start_server()


# http/, vxi11/ and discovery/ are suites of their own (their own fixtures, run apart: vxi11/ in a portmapper's
# namespace), each with its own test.
collect_ignore = ["http", "vxi11", "discovery"]

# protection/test_protection.py lends its commands and fixtures to test_lifecycle.py and log/test_log_blocked.py.
sys.path.insert(0, str(Path(__file__).parent / "protection"))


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
