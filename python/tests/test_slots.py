"""Slot choice (argument, TAVLO_SLOT, the one board a scan finds) and the scan."""
from __future__ import annotations

from typing import Any

import pytest

import tavlo


@pytest.mark.parametrize("text,slot", [
    ("5", 5), ("0", 0), ("255", 255), ("0x7B", 123), ("0X7b", 123), ("7Bh", 123), ("7bH", 123),
    ("1111011b", 123), (" 12 ", 12), (123, 123),
])
def test_slot_forms(text: Any, slot: int) -> None:
    assert tavlo.parse_slot(text) == slot


@pytest.mark.parametrize("text", ["", "256", "-1", "0x", "12a", "2b", "h", "1.5", 256, -1, "0x100", "+5"])
def test_a_bad_slot_is_refused(text: Any) -> None:
    with pytest.raises(ValueError) as raised:
        tavlo.parse_slot(text)
    assert str(raised.value) == f"tavlo: slot={text!r} is not a slot number (0..255: decimal, 7Bh, 1111011b or 0x7B)"


@pytest.mark.parametrize("text", [True, 5.0, None])
def test_a_slot_must_be_an_int_or_a_text(text: Any) -> None:
    with pytest.raises(TypeError):
        tavlo.parse_slot(text)


def test_tavlo_slot_chooses_the_slot(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("TAVLO_SLOT", "07h")
    with tavlo.open(port="sim:slot=7") as board:
        assert board.slot == 7


def test_the_slot_argument_beats_tavlo_slot(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("TAVLO_SLOT", "9")
    with tavlo.open(port="sim:slot=7", slot="0x07") as board:
        assert board.slot == 7


def test_a_bad_tavlo_slot_is_refused_before_the_port_opens(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("TAVLO_SLOT", "seven")
    with pytest.raises(ValueError) as raised:
        tavlo.open(port="sim:bogus")
    assert str(raised.value) == ("tavlo: TAVLO_SLOT='seven' is not a slot number "
                                 "(0..255: decimal, 7Bh, 1111011b or 0x7B)")


def test_without_a_slot_the_one_board_a_scan_finds_is_opened() -> None:
    with tavlo.open(port="sim:slot=200") as board:
        assert board.slot == 200
        assert board.analog[1].voltage == 0.0


@pytest.mark.parametrize("port,slots", [("sim:slot=3", [3]), ("sim:slot=0xFF", [255]), ("sim:slot=none", [])])
def test_scan_lists_the_slots_where_a_board_answers(port: str, slots: list) -> None:
    assert tavlo.scan(port) == slots


def test_a_scan_beside_an_open_board_keeps_its_card_and_slot() -> None:
    with tavlo.open(port="sim:slot=5", slot=5) as board:
        board.analog[1].voltage = 2.5
        assert tavlo.scan("sim:slot=5") == [5]
        # The private card was not started afresh, and the board selects its
        # slot again after the scan left the adapter on slot 255.
        assert board.analog[1].voltage == 2.5


def test_a_failing_probe_fails_the_scan() -> None:
    with pytest.raises(tavlo.BusError) as raised:
        tavlo.scan("sim:fail=Check@3")
    assert (raised.value.function, raised.value.message) == (
        "TAVLO_Check", "KORVAN_Check: bus timeout from device 1 in slot 02h")


def test_a_device_that_is_no_board_is_left_out_of_the_scan() -> None:
    # Slot 7 takes the probe but not the identification query (the scan's 2nd): no board, no error.
    assert tavlo.scan("sim:slot=5+7,fail=cmd:0x00@2") == [5]
