"""Exceptions of the tavlo package: a failed library call and what callers catch of it."""
from __future__ import annotations

import errno as _errno
from typing import Optional

BUS_STATUSES = frozenset({7, 8, 10, 11, 12})


class TavloError(Exception):
    """A call to the board or the adapter failed.

    Attributes: ``status`` (the library's status code), ``function`` (the C
    function that failed), ``message`` and ``io_message`` (the adapter's texts
    of the failure: what failed and its low-level cause). When turning off
    failed, ``output`` names the output (``"power 2"``) and ``failures`` lists
    every failed call, this one first. The text is the library's, as the tools print it.
    """

    def __init__(self, status: int, function: str, message: str, io_message: str, text: str = "") -> None:
        self.status = status
        self.function = function
        self.message = message
        self.io_message = io_message
        self.text = text or f"{function} failed with status {status}: {message} (I/O: {io_message})"
        self.output: Optional[str] = None
        self.failures: list[TavloError] = [self]
        super().__init__(self.text)

    def _text(self) -> str:
        return self.text

    def __str__(self) -> str:
        return self.text

    def __reduce__(self) -> tuple[type, tuple[int, str, str, str, str]]:
        return (type(self), (self.status, self.function, self.message, self.io_message, self.text))


class NoBoardError(TavloError):
    """No TAVLO board answers: nothing acknowledged (status 3) or the presence check found none."""


class BusError(TavloError):
    """The bus failed: stuck or timed out (7), busy (8), gone (10), cannot do the transfer (11), other I/O (12)."""


class AccessError(TavloError, PermissionError):
    """Permission to use the bus was denied (status 9); also a ``PermissionError``."""

    def __init__(self, status: int, function: str, message: str, io_message: str, text: str = "") -> None:
        TavloError.__init__(self, status, function, message, io_message, text)
        self.errno = _errno.EACCES
        self.strerror = self._text()


class SimulatedBusWarning(UserWarning):
    """No port was given and ``KORVAN_PORT`` is not set: the board is the simulated shared bus's, not hardware.

    Scripts meant for the simulation silence it with
    ``warnings.filterwarnings("ignore", category=tavlo.SimulatedBusWarning)``, or name the bus:
    ``KORVAN_PORT=sim:shared=default``.
    """


class ClosedError(ValueError):
    """The board was closed (its ``with`` block ended or ``close()`` was called)."""


def error_for(status: int, function: str, message: str, io_message: str, text: str = "") -> TavloError:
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
    return cls(status, function, message, io_message, text)
