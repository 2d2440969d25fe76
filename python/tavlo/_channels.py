"""Channels: their quantities as properties, read in one exchange each and set through the library's checks."""
from __future__ import annotations

import ctypes
import math
import numbers
from typing import TYPE_CHECKING, Any, Generic, Iterator, NamedTuple, Optional, TypeVar, Union, overload

from . import _native
from ._records import AnalogReading, DigitalReading, PowerReading
from ._session import LOCK, error_text, failure, lib
from .errors import ClosedError

if TYPE_CHECKING:
    from ._board import Board


class _Quantity(NamedTuple):
    index: int       # in the library's table of the kind
    attribute: str   # name in the package: the label with underscores
    label: str       # name in messages
    unit: str        # "V", "A", "" for a state
    role: int


def _table(kind: int) -> dict[str, _Quantity]:
    """The library's table of a kind's quantities, by attribute name."""
    out = {}
    q = _native.Quantity()
    for index in range(lib.TAVLOBoard_QuantityCount(kind)):
        lib.TAVLOBoard_GetQuantity(kind, index, ctypes.byref(q))
        label = q.label.decode()
        out[label.replace(" ", "_")] = _Quantity(index, label.replace(" ", "_"), label, q.unit.decode(), q.role)
    return out


_ANALOG = _table(_native.ANALOG)
_POWER = _table(_native.POWER)
_DIGITAL = _table(_native.DIGITAL)

_read_value = lib.TAVLOBoard_ReadValue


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


def _rate(value: object, what: str) -> float:
    """A slew rate: a number above 0, math.inf for none."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"tavlo: {what} must be a number, not {type(value).__name__}")
    real: Any = value  # numbers.Real promises float(); its type stubs do not
    try:
        rate = float(real)
    except OverflowError:
        rate = math.inf if real > 0 else -math.inf
    if math.isnan(rate) or rate <= 0:
        raise ValueError(f"tavlo: {what} must be above 0 (math.inf for no limit), not {rate}")
    return rate


def _given(**values: Optional[float]) -> dict[str, object]:
    """The values apply() was given (None: left out)."""
    return {name: value for name, value in values.items() if value is not None}




def _named(status: int) -> None:
    """A names call's status: a refused name is a ValueError, as a refused value is."""
    if status in (_native.E_SYNTAX, _native.E_REFUSED):
        raise ValueError(f"tavlo: {error_text()}")
    if status:
        raise failure(status)


def _name_bytes(name: str) -> bytes:
    # Bytes that are not UTF-8 reach the library, which refuses them with its own message.
    return name.encode("utf-8", "surrogateescape")


class _Channel:
    __slots__ = ("_board", "number")
    _kind = ""
    _code = 0
    _table: dict[str, _Quantity] = {}

    def __init__(self, board: "Board", number: int) -> None:
        self._board = board
        self.number = number

    def __repr__(self) -> str:
        return f"<tavlo {self._kind} channel {self.number} of the board in slot {self._board._slot}>"

    @property
    def name(self) -> Optional[str]:
        """The lab's name of the channel (``tavlo name``), None when it has none; set it to name the channel,
        None or "" removes its name. Names are one list for every program (the server's while one owns the bus)."""
        buffer = ctypes.create_string_buffer(_native.NAME_SIZE)
        with LOCK:
            self._board._ready()
            _named(lib.TAVLOBoard_ChannelName(self._code, self.number, buffer, len(buffer)))
        return buffer.value.decode("utf-8", "replace") or None

    @name.setter
    def name(self, name: Optional[str]) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"tavlo: a channel's name is a str or None, not {type(name).__name__}")
        with LOCK:
            self._board._ready()
            _named(lib.TAVLOBoard_SetChannelName(self._board._slot, self._code, self.number, _name_bytes(name or "")))

    def _apply(self, values: dict[str, object], on: Optional[bool]) -> None:
        """Checks the types here; the library checks the limits and sends in its safe order."""
        where = f"{self._kind} {self.number}"
        given = {name: _number(v, f"{where}: {self._table[name].label}") for name, v in values.items()}
        if on is not None:
            given["on"] = float(_state(on, f"{where}: on"))
        # In the table's order; the library checks them all before it sends anything, in its own safe order.
        order = sorted(given, key=lambda name: self._table[name].index)
        settings = (_native.Setting * len(order))(*[(self._table[n].index, given[n]) for n in order])
        board = self._board
        with LOCK:
            board._ready()
            status = lib.TAVLOBoard_Apply(board._slot, ctypes.byref(board._c_caps), self._code, self.number,
                                          settings, len(order))
            if status == _native.E_REFUSED:
                raise ValueError(f"tavlo: {error_text()}")
            if status:
                raise failure(status)

    def _slew(self, rates: dict[str, object]) -> None:
        """Sets slew rates at the bus's owner (a server ramps over time); checked here before anything is sent."""
        where = f"{self._kind} {self.number}"
        checked = {name: _rate(v, f"{where}: {self._table[name].label} slew") for name, v in rates.items()
                   if v is not None}
        board = self._board
        with LOCK:
            board._ready()
            for name, rate in checked.items():
                status = lib.TAVLOBoard_SetSlew(board._slot, self._code, self.number, self._table[name].index, rate)
                if status == _native.E_REFUSED:
                    raise ValueError(f"tavlo: {error_text()}")
                if status:
                    raise failure(status)

    def _switch(self, on: bool) -> None:
        with LOCK:
            self._apply({}, on)
            getattr(self, "on")  # read back the state just written


class _Value:
    """A quantity of a channel: reading it is one exchange; setting it is checked, written and read back."""

    def __init__(self, q: _Quantity, doc: str) -> None:
        self._index = q.index
        self._attribute = q.attribute
        self.__doc__ = doc

    def _get(self, channel: _Channel) -> float:
        # The hot path of a read: one call, which the library runs alone and in its turn (its own fair lock); the
        # value comes back as the result, so threads share no buffer. While another thread runs an operation of
        # the package's, the read queues for the package's lock too: the GIL alone would let a thread reading in
        # a loop take many turns for each of the other's.
        if LOCK.holder is None:
            return self._read(channel)
        with LOCK:
            return self._read(channel)

    def _read(self, channel: _Channel) -> float:
        board = channel._board
        if board._closed:
            raise ClosedError("tavlo: the board is closed")
        value: float = _read_value(board._slot, channel._code, channel.number, self._index)
        if value != value:  # NaN: the read failed, and this thread's last error says why
            raise failure(lib.TAVLOBoard_ErrorStatus())
        return value


class _Setpoint(_Value):
    @overload
    def __get__(self, channel: None, owner: Optional[type] = None) -> "_Setpoint": ...
    @overload
    def __get__(self, channel: _Channel, owner: Optional[type] = None) -> float: ...

    def __get__(self, channel: Optional[_Channel], owner: Optional[type] = None) -> Union[float, "_Setpoint"]:
        if channel is None:
            return self
        return self._get(channel)

    def __set__(self, channel: _Channel, value: float) -> None:
        with LOCK:
            channel._apply({self._attribute: value}, None)
            self._get(channel)  # read back the value just written


class _State(_Value):
    """An output's on/off state."""

    @overload
    def __get__(self, channel: None, owner: Optional[type] = None) -> "_State": ...
    @overload
    def __get__(self, channel: _Channel, owner: Optional[type] = None) -> bool: ...

    def __get__(self, channel: Optional[_Channel], owner: Optional[type] = None) -> Union[bool, "_State"]:
        if channel is None:
            return self
        return self._get(channel) != 0

    def __set__(self, channel: _Channel, value: bool) -> None:
        channel._switch(_state(value, f"{channel._kind} {channel.number}: on"))


def _read_all(channel: _Channel) -> list[float]:
    """Every quantity of the channel in the table's order, one exchange each."""
    board = channel._board
    values = (ctypes.c_double * len(channel._table))()
    with LOCK:
        board._ready()
        status = lib.TAVLOBoard_ReadChannel(board._slot, channel._code, channel.number, values, len(values))
        if status:
            raise failure(status)
    return list(values)


class AnalogChannel(_Channel):
    """An analog voltage output (volts): setpoint, own minimum and maximum, on/off."""
    __slots__ = ()
    _kind = "analog"
    _code = _native.ANALOG
    _table = _ANALOG

    voltage = _Setpoint(_ANALOG["voltage"], "The voltage setpoint as the board holds it (V, 10 mV steps).")
    minimum = _Setpoint(_ANALOG["minimum"], "The channel's own lowest voltage (V).")
    maximum = _Setpoint(_ANALOG["maximum"], "The channel's own highest voltage (V).")
    on = _State(_ANALOG["on"], "Whether the output is switched on.")

    def read(self) -> AnalogReading:
        """Every quantity of the channel as the board holds it."""
        v = dict(zip(self._table, _read_all(self)))
        return AnalogReading(self.number, v["voltage"], v["minimum"], v["maximum"], v["on"] != 0)

    def apply(self, *, voltage: Optional[float] = None, minimum: Optional[float] = None,
              maximum: Optional[float] = None, on: Optional[bool] = None,
              slew: Optional[float] = None) -> AnalogReading:
        """Sets several quantities in a safe order and returns the channel as read back.

        Off first, then the limits, then the voltage, on last. Every value is
        checked before anything is sent: the limits against the board's
        hardware limits, the voltage against the limits as they will be.
        slew (V/s, math.inf for none) is the voltage's slew rate, set first:
        the server that owns the bus ramps this and every later voltage change
        at it; without a server it is refused.
        """
        with LOCK:
            self._slew({"voltage": slew})
            self._apply(_given(voltage=voltage, minimum=minimum, maximum=maximum), on)
            return self.read()


class PowerChannel(_Channel):
    """A power output: voltage and current setpoints, voltage limits, current limit, on/off."""
    __slots__ = ()
    _kind = "power"
    _code = _native.POWER
    _table = _POWER

    voltage = _Setpoint(_POWER["voltage"], "The voltage setpoint as the board holds it (V, 10 mV steps).")
    current = _Setpoint(_POWER["current"], "The current setpoint as the board holds it (A, 1 mA steps).")
    minimum = _Setpoint(_POWER["minimum"], "The channel's own lowest voltage (V).")
    maximum = _Setpoint(_POWER["maximum"], "The channel's own highest voltage (V).")
    current_limit = _Setpoint(_POWER["current_limit"], "The channel's own highest current (A).")
    on = _State(_POWER["on"], "Whether the output is switched on.")

    def read(self) -> PowerReading:
        """Every quantity of the channel as the board holds it."""
        v = dict(zip(self._table, _read_all(self)))
        return PowerReading(self.number, v["voltage"], v["current"], v["minimum"], v["maximum"],
                            v["current_limit"], v["on"] != 0)

    def apply(self, *, voltage: Optional[float] = None, current: Optional[float] = None,
              minimum: Optional[float] = None, maximum: Optional[float] = None,
              current_limit: Optional[float] = None, on: Optional[bool] = None,
              slew: Optional[float] = None, current_slew: Optional[float] = None) -> PowerReading:
        """Sets several quantities in a safe order and returns the channel as read back.

        Off first, then the limits, then the setpoints, on last. Every value is
        checked before anything is sent: the limits against the board's
        hardware limits, the setpoints against the limits as they will be.
        slew (V/s) and current_slew (A/s), math.inf for none, are the
        setpoints' slew rates, set first: the server that owns the bus ramps
        this and every later change at them; without a server they are refused.
        """
        with LOCK:
            self._slew({"voltage": slew, "current": current_slew})
            self._apply(_given(voltage=voltage, current=current, minimum=minimum, maximum=maximum,
                               current_limit=current_limit), on)
            return self.read()


class DigitalChannel(_Channel):
    """A digital output, a changeover contact: on closes b-c, off closes a-c."""
    __slots__ = ()
    _kind = "digital"
    _code = _native.DIGITAL
    _table = _DIGITAL

    on = _State(_DIGITAL["on"], "Whether the output is on (contacts b-c closed).")

    def read(self) -> DigitalReading:
        """The output as the board holds it."""
        return DigitalReading(self.number, self.on)


C = TypeVar("C", bound=_Channel)


class Channels(Generic[C]):
    """The outputs of one kind, numbered from 1 or by the lab's names: ``board.analog[1]``,
    ``board.analog["heater bias"]``, ``len()``, iteration."""
    __slots__ = ("_items", "_kind", "_code")

    def __init__(self, kind: str, items: list[C]) -> None:
        self._kind = kind
        self._items = items
        self._code = {"analog": _native.ANALOG, "power": _native.POWER, "digital": _native.DIGITAL}[kind]

    def __len__(self) -> int:
        return len(self._items)

    def __iter__(self) -> Iterator[C]:
        return iter(self._items)

    def __getitem__(self, number: Union[int, str]) -> C:
        if type(number) is int and 0 < number <= len(self._items):
            return self._items[number - 1]
        if isinstance(number, str):
            return self[self._channel_of(number)]
        if isinstance(number, bool) or not isinstance(number, numbers.Integral):
            raise TypeError(f"tavlo: {self._kind} channel numbers are ints, not {type(number).__name__}")
        if 0 < number <= len(self._items):  # an integer of another type (numpy's)
            return self._items[int(number) - 1]
        raise IndexError(f"tavlo: no {self._kind} channel {number}: "
                         f"the board has {self._kind} channels 1..{len(self._items)}")

    def _channel_of(self, text: str) -> int:
        """The channel a name stands for, by the library's rule: KeyError for none, TypeError for a number's text."""
        channel = ctypes.c_uint32()
        with LOCK:
            if self._items:
                self._items[0]._board._ready()
            status = lib.TAVLOBoard_ChannelOf(self._code, _name_bytes(text), ctypes.byref(channel))
            if status == _native.E_SYNTAX:
                raise KeyError(f"tavlo: {error_text()}")
            if status == _native.E_ARGUMENT:
                raise TypeError(f"tavlo: {self._kind} channel numbers are ints, not str; {text!r} is no channel's name")
            if status:
                raise failure(status)
        return channel.value

    def __repr__(self) -> str:
        return f"<tavlo {len(self._items)} {self._kind} channels>"
