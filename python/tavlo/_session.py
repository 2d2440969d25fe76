"""The process's one adapter: the libraries, the fair lock every call runs under, the open port, failed calls."""
from __future__ import annotations

import collections
import ctypes
import os
import threading
import warnings
from _thread import get_ident
from typing import Optional

from . import _native
from .errors import SimulatedBusWarning, TavloError, error_for

_korvan, _tavlo, lib = _native.load(os.environ.get("TAVLO_LIBRARY_DIR"))

SLOT_COUNT = 256


class FairLock:
    """A re-entrant lock that, when released, passes to the thread waiting longest.

    Python's own locks let the releasing thread take them straight back, so a
    thread calling in a loop starves the others; here the owner hands the lock
    over at release, and every thread gets its turn between exchanges.
    """

    __slots__ = ("_mutex", "_owner", "_depth", "_waiters")

    @property
    def holder(self) -> Optional[int]:
        """The thread holding the lock (None: free); a glance, not a promise."""
        return self._owner

    def __init__(self) -> None:
        self._mutex = threading.Lock()
        self._owner: Optional[int] = None
        self._depth = 0
        self._waiters: collections.deque[tuple[int, threading.Lock]] = collections.deque()

    def acquire(self) -> None:
        me = get_ident()
        with self._mutex:
            if self._owner == me:
                self._depth += 1
                return
            if self._owner is None:
                self._owner = me
                self._depth = 1
                return
            gate = threading.Lock()
            gate.acquire()
            self._waiters.append((me, gate))
        gate.acquire()  # the releasing thread made this one the owner before opening the gate

    def release(self) -> None:
        with self._mutex:
            if self._owner != get_ident():
                raise RuntimeError("tavlo: lock released by a thread that does not hold it")
            self._depth -= 1
            if self._depth:
                return
            if self._waiters:
                self._owner, gate = self._waiters.popleft()
                self._depth = 1
                gate.release()
            else:
                self._owner = None

    # The with statement calls these directly.
    __enter__ = acquire

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        self.release()


# The library runs each call alone, in turn (its own fair lock); this lock keeps the package's operations of several
# calls together (set and read back, open, off), so another thread never sees half of one.
LOCK = FairLock()


class Session:
    """What the process's one adapter holds: the port it opened and how many boards use it."""

    def __init__(self) -> None:
        self.port: Optional[str] = None   # KORVAN_PORT text of the open port (None: unset)
        self.where = ""                   # the port in words, for messages
        self.is_open = False
        self.boards = 0                   # open Board objects on that port


session = Session()


def describe_port(port: Optional[str], from_argument: bool) -> str:
    """The port in words: where it came from and, unset, what the adapter takes."""
    if from_argument:
        return f"port {port!r}"
    if port:
        return f"the environment's port {port!r} (KORVAN_PORT)"
    return "the environment's port (KORVAN_PORT unset: the shared simulated bus 'default')"


def owner() -> str:
    """Who the calls go through ("tavlo-scpid (pid 4242)"), "" when the port is open directly."""
    size = lib.TAVLOBoard_Owner(None, 0)
    buffer = ctypes.create_string_buffer(size + 1)
    lib.TAVLOBoard_Owner(buffer, size + 1)
    return _text(buffer.value)


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def call_errors() -> list[TavloError]:
    """Every failed call of the library's last error, as exceptions; the first has the error's own text."""
    errors = []
    call = _native.Call()
    count = lib.TAVLOBoard_ErrorCallCount()
    for index in range(count):
        lib.TAVLOBoard_ErrorCall(index, ctypes.byref(call))
        error = error_for(call.status, _text(call.function), _text(call.message), _text(call.io_message),
                          error_text() if index == 0 else "")
        error.output = _text(call.what) or None
        errors.append(error)
    return errors


def error_text() -> str:
    """The library's last error as the tools print it."""
    size = lib.TAVLOBoard_ErrorText(None, 0)
    buffer = ctypes.create_string_buffer(size + 1)
    lib.TAVLOBoard_ErrorText(buffer, size + 1)
    return _text(buffer.value)


def failure(status: int) -> Exception:
    """The exception for a failed library call: the first failed driver or adapter call, the others with it."""
    errors = call_errors()
    if not errors:
        return RuntimeError(f"tavlo: {error_text()} (status {status})")
    first = errors[0]
    first.failures = errors
    return first


def check(status: int) -> None:
    if status:
        raise failure(status)


def open_port(port: Optional[str]) -> None:
    """Opens the adapter on a KORVAN_PORT text (None: the environment's), unless boards already use it."""
    text = os.environ.get("KORVAN_PORT") if port is None else port
    where = describe_port(text, port is not None)
    if session.is_open and session.boards:
        if text == session.port:
            return
        opening = repr(text) if text is not None else where
        raise RuntimeError(
            f"tavlo: the adapter is open on {session.where} for {session.boards} board(s); "
            f"a process drives one port at a time: close those boards before opening {opening}")
    session.is_open = False
    # The library opens the port text given (the environment's when None) and leaves the environment as it was.
    status = lib.TAVLOBoard_Open(None if port is None else os.fsencode(port))
    if not status and not text:
        # The simulation looks exactly like hardware: someone who forgot KORVAN_PORT is told, once per place in
        # their code (the warnings module's default), and a script for the simulation can filter it.
        warnings.warn("tavlo: KORVAN_PORT is not set: this is the simulated shared bus 'default', not hardware",
                      SimulatedBusWarning, stacklevel=3)
    if status == _native.E_FAILED:
        # The library refuses an adapter of another major version (the simulated one takes it from the port text).
        raise ImportError(f"tavlo: {error_text()}")
    if status:
        error = failure(status)
        if port is not None and isinstance(error, TavloError) and "KORVAN_PORT" in error.message + error.io_message:
            # The adapter names the variable it reads; here the text came as an argument.
            error.add_note(f"tavlo: the port text came from tavlo.open(port={port!r}), not from KORVAN_PORT")
        raise error
    session.is_open = True
    session.port = text
    # While tavlo-scpid owns the bus every call goes through it, under its rules.
    through = owner()
    session.where = f"{where} through {through}" if through else where
