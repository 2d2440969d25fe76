# Fixtures of the VXI-11 client tests: tavlo-scpid on 127.0.0.1 and free ports (a private simulated bus),
# registered with the rpcbind that in_portmap_namespace.sh runs for this suite alone.
import os
import re

import pytest

from scpid import Server, start_server, wait_for  # noqa: F401


class Vxi11Server(Server):
    """The server once its core channel is registered with the portmapper (self.core_port)."""

    def __init__(self, args=(), **kw):
        self.core_port = None
        super().__init__(args, **kw)
        assert wait_for(lambda: "registered with the portmapper" in self.stderr()), self.stderr()

    def _read_start_line(self, line):
        super()._read_start_line(line)
        if m := re.search(r"VXI-11 core channel on port (\d+)", line):
            self.core_port = int(m.group(1))

    def _started(self):
        return super()._started() and self.core_port is not None


@pytest.fixture
def server_class():
    if not os.path.exists("/run/rpcbind.sock"):
        pytest.skip("needs the private rpcbind of in_portmap_namespace.sh")
    return Vxi11Server


@pytest.fixture
def server(start_server):
    return start_server()
