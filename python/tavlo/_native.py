"""Loads the libraries through ctypes and declares their C functions.

libTAVLOBoard holds the board's rules (the same code the tavlo command and
tavlo-scpid run); the package calls it for everything it does with a board.
libKORVAN and libTAVLO are loaded first, for their version checks and so that
libTAVLOBoard's dependencies resolve to these very copies.
"""
from __future__ import annotations

import ctypes
import os
from typing import Any, Optional

KORVAN_SONAME = "libKORVAN.so.1"
TAVLO_SONAME = "libTAVLO.so.1"
BOARD_SONAME = "libTAVLOBoard.so.1"
# The major version this package was written for; a library of another
# major version has other calls or other meanings.
SUPPORTED_MAJOR = 1

_u8 = ctypes.c_uint8
_i32 = ctypes.c_int32
_dbl = ctypes.c_double
_p = ctypes.POINTER

# name: (restype, argtypes)
_KORVAN_FUNCTIONS: dict[str, tuple[Any, list[Any]]] = {
    "KORVAN_Version": (ctypes.c_uint16, []),
}

_TAVLO_FUNCTIONS: dict[str, tuple[Any, list[Any]]] = {
    "TAVLO_Version": (ctypes.c_uint16, []),
}

TEXT_SIZE = 512
NAME_SIZE = 64
ANALOG, POWER, DIGITAL = 0, 1, 2
E_SYNTAX = 2001
E_REFUSED = 2002
E_NO_BOARD = 2003
E_AMBIGUOUS = 2004
E_FAILED = 2005
E_ARGUMENT = 2006
END_LAST, END_RESTORE, END_OWN = 0, 1, -1


class Call(ctypes.Structure):
    _fields_ = [("status", _i32), ("function", ctypes.c_char * 64), ("message", ctypes.c_char * TEXT_SIZE),
                ("io_message", ctypes.c_char * TEXT_SIZE), ("what", ctypes.c_char * 32)]


class Refusal(ctypes.Structure):
    _fields_ = [("kind", _i32), ("channel", ctypes.c_uint32), ("quantity", _i32), ("hardware", _i32),
                ("lower", _i32), ("upper", _i32), ("value", _dbl), ("low", _dbl), ("high", _dbl)]


class Quantity(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("label", ctypes.c_char_p), ("unit", ctypes.c_char_p), ("role", _i32),
                ("steps", _i32), ("get_name", ctypes.c_char_p), ("set_name", ctypes.c_char_p)]


class Capabilities(ctypes.Structure):
    _fields_ = [("analog_count", ctypes.c_uint32), ("analog_min", _dbl), ("analog_max", _dbl),
                ("power_count", ctypes.c_uint32), ("power_min", _dbl), ("power_max", _dbl),
                ("power_currmax", _dbl), ("digital_count", ctypes.c_uint32)]


class Identity(ctypes.Structure):
    _fields_ = [("product_id", ctypes.c_char * 81), ("product_number", ctypes.c_uint32),
                ("firmware_version", ctypes.c_uint16), ("firmware_text", ctypes.c_char * 16),
                ("firmware_date", ctypes.c_char * 16)]


class Housekeeping(ctypes.Structure):
    _fields_ = [("supply_5v", _dbl), ("supply_3v", _dbl), ("temperature_c", _dbl), ("has_5v", _i32),
                ("has_3v", _i32), ("has_temperature", _i32)]


class Setting(ctypes.Structure):
    _fields_ = [("quantity", _i32), ("value", _dbl)]


_BOARD_FUNCTIONS: dict[str, tuple[Any, list[Any]]] = {
    "TAVLOBoard_Version": (ctypes.c_uint16, []),
    "TAVLOBoard_VersionText": (ctypes.c_char_p, []),
    "TAVLOBoard_ErrorStatus": (_i32, []),
    "TAVLOBoard_ErrorText": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_size_t]),
    "TAVLOBoard_ErrorCallCount": (ctypes.c_uint32, []),
    "TAVLOBoard_ErrorCall": (_i32, [ctypes.c_uint32, _p(Call)]),
    "TAVLOBoard_ErrorRefusal": (_i32, [_p(Refusal)]),
    "TAVLOBoard_ErrorSlots": (ctypes.c_uint32, [_p(_u8), ctypes.c_uint32]),
    "TAVLOBoard_QuantityCount": (_i32, [_i32]),
    "TAVLOBoard_GetQuantity": (_i32, [_i32, _i32, _p(Quantity)]),
    "TAVLOBoard_Open": (_i32, [ctypes.c_char_p]),
    "TAVLOBoard_Owner": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_size_t]),
    "TAVLOBoard_ParseSlot": (_i32, [ctypes.c_char_p, _p(_u8)]),
    "TAVLOBoard_ChooseSlot": (_i32, [ctypes.c_char_p, _p(_u8)]),
    "TAVLOBoard_Scan": (_i32, [_p(_u8), _p(ctypes.c_uint32)]),
    "TAVLOBoard_Check": (_i32, [_u8, _p(_u8)]),
    "TAVLOBoard_ReadCapabilities": (_i32, [_u8, _p(Capabilities)]),
    "TAVLOBoard_ReadIdentity": (_i32, [_u8, _p(Identity)]),
    "TAVLOBoard_ReadHousekeeping": (_i32, [_u8, _p(Housekeeping)]),
    "TAVLOBoard_ReadUptime": (_i32, [_u8, _p(_dbl)]),
    "TAVLOBoard_Read": (_i32, [_u8, _i32, ctypes.c_uint32, _i32, _p(_dbl)]),
    "TAVLOBoard_ReadValue": (_dbl, [_u8, _i32, ctypes.c_uint32, _i32]),
    "TAVLOBoard_ReadChannel": (_i32, [_u8, _i32, ctypes.c_uint32, _p(_dbl), ctypes.c_uint32]),
    "TAVLOBoard_Apply": (_i32, [_u8, _p(Capabilities), _i32, ctypes.c_uint32, _p(Setting), ctypes.c_uint32]),
    "TAVLOBoard_SafeState": (_i32, [_u8, _p(ctypes.c_uint32)]),
    "TAVLOBoard_ChannelOf": (_i32, [_i32, ctypes.c_char_p, _p(ctypes.c_uint32)]),
    "TAVLOBoard_ChannelName": (_i32, [_i32, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]),
    "TAVLOBoard_SetChannelName": (_i32, [_u8, _i32, ctypes.c_uint32, ctypes.c_char_p]),
    "TAVLOBoard_SetSlew": (_i32, [_u8, _i32, ctypes.c_uint32, _i32, ctypes.c_double]),
    "TAVLOBoard_SequenceParse": (_i32, [ctypes.c_char_p, _p(ctypes.c_void_p)]),
    "TAVLOBoard_SequenceFree": (None, [ctypes.c_void_p]),
    "TAVLOBoard_SequenceConfigure": (_i32, [ctypes.c_void_p, ctypes.c_uint64, _i32, _i32]),
    "TAVLOBoard_SequenceText": (_i32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, _p(ctypes.c_size_t)]),
    "TAVLOBoard_SequenceCheck": (_i32, [_u8, ctypes.c_void_p]),
    "TAVLOBoard_SequenceRun": (_i32, [_u8, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, _p(_i32)]),
    "TAVLOBoard_SequenceTrigger": (_i32, [ctypes.c_void_p]),
    "TAVLOBoard_SequenceAbort": (_i32, [ctypes.c_void_p, _i32]),
}


def _hint(soname: str = "") -> str:
    held = BOARD_SONAME if soname == BOARD_SONAME else f"{TAVLO_SONAME} and {KORVAN_SONAME}"
    return ("install the libtavlo1 package, or set TAVLO_LIBRARY_DIR to the folder(s) holding "
            f"{held} (several separated by '{os.pathsep}')")


def _candidates(soname: str, library_dir: Optional[str]) -> list[str]:
    if not library_dir:
        return [soname]
    folders = [d for d in library_dir.split(os.pathsep) if d]
    found = [os.path.join(d, soname) for d in folders if os.path.exists(os.path.join(d, soname))]
    # Name the first folder in the error when none has it.
    return found or [os.path.join(folders[0] if folders else ".", soname)]


def _load_one(soname: str, library_dir: Optional[str], mode: int) -> ctypes.CDLL:
    path = _candidates(soname, library_dir)[0]
    try:
        return ctypes.CDLL(path, mode=mode)
    except OSError as error:
        where = f" from TAVLO_LIBRARY_DIR={library_dir!r}" if library_dir else ""
        raise ImportError(f"tavlo: cannot load {soname}{where}: {error}; {_hint(soname)}") from None


def _declare(lib: ctypes.CDLL, soname: str, table: dict[str, tuple[Any, list[Any]]]) -> None:
    for name, (restype, argtypes) in table.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise ImportError(f"tavlo: {soname} lacks the function {name}: it is not the TAVLO "
                              f"library this package needs; {_hint(soname)}") from None
        function.restype = restype
        function.argtypes = argtypes


def _check_version(soname: str, word: int) -> None:
    if word >> 8 != SUPPORTED_MAJOR:
        raise ImportError(f"tavlo: {soname} is version {word >> 8}.{word & 0xFF:02d}; this package "
                          f"needs major version {SUPPORTED_MAJOR}; {_hint(soname)}")


def load(library_dir: Optional[str]) -> tuple[ctypes.CDLL, ctypes.CDLL, ctypes.CDLL]:
    """Returns (korvan, tavlo, board) with every function declared, or raises ImportError."""
    # The adapter and the driver go first and global, so the dependencies of
    # the later libraries resolve to these very copies, even from a build tree.
    korvan = _load_one(KORVAN_SONAME, library_dir, ctypes.RTLD_GLOBAL)
    tavlo = _load_one(TAVLO_SONAME, library_dir, ctypes.RTLD_GLOBAL)
    _declare(korvan, KORVAN_SONAME, _KORVAN_FUNCTIONS)
    _declare(tavlo, TAVLO_SONAME, _TAVLO_FUNCTIONS)
    _check_version(KORVAN_SONAME, korvan.KORVAN_Version())
    _check_version(TAVLO_SONAME, tavlo.TAVLO_Version())
    board = _load_one(BOARD_SONAME, library_dir, ctypes.RTLD_LOCAL)
    _declare(board, BOARD_SONAME, _BOARD_FUNCTIONS)
    _check_version(BOARD_SONAME, board.TAVLOBoard_Version())
    return korvan, tavlo, board
