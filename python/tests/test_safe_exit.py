"""safe_on_exit: the board goes to its safe state at the end of its with block, at close() and at exit."""
from __future__ import annotations

import os
import subprocess
import sys
from typing import Any

import pytest

import tavlo


def switch_on(board: tavlo.Board) -> None:
    board.power[1].apply(voltage=5.0, on=True)
    board.power[3].on = True
    board.analog[2].apply(voltage=1.5, on=True)
    board.digital[4].on = True


def states(port: str) -> dict[str, Any]:
    """The outputs as another process sees them: the second view of the board."""
    code = ("import json, tavlo\n"
            "with tavlo.open(port=%r, slot=5) as b:\n"
            "    print(json.dumps({'on': [c.on for c in [*b.power, *b.analog, *b.digital]],"
            " 'volt': b.power[1].voltage, 'analog': b.analog[2].voltage}))\n" % port)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    import json
    return json.loads(result.stdout)


ALL_OFF = [False] * 20


def test_an_exception_in_the_with_block_leaves_the_board_safe(shared_bus: str) -> None:
    port = f"sim:shared={shared_bus},slot=5"
    with pytest.raises(KeyError):
        with tavlo.open(port=port, slot=5, safe_on_exit=True) as board:
            switch_on(board)
            assert states(port)["on"] != ALL_OFF
            raise KeyError("the test sequence failed")
    seen = states(port)
    assert seen["on"] == ALL_OFF
    assert (seen["volt"], seen["analog"]) == (5.0, 1.5)  # setpoints stay


def test_close_leaves_the_board_safe_and_without_the_option_outputs_stay(shared_bus: str) -> None:
    port = f"sim:shared={shared_bus},slot=5"
    board = tavlo.open(port=port, slot=5)
    switch_on(board)
    board.close()
    assert states(port)["on"].count(True) == 4  # plain close: the outputs stay as they are
    board = tavlo.open(port=port, slot=5, safe_on_exit=True)
    assert board.safe_on_exit
    board.close()
    assert states(port)["on"] == ALL_OFF
    board.close()  # a second close does nothing


@pytest.mark.parametrize("safe", [True, False])
def test_the_interpreter_exit_leaves_the_board_safe(shared_bus: str, safe: bool) -> None:
    port = f"sim:shared={shared_bus},slot=5"
    code = ("import tavlo\n"
            f"board = tavlo.open(port={port!r}, slot=5, safe_on_exit={safe})\n"
            "board.power[2].on = True\n"
            "board.digital[1].on = True\n"
            "print('on')\n")  # and the script ends without closing the board
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "on\n", "")
    assert states(port)["on"].count(True) == (0 if safe else 2)


def test_a_failed_turn_off_still_turns_the_others_off_and_raises_at_close() -> None:
    # Power state transfers: 1 switches power 1 on, 2 reads it back; power 1's turn-off is the 3rd.
    port = "sim:slot=5,fail=cmd:0x36@3"
    view = tavlo.open(port=port, slot=5)  # the same card, open beside it
    board = tavlo.open(port=port, slot=5, safe_on_exit=True)
    board.power[1].on = True
    board.analog[1].on = True
    with pytest.raises(tavlo.NoBoardError) as raised:
        board.close()
    assert board.closed
    assert (raised.value.function, raised.value.output) == ("TAVLO_SetPowerState", "power 1")
    assert [e.function for e in raised.value.failures] == ["TAVLO_SetPowerState"]
    assert (view.power[1].on, view.analog[1].on) == (True, False)
    view.close()


def test_a_failed_turn_off_after_an_exception_is_noted_on_it() -> None:
    port = "sim:slot=5,fail=cmd:0x37@3"
    with pytest.raises(RuntimeError) as raised:
        with tavlo.open(port=port, slot=5, safe_on_exit=True) as board:
            board.digital[1].on = True
            raise RuntimeError("sequence failed")
    assert str(raised.value) == "sequence failed"
    assert len(raised.value.__notes__) == 1
    assert raised.value.__notes__[0].startswith(
        "tavlo: the board in slot 5 did not reach its safe state: TAVLO_SetDigitalState failed with status 3")
