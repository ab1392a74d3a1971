"""The exported functions of libtarvik32 / tarvik32.dll through ctypes: the
records, the prototypes, and how the library is found."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from typing import Optional

WINDOWS = sys.platform == "win32"

# Result codes (tarvik32.h).
OK = 0
FAILED = -1
NO_RECORD = -3
STOPPED = -11
BAD_ARGUMENT = -15
IO_NOT_OPEN = -5002
IO_FAILED = -5005
IO_RESULT_FAILED = -5006
IO_WRITE_TIMEOUT = -5010


class ComPrm(ctypes.Structure):
    _fields_ = [("baud_index", ctypes.c_int32), ("data_bits_index", ctypes.c_int32),
                ("parity", ctypes.c_int32), ("stop_bits", ctypes.c_int32),
                ("poll_timeout", ctypes.c_int32), ("reply_timeout", ctypes.c_int32),
                ("retry_limit", ctypes.c_int32), ("reserved1", ctypes.c_int32),
                ("reserved2", ctypes.c_int32)]


class CInf(ctypes.Structure):
    _fields_ = [("station_id", ctypes.c_uint8 * 6), ("pad", ctypes.c_uint8 * 2),
                ("status", ctypes.c_int32), ("file_count", ctypes.c_int32),
                ("total_bytes", ctypes.c_int32), ("reply_form", ctypes.c_int32),
                ("kind", ctypes.c_int32)]


class DiscPrm(ctypes.Structure):
    _fields_ = [("station_id", ctypes.c_uint8 * 6)]


class RcvPrm(ctypes.Structure):
    _fields_ = [("station_id", ctypes.c_uint8 * 6), ("pad", ctypes.c_uint8 * 2),
                ("reserved8", ctypes.c_int32), ("file_count", ctypes.c_int32),
                ("total_bytes", ctypes.c_int32)]


class SndPrm(ctypes.Structure):
    _fields_ = [("station_id", ctypes.c_uint8 * 6), ("pad", ctypes.c_uint8 * 2),
                ("reserved8", ctypes.c_int32), ("file_count", ctypes.c_int32),
                ("total_bytes", ctypes.c_int32), ("reserved20", ctypes.c_int32),
                ("kind", ctypes.c_int32)]


for _record, _size in [(ComPrm, 36), (CInf, 28), (DiscPrm, 6), (RcvPrm, 20), (SndPrm, 28)]:
    assert ctypes.sizeof(_record) == _size, _record.__name__

# POSIX: the function that plays the window procedure.
MSGPROC = ctypes.CFUNCTYPE(None, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_int32)

_I32 = ctypes.c_int32
_P = ctypes.POINTER
_PROTOTYPES = {
    "tvk_open": (_I32, [_I32, _P(ComPrm)]),
    "tvk_close": (_I32, []),
    "tvk_idtbladd": (_I32, [ctypes.c_char_p]),
    "tvk_idtblclr": (_I32, []),
    "tvk_idtblgetid": (_I32, [_I32, ctypes.c_char_p]),
    "tvk_idtblgetidno": (_I32, []),
    "tvk_polling": (_I32, [_P(_I32), _I32]),
    "tvk_getcinffirst": (_I32, [_P(CInf)]),
    "tvk_getcinfnext": (_I32, [_P(CInf)]),
    "tvk_disconnect": (_I32, [_I32, _P(DiscPrm)]),
    "tvk_filerecv": (_I32, [ctypes.c_char_p, _P(RcvPrm)]),
    "tvk_filesend": (_I32, [ctypes.c_char_p, _P(SndPrm)]),
    "tvk_sethwnd": (_I32, [ctypes.c_size_t, ctypes.c_uint32]),
    "tvk_stopreq": (_I32, []),
    "tvk_geterrinf": (_I32, []),
    "tvk_getcomfname": (_I32, [ctypes.c_char_p]),
}
_POSIX_PROTOTYPES = {
    "tvk_setportdev": (_I32, [_I32, ctypes.c_char_p]),
    "tvk_setmsgproc": (_I32, [MSGPROC]),
    "tvk_pumpmsgs": (_I32, []),
}

ENV_LIBRARY = "TARVIK32_LIBRARY"


def _candidates(path: Optional[str]) -> list:
    if path:
        return [path]
    if os.environ.get(ENV_LIBRARY):
        return [os.environ[ENV_LIBRARY]]
    if WINDOWS:
        return ["tarvik32.dll"]
    found = ctypes.util.find_library("tarvik32")
    return ([found] if found else []) + ["libtarvik32.so.1", "libtarvik32.so"]


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library: `path`, else $TARVIK32_LIBRARY, else the installed
    libtarvik32.so.1 (tarvik32.dll on Windows, with the stdcall convention)."""
    loader = ctypes.WinDLL if WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
    errors = []
    for candidate in _candidates(path):
        try:
            lib = loader(candidate)
            break
        except OSError as e:
            errors.append(f"{candidate}: {e}")
    else:
        raise OSError("tarvik32 library not found (" + "; ".join(errors) +
                      f"); install it or set {ENV_LIBRARY} to its path")
    prototypes = dict(_PROTOTYPES)
    if not WINDOWS:
        prototypes.update(_POSIX_PROTOTYPES)
    for name, (restype, argtypes) in prototypes.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


_loaded: dict = {}


def library(path: Optional[str] = None) -> ctypes.CDLL:
    """The process's one instance of the library (it keeps one port's state)."""
    key = path or ""
    if key not in _loaded:
        _loaded[key] = load(path)
    return _loaded[key]
