"""The Python boundary: every argument is checked before anything goes on
the line (a value ctypes would wrap or cut, a type it would take for
another, a NUL that would end a path early), a send reports exactly the
files that went on the line, and a Line dropped without close() lets its
port go when it is collected."""
import gc
import os

import pytest

import tarvik32
from conftest import LINE
from test_session import write_files

BEYOND_32_BITS = 2**32 + 100  # ctypes keeps the low 32 bits: 100
BEYOND_INT32 = 2**31          # ctypes makes it negative


class Env:
    """A station serving two files and storing what it is sent, its trace,
    and a Line on it opened on first use."""

    def __init__(self, station, tmp_path):
        write_files(tmp_path / "served", {"A.BIN": 1000, "B.BIN": 500})
        write_files(tmp_path / "out", {"X.BIN": 300, "Y.BIN": 200, "Z.BIN": 100}, seed=2)
        self.trace = tmp_path / "trace.txt"
        self.store = tmp_path / "store"
        self.incoming = tmp_path / "in"
        self.incoming.mkdir()
        self.pattern = str(tmp_path / "out" / "*.BIN")
        self.station = station("--station", f"ST01,serve={tmp_path / 'served'}", "--store", str(self.store),
                               "--trace-file", str(self.trace))
        self.link = self.station.link
        self._line = None

    @property
    def line(self):
        if self._line is None:
            self._line = tarvik32.Line(self.link, stations=["ST01"], **LINE).open()
        return self._line

    def host_units(self):
        """The units the host put on the line, as the station traced them."""
        text = self.trace.read_text() if self.trace.exists() else ""
        return [t for t in text.splitlines() if " host " in t and "->" in t]

    def close(self):
        if self._line is not None:
            self._line.close()


@pytest.fixture
def env(station, tmp_path):
    e = Env(station, tmp_path)
    yield e
    e.close()
    # A port that a case left open (a Line whose open raised half way, or
    # that was never closed) must not fail the cases after it.
    gc.collect()
    tarvik32._native.library().tvk_close()


def opened(port=None, **settings):
    """Opens and closes a Line on the station (or `port`) with these settings."""
    def call(e):
        with tarvik32.Line(e.link if port is None else port(e), **{**LINE, **settings}):
            pass
    return call


# what the case is, the call, the exception it must raise, a word its message names
BAD_ARGUMENTS = [
    ("poll_timeout beyond 32 bits", opened(poll_timeout=BEYOND_32_BITS), ValueError, "poll_timeout"),
    ("reply_timeout beyond 32 bits", opened(reply_timeout=2**32 + 1000), ValueError, "reply_timeout"),
    ("retries beyond 32 bits", opened(retries=2**32 + 3), ValueError, "retries"),
    ("stop_bits beyond 32 bits", opened(stop_bits=2**32 + 1), ValueError, "stop_bits"),
    ("poll_timeout as text", opened(poll_timeout="100"), TypeError, "poll_timeout"),
    ("retries as a float", opened(retries=2.0), TypeError, "retries"),
    ("a port path with a NUL", opened(port=lambda e: e.link + "\0junk"), ValueError, "NUL"),
    ("a port of another type", opened(port=lambda e: 3.0), TypeError, "port"),
    ("a station ID of another type", opened(stations=[123]), TypeError, "station ID"),
    ("receive: files beyond 32 bits", lambda e: e.line.receive("ST01", e.incoming, files=2**32 + 1), ValueError,
     "files"),
    ("receive: files below 0", lambda e: e.line.receive("ST01", e.incoming, files=-1), ValueError, "files"),
    ("receive: total_bytes beyond int32", lambda e: e.line.receive("ST01", e.incoming, files=1,
                                                                   total_bytes=BEYOND_INT32), ValueError,
     "total_bytes"),
    ("receive: files as text", lambda e: e.line.receive("ST01", e.incoming, files="2"), TypeError, "files"),
    ("receive: a directory with a NUL", lambda e: e.line.receive("ST01", str(e.incoming) + "\0x", files=1),
     ValueError, "NUL"),
    ("receive: a progress that cannot be called", lambda e: e.line.receive("ST01", e.incoming, files=1,
                                                                          total_bytes=1500, progress=5),
     TypeError, "progress"),
    ("receive: a station ID of another type", lambda e: e.line.receive(7, e.incoming, files=1), TypeError,
     "station ID"),
    ("receive: a station ID beyond ASCII", lambda e: e.line.receive("STÄ1", e.incoming, files=1), ValueError,
     "station ID"),
    ("receive: a station ID with a NUL", lambda e: e.line.receive("ST\x0001", e.incoming, files=1), ValueError,
     "station ID"),
    ("send: files 0", lambda e: e.line.send("ST01", e.pattern, files=0), ValueError, "files"),
    ("send: files -1", lambda e: e.line.send("ST01", e.pattern, files=-1), ValueError, "files"),
    ("send: files beyond the request's 16 bits", lambda e: e.line.send("ST01", e.pattern, files=65536),
     ValueError, "files"),
    ("send: total_bytes beyond int32", lambda e: e.line.send("ST01", e.pattern, total_bytes=BEYOND_INT32),
     ValueError, "total_bytes"),
    ("send: kind beyond 32 bits", lambda e: e.line.send("ST01", e.pattern, kind=2**32 + 15), ValueError, "kind"),
    ("send: a pattern with a NUL", lambda e: e.line.send("ST01", e.pattern + "\0"), ValueError, "NUL"),
    ("send: a station ID of another type", lambda e: e.line.send(b"ST01", e.pattern), TypeError, "station ID"),
    ("poll: max_answers beyond 32 bits", lambda e: e.line.poll(2**32 + 1), ValueError, "max_answers"),
    ("poll: max_answers as a float", lambda e: e.line.poll(1.0), TypeError, "max_answers"),
    ("disconnect: a station ID of another type", lambda e: e.line.disconnect(42), TypeError, "station ID"),
    ("stations: an ID of another type", lambda e: e.line.stations.append(42), TypeError, "station ID"),
]


@pytest.mark.parametrize("case,call,error,word", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_a_bad_argument_is_refused_before_anything_goes_on_the_line(env, case, call, error, word):
    with pytest.raises(error) as caught:
        call(env)
    assert not isinstance(caught.value, (AttributeError, UnicodeError)), repr(caught.value)
    assert word in str(caught.value), str(caught.value)
    assert env.host_units() == [], "something went on the line"
    assert list(env.store.glob("*/*")) == []


@pytest.mark.parametrize("files", [1, 2, 3, 5])
def test_a_send_reports_exactly_the_files_that_went_on_the_line(env, files):
    sent = env.line.send("ST01", env.pattern, files=files)
    stored = sorted(p.name for p in (env.store / "ST01").iterdir()) if (env.store / "ST01").exists() else []
    assert [f.name for f in sent] == stored == ["X.BIN", "Y.BIN", "Z.BIN"][:files]


@pytest.fixture(params=["a line of its own", "the default line"])
def line_kind(request, monkeypatch):
    """Each Line on a line of its own (the handle API of the Linux
    libraries), or on the library's default line, as the Windows DLL serves
    every Line, where nothing but close() ever closed the port."""
    if request.param == "the default line":
        monkeypatch.setattr(tarvik32._native, "line_library", lambda path=None: tarvik32._native.library(path))
    return request.param


def test_a_forgotten_line_is_closed_when_collected(env, line_kind):
    forgotten = tarvik32.Line(env.link, stations=["ST01"], **LINE).open()
    assert [a.station_id for a in forgotten.poll()] == ["ST01"]
    del forgotten
    gc.collect()
    # Its port is free again: another Line opens it and works.
    with tarvik32.Line(env.link, stations=["ST01"], **LINE) as line:
        assert [a.station_id for a in line.poll()] == ["ST01"]


def test_a_line_closed_by_hand_is_not_closed_again_when_collected(env, line_kind):
    first = tarvik32.Line(env.link, **LINE).open()
    first.close()
    second = tarvik32.Line(env.link, stations=["ST01"], **LINE).open()
    del first
    gc.collect()
    assert [a.station_id for a in second.poll()] == ["ST01"], "collecting the first closed the second"
    second.close()
