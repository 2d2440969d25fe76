# The third bus mode of the board cases, "through the owner": tavlo-scpid owns the bus (a shared simulated bus, or
# the fake i2c-dev kernel) and the tool under test reaches the board through the server's local socket.
import contextlib
import os
import shutil

import pytest

from fakekernel import FakeKernel
from scpid import SERVER, Server, wait_for

OWNER_BUSES = ("owner-sim", "owner-fake")


class Owned:
    """The owned bus of one case: its port text, the environment of a client program, the server."""

    def __init__(self, port, env, server):
        self.port = port
        self.env = env
        self.server = server

    def writes_logged(self):
        """The server's log lines of the writes that came through its local socket (the log arrives as the server
        writes it: waited for a moment)."""
        def lines():
            return [line for line in self.server.stderr().splitlines() if "tavlo-scpid: local client user " in line]
        wait_for(lines)
        return lines()


@contextlib.contextmanager
def owned_bus(bus, directory, trace, shared_port):
    """tavlo-scpid owning the bus of the mode, its bus trace in trace: "owner-sim" the shared simulated bus
    shared_port, "owner-fake" a fake i2c-dev kernel with its state under directory. Yields an Owned; the server is
    stopped at the end and must exit with status 0."""
    if not (os.path.exists(SERVER) or shutil.which(SERVER)):
        pytest.skip(f"no tavlo-scpid at {SERVER!r} (TAVLO_SCPID)")
    if bus == "owner-sim":
        port, env = shared_port, {}
    else:
        env = FakeKernel(directory).env()
        port = env.pop("KORVAN_PORT")
    server = Server(korvan_port=port, env={**env, "KORVAN_TRACE": str(trace)})
    try:
        yield Owned(port, {**env, **server.client_env()}, server)
    finally:
        status = server.stop()
        assert status == 0, server.stderr()
