# tavlo-scpid's SCPI side against clients that would hold it: long lines of costly commands, repeated channels,
# idle connections, SIGTERM in the middle of a line.
import socket
import statistics
import threading
import time

from conftest import ask, read_line, wait_for

HEAVY = "ANAL:VOLT? (@1:8);POW:VOLT? (@1:4);ROUT:CLOS? (@1:8);"


class Streamer:
    """A client that sends lines of about 64 KiB of costly queries, one after another, and reads the replies."""

    def __init__(self, server):
        self.sock = server.connect()
        self.stop = threading.Event()
        self.lines = 0
        line = HEAVY * (60000 // len(HEAVY))
        self.line = (line[:-1] + "\n").encode()
        self.sender = threading.Thread(target=self._send, daemon=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.sender.start()
        self.reader.start()

    def _send(self):
        try:
            while not self.stop.is_set():
                self.sock.sendall(self.line)
        except OSError:
            pass

    def _read(self):
        try:
            while self.sock.recv(1 << 20):
                pass
        except OSError:
            pass

    def close(self):
        self.stop.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def test_a_client_streaming_long_lines_keeps_another_waiting_one_command_at_most(server):
    heavy = Streamer(server)
    try:
        s = server.connect()
        time.sleep(0.2)  # the streamer's lines are under way
        waits = []
        for _ in range(50):
            start = time.monotonic()
            assert ask(s, "*IDN?").startswith("TAVLO,")
            waits.append(time.monotonic() - start)
            time.sleep(0.005)
        assert statistics.median(waits) < 0.020, sorted(waits)
    finally:
        heavy.close()


def test_sigterm_ends_after_the_command_under_way(server):
    heavy = Streamer(server)
    time.sleep(0.3)
    start = time.monotonic()
    assert server.stop() == 0
    assert time.monotonic() - start < 1.0, server.stderr()
    heavy.close()


def test_a_channel_named_twice_is_an_error(server):
    s = server.connect()
    for query in ["ANAL:VOLT? (@1:8,1:8)", "ROUT:CLOS? (@1,1)"]:
        s.sendall((query + "\n").encode())
        assert ask(s, "SYST:ERR?").startswith('-102,"Syntax error;channel list'), query
    s.sendall(b"ANAL:VOLT 1,(@2,2)\n")
    assert ask(s, "SYST:ERR?") == '-102,"Syntax error;channel list \'(@2,2)\': channel 2 is named twice"'
    assert ask(s, "ANAL:VOLT? (@2)") == "0.00"  # nothing was set


def test_idle_timeout_closes_silent_clients_only(start_server):
    srv = start_server("--idle-timeout", "1")
    quiet = srv.connect()
    busy = srv.connect()
    end = time.monotonic() + 2.5
    while time.monotonic() < end:
        assert ask(busy, "*OPC?") == "1"
        time.sleep(0.2)
    quiet.settimeout(1)
    assert quiet.recv(10) == b""  # closed
    assert wait_for(lambda: "closed (closed: idle for 1 s)" in srv.stderr())


def test_idle_timeout_is_off_by_default(server):
    s = server.connect()
    time.sleep(1.5)
    assert ask(s, "*OPC?") == "1"
