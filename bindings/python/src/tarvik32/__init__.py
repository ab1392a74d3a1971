"""tarvik32: the host side of an addressed multi-station serial line, from
Python. A thin layer over the library's exported functions (ctypes; the
library itself is libtarvik32.so.1, or tarvik32.dll on Windows).

    import tarvik32
    with tarvik32.Line("/dev/ttyUSB0", stations=["ST01", "ST02"]) as line:
        for station in line.poll():
            print(station)
            if station.file_count:
                line.receive(station, "incoming")
        line.disconnect()

The library is found through TARVIK32_LIBRARY, the system's library path, or
Line(..., library="/path/to/libtarvik32.so.1").
"""
from ._native import load as load_library
from .errors import (BadArgument, Cause, ExchangeError, LineBusy, LineGone, LocalFileError, NoMatchingFiles,
                     NoResponse, PortError, ProtocolError, StationAborted, StationEnded, StationTableFull, Stopped,
                     TarvikError)
from .line import Line, Progress, StationInfo, StationTable, TransferredFile, send_walk

__version__ = "1.0.0"

__all__ = [
    "Line", "StationInfo", "StationTable", "Progress", "TransferredFile", "send_walk", "load_library",
    "Cause", "TarvikError", "PortError", "BadArgument", "NoMatchingFiles", "StationTableFull", "Stopped",
    "ExchangeError", "LineBusy", "LineGone", "StationAborted", "LocalFileError", "NoResponse", "StationEnded",
    "ProtocolError",
]
