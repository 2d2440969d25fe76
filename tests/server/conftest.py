# Fixtures of the tavlo-scpid tests: a server on 127.0.0.1 and a free port, on a private simulated bus, stopped
# (and its exit status checked) at the end; the server itself comes from tests/pylib/scpid.py.
import pytest

# start_server and server_class are fixtures: imported here, pytest finds them for this suite.
from scpid import SERVER, Server, server_class, start_server, wait_for  # noqa: F401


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
