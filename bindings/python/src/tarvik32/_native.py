"""The exported functions of libtarvik32 / tarvik32.dll through ctypes: the
records, the prototypes, how the library is found, and the lines a program
holds (a handle of its own per line where the library has the handle API)."""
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
BUSY = -16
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
# The handle API's progress callback (tarvik32_line.h).
PROGRESS_PROC = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32)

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

# The handle API (tarvik32_line.h): Linux libraries only, not the DLL.
_LINE = ctypes.c_void_p
_HANDLE_PROTOTYPES = {
    "tvk_line_new": (_LINE, []),
    "tvk_line_free": (None, [_LINE]),
    "tvk_line_open": (_I32, [_LINE, ctypes.c_char_p, _P(ComPrm)]),
    "tvk_line_close": (_I32, [_LINE]),
    "tvk_line_idtbladd": (_I32, [_LINE, ctypes.c_char_p]),
    "tvk_line_idtblclr": (_I32, [_LINE]),
    "tvk_line_idtblgetid": (_I32, [_LINE, _I32, ctypes.c_char_p]),
    "tvk_line_idtblgetidno": (_I32, [_LINE]),
    "tvk_line_polling": (_I32, [_LINE, _P(_I32), _I32]),
    "tvk_line_getcinffirst": (_I32, [_LINE, _P(CInf)]),
    "tvk_line_getcinfnext": (_I32, [_LINE, _P(CInf)]),
    "tvk_line_disconnect": (_I32, [_LINE, _I32, _P(DiscPrm)]),
    "tvk_line_filerecv": (_I32, [_LINE, ctypes.c_char_p, _P(RcvPrm)]),
    "tvk_line_filesend": (_I32, [_LINE, ctypes.c_char_p, _P(SndPrm)]),
    "tvk_line_setprogress": (_I32, [_LINE, PROGRESS_PROC, ctypes.c_void_p]),
    "tvk_line_stopreq": (_I32, [_LINE]),
    "tvk_line_geterrinf": (_I32, [_LINE]),
    "tvk_line_getcomfname": (_I32, [_LINE, ctypes.c_char_p]),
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
    if hasattr(lib, "tvk_line_new"):
        prototypes.update(_HANDLE_PROTOTYPES)
    for name, (restype, argtypes) in prototypes.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


_loaded: dict = {}


def library(path: Optional[str] = None) -> ctypes.CDLL:
    """The process's one instance of the library."""
    key = path or ""
    if key not in _loaded:
        _loaded[key] = load(path)
    return _loaded[key]


_DEFAULT_DEVICES = ("/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3")
_DEVICE_MAX = 256


class LineHandle:
    """One line of the library's own (a tvk_line), spoken to under the names
    of the exports: tvk_open(index, settings) opens the device that index
    stands for on this line (tvk_setportdev sets it, for this line only),
    and progress goes to the message procedure set with tvk_setmsgproc, with
    the window and message number of tvk_sethwnd, before each call returns
    (tvk_pumpmsgs has nothing left to deliver). Calls release the GIL, so
    lines on different threads run at once; the calls on one line must not
    overlap, except tvk_stopreq, tvk_geterrinf and tvk_getcomfname."""

    def __init__(self, lib: ctypes.CDLL):
        self._lib = lib
        self._h = lib.tvk_line_new()
        if not self._h:
            raise MemoryError("tvk_line_new: no memory for a line")
        self._devices = list(_DEFAULT_DEVICES)
        self._window, self._message = 0, 0
        self._msgproc = None
        self._progress = PROGRESS_PROC(self._on_progress)  # kept: the library holds the pointer
        lib.tvk_line_setprogress(self._h, self._progress, None)

    def _on_progress(self, _user, percent, done):
        proc = self._msgproc
        if proc:
            proc(self._window, self._message, percent, done)

    def free(self) -> None:
        """Closes the line's port if it is open and frees the line."""
        if self._h:
            self._lib.tvk_line_free(self._h)
            self._h = None

    def __del__(self):
        self.free()

    # ---- the exports, on this line ------------------------------------------
    def tvk_setportdev(self, index: int, path: bytes) -> int:
        if not 0 <= index <= 3 or path is None or len(path) >= _DEVICE_MAX:
            return BAD_ARGUMENT
        self._devices[index] = os.fsdecode(path)
        return OK

    def tvk_open(self, index: int, settings) -> int:
        if not 0 <= index <= 3:
            return FAILED
        return self._lib.tvk_line_open(self._h, os.fsencode(self._devices[index]), settings)

    def tvk_close(self) -> int:
        return self._lib.tvk_line_close(self._h)

    def tvk_idtbladd(self, station_id: bytes) -> int:
        return self._lib.tvk_line_idtbladd(self._h, station_id)

    def tvk_idtblclr(self) -> int:
        return self._lib.tvk_line_idtblclr(self._h)

    def tvk_idtblgetid(self, index: int, out) -> int:
        return self._lib.tvk_line_idtblgetid(self._h, index, out)

    def tvk_idtblgetidno(self) -> int:
        return self._lib.tvk_line_idtblgetidno(self._h)

    def tvk_polling(self, position, max_answers: int) -> int:
        return self._lib.tvk_line_polling(self._h, position, max_answers)

    def tvk_getcinffirst(self, info) -> int:
        return self._lib.tvk_line_getcinffirst(self._h, info)

    def tvk_getcinfnext(self, info) -> int:
        return self._lib.tvk_line_getcinfnext(self._h, info)

    def tvk_disconnect(self, mode: int, target) -> int:
        return self._lib.tvk_line_disconnect(self._h, mode, target)

    def tvk_filerecv(self, directory: bytes, prm) -> int:
        return self._lib.tvk_line_filerecv(self._h, directory, prm)

    def tvk_filesend(self, pattern: bytes, prm) -> int:
        return self._lib.tvk_line_filesend(self._h, pattern, prm)

    def tvk_sethwnd(self, window: int, message: int) -> int:
        self._window, self._message = window, message & 0xFFFF
        return OK

    def tvk_setmsgproc(self, proc) -> int:
        self._msgproc = proc if proc else None
        return OK

    def tvk_pumpmsgs(self) -> int:
        return 0  # a line's progress is delivered before each call returns

    def tvk_stopreq(self) -> int:
        return self._lib.tvk_line_stopreq(self._h)

    def tvk_geterrinf(self) -> int:
        return self._lib.tvk_line_geterrinf(self._h)

    def tvk_getcomfname(self, out) -> int:
        return self._lib.tvk_line_getcomfname(self._h, out)


def line_library(path: Optional[str] = None):
    """What one Line talks to: a line of its own where the library has the
    handle API (the Linux libraries), else the library's default line (the
    DLL, which serves one port per process)."""
    lib = library(path)
    return LineHandle(lib) if hasattr(lib, "tvk_line_new") else lib
