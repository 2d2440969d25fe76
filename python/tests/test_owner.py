"""The package on a bus that tavlo-scpid owns: every call goes through the server's local socket, under its rules;
when the server ends, the link says so, and the port opened again is the bus itself."""
from __future__ import annotations

import math
import os
import shutil
import time
import uuid
from pathlib import Path
from typing import Iterator

import pytest

import tavlo
from scpid import SERVER, Server

pytestmark = pytest.mark.skipif(not (os.path.exists(SERVER) or shutil.which(SERVER)),
                                reason=f"no tavlo-scpid at {SERVER!r} (TAVLO_SCPID)")


@pytest.fixture
def owned(monkeypatch: pytest.MonkeyPatch) -> Iterator[tuple[str, Server]]:
    """(port, server): a shared simulated bus of this test alone that a server owns, this process on its socket."""
    name = f"py-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    port = f"sim:shared={name},slot=5"
    server = Server(korvan_port=port)
    for variable, value in server.client_env().items():
        monkeypatch.setenv(variable, value)
    try:
        yield port, server
    finally:
        server.stop()
        Path(f"/dev/shm/korvan-sim-{os.getuid()}-{name}").unlink(missing_ok=True)


def ask(server: Server, line: str) -> str:
    with server.connect() as s:
        s.sendall(line.encode() + b"\n")
        return s.makefile().readline().rstrip("\n")


def test_a_latched_trip_refuses_switching_on_naming_it(owned: tuple[str, Server]) -> None:
    port, server = owned
    with tavlo.open(port=port) as board:
        board.power[1].voltage = 5.0
        assert ask(server, "OUTP:PROT:WDOG:DEL 1;STAT ON;STAT?") == "1"
        time.sleep(1.5)
        assert ask(server, "OUTP:PROT:TRIP?") == "1"
        with pytest.raises(RuntimeError) as refused:
            board.power[1].on = True
        assert str(refused.value) == (
            f"tavlo: tavlo-scpid (pid {server.proc.pid}), which owns the bus, refused: output protection tripped "
            "(WDOG): nothing is switched on until OUTPut:PROTection:CLEar (status 2005)")
        assert board.power[1].on is False
        board.power[1].voltage = 6.0  # a setpoint stays allowed
        assert ask(server, "POW:VOLT? (@1)") == "6.00"


def test_when_the_owner_ends_the_link_says_so_and_the_port_opened_again_is_the_bus(owned: tuple[str, Server]) -> None:
    port, server = owned
    board = tavlo.open(port=port)
    board.analog[2].voltage = 2.5
    assert board.port.endswith(f" through tavlo-scpid (pid {server.proc.pid})")
    assert server.stop() == 0
    with pytest.raises(RuntimeError, match=r"the link to tavlo-scpid \(pid \d+\), which owns the bus, broke"):
        board.analog[2].voltage
    board.close()
    with tavlo.open(port=port) as again:
        assert "through" not in again.port
        assert again.analog[2].voltage == 2.5


def test_the_socket_is_found_by_the_bus_whatever_the_port_texts_settings(owned: tuple[str, Server]) -> None:
    port, server = owned
    with tavlo.open(port=port.replace(",slot=5", ",analog=8,slot=5")) as board:
        assert board.port.endswith(f" through tavlo-scpid (pid {server.proc.pid})")
        assert board.analog[1].read().voltage == 0.0
    # The server's folder holds the one socket of its bus.
    assert [p.name for p in Path(server.socket_dir).iterdir()] == [f"sim-{port.split('=')[1].split(',')[0]}.sock"]


def test_a_slew_rate_goes_to_the_owner_which_ramps_the_next_change(owned: tuple[str, Server]) -> None:
    port, server = owned
    with tavlo.open(port=port) as board:
        board.analog[1].apply(voltage=0.0, on=True, slew=10.0)
        assert ask(server, "ANAL:VOLT:SLEW? (@1)") == "10"
        reading = board.analog[1].apply(voltage=2.0)
        assert reading.voltage < 2.0  # on its way: 0.2 s at 10 V/s
        end = time.monotonic() + 5
        while board.analog[1].voltage != 2.0 and time.monotonic() < end:
            time.sleep(0.02)
        assert board.analog[1].voltage == 2.0
        board.power[2].apply(slew=math.inf, current_slew=0.5)
        assert ask(server, "POW:VOLT:SLEW? (@2);:POW:CURR:SLEW? (@2)") == "9.9E+37;0.5"


@pytest.mark.parametrize("rate, error", [(0.0, ValueError), (-1.0, ValueError), (math.nan, ValueError),
                                         ("fast", TypeError), (True, TypeError)])
def test_a_rate_beyond_sense_is_refused_before_anything_is_sent(owned: tuple[str, Server], rate: object,
                                                                 error: type) -> None:
    port, server = owned
    with tavlo.open(port=port) as board:
        with pytest.raises(error, match=r"analog 1: voltage slew must be"):
            board.analog[1].apply(voltage=1.0, slew=rate)  # type: ignore[arg-type]
        assert board.analog[1].voltage == 0.0
    assert "slew" not in server.stderr()


def test_without_a_server_a_slew_rate_is_refused_saying_so() -> None:
    port = "sim:slot=5"
    with tavlo.open(port=port) as board:
        with pytest.raises(ValueError, match="no server runs to ramp over time"):
            board.analog[1].apply(voltage=1.0, slew=10.0)
        assert board.analog[1].voltage == 0.0
