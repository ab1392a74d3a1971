"""Failures of the library as exceptions: each carries the call's result code
and the error information word, decoded into named causes."""
from __future__ import annotations

import enum
from typing import Optional, Sequence

from . import _native


class Cause(enum.IntFlag):
    """Bits of the error information word (tvk_geterrinf)."""
    NO_RESPONSE = 0x0100  # the station stopped answering
    LINE_GONE = 0x0200    # the line is gone (device closed or hung up, network connection dropped)
    PROTOCOL = 0x0400     # protocol error: retries used up, bad sequence, unexpected event
    PEER_EOT = 0x0800     # the station ended the exchange with DLE EOT
    FILE_OPEN = 0x1000    # a local file could not be created or opened
    FILE_READ = 0x2000    # the file being sent could not be read or converted
    PEER_ABORT = 0x4000   # the station abandoned a file it was sending


DESCRIPTIONS = {
    Cause.NO_RESPONSE: "the station stopped answering",
    Cause.LINE_GONE: "the line is gone (device closed or hung up)",
    Cause.PROTOCOL: "protocol error (retries used up, bad sequence or unexpected answer)",
    Cause.PEER_EOT: "the station ended the exchange",
    Cause.FILE_OPEN: "a local file could not be created or opened",
    Cause.FILE_READ: "the file being sent could not be read or converted",
    Cause.PEER_ABORT: "the station abandoned the file it was sending",
}
WRITE_FAILED = Cause.FILE_OPEN | Cause.FILE_READ  # in a receive: a block could not be written


def decode(error_word: int) -> Cause:
    """The named causes in an error word (unknown bits are dropped)."""
    known = 0
    for c in Cause:
        known |= c.value
    return Cause(error_word & known)


def describe(causes: Cause, receiving: bool = False) -> list:
    if receiving and (causes & WRITE_FAILED) == WRITE_FAILED:
        rest = [DESCRIPTIONS[c] for c in Cause if c in causes and c not in WRITE_FAILED]
        return ["a received block could not be written"] + rest
    return [DESCRIPTIONS[c] for c in Cause if c in causes]


class TarvikError(Exception):
    """A call of the library failed.

    code: the result code (-1, -11, -15, -5005, ...); error_word: the error
    information word after the call; causes: its named bits (Cause);
    function: the exported function; transferred: what a transfer moved
    before it failed (files), else empty."""

    def __init__(self, function: str, code: int, error_word: int = 0, message: Optional[str] = None,
                 transferred: Sequence = ()):
        self.function = function
        self.code = code
        self.error_word = error_word
        self.causes = decode(error_word)
        self.transferred = list(transferred)
        text = message or "; ".join(describe(self.causes, function == "tvk_filerecv")) or "failed"
        super().__init__(f"{function}: {text} (result {code}, error word 0x{error_word:04X})")


class PortError(TarvikError, OSError):
    """The port could not be opened, or no port is open."""


class BadArgument(TarvikError, ValueError):
    """An argument was out of range (result -15)."""


class NoMatchingFiles(TarvikError, FileNotFoundError):
    """A send found no file for its pattern."""


class StationTableFull(TarvikError):
    """The station table already holds 128 IDs."""


class LineBusy(TarvikError):
    """Another call runs on this line (a progress callback called into its own
    line, or another thread did): refused, nothing changed (result -16)."""


class Stopped(TarvikError):
    """A stop was requested while the call waited on the line (result -11)."""


class ExchangeError(TarvikError):
    """An exchange or a transfer failed (result -1); the causes say why."""


class LineGone(ExchangeError):
    """The line is gone: the device hung up or the connection dropped."""


class StationAborted(ExchangeError):
    """The station abandoned a file it was sending."""


class LocalFileError(ExchangeError, OSError):
    """A local file could not be created, opened, read or written.

    path (also filename): the file (or the directory a receive could not
    make); errno and strerror: the cause where it can be told, else None."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.path: Optional[str] = None
        self.errno = None
        self.strerror = None
        self.filename = None

    def __str__(self) -> str:
        return self.args[0] if self.args else ""


class NoResponse(ExchangeError):
    """The station stopped answering."""


class StationEnded(ExchangeError):
    """The station ended the exchange (DLE EOT)."""


class ProtocolError(ExchangeError):
    """The exchange broke down: retries used up, bad sequence, unexpected answer."""


# The cause that names the failure when several are set: the first found.
_BY_CAUSE = [
    (Cause.LINE_GONE, LineGone),
    (Cause.PEER_ABORT, StationAborted),
    (Cause.FILE_OPEN | Cause.FILE_READ, LocalFileError),
    (Cause.NO_RESPONSE, NoResponse),
    (Cause.PEER_EOT, StationEnded),
    (Cause.PROTOCOL, ProtocolError),
]


def exchange_error(function: str, code: int, error_word: int, transferred: Sequence = ()) -> TarvikError:
    """The exception for a failed polling, transfer or disconnect."""
    if code == _native.STOPPED:
        return Stopped(function, code, error_word, "stopped", transferred)
    if code == _native.BUSY:
        return LineBusy(function, code, error_word, "another call runs on this line")
    if code == _native.BAD_ARGUMENT:
        if function == "tvk_filesend":
            return NoMatchingFiles(function, code, error_word, "no file matches the pattern", transferred)
        return BadArgument(function, code, error_word, "argument out of range")
    causes = decode(error_word)
    for bits, cls in _BY_CAUSE:
        if causes & bits:
            return cls(function, code, error_word, transferred=transferred)
    return ExchangeError(function, code, error_word, transferred=transferred)
