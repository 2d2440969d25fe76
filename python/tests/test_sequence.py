"""Sequences from Python: rows or a file, checked before anything moves, run by the board's engine, triggers and
an abort from another thread."""
from __future__ import annotations

import math
import time
from pathlib import Path

import pytest

import tavlo


def test_rows_make_the_file_and_the_file_reads_back(tmp_path: Path) -> None:
    seq = tavlo.Sequence([{"dwell_s": 0.5, "analog1.volt": 1.5, "analog1.on": True},
                          {"dwell_s": 1, "analog1.volt": 2.5, "digital3.on": False}], count=3, end="restore")
    text = ("dwell_s,analog1.volt,analog1.on,digital3.on\n"
            "0.5,1.5,1,\n1,2.5,,0\n")
    assert seq.to_csv() == "# count=3\n# end=restore\n" + text
    path = tmp_path / "seq.csv"
    path.write_text("# count=inf\n" + text)
    again = tavlo.Sequence.from_csv(path)
    assert (again.count, again.end) == (None, "last")
    assert again.to_csv() == "# count=inf\n# end=last\n" + text
    assert tavlo.Sequence([{"dwell_s": 1, "power1.curr": 0.25}], count=math.inf).count is None


@pytest.mark.parametrize("rows, kw, message", [
    ([{"dwell_s": 1, "analog1.vol": 1}], {}, "analog1.vol\": analog settings are volt, min, max, on"),
    ([{"analog1.volt": 1}], {}, "every step needs its dwell_s"),
    ([{"dwell_s": 1, "analog1.volt": "x"}], {}, "line 2: "),
    ([{"dwell_s": 1, "analog1.volt": 1}], {"count": 0}, "count 0: expected a number from 1"),
    ([{"dwell_s": 1, "analog1.volt": 1}], {"end": "hold"}, "end 'hold': expected 'last' or 'restore'"),
    ([{"dwell_s": float("nan"), "analog1.volt": 1}], {}, "nan is not a value"),
])
def test_bad_sequences(rows: list, kw: dict, message: str) -> None:
    with pytest.raises(ValueError, match="tavlo: ") as e:
        tavlo.Sequence(rows, **kw)
    assert message in str(e.value)


def test_run_holds_or_restores(board: tavlo.Board) -> None:
    board.power[2].voltage = 1.5
    rows = [{"dwell_s": 0.01, "power2.volt": 5, "power2.on": True}, {"dwell_s": 0.01, "power2.volt": 6}]
    assert board.run(tavlo.Sequence(rows, count=2)) is False
    assert (board.power[2].voltage, board.power[2].on) == (6.0, True)
    board.off()
    board.power[2].voltage = 1.5
    assert board.run(tavlo.Sequence(rows, end="restore")) is False
    assert (board.power[2].voltage, board.power[2].on) == (1.5, False)


def test_refused_step_writes_nothing(board: tavlo.Board) -> None:
    seq = tavlo.Sequence([{"dwell_s": 0.01, "analog2.volt": 1, "analog2.on": 1}, {"dwell_s": 0.01, "analog2.volt": 11}])
    with pytest.raises(ValueError, match=r"^tavlo: step 2: analog channel 2: volt=11.00 V is outside the board's "
                                         r"limits -10.00..10.00 V$"):
        board.run(seq)
    assert (board.analog[2].voltage, board.analog[2].on) == (0.0, False)


def test_triggers_and_abort_from_this_thread_while_it_runs(board: tavlo.Board) -> None:
    seq = tavlo.Sequence([{"dwell_s": 0.001, "digital1.on": 1}, {"dwell_s": 0.001, "digital2.on": 1}],
                         count=None, end="restore")
    run = board.run(seq, wait=False, trigger=True)
    board.trigger()
    board.trigger()
    deadline = time.monotonic() + 10
    while not run.done and time.monotonic() < deadline:
        board.abort()
        time.sleep(0.01)
    assert run.wait(10) is True
    # Restored: both off again (the board's calls wait while the run holds the adapter).
    assert (board.digital[1].on, board.digital[2].on) == (False, False)
    with pytest.raises(ValueError, match="end 'never'"):
        board.abort("never")
