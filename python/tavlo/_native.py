"""Loads libKORVAN and libTAVLO through ctypes and declares their C functions."""
from __future__ import annotations

import ctypes
import os
from typing import Any, Optional

KORVAN_SONAME = "libKORVAN.so.1"
TAVLO_SONAME = "libTAVLO.so.1"
# The major version this package was written for; a library of another
# major version has other calls or other meanings.
SUPPORTED_MAJOR = 1

_u8 = ctypes.c_uint8
_i32 = ctypes.c_int32
_dbl = ctypes.c_double
_flt = ctypes.c_float
_p = ctypes.POINTER

# name: (restype, argtypes)
_KORVAN_FUNCTIONS: dict[str, tuple[Any, list[Any]]] = {
    "KORVAN_Version": (ctypes.c_uint16, []),
    "KORVAN_Open": (_i32, []),
    "KORVAN_Flush_LPT": (_i32, []),
    "KORVAN_ErrorMessage": (ctypes.c_char_p, []),
    "KORVAN_IO_ErrorMessage": (ctypes.c_char_p, []),
    "KORVAN_GetSlot": (_i32, [_p(_u8), _i32, _i32]),
    "KORVAN_SetSlot": (_i32, [_u8, _i32, _i32]),
}

_SET_CHANNEL = [_u8, _dbl]
_GET_CHANNEL = [_u8, _p(_dbl)]
_SET_STATE = [_u8, _i32]
_GET_MASK = [_p(_u8)]

_TAVLO_FUNCTIONS: dict[str, tuple[Any, list[Any]]] = {
    "TAVLO_Version": (ctypes.c_uint16, []),
    "TAVLO_Check": (_i32, [_p(_u8)]),
    "TAVLO_SetDigitalState": (_i32, _SET_STATE),
    "TAVLO_GetDigitalState": (_i32, _GET_MASK),
    "TAVLO_SetAnalogVolt": (_i32, _SET_CHANNEL),
    "TAVLO_GetAnalogVolt": (_i32, _GET_CHANNEL),
    "TAVLO_SetAnalogState": (_i32, _SET_STATE),
    "TAVLO_GetAnalogState": (_i32, _GET_MASK),
    "TAVLO_SetMinAnalogVolt": (_i32, _SET_CHANNEL),
    "TAVLO_GetMinAnalogVolt": (_i32, _GET_CHANNEL),
    "TAVLO_SetMaxAnalogVolt": (_i32, _SET_CHANNEL),
    "TAVLO_GetMaxAnalogVolt": (_i32, _GET_CHANNEL),
    "TAVLO_SetPowerVolt": (_i32, _SET_CHANNEL),
    "TAVLO_GetPowerVolt": (_i32, _GET_CHANNEL),
    "TAVLO_SetPowerCurr": (_i32, _SET_CHANNEL),
    "TAVLO_GetPowerCurr": (_i32, _GET_CHANNEL),
    "TAVLO_SetPowerState": (_i32, _SET_STATE),
    "TAVLO_GetPowerState": (_i32, _GET_MASK),
    "TAVLO_SetMinPowerVolt": (_i32, _SET_CHANNEL),
    "TAVLO_GetMinPowerVolt": (_i32, _GET_CHANNEL),
    "TAVLO_SetMaxPowerVolt": (_i32, _SET_CHANNEL),
    "TAVLO_GetMaxPowerVolt": (_i32, _GET_CHANNEL),
    "TAVLO_SetMaxPowerCurr": (_i32, _SET_CHANNEL),
    "TAVLO_GetMaxPowerCurr": (_i32, _GET_CHANNEL),
    "TAVLO_GetAnalogCapability": (_i32, [_p(_u8), _p(_dbl), _p(_dbl)]),
    "TAVLO_GetPowerCapability": (_i32, [_p(_u8), _p(_dbl), _p(_dbl), _p(_dbl)]),
    "TAVLO_GetDigitalCapability": (_i32, [_p(_u8)]),
    "TAVLO_FW_Ver": (_i32, [_p(ctypes.c_uint16)]),
    "TAVLO_FW_Date": (_i32, [ctypes.c_char_p]),
    "TAVLO_Prod_ID": (_i32, [ctypes.c_char_p]),
    "TAVLO_Prod_No": (_i32, [_p(ctypes.c_uint32)]),
    "TAVLO_Get5V": (_i32, [_p(_flt)]),
    "TAVLO_Get3V": (_i32, [_p(_flt)]),
    "TAVLO_GetTemp": (_i32, [_p(_flt)]),
    "TAVLO_GetUptime": (_i32, [_p(_dbl)]),
}

# Text buffer sizes the driver writes into, the terminating zero included.
PROD_ID_SIZE = 81
FW_DATE_SIZE = 16


def _hint() -> str:
    return ("install the libtavlo1 package, or set TAVLO_LIBRARY_DIR to the folder(s) holding "
            f"{TAVLO_SONAME} and {KORVAN_SONAME} (several separated by '{os.pathsep}')")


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
        raise ImportError(f"tavlo: cannot load {soname}{where}: {error}; {_hint()}") from None


def _declare(lib: ctypes.CDLL, soname: str, table: dict[str, tuple[Any, list[Any]]]) -> None:
    for name, (restype, argtypes) in table.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise ImportError(f"tavlo: {soname} lacks the function {name}: it is not the TAVLO "
                              f"library this package needs; {_hint()}") from None
        function.restype = restype
        function.argtypes = argtypes


def _check_version(soname: str, word: int) -> None:
    if word >> 8 != SUPPORTED_MAJOR:
        raise ImportError(f"tavlo: {soname} is version {word >> 8}.{word & 0xFF:02d}; this package "
                          f"needs major version {SUPPORTED_MAJOR}; {_hint()}")


def load(library_dir: Optional[str]) -> tuple[ctypes.CDLL, ctypes.CDLL]:
    """Returns (korvan, tavlo) with every function declared, or raises ImportError."""
    # The adapter goes first and global, so the driver's dependency on the
    # adapter's soname resolves to this very copy, even from a build tree.
    korvan = _load_one(KORVAN_SONAME, library_dir, ctypes.RTLD_GLOBAL)
    tavlo = _load_one(TAVLO_SONAME, library_dir, ctypes.RTLD_LOCAL)
    _declare(korvan, KORVAN_SONAME, _KORVAN_FUNCTIONS)
    _declare(tavlo, TAVLO_SONAME, _TAVLO_FUNCTIONS)
    _check_version(KORVAN_SONAME, korvan.KORVAN_Version())
    _check_version(TAVLO_SONAME, tavlo.TAVLO_Version())
    return korvan, tavlo
