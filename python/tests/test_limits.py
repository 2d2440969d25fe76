"""Values outside the board's limits are refused before anything is sent; settings go out in a safe order."""
from __future__ import annotations

import re
from pathlib import Path
from typing import Any

import pytest

import tavlo

_WRITE = re.compile(r" write W=\[([0-9A-F ]+)\]")


def writes(trace: Path) -> list[list[int]]:
    """The bytes of every write on the bus so far, from the adapter's trace."""
    found = []
    for line in trace.read_text().splitlines():
        match = _WRITE.search(line)
        if match:
            found.append([int(b, 16) for b in match.group(1).split()])
    return found


@pytest.fixture
def traced(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Any:
    trace = tmp_path / "trace"
    monkeypatch.setenv("KORVAN_TRACE", str(trace))
    with tavlo.open(port="sim", slot=5) as board:
        yield board, trace


# The refusals of values outside the limits (the board's, and the channel's as a call leaves them) are cases
# of the one table every tool runs, tests/cases/board.json (test_cases.py).


@pytest.mark.parametrize("kind,settings,held", [
    ("analog", {"voltage": 10.004}, (1, 10.0, -10.0, 10.0, False)),
    ("analog", {"minimum": -10.004, "maximum": -10.0, "voltage": -10.001}, (1, -10.0, -10.0, -10.0, False)),
    ("power", {"voltage": -0.004, "current": 3.0004}, (1, 0.0, 3.0, 0.0, 30.0, 3.0, False)),
])
def test_a_value_that_rounds_onto_a_limit_is_within_it(board: tavlo.Board, kind: str, settings: dict,
                                                       held: tuple) -> None:
    assert getattr(board, kind)[1].apply(**settings) == held


def test_a_setpoint_beyond_the_held_limit_passes_when_the_same_call_widens_it(board: tavlo.Board) -> None:
    board.power[2].maximum = 10.0
    assert board.power[2].apply(maximum=20.0, voltage=15.0) == (2, 15.0, 0.0, 0.0, 20.0, 3.0, False)


@pytest.mark.parametrize("attribute,value,error,message", [
    ("voltage", "1.5", TypeError, "tavlo: analog 1: voltage must be a number, not str"),
    ("voltage", True, TypeError, "tavlo: analog 1: voltage must be a number, not bool"),
    ("voltage", None, TypeError, "tavlo: analog 1: voltage must be a number, not NoneType"),
    ("voltage", float("nan"), ValueError, "tavlo: analog 1: voltage must be a finite number, not nan"),
    ("maximum", float("inf"), ValueError, "tavlo: analog 1: maximum must be a finite number, not inf"),
    ("minimum", -10 ** 400, ValueError, "tavlo: analog 1: minimum must be a finite number, not -inf"),
    ("on", "yes", TypeError, "tavlo: analog 1: on must be True or False (or 1 or 0), not 'yes'"),
    ("on", 2, TypeError, "tavlo: analog 1: on must be True or False (or 1 or 0), not 2"),
])
def test_a_value_of_the_wrong_kind_is_refused(traced: Any, attribute: str, value: Any, error: type,
                                              message: str) -> None:
    board, trace = traced
    before = writes(trace)
    with pytest.raises(error) as raised:
        setattr(board.analog[1], attribute, value)
    assert str(raised.value) == message
    assert writes(trace) == before


def test_a_digital_state_must_be_a_state(traced: Any) -> None:
    board, trace = traced
    with pytest.raises(TypeError) as raised:
        board.digital[2].on = "off"
    assert str(raised.value) == "tavlo: digital 2: on must be True or False (or 1 or 0), not 'off'"
    assert writes(trace) == []


def test_apply_switches_off_first_then_limits_then_setpoints(traced: Any) -> None:
    board, trace = traced
    board.power[1].apply(maximum=12.0, voltage=5.0, on=True)
    before = len(writes(trace))
    board.power[1].apply(on=False, minimum=15.0, maximum=20.0, current_limit=0.5, voltage=18.0, current=0.1)
    # Power output 1: off (0x36), maximum (0x2A) before minimum (0x26) since
    # the new minimum is above the held maximum, current limit (0x32),
    # voltage (0x22), current (0x2E).
    assert writes(trace)[before:] == [
        [0x36, 0x00, 0x00], [0x2A, 0xD0, 0x07], [0x26, 0xDC, 0x05], [0x32, 0xF4, 0x01],
        [0x22, 0x08, 0x07], [0x2E, 0x64, 0x00]]
    assert board.power[1].read() == (1, 18.0, 0.1, 15.0, 20.0, 0.5, False)


def test_apply_switches_on_last_and_moves_a_window_down_minimum_first(traced: Any) -> None:
    board, trace = traced
    board.analog[2].apply(minimum=2.0, maximum=4.0)
    before = len(writes(trace))
    board.analog[2].apply(on=True, voltage=-6.0, minimum=-8.0, maximum=-5.0)
    # Analog output 2: minimum (0x12), maximum (0x1A), voltage (0x0A), on (0x21).
    assert writes(trace)[before:] == [
        [0x12, 0xE0, 0xFC], [0x1A, 0x0C, 0xFE], [0x0A, 0xA8, 0xFD], [0x21, 0xFF, 0x01]]
    assert board.analog[2].read() == (2, -6.0, -8.0, -5.0, True)


def test_a_read_is_one_exchange(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    trace = tmp_path / "trace"
    monkeypatch.setenv("KORVAN_TRACE", str(trace))
    with tavlo.open(port="sim", slot=5) as board:
        lines = len(trace.read_text().splitlines())
        board.analog[1].voltage
        new = trace.read_text().splitlines()[lines:]
    assert len(new) == 1 and " query W=[09] " in new[0]
