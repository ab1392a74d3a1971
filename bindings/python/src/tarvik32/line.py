"""The Pythonic layer: a Line (one open port) with its station table,
polling, file transfers and disconnect."""
from __future__ import annotations

import ctypes
import errno
import fnmatch
import operator
import os
import threading
import weakref
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, List, MutableSequence, Optional, Sequence, Union, overload

from . import _native
from .errors import BadArgument, LocalFileError, NoResponse, PortError, StationTableFull, exchange_error

BAUD_RATES = (1200, 2400, 4800, 9600, 19200)
DATA_BITS = (8, 7)
PARITIES = ("none", "odd", "even")
PORTS = ("com1", "com2", "com3", "com4")
PROGRESS_MESSAGE = 0x8001  # WM_APP + 1
MAX_STATIONS = 128
MAX_ANSWERS = 16
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
# The settings tvk_open checks, in its order, with their ranges: a value
# outside gives BadArgument (-15) at open(), named here.
SETTING_RANGES = (("stop_bits", 1, 2), ("poll_timeout", 30, 300), ("reply_timeout", 500, 10000), ("retries", 0, 99))
SEND_FILES_MAX = 0xFFFF  # the send request carries the file count in 16 bits


@dataclass(frozen=True)
class StationInfo:
    """One station's answer to a poll (tvk_cinf).

    file_count and total_bytes come only with the full reply (reply_form 0);
    they are None after the short reply (reply_form 1, or 255 when the
    station set its flag)."""
    station_id: str
    status: int
    kind: int
    file_count: Optional[int]
    total_bytes: Optional[int]
    reply_form: int

    @property
    def short_reply(self) -> bool:
        return self.reply_form != 0


@dataclass(frozen=True)
class Progress:
    """One progress message of a transfer: percent of total, bytes done, and
    the name of the file in transfer ("" when none)."""
    percent: int
    done: int
    total: int
    file: str


@dataclass(frozen=True)
class TransferredFile:
    name: str
    path: str
    size: int


ProgressCallback = Callable[[Progress], None]
Station = Union[str, StationInfo]


# ---- Arguments, checked before anything reaches ctypes -------------------
# ctypes keeps the low bits of an integer that does not fit its field, takes a
# bytes or str up to its first NUL, and fails with whatever error the value's
# type gives: every argument is checked here first, and refused with a
# TypeError or ValueError that names it.

def _integer(name: str, value, low: int, high: int) -> int:
    """`value` as an int in low..high."""
    if isinstance(value, bool):
        raise TypeError(f"{name}={value!r}: an integer, not a bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}={value!r}: an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name}={number}: {low}..{high}")
    return number


def _path_bytes(name: str, path) -> bytes:
    """A path as the library takes it: str, bytes or os.PathLike, without a NUL."""
    try:
        raw = os.fsencode(path)
    except TypeError:
        raise TypeError(f"{name} {path!r}: a path (str, bytes or os.PathLike), not {type(path).__name__}") from None
    if b"\0" in raw:
        raise ValueError(f"{name} {path!r} holds a NUL: the library would stop reading it there")
    return raw


def _callback(name: str, value):
    if value is not None and not callable(value):
        raise TypeError(f"{name}={value!r}: a callable or None")
    return value


def _station_bytes(station: Station) -> bytes:
    sid = station.station_id if isinstance(station, StationInfo) else station
    if not isinstance(sid, str):
        raise TypeError(f"station ID {sid!r}: a str, not {type(sid).__name__}")
    try:
        raw = sid.encode("ascii")
    except UnicodeEncodeError:
        raise ValueError(f"station ID {sid!r}: ASCII characters only") from None
    if not raw or len(raw) > 6:
        raise ValueError(f"station ID {sid!r}: 1 to 6 characters")
    if b"\0" in raw:
        raise ValueError(f"station ID {sid!r} holds a NUL")
    return raw.ljust(6, b"\0")


def _choice(name: str, value, allowed: Sequence) -> int:
    key = value.lower() if isinstance(value, str) else value
    if key not in allowed:
        raise ValueError(f"{name}={value!r}: one of {', '.join(map(str, allowed))}")
    return list(allowed).index(key)


class StationTable(MutableSequence):
    """The library's station ID table (up to 128 IDs), as a list of str."""

    def __init__(self, line: "Line"):
        self._line = line

    @property
    def _lib(self):
        return self._line._lib

    def __len__(self) -> int:
        return self._lib.tvk_idtblgetidno()

    def _get(self, index: int) -> str:
        buf = ctypes.create_string_buffer(8)
        if self._lib.tvk_idtblgetid(index, buf) != 0:
            raise IndexError(index)
        return buf.value.decode("ascii", "replace")

    @overload
    def __getitem__(self, index: int) -> str: ...

    @overload
    def __getitem__(self, index: slice) -> List[str]: ...

    def __getitem__(self, index):
        ids = [self._get(i) for i in range(len(self))]
        return ids[index]

    def _replace(self, ids: Iterable[str]) -> None:
        ids = list(ids)
        if len(ids) > MAX_STATIONS:
            raise StationTableFull("tvk_idtbladd", -1, 0, f"more than {MAX_STATIONS} station IDs")
        encoded = [_station_bytes(i) for i in ids]
        with self._line._call_lock:
            self._lib.tvk_idtblclr()
            for raw in encoded:
                if self._lib.tvk_idtbladd(raw.rstrip(b"\0")) != 0:
                    raise StationTableFull("tvk_idtbladd", -1, 0, "the station table is full")

    def __setitem__(self, index, value) -> None:
        ids = self[:]
        ids[index] = value
        self._replace(ids)

    def __delitem__(self, index) -> None:
        ids = self[:]
        del ids[index]
        self._replace(ids)

    def insert(self, index: int, value: str) -> None:
        ids = self[:]
        ids.insert(index, value)
        self._replace(ids)

    def append(self, value: str) -> None:
        raw = _station_bytes(value).rstrip(b"\0")  # checked before the table is touched
        if self._lib.tvk_idtbladd(raw) != 0:
            raise StationTableFull("tvk_idtbladd", -1, 0, "the station table is full")

    def clear(self) -> None:
        self._lib.tvk_idtblclr()

    def __iter__(self) -> Iterator[str]:
        return iter(self[:])

    def __eq__(self, other) -> bool:
        return list(self) == list(other) if isinstance(other, (list, tuple, StationTable)) else NotImplemented

    def __repr__(self) -> str:
        return f"StationTable({self[:]!r})"


class _ProgressSink:
    """Where the library's progress messages arrive: the message procedure
    (POSIX) or a message-only window (Windows), both run on the calling
    thread while a call pumps its messages."""

    def __init__(self, lib, deliver: Callable[[int, int], None]):
        self._lib = lib
        self._deliver = deliver
        if _native.WINDOWS:
            self._window = _Win32Window(deliver)
            self.window = self._window.hwnd
        else:
            self._proc = _native.MSGPROC(self._on_message)
            lib.tvk_setmsgproc(self._proc)
            self.window = 1
        lib.tvk_sethwnd(self.window, PROGRESS_MESSAGE)

    def _on_message(self, window, message, wparam, lparam):
        if message == PROGRESS_MESSAGE:
            self._deliver(wparam, lparam)

    def flush(self) -> None:
        """Delivers what the call posted but did not pump before it returned."""
        if _native.WINDOWS:
            self._window.pump()
        else:
            self._lib.tvk_pumpmsgs()

    def close(self) -> None:
        self._lib.tvk_sethwnd(0, 0)
        if _native.WINDOWS:
            self._window.destroy()
        else:
            self._lib.tvk_setmsgproc(_native.MSGPROC())


class _Win32Window:
    """A message-only window whose procedure receives the progress messages."""

    def __init__(self, deliver):
        from ctypes import wintypes
        self._user32 = user32 = ctypes.WinDLL("user32", use_last_error=True)  # type: ignore[attr-defined]
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
        LRESULT = ctypes.c_ssize_t
        WNDPROC = ctypes.WINFUNCTYPE(LRESULT, wintypes.HWND, wintypes.UINT, wintypes.WPARAM,  # type: ignore
                                     wintypes.LPARAM)
        user32.DefWindowProcW.restype = LRESULT
        user32.DefWindowProcW.argtypes = [wintypes.HWND, wintypes.UINT, wintypes.WPARAM, wintypes.LPARAM]

        def proc(hwnd, msg, wparam, lparam):
            if msg == PROGRESS_MESSAGE:
                deliver(int(wparam) & 0xFFFFFFFF, ctypes.c_int32(lparam).value)
                return 0
            return user32.DefWindowProcW(hwnd, msg, wparam, lparam)

        class WNDCLASSW(ctypes.Structure):
            _fields_ = [("style", wintypes.UINT), ("lpfnWndProc", WNDPROC), ("cbClsExtra", ctypes.c_int),
                        ("cbWndExtra", ctypes.c_int), ("hInstance", wintypes.HINSTANCE),
                        ("hIcon", wintypes.HICON), ("hCursor", wintypes.HANDLE),
                        ("hbrBackground", wintypes.HBRUSH), ("lpszMenuName", wintypes.LPCWSTR),
                        ("lpszClassName", wintypes.LPCWSTR)]

        self._proc = WNDPROC(proc)
        hinst = kernel32.GetModuleHandleW(None)
        self._class = f"tarvik32-progress-{id(self)}"
        wc = WNDCLASSW(lpfnWndProc=self._proc, hInstance=hinst, lpszClassName=self._class)
        if not user32.RegisterClassW(ctypes.byref(wc)):
            raise ctypes.WinError(ctypes.get_last_error())  # type: ignore[attr-defined]
        user32.CreateWindowExW.restype = wintypes.HWND
        user32.CreateWindowExW.argtypes = [wintypes.DWORD, wintypes.LPCWSTR, wintypes.LPCWSTR, wintypes.DWORD,
                                           ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                           wintypes.HWND, wintypes.HMENU, wintypes.HINSTANCE, wintypes.LPVOID]
        HWND_MESSAGE = wintypes.HWND(-3)
        self.hwnd = user32.CreateWindowExW(0, self._class, None, 0, 0, 0, 0, 0, HWND_MESSAGE, None, hinst, None)
        if not self.hwnd:
            raise ctypes.WinError(ctypes.get_last_error())  # type: ignore[attr-defined]
        self._msg = wintypes.MSG()

    def pump(self):
        PM_REMOVE = 1
        while self._user32.PeekMessageW(ctypes.byref(self._msg), self.hwnd, 0, 0, PM_REMOVE):
            self._user32.TranslateMessage(ctypes.byref(self._msg))
            self._user32.DispatchMessageW(ctypes.byref(self._msg))

    def destroy(self):
        self._user32.DestroyWindow(self.hwnd)


class Line:
    """One open serial port and the stations on it.

        with Line("/dev/ttyUSB0", baud=19200, stations=["ST01"]) as line:
            for info in line.poll():
                files = line.receive(info, "incoming", progress=print)

    port: "com1".."com4" (or 0..3); on POSIX also a device path, which
    "com1" is then made to open. The keyword settings are those of
    tvk_comprm: baud 1200..19200, data_bits 8 or 7, parity "none", "odd" or
    "even", stop_bits 1 or 2, poll_timeout 30..300 ms, reply_timeout
    500..10000 ms (the library waits twice this), retries 0..99.

    Each Line is a line of the library's own (on Linux; the Windows DLL
    serves one port per process, so there one Line may be open at a time):
    several Lines may be open at once, each driven from its own thread. The
    calls on one Line run one at a time; stop() may be called from any
    thread or from a progress callback."""

    def __init__(self, port: Union[str, int] = "com1", *, baud: int = 9600, data_bits: int = 8,
                 parity: str = "none", stop_bits: int = 1, poll_timeout: int = 100, reply_timeout: int = 1000,
                 retries: int = 3, stations: Iterable[str] = (), library: Optional[str] = None):
        if isinstance(port, bool) or not isinstance(port, (str, int, bytes, os.PathLike)):
            raise TypeError(f"port {port!r}: com1..com4, 0..3 or a device path, not {type(port).__name__}")
        if isinstance(port, int):
            _integer("port", port, 0, 3)
        elif isinstance(port, (bytes, os.PathLike)):
            port = os.fsdecode(port)
        if isinstance(port, str):
            _path_bytes("port", port)
        # Each setting must fit its int32 field (the library checks the
        # ranges, SETTING_RANGES, at open()).
        numbers = {name: _integer(name, value, INT32_MIN, INT32_MAX) for name, value in
                   (("stop_bits", stop_bits), ("poll_timeout", poll_timeout), ("reply_timeout", reply_timeout),
                    ("retries", retries))}
        settings = _native.ComPrm(_choice("baud", baud, BAUD_RATES), _choice("data_bits", data_bits, DATA_BITS),
                                  _choice("parity", parity, PARITIES), numbers["stop_bits"], numbers["poll_timeout"],
                                  numbers["reply_timeout"], numbers["retries"], 0, 0)
        self._numbers = numbers
        initial_stations = list(stations)
        for sid in initial_stations:
            _station_bytes(sid)
        if len(initial_stations) > MAX_STATIONS:
            raise StationTableFull("tvk_idtbladd", -1, 0, f"more than {MAX_STATIONS} station IDs")
        self._lib = _native.line_library(library)
        self.port = port
        self._settings = settings
        self._initial_stations = initial_stations
        self._open = False
        self._finalizer: Optional[weakref.finalize] = None
        self._call_lock = threading.RLock()
        self._sink: Optional[_ProgressSink] = None
        self._progress: Optional[ProgressCallback] = None
        self._progress_total = 0
        self._progress_error: Optional[BaseException] = None
        self._in_call = False
        self.position = 1  # where the next poll goes on in the station table (1-based)

    # ---- opening and closing --------------------------------------------
    def _port_index(self) -> int:
        if isinstance(self.port, int):
            if not 0 <= self.port <= 3:
                raise ValueError(f"port {self.port}: 0..3")
            return self.port
        if self.port.lower() in PORTS:
            return PORTS.index(self.port.lower())
        if _native.WINDOWS:
            raise ValueError(f"port {self.port!r}: com1..com4")
        if self._lib.tvk_setportdev(0, _path_bytes("port", self.port)) != 0:
            raise BadArgument("tvk_setportdev", _native.BAD_ARGUMENT, 0, f"device path {self.port!r} not usable")
        return 0

    def open(self) -> "Line":
        if self._open:
            return self
        index = self._port_index()
        with self._call_lock:
            r = self._lib.tvk_open(index, ctypes.byref(self._settings))
        if r == _native.BAD_ARGUMENT:
            named = [f"{name}={self._numbers[name]} (not {low}..{high})" for name, low, high in SETTING_RANGES
                     if not low <= self._numbers[name] <= high]
            raise BadArgument("tvk_open", r, 0, "a line setting is out of range" + (": " + named[0] if named else ""))
        if r != 0:
            why = "the I/O event cannot be created" if r == _native.IO_FAILED else \
                f"cannot open {self.port} (no such device, in use, or a port is already open)"
            raise PortError("tvk_open", r, 0, why)
        self._open = True
        # The sink reaches this Line only through a weak reference, so that a
        # Line dropped without close() can be collected; the port is closed
        # then (weakref.finalize), not left open for the rest of the process.
        own = weakref.WeakMethod(self._on_progress)

        def deliver(percent: int, done: int) -> None:
            method = own()
            if method is not None:
                method(percent, done)

        self._sink = _ProgressSink(self._lib, deliver)
        self._finalizer = weakref.finalize(self, _close_port, self._lib, self._sink)
        self.stations = self._initial_stations
        return self

    def close(self) -> None:
        if not self._open:
            return
        with self._call_lock:
            if self._finalizer is not None:
                self._finalizer()  # once: a Line closed by hand is not closed again when collected
                self._finalizer = None
            self._sink = None
            self._open = False

    def __enter__(self) -> "Line":
        return self.open()

    def __exit__(self, *exc) -> None:
        self.close()

    def _require_open(self, function: str) -> None:
        if not self._open:
            raise PortError(function, _native.IO_NOT_OPEN, 0,
                            "the line is closed (open it with Line.open() or a with block)")

    # ---- station table ----------------------------------------------------
    @property
    def stations(self) -> StationTable:
        """The station ID table, as a list (append, extend, del, assignment)."""
        return StationTable(self)

    @stations.setter
    def stations(self, ids: Iterable[str]) -> None:
        StationTable(self)._replace(ids)

    # ---- status -----------------------------------------------------------
    @property
    def error_word(self) -> int:
        """The error information word of the last polling, transfer or disconnect."""
        return self._lib.tvk_geterrinf() & 0xFFFFFFFF

    @property
    def current_file(self) -> str:
        """The name of the file in transfer (or last transferred), "" when none."""
        buf = ctypes.create_string_buffer(256)
        self._lib.tvk_getcomfname(buf)
        return buf.value.decode("latin-1")

    def stop(self) -> None:
        """Asks the running call to stop at its next wait (it raises Stopped).
        Safe from any thread and from a progress callback.

        The library keeps a request until a poll, receive or send takes it:
        a stop() made while no call runs makes the next poll(), poll_all(),
        receive() or send() end at its first wait and raise Stopped.
        disconnect() neither takes nor clears it."""
        self._lib.tvk_stopreq()

    # ---- calls --------------------------------------------------------------
    def _on_progress(self, percent: int, done: int) -> None:
        callback = self._progress
        if callback is None or self._progress_error is not None:
            return
        try:
            callback(Progress(percent, done, self._progress_total, self.current_file))
        except BaseException as e:  # never across the C call: kept, the call stopped, raised after
            self._progress_error = e
            if self._in_call:
                self.stop()

    def _run(self, function: str, call: Callable[[], int], progress: Optional[ProgressCallback] = None,
             total: int = 0) -> int:
        self._require_open(function)
        with self._call_lock:
            self._progress, self._progress_total, self._progress_error = progress, total, None
            self._in_call = True
            try:
                r = call()
            finally:
                self._in_call = False
                if self._sink:
                    self._sink.flush()
                self._progress = None
            if self._progress_error is not None:
                error, self._progress_error = self._progress_error, None
                raise error
            return r

    def poll(self, max_answers: Optional[int] = None) -> List[StationInfo]:
        """Polls the table's stations round-robin from `position` until
        `max_answers` (1..16, default: all, at most 16) have answered or the
        ring has come round; returns their records in answer order. One call
        takes at most 16 answers: poll_all() walks a longer ring."""
        if max_answers is None:
            max_answers = max(1, min(MAX_ANSWERS, len(self.stations)))
        else:
            max_answers = _integer("max_answers", max_answers, INT32_MIN, INT32_MAX)  # 1..16: the library's check
        position = ctypes.c_int32(self.position)
        r = self._run("tvk_polling", lambda: self._lib.tvk_polling(ctypes.byref(position), max_answers))
        self.position = position.value
        if r < 0:
            raise exchange_error("tvk_polling", r, self.error_word)
        records = []
        info = _native.CInf()
        rc = self._lib.tvk_getcinffirst(ctypes.byref(info))
        while rc == 0:
            sid = bytes(info.station_id).rstrip(b"\0").decode("ascii", "replace")
            full = info.reply_form == 0
            records.append(StationInfo(sid, info.status, info.kind, info.file_count if full else None,
                                       info.total_bytes if full else None, info.reply_form))
            rc = self._lib.tvk_getcinfnext(ctypes.byref(info))
        return records[:r]

    def poll_all(self) -> List[StationInfo]:
        """Polls every station of the table once, going round the ring from
        `position` in calls of at most 16 answers, and returns the records of
        all that answered, in answer order. `position` is left where the next
        round goes on (back at its start after a whole round)."""
        count = len(self.stations)
        if count == 0:
            return self.poll()  # raises BadArgument, as a poll of an empty table does
        answered: List[StationInfo] = []
        polled = 0  # stations polled so far, counted along the ring
        while polled < count:
            most = min(MAX_ANSWERS, count - polled)
            start = self.position
            records = self.poll(most)
            answered += records
            if len(records) < most:
                break  # the ring came round: every station was polled
            polled += (self.position - start) % count
            if self.position == start:
                break
        return answered

    def station_info(self, station: str) -> StationInfo:
        """Polls one station alone (the table is put back afterwards)."""
        saved, position = self.stations[:], self.position
        try:
            self.stations = [station]
            self.position = 1
            answers = self.poll(1)
        finally:
            self.stations, self.position = saved, position
        if not answers:
            raise NoResponse("tvk_polling", 0, 0, f"station {station} did not answer the poll")
        return answers[0]

    def receive(self, station: Station, directory: Union[str, os.PathLike], *, files: Optional[int] = None,
                total_bytes: Optional[int] = None,
                progress: Optional[ProgressCallback] = None) -> List[TransferredFile]:
        """Receives `files` files from the station into `directory` and
        returns them. The counts default to the station's record (a
        StationInfo, or a poll of the station); progress messages need a
        total. On failure the exception's `transferred` holds the files kept.

        A missing `directory` is made (with its missing parents), and
        removed again when no file arrived, as the tarvik tool does. A file
        that cannot be created or written raises LocalFileError with the
        file's `path`, and `errno`/`strerror` for the cause where it can be
        told (a directory or a link of that name in the way, a folder that
        cannot be written, a path too long for the library, ...)."""
        self._require_open("tvk_filerecv")
        station_id = _station_bytes(station)
        raw_directory = _path_bytes("directory", directory)
        if files is not None:
            files = _integer("files", files, 0, INT32_MAX)
        if total_bytes is not None:
            total_bytes = _integer("total_bytes", total_bytes, -1, INT32_MAX)
        _callback("progress", progress)
        if files is None or (total_bytes is None and progress is not None):
            info = station if isinstance(station, StationInfo) else self.station_info(station)
            if info.short_reply:
                raise ValueError(f"station {info.station_id} gives no file count: pass files=")
            files = info.file_count if files is None else files
            total_bytes = info.total_bytes if total_bytes is None else total_bytes
        directory = os.fsdecode(raw_directory)
        prm = _native.RcvPrm()
        prm.station_id[:] = station_id
        prm.file_count = files
        prm.total_bytes = -1 if total_bytes is None else total_bytes
        made = _make_directory(directory)
        before = _snapshot(directory)
        try:
            r = self._run("tvk_filerecv",
                          lambda: self._lib.tvk_filerecv(raw_directory, ctypes.byref(prm)),
                          progress, prm.total_bytes)
            received = _changed(directory, before)
            if r != 0:
                error = exchange_error("tvk_filerecv", r, self.error_word, received)
                if isinstance(error, LocalFileError):
                    _locate(error, _receive_problem(directory, self.current_file, error.causes))
                raise error
        finally:
            if not _snapshot(directory):
                _remove_made(made)
        return received

    def send(self, station: Station, pattern: Union[str, os.PathLike], *, files: Optional[int] = None,
             total_bytes: Optional[int] = None, kind: Optional[int] = None,
             progress: Optional[ProgressCallback] = None) -> List[TransferredFile]:
        """Sends the files that match `pattern` (wildcards in its last part)
        and returns those that went on the line. `files` (1..65535, the
        count the send request announces) defaults to the number of matching
        files, `total_bytes` to the sum of their sizes, `kind` to the
        station's (StationInfo) or 0; kind 15 leaves out the .MAP files."""
        self._require_open("tvk_filesend")
        station_id = _station_bytes(station)
        raw_pattern = _path_bytes("pattern", pattern)
        pattern = os.fsdecode(raw_pattern)
        if files is not None:
            files = _integer("files", files, 1, SEND_FILES_MAX)
        if total_bytes is not None:
            total_bytes = _integer("total_bytes", total_bytes, -1, INT32_MAX)
        if kind is None:
            kind = station.kind if isinstance(station, StationInfo) else 0
        kind = _integer("kind", kind, INT32_MIN, INT32_MAX)
        _callback("progress", progress)
        matches = list(send_walk(pattern, kind))
        if files is None:
            files = min(max(len(matches), 1), SEND_FILES_MAX)
        if total_bytes is None:
            total_bytes = min(sum(m.size for m in matches[:files]), INT32_MAX)
        prm = _native.SndPrm()
        prm.station_id[:] = station_id
        prm.file_count = files
        prm.total_bytes = total_bytes
        prm.kind = kind
        r = self._run("tvk_filesend", lambda: self._lib.tvk_filesend(raw_pattern, ctypes.byref(prm)),
                      progress, total_bytes)
        handed = matches[:files]
        if r != 0:
            current = self.current_file
            names = [m.name for m in handed]
            sent = handed[:names.index(current)] if current in names else []
            error = exchange_error("tvk_filesend", r, self.error_word, sent)
            if isinstance(error, LocalFileError) and current in names:
                _locate(error, _send_problem(handed[names.index(current)].path))
            raise error
        return handed

    def disconnect(self, station: Optional[Station] = None) -> None:
        """Disconnects one station (waits for its acknowledgement), or with
        no station all stations at once."""
        if station is None:
            r = self._run("tvk_disconnect", lambda: self._lib.tvk_disconnect(1, None))
        else:
            target = _native.DiscPrm()
            target.station_id[:] = _station_bytes(station)
            r = self._run("tvk_disconnect", lambda: self._lib.tvk_disconnect(0, ctypes.byref(target)))
        if r != 0:
            raise exchange_error("tvk_disconnect", r, self.error_word)


def _close_port(lib, sink: "_ProgressSink") -> None:
    """Closes a Line's port: by close(), or when a Line dropped without it is
    collected. Holds no reference to the Line itself."""
    sink.close()
    lib.tvk_close()


def send_walk(pattern: str, kind: int = 0) -> Iterator[TransferredFile]:
    """The files a send of `pattern` hands over, in the library's order: the
    directory's entries that match the pattern's last part, in ascending byte
    order of their names; directories, and with kind 15 the .MAP files, are
    passed over."""
    seps = "\\/:" if _native.WINDOWS else "/"
    cut = max(pattern.rfind(s) for s in seps)
    directory, mask = (pattern[:cut + 1], pattern[cut + 1:]) if cut >= 0 else ("", pattern)
    match = fnmatch.fnmatch if _native.WINDOWS else fnmatch.fnmatchcase
    try:
        entries = list(os.scandir(directory or "."))
    except OSError:
        return
    for e in sorted(entries, key=lambda e: os.fsencode(e.name)):
        if not match(e.name, mask) or e.name in (".", ".."):
            continue
        try:
            if e.is_dir():
                continue
            size = e.stat().st_size
        except OSError:
            continue
        if kind == 15 and "." in e.name and e.name.rsplit(".", 1)[1] == "MAP":
            continue
        yield TransferredFile(e.name, directory + e.name, size)


def _make_directory(directory: str) -> List[str]:
    """Makes `directory` and its missing parents; returns those it made,
    deepest first. LocalFileError when it cannot be made."""
    made = []
    path = os.path.abspath(directory)
    while path and not os.path.lexists(path):
        made.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    try:
        os.makedirs(directory, exist_ok=True)
        if not os.path.isdir(directory):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), directory)
    except OSError as e:
        _remove_made(made)
        error = LocalFileError("tvk_filerecv", _native.FAILED, 0, f"cannot make the directory {directory}: "
                               f"{e.strerror}")
        _locate(error, (directory, e.errno, e.strerror), tell=False)
        raise error from e
    return made


def _remove_made(made: List[str]) -> None:
    for path in made:  # deepest first; each only while it is empty
        try:
            os.rmdir(path)
        except OSError:
            break


# The longest local path the library's receive builds (directory, separator,
# name; its buffer holds 260 bytes with the NUL).
LOCAL_PATH_MAX = 259


def _receive_problem(directory: str, name: str, causes) -> tuple:
    """(path, errno, strerror) for a received file that could not be
    created or written, as far as the file system tells."""
    path = os.path.join(directory, name) if name else directory
    if len(os.fsencode(path)) > LOCAL_PATH_MAX:
        return path, errno.ENAMETOOLONG, f"the path is longer than the library's {LOCAL_PATH_MAX} bytes"
    try:
        st = os.lstat(path)
    except OSError:
        st = None
    if st is not None:
        import stat
        if stat.S_ISDIR(st.st_mode):
            return path, errno.EISDIR, "a directory of that name is in the way"
        if stat.S_ISLNK(st.st_mode):
            return path, errno.ELOOP, "a symbolic link of that name is in the way (links are never followed)"
        if not stat.S_ISREG(st.st_mode):
            return path, errno.EEXIST, "a FIFO, device or socket of that name is in the way"
        if not os.access(path, os.W_OK):
            return path, errno.EACCES, "a read-only file of that name is in the way"
    if not os.access(directory, os.W_OK | os.X_OK):
        return path, errno.EACCES, f"cannot write into {directory}: {os.strerror(errno.EACCES)}"
    return path, None, None


def _send_problem(path: str) -> tuple:
    """(path, errno, strerror) for a file a send could not open."""
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        return path, e.errno, e.strerror
    return path, None, None


def _locate(error: LocalFileError, problem: tuple, tell: bool = True) -> None:
    """Gives the error its path and cause; `tell`: and adds them to its message."""
    error.path, error.errno, error.strerror = problem
    error.filename = error.path
    if tell and error.strerror:
        error.args = (f"{error.args[0]}: {error.path}: {error.strerror}",)


def _snapshot(directory: str) -> dict:
    out = {}
    try:
        for e in os.scandir(directory):
            if e.is_file(follow_symlinks=False):
                st = e.stat(follow_symlinks=False)
                out[e.name] = (st.st_ino, st.st_mtime_ns, st.st_size)
    except OSError:
        pass
    return out


def _changed(directory: str, before: dict) -> List[TransferredFile]:
    after = _snapshot(directory)
    new = [(v[1], n, v[2]) for n, v in after.items() if before.get(n) != v]
    return [TransferredFile(n, os.path.join(directory, n), size) for _, n, size in sorted(new)]
