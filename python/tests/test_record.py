"""board.record(): rows on a fixed schedule with `tavlo log`'s column names; a change made meanwhile shows at its
rows; missed intervals counted; bad intervals refused."""
from __future__ import annotations

import csv
import datetime
import io
import threading
import time

import pytest

import tavlo


def test_rows_on_the_schedule_with_the_log_columns(board: tavlo.Board) -> None:
    rec = board.record(0.1, 1)
    rows = list(rec)
    assert (len(rows), rec.missed) == (10, 0)
    assert list(rows[0]) == rec.columns
    assert rec.columns[:6] == ["time_utc", "t_s", "analog1.volt", "analog1.min", "analog1.max", "analog1.on"]
    assert rec.columns[-4:] == ["board.5v", "board.3v", "board.temp", "board.uptime"]
    assert "power1.currmax" in rec.columns and "digital1.on" in rec.columns
    assert rec.units[:6] == ["UTC", "s", "V", "V", "V", "0/1"]
    assert [r["t_s"] for r in rows] == [round(k * 0.1, 3) for k in range(10)]
    stamps = [datetime.datetime.strptime(str(r["time_utc"]), "%Y-%m-%dT%H:%M:%S.%fZ") for r in rows]
    assert all(abs((b - a).total_seconds() - 0.1) <= 0.0011 for a, b in zip(stamps, stamps[1:]))
    assert rows[0]["analog1.on"] is False and isinstance(rows[0]["board.5v"], float)


def test_a_change_meanwhile_shows_at_its_rows(board: tavlo.Board) -> None:
    marks: dict[str, float] = {}

    def change() -> None:
        time.sleep(0.5)
        marks["before"] = time.time()
        board.power[2].apply(voltage=4.0, on=True)
        marks["after"] = time.time()

    worker = threading.Thread(target=change)
    worker.start()
    rows = list(board.record(datetime.timedelta(milliseconds=100), datetime.timedelta(seconds=2), what="power"))
    worker.join()
    assert len(rows) == 20 and "analog1.volt" not in rows[0] and "board.5v" not in rows[0]

    def at(row: dict[str, object]) -> float:
        return datetime.datetime.strptime(str(row["time_utc"]), "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()

    old = [r for r in rows if at(r) + 0.1 < marks["before"]]
    new = [r for r in rows if at(r) > marks["after"]]
    assert len(old) >= 3 and len(new) >= 10
    assert {(r["power2.volt"], r["power2.on"]) for r in old} == {(0.0, False)}
    assert {(r["power2.volt"], r["power2.on"]) for r in new} == {(4.0, True)}


def test_a_slow_reader_misses_intervals_and_the_schedule_holds(board: tavlo.Board) -> None:
    rec = board.record(0.02, 0.4, what="digital")
    got = []
    for row in rec:
        got.append(row["t_s"])
        if len(got) == 3:
            time.sleep(0.15)  # the loop busy: the intervals meanwhile cannot be kept
    assert rec.missed >= 6 and len(got) + rec.missed == 20
    assert all(abs(t / 0.02 - round(t / 0.02)) < 1e-6 for t in got)


def test_rows_write_as_the_documented_csv(board: tavlo.Board) -> None:
    rec = board.record(0.01, 0.03, what="digital,board")
    text = io.StringIO()
    writer = csv.DictWriter(text, rec.columns)
    writer.writeheader()
    writer.writerows(rec)
    back = list(csv.DictReader(io.StringIO(text.getvalue())))
    assert len(back) == 3 and list(back[0]) == rec.columns


@pytest.mark.parametrize("interval,duration,error,message", [
    (0, 1, ValueError, "tavlo: interval must be more than 0 seconds, not 0.0"),
    (0.0005, 1, ValueError, "tavlo: interval must be 1 ms or more: the board cannot be read faster"),
    (0.3, 1, ValueError, "tavlo: duration 1.0 s is not a whole number of intervals of 0.3 s"),
    ("100ms", 1, TypeError, "tavlo: interval must be seconds (a number or a timedelta), not str"),
    (0.1, float("inf"), ValueError, "tavlo: duration must be more than 0 seconds, not inf"),
    (0.1, -1, ValueError, "tavlo: duration must be more than 0 seconds, not -1.0"),
])
def test_bad_interval_or_duration(board: tavlo.Board, interval: object, duration: object, error: type,
                                  message: str) -> None:
    with pytest.raises(error) as e:
        board.record(interval, duration)  # type: ignore[arg-type]
    assert str(e.value) == message


def test_bad_parts(board: tavlo.Board) -> None:
    with pytest.raises(ValueError, match=r"tavlo: what: 'heater' is none of analog, power, digital, board"):
        board.record(0.1, 1, what="analog,heater")
    with pytest.raises(ValueError, match=r"a part given twice"):
        board.record(0.1, 1, what="board,board")
