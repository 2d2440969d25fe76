"""Sequences: timed lists of settings, run by the board's own engine (libTAVLOBoard), the same as tavlo run's."""
from __future__ import annotations

import ctypes
import math
import os
import threading
from typing import Any, Iterable, Mapping, Optional, Union

from . import _native
from ._session import error_text, failure, lib

_ENDS = {"last": _native.END_LAST, "restore": _native.END_RESTORE}


def _raise(status: int) -> None:
    """A refused or misspelt sequence is a ValueError naming the step or line; a failed call its TavloError."""
    if status in (_native.E_SYNTAX, _native.E_REFUSED):
        raise ValueError(f"tavlo: {error_text()}")
    if status:
        raise failure(status)


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"tavlo: {value!r} is not a value")
        return repr(value)
    return str(value)


class Sequence:
    """Steps, each a dict of settings named as the sequence file's columns (``"analog1.volt"``, ``"power2.curr"``,
    ``"digital3.on"``) with its ``"dwell_s"``; a setting a row leaves out stays as it is. ``count`` passes through
    the steps (``None`` or ``math.inf``: until aborted); ``end`` ``"last"`` holds the last step, ``"restore"`` puts
    back what the sequence touched. Names, values and dwells are checked here; the board's limits when it runs."""

    def __init__(self, rows: Iterable[Mapping[str, Any]], count: Union[int, float, None] = 1,
                 end: str = "last") -> None:
        rows = [dict(r) for r in rows]
        if end not in _ENDS:
            raise ValueError(f"tavlo: end {end!r}: expected 'last' or 'restore'")
        if count is not None and count != math.inf and (not isinstance(count, int) or count < 1):
            raise ValueError(f"tavlo: count {count!r}: expected a number from 1, or None for until aborted")
        names: list[str] = []
        for r in rows:
            if "dwell_s" not in r:
                raise ValueError("tavlo: every step needs its dwell_s")
            for name in r:
                if name != "dwell_s" and name not in names:
                    if "," in name or "\n" in name:
                        raise ValueError(f"tavlo: bad setting name {name!r}")
                    names.append(name)
        lines = ["dwell_s," + ",".join(names) if names else "dwell_s"]
        for r in rows:
            lines.append(",".join([_cell(r["dwell_s"])] + [_cell(r.get(n)) for n in names]))
        self._handle = _parse("\n".join(lines) + "\n")
        self.count = None if count in (None, math.inf) else int(count)
        self.end = end

    @classmethod
    def from_csv(cls, path: Union[str, os.PathLike]) -> "Sequence":
        """The sequence file at path, its ``# count=`` and ``# end=`` lines included."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        seq = cls.__new__(cls)
        seq._handle = _parse(text)
        # The file's count and end, as the library read them.
        header = [line.strip() for line in text.splitlines() if line.strip().startswith("#")]
        seq.count, seq.end = 1, "last"
        for line in header:
            key, _, value = line[1:].strip().partition("=")
            if key.strip() == "count":
                seq.count = None if value.strip() == "inf" else int(value)
            elif key.strip() == "end":
                seq.end = value.strip()
        return seq

    def _configure(self, trigger: bool) -> None:
        _raise(lib.TAVLOBoard_SequenceConfigure(self._handle, self.count or 0, _ENDS[self.end], int(trigger)))

    def to_csv(self) -> str:
        """The sequence file's text."""
        self._configure(False)
        needed = ctypes.c_size_t()
        lib.TAVLOBoard_SequenceText(self._handle, None, 0, ctypes.byref(needed))
        buffer = ctypes.create_string_buffer(needed.value)
        _raise(lib.TAVLOBoard_SequenceText(self._handle, buffer, needed.value, None))
        return buffer.value.decode()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle:
            lib.TAVLOBoard_SequenceFree(handle)
            self._handle = None

    def __repr__(self) -> str:
        return f"<tavlo.Sequence count={self.count} end={self.end!r}>"


def _parse(text: str) -> ctypes.c_void_p:
    handle = ctypes.c_void_p()
    _raise(lib.TAVLOBoard_SequenceParse(text.encode(), ctypes.byref(handle)))
    return handle


class SequenceRun:
    """A sequence running in a thread of its own (``board.run(..., wait=False)``)."""

    def __init__(self, slot: int, sequence: Sequence) -> None:
        self.sequence = sequence
        self._error: Optional[BaseException] = None
        self._aborted = False
        self._thread = threading.Thread(target=self._run, args=(slot,), name="tavlo sequence", daemon=True)
        self._thread.start()

    def _run(self, slot: int) -> None:
        try:
            self._aborted = run_here(slot, self.sequence)
        except BaseException as e:  # handed to wait()
            self._error = e

    @property
    def done(self) -> bool:
        return not self._thread.is_alive()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits for the end; True when it was aborted. Raises what ended the run otherwise (a refusal, a failed
        call); TimeoutError when it goes on after timeout seconds."""
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise TimeoutError("tavlo: the sequence is still running")
        if self._error:
            raise self._error
        return self._aborted


def run_here(slot: int, sequence: Sequence) -> bool:
    """Runs in this thread until the end; True when aborted. The library holds the adapter for each step's
    exchanges only, so other threads' calls run between the steps."""
    aborted = ctypes.c_int32()
    _raise(lib.TAVLOBoard_SequenceRun(slot, sequence._handle, None, None, ctypes.byref(aborted)))
    return bool(aborted.value)
