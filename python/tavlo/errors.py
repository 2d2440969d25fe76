"""Exceptions of the tavlo package: a failed library call and what callers catch of it."""
from __future__ import annotations

import errno as _errno
from typing import Optional

# Short texts of the adapter's statuses, and the driver's own channel status.
STATUS_TEXTS: dict[int, str] = {
    0: "ok",
    1: "not open",
    2: "bad argument",
    3: "no acknowledge",
    4: "unknown port",
    5: "sequence error",
    6: "bad slot",
    7: "bus error",
    8: "busy",
    9: "access denied",
    10: "no bus",
    11: "not supported",
    12: "I/O error",
    13: "bad configuration",
    1000: "channel out of range",
}

BUS_STATUSES = frozenset({7, 8, 10, 11, 12})


class TavloError(Exception):
    """A call to the board or the adapter failed.

    Attributes: ``status`` (the library's status code), ``function`` (the C
    function that failed), ``message`` and ``io_message`` (the adapter's texts
    of the failure: what failed and its low-level cause). When turning off
    failed, ``output`` names the output (``"power 2"``) and ``failures`` lists
    every failed call, this one first.
    """

    def __init__(self, status: int, function: str, message: str, io_message: str) -> None:
        self.status = status
        self.function = function
        self.message = message
        self.io_message = io_message
        self.output: Optional[str] = None
        self.failures: list[TavloError] = [self]
        super().__init__(self._text())

    def _text(self) -> str:
        short = STATUS_TEXTS.get(self.status, "unknown status")
        return f"{self.function} failed with status {self.status} ({short}): {self.message}; I/O: {self.io_message}"

    def __str__(self) -> str:
        return self._text()

    def __reduce__(self) -> tuple[type, tuple[int, str, str, str]]:
        return (type(self), (self.status, self.function, self.message, self.io_message))


class NoBoardError(TavloError):
    """No TAVLO board answers: nothing acknowledged (status 3) or the presence check found none."""


class BusError(TavloError):
    """The bus failed: stuck or timed out (7), busy (8), gone (10), cannot do the transfer (11), other I/O (12)."""


class AccessError(TavloError, PermissionError):
    """Permission to use the bus was denied (status 9); also a ``PermissionError``."""

    def __init__(self, status: int, function: str, message: str, io_message: str) -> None:
        TavloError.__init__(self, status, function, message, io_message)
        self.errno = _errno.EACCES
        self.strerror = self._text()


class ClosedError(ValueError):
    """The board was closed (its ``with`` block ended or ``close()`` was called)."""


def error_for(status: int, function: str, message: str, io_message: str) -> TavloError:
    """The exception class that matches a failed call's status."""
    cls: type[TavloError]
    if status == 3:
        cls = NoBoardError
    elif status == 9:
        cls = AccessError
    elif status in BUS_STATUSES:
        cls = BusError
    else:
        cls = TavloError
    return cls(status, function, message, io_message)
