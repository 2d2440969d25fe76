"""board.record(): the board's outputs and readings on a fixed schedule, as rows of `tavlo log`'s columns."""
from __future__ import annotations

import ctypes
import datetime
import math
import numbers
import time
from typing import TYPE_CHECKING, Any, Iterator, Optional, Union

from . import _native
from ._channels import _read_all
from ._session import lib

if TYPE_CHECKING:
    from ._board import Board

Seconds = Union[float, int, datetime.timedelta]
PARTS = ("analog", "power", "digital", "board")
# The board's own readings after the outputs: column, unit.
_BOARD_COLUMNS = (("board.5v", "V"), ("board.3v", "V"), ("board.temp", "degC"), ("board.uptime", "s"))


def _names(kind: int) -> list[tuple[str, str]]:
    """(name, unit) of each quantity of a kind in the library's order: "volt", "V"; a state's unit "0/1"."""
    out = []
    q = _native.Quantity()
    for index in range(lib.TAVLOBoard_QuantityCount(kind)):
        lib.TAVLOBoard_GetQuantity(kind, index, ctypes.byref(q))
        out.append((q.name.decode(), q.unit.decode() or "0/1"))
    return out


_KINDS = {"analog": _native.ANALOG, "power": _native.POWER, "digital": _native.DIGITAL}
_NAMES = {kind: _names(code) for kind, code in _KINDS.items()}


def _seconds(value: object, what: str) -> float:
    if isinstance(value, datetime.timedelta):
        value = value.total_seconds()
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"tavlo: {what} must be seconds (a number or a timedelta), not {type(value).__name__}")
    real: Any = value
    seconds = float(real)
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError(f"tavlo: {what} must be more than 0 seconds, not {seconds}")
    return seconds


def _utc_text(t: float) -> str:
    """2026-12-13T09:02:03.125Z, as `tavlo log` writes it."""
    ms = int(math.floor(t * 1000 + 0.5))
    stamp = datetime.datetime.fromtimestamp(ms // 1000, tz=datetime.timezone.utc)
    return stamp.strftime("%Y-%m-%dT%H:%M:%S") + f".{ms % 1000:03d}Z"


class Recording:
    """The rows of board.record(): an iterator of dicts, one per interval, keyed as `tavlo log`'s columns
    (``time_utc``, ``t_s``, ``analog1.volt``, ..., ``board.uptime``); states are True/False, a reading the board
    lacks None.

    Row k is due at start + k * interval. A row that cannot begin within its own interval (the loop that reads
    the rows was busy, the bus slow) is missed: no row, counted in ``missed``; the schedule never stretches.
    ``columns`` and ``units`` name the columns in order.
    """

    def __init__(self, board: "Board", interval: Seconds, duration: Optional[Seconds], what: str) -> None:
        self.interval = _seconds(interval, "interval")
        self.duration = None if duration is None else _seconds(duration, "duration")
        if self.interval < 0.001:
            raise ValueError("tavlo: interval must be 1 ms or more: the board cannot be read faster")
        self.total: Optional[int] = None
        if self.duration is not None:
            count = self.duration / self.interval
            if abs(count - round(count)) > 1e-9 * max(1.0, count):
                raise ValueError(f"tavlo: duration {self.duration} s is not a whole number of intervals of "
                                 f"{self.interval} s")
            self.total = round(count)
        parts = [p.strip() for p in what.split(",")]
        for p in parts:
            if p not in PARTS:
                raise ValueError(f"tavlo: what: {p!r} is none of analog, power, digital, board")
        if len(set(parts)) != len(parts):
            raise ValueError(f"tavlo: what: a part given twice in {what!r}")
        self.parts = [p for p in PARTS if p in parts]
        self._board = board
        self.columns = ["time_utc", "t_s"]
        self.units = ["UTC", "s"]
        self._channels = [(kind, getattr(board, kind)) for kind in _KINDS if kind in self.parts]
        for kind, channels in self._channels:
            for channel in channels:
                for name, unit in _NAMES[kind]:
                    self.columns.append(f"{kind}{channel.number}.{name}")
                    self.units.append(unit)
        if "board" in self.parts:
            for name, unit in _BOARD_COLUMNS:
                self.columns.append(name)
                self.units.append(unit)
        self.missed = 0
        self.rows = 0
        self._k = 0
        self._start: Optional[float] = None

    def __iter__(self) -> Iterator[dict[str, object]]:
        return self

    def __next__(self) -> dict[str, object]:
        if self._start is None:
            self._start, self._wall_start = time.monotonic(), time.time()
        while self.total is None or self._k < self.total:
            k = self._k
            self._k += 1
            due = self._start + k * self.interval
            now = time.monotonic()
            if now < due:
                time.sleep(due - now)
            elif now - due >= self.interval:
                self.missed += 1
                continue
            row = self._read(k)
            self.rows += 1
            return row
        raise StopIteration

    def _read(self, k: int) -> dict[str, object]:
        row: dict[str, object] = {"time_utc": _utc_text(self._wall_start + k * self.interval),
                                  "t_s": round(k * self.interval, 3)}
        for kind, channels in self._channels:
            for channel in channels:
                for (name, unit), value in zip(_NAMES[kind], _read_all(channel)):
                    row[f"{kind}{channel.number}.{name}"] = value != 0 if unit == "0/1" else value
        if "board" in self.parts:
            hk = self._board.housekeeping
            row["board.5v"], row["board.3v"], row["board.temp"] = hk.supply_5v, hk.supply_3v, hk.temperature_c
            row["board.uptime"] = self._board.uptime
        return row
