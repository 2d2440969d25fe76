"""The board: opening it, its properties, turning it off, closing it."""
from __future__ import annotations

import atexit
import ctypes
import os
import sys
import weakref
from typing import TYPE_CHECKING, Optional, Union

from . import _native, _record
from ._channels import AnalogChannel, Channels, DigitalChannel, PowerChannel
from ._records import AnalogCapability, Capabilities, Housekeeping, Identity, PowerCapability
from ._session import LOCK, SLOT_COUNT, check, error_text, failure, lib, open_port, session
from .errors import ClosedError, NoBoardError, TavloError

if TYPE_CHECKING:
    from ._sequence import Sequence, SequenceRun

_NOT_A_SLOT = "is not a slot number (0..255: decimal, 7Bh, 1111011b or 0x7B)"


def parse_slot(value: Union[int, str], source: str = "slot") -> int:
    """A slot number from an int or a text: decimal, ``7Bh``, ``1111011b`` or ``0x7B``; 0..255."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"tavlo: {source} must be an int or a text, not {type(value).__name__}")
    text = str(value) if isinstance(value, int) else value.strip()
    slot = ctypes.c_uint8()
    if "\0" not in text and lib.TAVLOBoard_ParseSlot(text.encode("utf-8", "replace"), ctypes.byref(slot)) == 0:
        return slot.value
    raise ValueError(f"tavlo: {source}={value!r} {_NOT_A_SLOT}")


def scan(port: Optional[str] = None) -> list[int]:
    """Slots (0..255) where a TAVLO board answers the presence check.

    ``port`` is a ``KORVAN_PORT`` text; None takes the environment's (unset:
    the shared simulated bus). Slots the port cannot reach and devices that are
    no TAVLO are left out; any other failure raises.
    """
    slots = (ctypes.c_uint8 * SLOT_COUNT)()
    count = ctypes.c_uint32()
    with LOCK:
        open_port(port)
        check(lib.TAVLOBoard_Scan(slots, ctypes.byref(count)))
    return list(slots[:count.value])


def open(port: Optional[str] = None, slot: Union[int, str, None] = None, *,  # noqa: A001
         safe_on_exit: bool = False) -> "Board":
    """Opens the board and returns it (use it in a ``with`` block, or call ``close()``).

    ``port`` is a ``KORVAN_PORT`` text; None takes the environment's (unset: the
    shared simulated bus). The slot is ``slot``, else the environment's
    ``TAVLO_SLOT``, else the one slot where a scan finds a board: none raises
    NoBoardError, several raise ValueError naming them.

    ``safe_on_exit=True`` puts the board in its safe state (every output off)
    when it is closed: at the end of its ``with`` block (also by an exception),
    by ``close()``, and at the interpreter's exit.
    """
    # Bad slot texts are refused before the port opens.
    text = None if slot is None else str(parse_slot(slot))
    if slot is None and os.environ.get("TAVLO_SLOT"):
        parse_slot(os.environ["TAVLO_SLOT"], "TAVLO_SLOT")
    chosen = ctypes.c_uint8()
    found = ctypes.c_uint8()
    with LOCK:
        open_port(port)
        where = session.where
        status = lib.TAVLOBoard_ChooseSlot(None if text is None else text.encode(), ctypes.byref(chosen))
        if status in (_native.E_NO_BOARD, _native.E_AMBIGUOUS):
            slots = (ctypes.c_uint8 * SLOT_COUNT)()
            count = lib.TAVLOBoard_ErrorSlots(slots, SLOT_COUNT)
            if not count:
                raise NoBoardError(3, "TAVLO_Check", f"no TAVLO board answers on {where}",
                                   "the presence check found nothing in slots 0..255")
            raise ValueError(f"tavlo: several TAVLO boards answer on {where}, in slots "
                             f"{', '.join(str(s) for s in slots[:count])}: choose one with slot= or TAVLO_SLOT")
        if status == _native.E_SYNTAX:  # a TAVLO_SLOT the library reads differently
            raise ValueError(f"tavlo: {error_text()}")
        check(status)
        check(lib.TAVLOBoard_Check(chosen, ctypes.byref(found)))
        if not found.value:
            raise NoBoardError(3, "TAVLO_Check", f"no TAVLO board answers in slot {chosen.value:02X}h on {where}",
                               "the presence check found nothing")
        return Board._create(chosen.value, safe_on_exit)


def _release() -> None:
    with LOCK:
        session.boards -= 1


# Boards to put in the safe state at the interpreter's exit.
_safe_at_exit: "weakref.WeakSet[Board]" = weakref.WeakSet()


@atexit.register
def _safe_state_at_exit() -> None:
    for board in list(_safe_at_exit):
        try:
            board.close()
        except TavloError as error:
            sys.stderr.write(f"tavlo: at exit, the board in slot {board.slot} did not reach its safe state: "
                             f"{error}\n")


class Board:
    """A TAVLO board in one slot of the open port.

    Get one from ``tavlo.open()``. Every call holds the package's lock, so
    threads may share a board (they take turns, first come first served), and
    boards in different slots may take turns: each call selects its board's slot.
    """

    analog: Channels[AnalogChannel]
    power: Channels[PowerChannel]
    digital: Channels[DigitalChannel]

    def __init__(self) -> None:
        raise TypeError("tavlo: boards come from tavlo.open()")

    @classmethod
    def _create(cls, slot: int, safe_on_exit: bool = False) -> "Board":
        """A board in a checked slot (the lock is held)."""
        board = object.__new__(cls)
        board._slot = slot
        board._closed = False
        board._safe_on_exit = safe_on_exit
        board._c_caps = _native.Capabilities()
        board._port = session.where
        board._sequence = None  # the last sequence run: trigger() and abort() reach it
        board._sequence_run = None
        check(lib.TAVLOBoard_ReadCapabilities(slot, ctypes.byref(board._c_caps)))
        caps = board._caps = _capabilities(board._c_caps)
        board.analog = Channels("analog", [AnalogChannel(board, n + 1) for n in range(caps.analog.count)])
        board.power = Channels("power", [PowerChannel(board, n + 1) for n in range(caps.power.count)])
        board.digital = Channels("digital", [DigitalChannel(board, n + 1) for n in range(caps.digital)])
        session.boards += 1
        board._finalizer = weakref.finalize(board, _release)
        if safe_on_exit:
            _safe_at_exit.add(board)
        return board

    _slot: int
    _port: str
    _closed: bool
    _safe_on_exit: bool
    _c_caps: _native.Capabilities
    _caps: Capabilities
    _finalizer: weakref.finalize

    def _ready(self) -> None:
        if self._closed:
            raise ClosedError("tavlo: the board is closed")

    @property
    def slot(self) -> int:
        """The slot this board sits in."""
        return self._slot

    @property
    def port(self) -> str:
        """The port in words, as messages name it: "port 'sim:shared=lab'", and while tavlo-scpid owns the bus
        (every call goes through it) "... through tavlo-scpid (pid 4242)"."""
        return self._port

    @property
    def closed(self) -> bool:
        """True after ``close()``."""
        return self._closed

    @property
    def safe_on_exit(self) -> bool:
        """Whether closing the board puts it in its safe state."""
        return self._safe_on_exit

    @property
    def identity(self) -> Identity:
        """Product identification, product number, firmware version (major, minor) and date; ``firmware_text``
        is the version as every tool shows it ("1.05")."""
        out = _native.Identity()
        with LOCK:
            self._ready()
            check(lib.TAVLOBoard_ReadIdentity(self._slot, ctypes.byref(out)))
        version = out.firmware_version
        return Identity(out.product_id.decode("utf-8", "replace"), out.product_number, (version >> 8, version & 0xFF),
                        out.firmware_date.decode("utf-8", "replace"), out.firmware_text.decode())

    @property
    def housekeeping(self) -> Housekeeping:
        """Supply voltages (V) and temperature (degrees Celsius); None for a reading the board lacks."""
        out = _native.Housekeeping()
        with LOCK:
            self._ready()
            check(lib.TAVLOBoard_ReadHousekeeping(self._slot, ctypes.byref(out)))
        return Housekeeping(out.supply_5v if out.has_5v else None, out.supply_3v if out.has_3v else None,
                            out.temperature_c if out.has_temperature else None)

    @property
    def uptime(self) -> float:
        """Seconds since the board started (1/1024 s resolution)."""
        seconds = ctypes.c_double()
        with LOCK:
            self._ready()
            check(lib.TAVLOBoard_ReadUptime(self._slot, ctypes.byref(seconds)))
        return seconds.value

    @property
    def capabilities(self) -> Capabilities:
        """Hardware properties: channel counts and output limits, read from the board."""
        out = _native.Capabilities()
        with LOCK:
            self._ready()
            check(lib.TAVLOBoard_ReadCapabilities(self._slot, ctypes.byref(out)))
        return _capabilities(out)

    def record(self, interval: "_record.Seconds", duration: "Optional[_record.Seconds]" = None,
               what: str = "analog,power,digital,board") -> "_record.Recording":
        """The board every interval (seconds or a timedelta) for duration (None: until the loop stops): an
        iterator of rows as dicts with the columns of `tavlo log` (``time_utc``, ``t_s``, ``analog1.volt``, ...,
        ``board.temp``); duration / interval rows unless an interval was missed (``missed`` counts them)."""
        self._ready()
        return _record.Recording(self, interval, duration, what)

    def off(self) -> None:
        """Puts the board in its safe state: every power, analog and digital output off (a-c).

        Setpoints and limits stay. Tries every output even when one fails, then
        raises the first failure; its ``failures`` lists every one.
        """
        with LOCK:
            self._ready()
            self._safe_state()

    def run(self, sequence: "Sequence", wait: bool = True, trigger: bool = False) -> Union[bool, "SequenceRun"]:
        """Runs a tavlo.Sequence: checked against the board first (ValueError naming the step, nothing written),
        then each step at its planned time, or one per ``board.trigger()`` with ``trigger=True``. ``wait``: returns
        when it ends, True when it was aborted; else at once with a SequenceRun (``wait()``, ``done``). Other threads'
        calls run between its steps (reading the outputs while it runs, say)."""
        from ._sequence import SequenceRun, run_here

        with LOCK:
            self._ready()
            if self._sequence_run is not None and not self._sequence_run.done:
                raise TavloError("tavlo: a sequence is running on this board")
        sequence._configure(trigger)
        self._sequence = sequence
        if wait:
            return run_here(self._slot, sequence)
        self._sequence_run = SequenceRun(self._slot, sequence)
        return self._sequence_run

    def trigger(self) -> None:
        """The next step of a sequence run with ``trigger=True`` (one that comes early starts the next step)."""
        if self._sequence is not None:
            lib.TAVLOBoard_SequenceTrigger(self._sequence._handle)

    def abort(self, end: Optional[str] = None) -> None:
        """Ends the running sequence with its end setting, or ``end`` ("last" or "restore")."""
        ends = {None: _native.END_OWN, "last": _native.END_LAST, "restore": _native.END_RESTORE}
        if end not in ends:
            raise ValueError(f"tavlo: end {end!r}: expected 'last' or 'restore'")
        if self._sequence is not None:
            lib.TAVLOBoard_SequenceAbort(self._sequence._handle, ends[end])

    def _safe_state(self) -> None:
        status = lib.TAVLOBoard_SafeState(self._slot, None)
        if status:
            raise failure(status)

    def close(self) -> None:
        """Ends the use of the board; further use raises ClosedError.

        The outputs stay as they are, unless the board was opened with
        ``safe_on_exit=True``: then it goes to its safe state first (a failure
        raises after the board is closed).
        """
        with LOCK:
            if self._closed:
                return
            self._closed = True
            _safe_at_exit.discard(self)
            try:
                if self._safe_on_exit:
                    self._safe_state()
            finally:
                self._finalizer()

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, exc_type: Optional[type], exc: Optional[BaseException], tb: object) -> None:
        if exc is None:
            self.close()
            return
        # The block's own exception goes on; a failed turn-off is added to it.
        try:
            self.close()
        except TavloError as error:
            exc.add_note(f"tavlo: the board in slot {self._slot} did not reach its safe state: {error}")

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<tavlo.Board in slot {self._slot} ({state})>"


def _capabilities(c: _native.Capabilities) -> Capabilities:
    return Capabilities(AnalogCapability(c.analog_count, c.analog_min, c.analog_max),
                        PowerCapability(c.power_count, c.power_min, c.power_max, c.power_currmax), c.digital_count)
