"""The board, its channels and the process-wide adapter session behind them."""
from __future__ import annotations

import ctypes
import math
import numbers
import os
import re
import threading
import weakref
from typing import Any, Generic, Iterator, NamedTuple, Optional, TypeVar, Union, overload

from . import _native
from .errors import ClosedError, NoBoardError, TavloError, error_for

_korvan, _tavlo = _native.load(os.environ.get("TAVLO_LIBRARY_DIR"))

# The adapter is one per process and not thread-safe: every call sequence
# (selecting the slot, then the exchange) runs under this one lock.
_LOCK = threading.RLock()

SLOT_COUNT = 256


class Identity(NamedTuple):
    """What the board says it is."""
    product_id: str
    product_number: int
    firmware_version: tuple[int, int]
    firmware_date: str


class Housekeeping(NamedTuple):
    """Supply voltages (V) and temperature (degrees Celsius); None where the board has no reading."""
    supply_5v: Optional[float]
    supply_3v: Optional[float]
    temperature_c: Optional[float]


class AnalogCapability(NamedTuple):
    """Analog outputs: how many, and the lowest and highest voltage the board allows (V)."""
    count: int  # shadows tuple.count on purpose  # pyright: ignore[reportIncompatibleMethodOverride]
    min_v: float
    max_v: float


class PowerCapability(NamedTuple):
    """Power outputs: how many, the voltage range (V) and the highest current (A) the board allows."""
    count: int  # shadows tuple.count on purpose  # pyright: ignore[reportIncompatibleMethodOverride]
    min_v: float
    max_v: float
    max_a: float


class Capabilities(NamedTuple):
    """The board's hardware properties: channel counts and output limits."""
    analog: AnalogCapability
    power: PowerCapability
    digital: int


class AnalogReading(NamedTuple):
    """One analog output as the board holds it."""
    channel: int
    voltage: float
    minimum: float
    maximum: float
    on: bool


class PowerReading(NamedTuple):
    """One power output as the board holds it."""
    channel: int
    voltage: float
    current: float
    minimum: float
    maximum: float
    current_limit: float
    on: bool


class DigitalReading(NamedTuple):
    """One digital output: on is contacts b-c closed, off a-c."""
    channel: int
    on: bool


# --- the adapter session -----------------------------------------------------

class _Session:
    """What the process's one adapter holds: the port it opened and the slot it selected."""

    def __init__(self) -> None:
        self.port: Optional[str] = None   # KORVAN_PORT text of the open port (None: unset)
        self.is_open = False
        self.boards = 0                   # open Board objects on that port
        self.selected: Optional[int] = None


_session = _Session()


def _texts() -> tuple[str, str]:
    message = _korvan.KORVAN_ErrorMessage() or b""
    io_message = _korvan.KORVAN_IO_ErrorMessage() or b""
    return message.decode("utf-8", "replace"), io_message.decode("utf-8", "replace")


def _fail(status: int, function: str, flush: bool = True) -> TavloError:
    """The exception for a failed call; flushes the adapter as the console does after a failure."""
    if status == 1000:
        error = TavloError(status, function, f"{function}: channel out of the driver's range",
                           "nothing was sent")
    else:
        message, io_message = _texts()
        error = error_for(status, function, message, io_message)
    if flush:
        _korvan.KORVAN_Flush_LPT()
    return error


def _open_port(port: Optional[str]) -> None:
    """Opens the adapter on a KORVAN_PORT text (None: the environment's), unless boards already use it."""
    text = os.environ.get("KORVAN_PORT") if port is None else port
    if _session.is_open and _session.boards:
        if text == _session.port:
            return
        raise RuntimeError(
            f"tavlo: the adapter is open on port {_session.port!r} for {_session.boards} board(s); "
            f"a process drives one port at a time: close those boards before opening {text!r}")
    saved = os.environ.get("KORVAN_PORT")
    # The adapter reads KORVAN_PORT when it opens; the caller's environment
    # is left as it was.
    if port is not None:
        os.environ["KORVAN_PORT"] = port
    try:
        # Checked again, not only at import: the simulated adapter takes its
        # version from the port text.
        version = _korvan.KORVAN_Version()
        if version >> 8 != _native.SUPPORTED_MAJOR:
            raise ImportError(
                f"tavlo: {_native.KORVAN_SONAME} is version {version >> 8}.{version & 0xFF:02d}; "
                f"this package needs major version {_native.SUPPORTED_MAJOR}")
        _session.is_open = False
        _session.selected = None
        status = _korvan.KORVAN_Open()
    finally:
        if port is not None:
            if saved is None:
                os.environ.pop("KORVAN_PORT", None)
            else:
                os.environ["KORVAN_PORT"] = saved
    if status:
        raise _fail(status, "KORVAN_Open", flush=False)
    _session.is_open = True
    _session.port = text


def _select(slot: int) -> None:
    status = _korvan.KORVAN_SetSlot(slot, 1, 0)
    if status:
        _session.selected = None
        raise _fail(status, "KORVAN_SetSlot")
    _session.selected = slot


def _present() -> tuple[int, int]:
    """(status, found) of the presence check in the selected slot."""
    found = ctypes.c_uint8(0)
    status = _tavlo.TAVLO_Check(ctypes.byref(found))
    return status, found.value


_SLOT_FORMS = (
    (re.compile(r"0[xX]([0-9a-fA-F]+)"), 16),
    (re.compile(r"([0-9a-fA-F]+)[hH]"), 16),
    (re.compile(r"([01]+)[bB]"), 2),
    (re.compile(r"([0-9]+)"), 10),
)


def parse_slot(value: Union[int, str], source: str = "slot") -> int:
    """A slot number from an int or a text: decimal, ``7Bh``, ``1111011b`` or ``0x7B``; 0..255."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"tavlo: {source} must be an int or a text, not {type(value).__name__}")
    number: Optional[int] = None
    if isinstance(value, int):
        number = value
    else:
        for pattern, base in _SLOT_FORMS:
            match = pattern.fullmatch(value.strip())
            if match:
                number = int(match.group(1), base)
                break
    if number is None or not 0 <= number < SLOT_COUNT:
        raise ValueError(f"tavlo: {source}={value!r} is not a slot number "
                         "(0..255: decimal, 7Bh, 1111011b or 0x7B)")
    return number


def _scan_open() -> list[int]:
    """Slots 0..255 where a TAVLO board answers, on the open port (the lock is held)."""
    found = []
    for slot in range(SLOT_COUNT):
        status = _korvan.KORVAN_SetSlot(slot, 1, 0)
        if status == 6:  # not in the port's slot mapping: nothing can answer there
            continue
        if status:
            _session.selected = None
            raise _fail(status, "KORVAN_SetSlot")
        _session.selected = slot
        status, present = _present()
        if status == 3:  # something took the probe but not the identification query
            _korvan.KORVAN_Flush_LPT()
            continue
        if status:
            raise _fail(status, "TAVLO_Check")
        if present:
            found.append(slot)
    return found


def scan(port: Optional[str] = None) -> list[int]:
    """Slots (0..255) where a TAVLO board answers the presence check.

    ``port`` is a ``KORVAN_PORT`` text; None takes the environment's (unset:
    the shared simulated bus).
    """
    with _LOCK:
        _open_port(port)
        return _scan_open()


def open(port: Optional[str] = None, slot: Union[int, str, None] = None) -> "Board":  # noqa: A001
    """Opens the board and returns it (use it in a ``with`` block, or call ``close()``).

    ``port`` is a ``KORVAN_PORT`` text; None takes the environment's (unset: the
    shared simulated bus). The slot is ``slot``, else the environment's
    ``TAVLO_SLOT``, else the one slot where a scan finds a board: none raises
    NoBoardError, several raise ValueError naming them.
    """
    if slot is not None:
        chosen: Optional[int] = parse_slot(slot)
    elif os.environ.get("TAVLO_SLOT"):
        chosen = parse_slot(os.environ["TAVLO_SLOT"], "TAVLO_SLOT")
    else:
        chosen = None
    with _LOCK:
        _open_port(port)
        where = f"port {_session.port!r}" if _session.port else "the default port (KORVAN_PORT unset)"
        if chosen is None:
            slots = _scan_open()
            if not slots:
                raise NoBoardError(3, "TAVLO_Check", f"no TAVLO board answers on {where}",
                                   "the presence check found nothing in slots 0..255")
            if len(slots) > 1:
                raise ValueError(f"tavlo: several TAVLO boards answer on {where}, in slots "
                                 f"{', '.join(str(s) for s in slots)}: choose one with slot= or TAVLO_SLOT")
            chosen = slots[0]
        _select(chosen)
        status, present = _present()
        if status:
            raise _fail(status, "TAVLO_Check")
        if not present:
            raise NoBoardError(3, "TAVLO_Check", f"no TAVLO board answers in slot {chosen:02X}h on {where}",
                               "the presence check found nothing")
        board = Board._create(chosen)
        return board


def _release() -> None:
    with _LOCK:
        _session.boards -= 1


# --- channels -----------------------------------------------------------------

_dbl_out = ctypes.c_double()
_dbl_ref = ctypes.byref(_dbl_out)
_mask_out = ctypes.c_uint8()
_mask_ref = ctypes.byref(_mask_out)


class _Quantity(NamedTuple):
    attribute: str   # name in the package
    label: str       # name in messages
    unit: str
    scale: int       # steps per unit the board keeps: 10 mV, 1 mA
    getter: Any
    getter_name: str
    setter: Any
    setter_name: str


def _quantity(attribute: str, label: str, unit: str, get: str, set_: str) -> _Quantity:
    return _Quantity(attribute, label, unit, 100 if unit == "V" else 1000,
                     getattr(_tavlo, get), get, getattr(_tavlo, set_), set_)


_ANALOG = {
    "voltage": _quantity("voltage", "voltage", "V", "TAVLO_GetAnalogVolt", "TAVLO_SetAnalogVolt"),
    "minimum": _quantity("minimum", "minimum", "V", "TAVLO_GetMinAnalogVolt", "TAVLO_SetMinAnalogVolt"),
    "maximum": _quantity("maximum", "maximum", "V", "TAVLO_GetMaxAnalogVolt", "TAVLO_SetMaxAnalogVolt"),
}
_POWER = {
    "voltage": _quantity("voltage", "voltage", "V", "TAVLO_GetPowerVolt", "TAVLO_SetPowerVolt"),
    "current": _quantity("current", "current", "A", "TAVLO_GetPowerCurr", "TAVLO_SetPowerCurr"),
    "minimum": _quantity("minimum", "minimum", "V", "TAVLO_GetMinPowerVolt", "TAVLO_SetMinPowerVolt"),
    "maximum": _quantity("maximum", "maximum", "V", "TAVLO_GetMaxPowerVolt", "TAVLO_SetMaxPowerVolt"),
    "current_limit": _quantity("current_limit", "current limit", "A",
                               "TAVLO_GetMaxPowerCurr", "TAVLO_SetMaxPowerCurr"),
}


def _number(value: object, what: str) -> float:
    # numbers.Real takes numpy's numbers too; a bool is no value.
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"tavlo: {what} must be a number, not {type(value).__name__}")
    real: Any = value  # numbers.Real promises float() and comparison; its type stubs do not
    try:
        number = float(real)
    except OverflowError:
        number = math.inf if real > 0 else -math.inf
    if not math.isfinite(number):
        raise ValueError(f"tavlo: {what} must be a finite number, not {number}")
    return number


def _state(value: object, what: str) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, numbers.Integral) and value in (0, 1):
        return bool(value)
    raise TypeError(f"tavlo: {what} must be True or False (or 1 or 0), not {value!r}")


def _given(values: dict[str, Optional[float]]) -> dict[str, Optional[float]]:
    return {name: value for name, value in values.items() if value is not None}


def _fmt(value: float, unit: str) -> str:
    return f"{value:g} {unit}"


def _steps(value: float, unit: str) -> int:
    """The count the driver sends for a value: 10 mV or 1 mA steps, halves away from zero."""
    product = value * (100 if unit == "V" else 1000)
    return int(product + 0.5) if product >= 0 else int(product - 0.5)


def _within(label: str, value: float, unit: str, low: float, high: float, whose: str) -> None:
    # Compared as the board will hold them: a value that rounds onto a limit is within it.
    if not _steps(low, unit) <= _steps(value, unit) <= _steps(high, unit):
        raise ValueError(f"tavlo: {label} {_fmt(value, unit)} is outside {_fmt(low, unit)}..{_fmt(high, unit)} "
                         f"({whose}); nothing was sent")


class _Channel:
    __slots__ = ("_board", "_index", "number")
    _kind = ""
    _table: dict[str, _Quantity] = {}
    _state_setter = ""

    def __init__(self, board: "Board", number: int) -> None:
        self._board = board
        self._index = number - 1  # the C API counts from 0
        self.number = number

    def __repr__(self) -> str:
        return f"<tavlo {self._kind} channel {self.number} of the board in slot {self._board._slot}>"

    def _get(self, q: _Quantity) -> float:
        value: float = getattr(self, q.attribute)
        return value

    def _set(self, q: _Quantity, value: float) -> None:
        status = q.setter(self._index, value)
        if status:
            raise _fail(status, q.setter_name)

    def _switch(self, on: bool) -> None:
        with _LOCK:
            self._board._apply(self, self._table, {}, on, self._state_setter)
            getattr(self, "on")  # read back the state just written


class _Setpoint:
    """A setpoint or limit: reading it is one exchange; setting it is checked, written and read back."""

    def __init__(self, q: _Quantity, doc: str) -> None:
        self._q = q
        self._getter = q.getter
        self._scale = q.scale
        self.__doc__ = doc

    @overload
    def __get__(self, channel: None, owner: Optional[type] = None) -> "_Setpoint": ...
    @overload
    def __get__(self, channel: _Channel, owner: Optional[type] = None) -> float: ...

    def __get__(self, channel: Optional[_Channel], owner: Optional[type] = None) -> Union[float, "_Setpoint"]:
        if channel is None:
            return self
        # The hot path of a read: the lock, the board's state, one exchange.
        board = channel._board
        with _LOCK:
            if board._closed:
                raise ClosedError("tavlo: the board is closed")
            if _session.selected != board._slot:
                _select(board._slot)
            status = self._getter(channel._index, _dbl_ref)
            if status:
                raise _fail(status, self._q.getter_name)
            # The board keeps whole steps: give the step's own decimal value.
            return round(_dbl_out.value * self._scale) / self._scale

    def __set__(self, channel: _Channel, value: float) -> None:
        with _LOCK:
            channel._board._apply(channel, channel._table, {self._q.attribute: value}, None, channel._state_setter)
            self.__get__(channel)  # read back the value just written


class _State:
    """An output's on/off state: bit n of the kind's state mask; setting it is written and read back."""

    def __init__(self, getter: str, doc: str) -> None:
        self._getter = getter
        self.__doc__ = doc

    @overload
    def __get__(self, channel: None, owner: Optional[type] = None) -> "_State": ...
    @overload
    def __get__(self, channel: _Channel, owner: Optional[type] = None) -> bool: ...

    def __get__(self, channel: Optional[_Channel], owner: Optional[type] = None) -> Union[bool, "_State"]:
        if channel is None:
            return self
        return channel._board._bit(self._getter, channel._index)

    def __set__(self, channel: _Channel, value: bool) -> None:
        channel._switch(_state(value, f"{channel._kind} {channel.number}: on"))


class AnalogChannel(_Channel):
    """An analog voltage output (volts): setpoint, own minimum and maximum, on/off."""
    __slots__ = ()
    _kind = "analog"
    _table = _ANALOG
    _state_setter = "TAVLO_SetAnalogState"

    voltage = _Setpoint(_ANALOG["voltage"], "The voltage setpoint as the board holds it (V, 10 mV steps).")
    minimum = _Setpoint(_ANALOG["minimum"], "The channel's own lowest voltage (V).")
    maximum = _Setpoint(_ANALOG["maximum"], "The channel's own highest voltage (V).")
    on = _State("TAVLO_GetAnalogState", "Whether the output is switched on.")

    def read(self) -> AnalogReading:
        """Every quantity of the channel as the board holds it."""
        with _LOCK:
            return AnalogReading(self.number, self.voltage, self.minimum, self.maximum, self.on)

    def apply(self, *, voltage: Optional[float] = None, minimum: Optional[float] = None,
              maximum: Optional[float] = None, on: Optional[bool] = None) -> AnalogReading:
        """Sets several quantities in a safe order and returns the channel as read back.

        Off first, then the limits, then the voltage, on last. Every value is
        checked before anything is sent: the limits against the board's
        hardware limits, the voltage against the limits as they will be.
        """
        values = {"voltage": voltage, "minimum": minimum, "maximum": maximum}
        with _LOCK:
            self._board._apply(self, _ANALOG, _given(values), on, self._state_setter)
            return self.read()


class PowerChannel(_Channel):
    """A power output: voltage and current setpoints, voltage limits, current limit, on/off."""
    __slots__ = ()
    _kind = "power"
    _table = _POWER
    _state_setter = "TAVLO_SetPowerState"

    voltage = _Setpoint(_POWER["voltage"], "The voltage setpoint as the board holds it (V, 10 mV steps).")
    current = _Setpoint(_POWER["current"], "The current setpoint as the board holds it (A, 1 mA steps).")
    minimum = _Setpoint(_POWER["minimum"], "The channel's own lowest voltage (V).")
    maximum = _Setpoint(_POWER["maximum"], "The channel's own highest voltage (V).")
    current_limit = _Setpoint(_POWER["current_limit"], "The channel's own highest current (A).")
    on = _State("TAVLO_GetPowerState", "Whether the output is switched on.")

    def read(self) -> PowerReading:
        """Every quantity of the channel as the board holds it."""
        with _LOCK:
            return PowerReading(self.number, self.voltage, self.current, self.minimum, self.maximum,
                                self.current_limit, self.on)

    def apply(self, *, voltage: Optional[float] = None, current: Optional[float] = None,
              minimum: Optional[float] = None, maximum: Optional[float] = None,
              current_limit: Optional[float] = None, on: Optional[bool] = None) -> PowerReading:
        """Sets several quantities in a safe order and returns the channel as read back.

        Off first, then the limits, then the setpoints, on last. Every value is
        checked before anything is sent: the limits against the board's
        hardware limits, the setpoints against the limits as they will be.
        """
        values = {"voltage": voltage, "current": current, "minimum": minimum, "maximum": maximum,
                  "current_limit": current_limit}
        with _LOCK:
            self._board._apply(self, _POWER, _given(values), on, self._state_setter)
            return self.read()


class DigitalChannel(_Channel):
    """A digital output, a changeover contact: on closes b-c, off closes a-c."""
    __slots__ = ()
    _kind = "digital"

    on = _State("TAVLO_GetDigitalState", "Whether the output is on (contacts b-c closed).")

    def _switch(self, on: bool) -> None:
        board = self._board
        with _LOCK:
            board._ready()
            board._call("TAVLO_SetDigitalState", self._index, int(on))
            board._bit("TAVLO_GetDigitalState", self._index)

    def read(self) -> DigitalReading:
        """The output as the board holds it."""
        return DigitalReading(self.number, self.on)


C = TypeVar("C", bound=_Channel)


class Channels(Generic[C]):
    """The outputs of one kind, numbered from 1: ``board.analog[1]``, ``len()``, iteration."""
    __slots__ = ("_items", "_kind")

    def __init__(self, kind: str, items: list[C]) -> None:
        self._kind = kind
        self._items = items

    def __len__(self) -> int:
        return len(self._items)

    def __iter__(self) -> Iterator[C]:
        return iter(self._items)

    def __getitem__(self, number: int) -> C:
        if type(number) is int and 0 < number <= len(self._items):
            return self._items[number - 1]
        if isinstance(number, bool) or not isinstance(number, numbers.Integral):
            raise TypeError(f"tavlo: {self._kind} channel numbers are ints, not {type(number).__name__}")
        if 0 < number <= len(self._items):  # an integer of another type (numpy's)
            return self._items[int(number) - 1]
        raise IndexError(f"tavlo: {self._kind} channel {number} does not exist: "
                         f"the board has channels 1..{len(self._items)}")

    def __repr__(self) -> str:
        return f"<tavlo {len(self._items)} {self._kind} channels>"


# --- the board ----------------------------------------------------------------

class Board:
    """A TAVLO board in one slot of the open port.

    Get one from ``tavlo.open()``. Every call holds the package's lock, so
    threads may share a board, and boards in different slots may take turns:
    each call selects its board's slot first when another was selected.
    """

    analog: Channels[AnalogChannel]
    power: Channels[PowerChannel]
    digital: Channels[DigitalChannel]

    def __init__(self) -> None:
        raise TypeError("tavlo: boards come from tavlo.open()")

    @classmethod
    def _create(cls, slot: int) -> "Board":
        """A board in the selected slot (the lock is held, the slot selected and checked)."""
        board = object.__new__(cls)
        board._slot = slot
        board._closed = False
        board._caps = board._read_capabilities()
        board.analog = Channels("analog", [AnalogChannel(board, n + 1) for n in range(board._caps.analog.count)])
        board.power = Channels("power", [PowerChannel(board, n + 1) for n in range(board._caps.power.count)])
        board.digital = Channels("digital", [DigitalChannel(board, n + 1) for n in range(board._caps.digital)])
        _session.boards += 1
        board._finalizer = weakref.finalize(board, _release)
        return board

    _slot: int
    _closed: bool
    _caps: Capabilities
    _finalizer: weakref.finalize

    # The lock is held by the caller of these helpers.
    def _ready(self) -> None:
        if self._closed:
            raise ClosedError("tavlo: the board is closed")
        if _session.selected != self._slot:
            _select(self._slot)

    def _call(self, name: str, *args: Any) -> None:
        status = getattr(_tavlo, name)(*args)
        if status:
            raise _fail(status, name)

    def _bit(self, getter: str, index: int) -> bool:
        with _LOCK:
            self._ready()
            status = getattr(_tavlo, getter)(_mask_ref)
            if status:
                raise _fail(status, getter)
            return bool(_mask_out.value >> index & 1)

    def _read_capabilities(self) -> Capabilities:
        count = ctypes.c_uint8()
        low, high, amps = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
        self._call("TAVLO_GetAnalogCapability", ctypes.byref(count), ctypes.byref(low), ctypes.byref(high))
        analog = AnalogCapability(count.value, round(low.value, 2), round(high.value, 2))
        self._call("TAVLO_GetPowerCapability", ctypes.byref(count), ctypes.byref(low), ctypes.byref(high),
                   ctypes.byref(amps))
        power = PowerCapability(count.value, round(low.value, 2), round(high.value, 2), round(amps.value, 3))
        self._call("TAVLO_GetDigitalCapability", ctypes.byref(count))
        return Capabilities(analog, power, count.value)

    def _apply(self, channel: _Channel, table: dict[str, _Quantity], requested: dict[str, Optional[float]],
               on: Optional[bool], state_setter: str) -> None:
        """Checks, then writes in the safe order; the caller reads back what it needs."""
        kind = channel._kind
        where = f"{kind} {channel.number}"
        values = {name: _number(v, f"{where}: {table[name].label}") for name, v in requested.items()}
        state = None if on is None else _state(on, f"{where}: on")
        caps = self._caps.analog if kind == "analog" else self._caps.power
        hardware = "the board's hardware limits"
        with _LOCK:
            self._ready()
            limit_names = [n for n in ("minimum", "maximum", "current_limit") if n in table]
            held = {n: channel._get(table[n]) for n in limit_names} if values else {}
            # The limits as they will be after this call: the setpoints are
            # checked against these.
            limits = {**held, **{n: values[n] for n in limit_names if n in values}}
            for name in ("minimum", "maximum"):
                if name in values:
                    _within(f"{where}: {name}", values[name], "V", caps.min_v, caps.max_v, hardware)
            if "current_limit" in values:
                _within(f"{where}: current limit", values["current_limit"], "A", 0.0, self._caps.power.max_a,
                        hardware)
            if values and _steps(limits["minimum"], "V") > _steps(limits["maximum"], "V"):
                raise ValueError(f"tavlo: {where}: minimum {_fmt(limits['minimum'], 'V')} would be above maximum "
                                 f"{_fmt(limits['maximum'], 'V')}; nothing was sent")
            if "voltage" in values:
                _within(f"{where}: voltage", values["voltage"], "V", caps.min_v, caps.max_v, hardware)
                _within(f"{where}: voltage", values["voltage"], "V", limits["minimum"], limits["maximum"],
                        "the channel's minimum and maximum")
            if "current" in values:
                _within(f"{where}: current", values["current"], "A", 0.0, self._caps.power.max_a, hardware)
                _within(f"{where}: current", values["current"], "A", 0.0, limits["current_limit"],
                        "the channel's current limit")

            index = channel._index
            if state is False:
                self._call(state_setter, index, 0)
            # Minimum first unless it would pass the maximum still held: then
            # the maximum moves first, so minimum <= maximum at every step.
            max_first = "minimum" in values and _steps(values["minimum"], "V") > _steps(held["maximum"], "V")
            order = ["maximum", "minimum"] if max_first else ["minimum", "maximum"]
            for name in order + ["current_limit", "voltage", "current"]:
                if name in values:
                    channel._set(table[name], values[name])
            if state is True:
                self._call(state_setter, index, 1)

    # --- public ---------------------------------------------------------------

    @property
    def slot(self) -> int:
        """The slot this board sits in."""
        return self._slot

    @property
    def closed(self) -> bool:
        """True after ``close()``."""
        return self._closed

    @property
    def identity(self) -> Identity:
        """Product identification, product number, firmware version (major, minor) and date."""
        text = ctypes.create_string_buffer(_native.PROD_ID_SIZE)
        date = ctypes.create_string_buffer(_native.FW_DATE_SIZE)
        number = ctypes.c_uint32()
        version = ctypes.c_uint16()
        with _LOCK:
            self._ready()
            self._call("TAVLO_Prod_ID", text)
            self._call("TAVLO_Prod_No", ctypes.byref(number))
            self._call("TAVLO_FW_Ver", ctypes.byref(version))
            self._call("TAVLO_FW_Date", date)
        return Identity(text.value.decode("utf-8", "replace"), number.value,
                        (version.value >> 8, version.value & 0xFF), date.value.decode("utf-8", "replace"))

    @property
    def housekeeping(self) -> Housekeeping:
        """Supply voltages (V) and temperature (degrees Celsius); None for a reading the board lacks."""
        five, three, kelvin = ctypes.c_float(), ctypes.c_float(), ctypes.c_float()
        with _LOCK:
            self._ready()
            self._call("TAVLO_Get5V", ctypes.byref(five))
            self._call("TAVLO_Get3V", ctypes.byref(three))
            self._call("TAVLO_GetTemp", ctypes.byref(kelvin))
        # A negative reading is the board's "no reading".
        return Housekeeping(None if five.value < 0 else round(five.value, 3),
                            None if three.value < 0 else round(three.value, 3),
                            None if kelvin.value < 0 else round(kelvin.value - 273.15, 2))

    @property
    def uptime(self) -> float:
        """Seconds since the board started (1/1024 s resolution)."""
        seconds = ctypes.c_double()
        with _LOCK:
            self._ready()
            self._call("TAVLO_GetUptime", ctypes.byref(seconds))
        return seconds.value

    @property
    def capabilities(self) -> Capabilities:
        """Hardware properties: channel counts and output limits, read from the board."""
        with _LOCK:
            self._ready()
            return self._read_capabilities()

    def off(self) -> None:
        """Switches every analog and power output off and every digital output off (a-c).

        Tries every output even when one fails, then raises the first failure.
        """
        with _LOCK:
            self._ready()
            first: Optional[TavloError] = None
            for setter, channels in (("TAVLO_SetAnalogState", self.analog), ("TAVLO_SetPowerState", self.power),
                                     ("TAVLO_SetDigitalState", self.digital)):
                for channel in channels:
                    try:
                        if _session.selected != self._slot:
                            _select(self._slot)
                        self._call(setter, channel._index, 0)
                    except TavloError as error:
                        first = first or error
            if first is not None:
                raise first

    def close(self) -> None:
        """Ends the use of the board; further use raises ClosedError. The outputs stay as they are."""
        with _LOCK:
            if not self._closed:
                self._closed = True
                self._finalizer()

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<tavlo.Board in slot {self._slot} ({state})>"

