"""The lab's channel names in Python: a name stands for the channel's number (board.analog["heater bias"]), a
channel has its name as an attribute, by the library's rule; the same list as tavlo's, the server's while one owns
the bus."""
from __future__ import annotations

import os
import shutil
import uuid
from pathlib import Path
from typing import Iterator

import pytest

import tavlo
from scpid import SERVER, Server


def names_file() -> Path:
    return Path(os.environ["TAVLO_NAMES"])


def test_a_name_stands_for_its_channel(board: tavlo.Board) -> None:
    assert board.analog[3].name is None
    board.analog[3].name = "heater bias"
    assert names_file().read_text() == "analog 3 heater bias\n"
    heater = board.analog["Heater Bias"]
    assert heater is board.analog[3]
    assert heater.name == "heater bias"
    heater.voltage = 1.2
    assert board.analog[3].voltage == 1.2
    board.analog[3].name = None
    assert board.analog[3].name is None
    assert names_file().read_text() == ""


def test_the_file_the_lab_wrote_is_read(board: tavlo.Board) -> None:
    names_file().write_text("# rig 4\npower 1 DUT supply\ndigital 8 Pump\n")
    assert board.power["dut supply"].number == 1
    assert board.digital[8].name == "Pump"
    assert [ch.name for ch in board.power] == ["DUT supply", None, None, None]


@pytest.mark.parametrize("name,message", [
    ("3V3", 'tavlo: bad channel name "3V3": it would read as a channel number or range; start it with a letter'),
    ("max", 'tavlo: bad channel name "max": that is the name of a quantity'),
    ("Pump", 'tavlo: the name "Pump" is taken: digital 8 has it'),
])
def test_refused_names_raise_valueerror_and_change_nothing(board: tavlo.Board, name: str, message: str) -> None:
    names_file().write_text("digital 8 Pump\n")
    with pytest.raises(ValueError) as refused:
        board.analog[1].name = name
    assert str(refused.value) == message
    assert names_file().read_text() == "digital 8 Pump\n"


def test_unknown_names_and_wrong_types(board: tavlo.Board) -> None:
    names_file().write_text("analog 3 heater bias\n")
    with pytest.raises(KeyError) as unknown:
        board.analog["heater"]
    assert unknown.value.args[0] == 'tavlo: no analog channel is named "heater": the names are "heater bias"'
    # A text that reads as numbers is no name: numbers are ints.
    with pytest.raises(TypeError) as numbers:
        board.analog["1-2"]
    assert str(numbers.value) == "tavlo: analog channel numbers are ints, not str; '1-2' is no channel's name"
    with pytest.raises(TypeError):
        board.analog[1].name = 3  # type: ignore[assignment]
    board.close()
    with pytest.raises(tavlo.ClosedError):
        board.analog["heater bias"]


@pytest.mark.skipif(not (os.path.exists(SERVER) or shutil.which(SERVER)), reason=f"no tavlo-scpid at {SERVER!r}")
def test_through_the_owner_the_names_are_the_servers(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    name = f"py-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    port = f"sim:shared={name},slot=5"
    server = Server(korvan_port=port, env={"TAVLO_NAMES": str(tmp_path / "server-names")})
    try:
        for variable, value in server.client_env().items():
            monkeypatch.setenv(variable, value)
        with tavlo.open(port=port) as board:
            board.power[1].name = "DUT supply"
            assert (tmp_path / "server-names").read_text() == "power 1 DUT supply\n"
            assert not names_file().exists()  # this process's own file: never written
            with server.connect() as s:
                s.sendall(b'ANAL:LAB "heater bias",(@3);:SYST:ERR?\n')
                assert s.makefile().readline() == '0,"No error"\n'
            assert board.analog["heater bias"].number == 3
            board.analog["heater bias"].voltage = 2.5
            with server.connect() as s:
                s.sendall(b"ANAL:VOLT? (@3);:ANAL:LAB? (@3);:POW:LAB? (@1,2)\n")
                assert s.makefile().readline() == '2.50;"heater bias";"DUT supply",""\n'
    finally:
        assert server.stop() == 0, server.stderr()
        Path(f"/dev/shm/korvan-sim-{os.getuid()}-{name}").unlink(missing_ok=True)
