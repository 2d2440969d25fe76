"""What the package returns: identity, housekeeping, capabilities and channel readings as named tuples."""
from __future__ import annotations

from typing import NamedTuple, Optional


class _IdentityFields(NamedTuple):
    product_id: str
    product_number: int
    firmware_version: tuple[int, int]
    firmware_date: str


class Identity(_IdentityFields):
    """What the board says it is.

    ``firmware_version`` is (major, minor); ``firmware_text`` the same as every
    tool shows it ("1.05"; None for an Identity made by hand).
    """

    firmware_text: Optional[str]

    def __new__(cls, product_id: str, product_number: int, firmware_version: tuple[int, int], firmware_date: str,
                firmware_text: Optional[str] = None) -> "Identity":
        self = super().__new__(cls, product_id, product_number, firmware_version, firmware_date)
        self.firmware_text = firmware_text
        return self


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
