"""tavlo: the TAVLO laboratory output board from Python.

Open the board, set and read its outputs::

    import tavlo

    with tavlo.open() as board:                 # the one board on the port
        board.analog[2].voltage = 1.5            # channels are numbered from 1
        print(board.analog[2].voltage)           # what the board holds: 1.5
        board.power[1].apply(maximum=12.0, voltage=5.0, current=0.25, on=True)
        board.digital[3].on = True               # contacts b-c closed
        print(board.identity, board.housekeeping, board.uptime)
        board.off()                              # every output off

``tavlo.open(port=None, slot=None)``: ``port`` is a ``KORVAN_PORT`` text (None:
the environment's; unset: the shared simulated bus); the slot is ``slot``, else
``TAVLO_SLOT``, else the one board a scan finds. ``tavlo.scan(port=None)`` lists
the slots where a board answers.

A setter writes, then reads back; a getter returns what the board holds (it
keeps 10 mV and 1 mA steps and holds setpoints within the channel's limits).
A value outside the board's limits raises ValueError before anything is sent;
a channel outside 1..count raises IndexError; a failed call raises TavloError
or one of its subclasses (NoBoardError, BusError, AccessError); a closed board
raises ClosedError.

The package drives the C library libTAVLOBoard.so.1 (the board's rules, the
same code as the tavlo command's) over libTAVLO.so.1 and libKORVAN.so.1
through ctypes; set ``TAVLO_LIBRARY_DIR`` to load them from a folder (or
several, separated by ':') instead of the system's. The adapter is one per
process: all calls go through one fair lock, so threads may share a board.
``tavlo.Sequence(rows, count=1, end="last")`` or ``tavlo.Sequence.from_csv(path)``
is a timed list of settings; ``board.run(sequence, wait=True)`` runs it with the
same engine as ``tavlo run``, ``board.trigger()`` and ``board.abort()`` reach it.
``tavlo.open(..., safe_on_exit=True)`` turns every output off when the board is
closed, by its ``with`` block (also on an exception), ``close()`` or the
interpreter's exit.
"""
from __future__ import annotations

from ._board import Board, open, parse_slot, scan
from ._channels import AnalogChannel, Channels, DigitalChannel, PowerChannel
from ._records import (
    AnalogCapability,
    AnalogReading,
    Capabilities,
    DigitalReading,
    Housekeeping,
    Identity,
    PowerCapability,
    PowerReading,
)
from ._sequence import Sequence, SequenceRun
from ._version import __version__
from .errors import AccessError, BusError, ClosedError, NoBoardError, SimulatedBusWarning, TavloError

# help() and reprs name the public classes where users import them from.
for _name in ("Board", "Channels", "AnalogChannel", "PowerChannel", "DigitalChannel", "AnalogReading",
              "PowerReading", "DigitalReading", "Identity", "Housekeeping", "Capabilities", "AnalogCapability",
              "PowerCapability", "TavloError", "NoBoardError", "BusError", "AccessError", "ClosedError",
              "SimulatedBusWarning", "Sequence", "SequenceRun"):
    globals()[_name].__module__ = __name__
del _name

__all__ = [
    "open", "scan", "parse_slot", "Board", "Channels",
    "AnalogChannel", "PowerChannel", "DigitalChannel",
    "AnalogReading", "PowerReading", "DigitalReading",
    "Identity", "Housekeeping", "Capabilities", "AnalogCapability", "PowerCapability",
    "TavloError", "NoBoardError", "BusError", "AccessError", "ClosedError", "SimulatedBusWarning",
]
