"""Every property of the board read and written, with what the board makes of the values."""
from __future__ import annotations

from fractions import Fraction
from typing import Any

import pytest

import tavlo


def test_a_fresh_card_reads_as_after_power_up(board: tavlo.Board) -> None:
    assert board.analog[1].read() == (1, 0.0, -10.0, 10.0, False)
    assert board.power[4].read() == (4, 0.0, 0.0, 0.0, 30.0, 3.0, False)
    assert board.digital[8].read() == (8, False)


# kind, channel, attribute, value written, value the board holds
WRITES = [
    ("analog", 2, "voltage", 1.5, 1.5),
    ("analog", 8, "voltage", -7.25, -7.25),
    ("analog", 1, "voltage", 1.234, 1.23),     # 10 mV steps
    ("analog", 1, "voltage", 0.125, 0.13),     # an exact half goes away from zero
    ("analog", 1, "voltage", -0.125, -0.13),
    ("analog", 3, "voltage", 4, 4.0),           # an int is a number too
    ("analog", 3, "voltage", Fraction(7, 4), 1.75),  # and so is any real number
    ("analog", 3, "minimum", -2.5, -2.5),
    ("analog", 3, "maximum", 9.999, 10.0),
    ("power", 1, "voltage", 12.0, 12.0),
    ("power", 4, "voltage", 29.996, 30.0),
    ("power", 2, "current", 0.25, 0.25),
    ("power", 2, "current", 0.2504, 0.25),      # 1 mA steps
    ("power", 3, "minimum", 1.0, 1.0),
    ("power", 3, "maximum", 24.0, 24.0),
    ("power", 3, "current_limit", 1.5, 1.5),
    ("analog", 5, "on", True, True),
    ("power", 2, "on", True, True),
    ("digital", 3, "on", True, True),
    ("digital", 3, "on", 1, True),
    ("analog", 5, "on", 0, False),
]


@pytest.mark.parametrize("kind,number,attribute,value,held", WRITES)
def test_a_setter_writes_and_the_getter_returns_what_the_board_holds(
        board: tavlo.Board, kind: str, number: int, attribute: str, value: Any, held: Any) -> None:
    channel = getattr(board, kind)[number]
    setattr(channel, attribute, value)
    assert getattr(channel, attribute) == held
    # A second board object in the same process sees the same card.
    assert getattr(getattr(board, kind)[number], attribute) == held


def test_switching_one_output_leaves_the_others(board: tavlo.Board) -> None:
    board.digital[3].on = True
    board.analog[8].on = True
    board.power[2].on = True
    assert [c.on for c in board.digital] == [False, False, True, False, False, False, False, False]
    assert [c.on for c in board.analog] == [False] * 7 + [True]
    assert [c.on for c in board.power] == [False, True, False, False]
    board.digital[3].on = False
    assert not any(c.on for c in board.digital)


def test_a_lowered_limit_pulls_the_setpoint_with_it(board: tavlo.Board) -> None:
    board.analog[2].voltage = 5.0
    board.analog[2].maximum = 3.0
    assert board.analog[2].voltage == 3.0
    board.power[1].current = 2.0
    board.power[1].current_limit = 0.5
    assert board.power[1].current == 0.5
    board.power[1].voltage = 10.0
    board.power[1].minimum = 12.0
    assert board.power[1].read() == (1, 12.0, 0.5, 12.0, 30.0, 0.5, False)


def test_apply_returns_the_channel_as_read_back(board: tavlo.Board) -> None:
    assert board.power[2].apply(minimum=1.0, maximum=12.0, voltage=5.004, current=0.2505, current_limit=1.0,
                                on=True) == (2, 5.0, 0.251, 1.0, 12.0, 1.0, True)
    assert board.analog[4].apply(voltage=-3.3, on=True) == (4, -3.3, -10.0, 10.0, True)
    assert board.analog[4].apply() == (4, -3.3, -10.0, 10.0, True)


def test_off_switches_every_output_off_and_keeps_setpoints(board: tavlo.Board) -> None:
    for channel in board.analog:
        channel.apply(voltage=1.0, on=True)
    for channel in board.power:
        channel.apply(voltage=2.0, on=True)
    for channel in board.digital:
        channel.on = True
    board.off()
    assert [c.on for c in [*board.analog, *board.power, *board.digital]] == [False] * 20
    assert [c.voltage for c in board.analog] == [1.0] * 8
    assert [c.voltage for c in board.power] == [2.0] * 4


def test_identity_housekeeping_uptime_capabilities() -> None:
    port = ("sim:slot=9,id=Bench%2C unit 7,prodno=4294967295,fwver=0x020A,date=2027-01-31,"
            "uptime=100,freeze,analog=2,power=1,digital=3")
    with tavlo.open(port=port, slot=9) as board:
        assert board.slot == 9
        assert board.identity == tavlo.Identity("Bench, unit 7", 4294967295, (2, 10), "2027-01-31")
        assert board.housekeeping == tavlo.Housekeeping(5.012, 3.301, 25.0)
        assert board.uptime == 100.0
        assert board.capabilities == ((2, -10.0, 10.0), (1, 0.0, 30.0, 3.0), 3)
        assert (len(board.analog), len(board.power), len(board.digital)) == (2, 1, 3)
        assert [c.number for c in board.digital] == [1, 2, 3]


@pytest.mark.parametrize("missing,expected", [
    ("na=5v", (None, 3.301, 25.0)),
    ("na=3v,na=temp", (5.012, None, None)),
])
def test_a_missing_housekeeping_reading_is_none(missing: str, expected: tuple) -> None:
    with tavlo.open(port=f"sim:{missing}", slot=5) as board:
        assert board.housekeeping == expected


def test_counts_above_the_driver_range_are_limited() -> None:
    with tavlo.open(port="sim:analog=12,power=9,digital=200", slot=5) as board:
        assert (len(board.analog), len(board.power), len(board.digital)) == (8, 4, 8)


@pytest.mark.parametrize("number", [0, 9, -1, 100])
def test_a_channel_outside_the_count_raises_index_error(board: tavlo.Board, number: int) -> None:
    with pytest.raises(IndexError) as error:
        board.analog[number]
    assert str(error.value) == f"tavlo: no analog channel {number}: the board has analog channels 1..8"


@pytest.mark.parametrize("number", ["1", 1.0, True, None])
def test_a_channel_number_must_be_an_int(board: tavlo.Board, number: Any) -> None:
    with pytest.raises(TypeError):
        board.power[number]


def test_channels_iterate_in_order_and_know_their_number(board: tavlo.Board) -> None:
    assert [c.number for c in board.power] == [1, 2, 3, 4]
    assert list(board.power)[2] is board.power[3]
    assert repr(board.power[3]) == "<tavlo power channel 3 of the board in slot 5>"
    assert repr(board) == "<tavlo.Board in slot 5 (open)>"


def test_the_firmware_version_as_text_is_the_one_every_tool_shows() -> None:
    with tavlo.open(port="sim", slot=5) as board:
        identity = board.identity
    assert identity.firmware_version == (1, 5)
    assert identity.firmware_text == "1.05"
    with tavlo.open(port="sim:slot=9,fwver=0x020A", slot=9) as other:
        assert other.identity.firmware_text == "2.10"
    assert tavlo.__version__.startswith("1.")
