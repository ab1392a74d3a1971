"""Every way a call fails, mapped to its exception with its result code and
named causes; stop() from another thread and from the progress callback."""
import errno
import os
import threading
import time

import pytest

import tarvik32
from tarvik32 import Cause
from conftest import LINE
from test_session import write_files


def served_station(station, tmp_path, *faults, sizes=None, extra=""):
    write_files(tmp_path / "served", sizes or {"A.BIN": 3000, "B.BIN": 2000})
    args = ["--station", f"ST01,serve={tmp_path / 'served'},block=512{extra}"]
    for f in faults:
        args += ["--fault", f]
    return station(*args)


# fault of the station, exception, the cause that names it
RECEIVE_FAILURES = [
    ("eot@header", tarvik32.StationEnded, Cause.PEER_EOT),
    ("abort@block,nth=2", tarvik32.StationAborted, Cause.PEER_ABORT),
    ("corrupt@block,count=0", tarvik32.ProtocolError, Cause.PROTOCOL),
]


@pytest.mark.parametrize("fault,error,cause", RECEIVE_FAILURES, ids=[f[0] for f in RECEIVE_FAILURES])
def test_receive_failures(station, tmp_path, fault, error, cause):
    s = served_station(station, tmp_path, fault)
    incoming = tmp_path / "in"
    incoming.mkdir()
    with tarvik32.Line(s.link, **LINE) as line:
        with pytest.raises(error) as caught:
            line.receive("ST01", incoming, files=2, total_bytes=5000)
    e = caught.value
    assert isinstance(e, tarvik32.ExchangeError) and e.code == -1 and e.function == "tvk_filerecv"
    assert cause in e.causes and e.error_word & cause.value
    assert f"0x{e.error_word:04X}" in str(e)


def test_no_answer(station, tmp_path):
    s = served_station(station, tmp_path)
    with tarvik32.Line(s.link, **LINE) as line:
        for call in [lambda: line.receive("NOONE", tmp_path, files=1), lambda: line.disconnect("NOONE")]:
            with pytest.raises(tarvik32.NoResponse) as caught:
                call()
            assert caught.value.code == -1 and Cause.NO_RESPONSE in caught.value.causes
        line.stations = ["NOONE"]
        assert line.poll() == []  # an unanswered poll is no failure


def test_receive_makes_a_missing_directory_and_removes_it_when_nothing_arrived(station, tmp_path):
    s = served_station(station, tmp_path)
    with tarvik32.Line(s.link, **LINE) as line:
        with pytest.raises(tarvik32.NoResponse):
            line.receive("NOONE", tmp_path / "new" / "sub", files=2)
        assert not (tmp_path / "new").exists(), "nothing arrived: nothing made is left"
        got = line.receive("ST01", tmp_path / "new" / "sub", files=2)
    assert [f.name for f in got] == ["A.BIN", "B.BIN"] and (tmp_path / "new" / "sub" / "A.BIN").is_file()


# what is in the way, errno, the path the error names (relative to tmp_path)
LOCAL_FAILURES = [
    ("directory of the file's name", lambda d: (d / "A.BIN").mkdir(parents=True), errno.EISDIR, "in/A.BIN"),
    ("link of the file's name", lambda d: (d.mkdir(), (d / "A.BIN").symlink_to("/tmp")), errno.ELOOP, "in/A.BIN"),
    ("a file where the directory goes", lambda d: d.write_bytes(b"x"), errno.EEXIST, "in"),
]


@pytest.mark.parametrize("what,setup,code,path", LOCAL_FAILURES, ids=[f[0] for f in LOCAL_FAILURES])
def test_local_errors_carry_their_path_and_errno(station, tmp_path, what, setup, code, path):
    s = served_station(station, tmp_path)
    target = tmp_path / "in"
    setup(target)
    with tarvik32.Line(s.link, **LINE) as line:
        with pytest.raises(tarvik32.LocalFileError) as caught:
            line.receive("ST01", target, files=2)
    e = caught.value
    assert isinstance(e, OSError) and e.errno == code and e.path == e.filename == str(tmp_path / path)
    assert e.strerror and e.strerror in str(e)
    assert e.transferred == []


def test_kept_files_travel_with_the_failure(station, tmp_path):
    s = served_station(station, tmp_path, "abort@block,nth=7")  # A.BIN is 6 blocks
    incoming = tmp_path / "in"
    incoming.mkdir()
    with tarvik32.Line(s.link, **LINE) as line:
        with pytest.raises(tarvik32.ExchangeError) as caught:
            line.receive("ST01", incoming, files=2)
    assert [f.name for f in caught.value.transferred] == ["A.BIN"]


def test_send_failures(station, tmp_path):
    s = station("--station", "ST02", "--store", str(tmp_path / "store"))
    out = tmp_path / "out"
    write_files(out, {"PROG.MOT": 10})  # an S-record file needs its .MAP beside it
    with tarvik32.Line(s.link, **LINE) as line:
        with pytest.raises(tarvik32.NoMatchingFiles) as caught:
            line.send("ST02", str(out / "*.XYZ"))
        assert caught.value.code == -15 and isinstance(caught.value, FileNotFoundError)
        with pytest.raises(tarvik32.LocalFileError) as caught:
            line.send("ST02", str(out / "PROG.MOT"))
        assert caught.value.code == -1 and Cause.FILE_OPEN in caught.value.causes


def test_argument_and_port_failures(station, tmp_path):
    with pytest.raises(tarvik32.PortError) as caught:
        tarvik32.Line(str(tmp_path / "no-such-tty"), **LINE).open()
    assert caught.value.code == -1 and isinstance(caught.value, OSError)
    s = station("--station", "ST01")
    with pytest.raises(tarvik32.BadArgument) as caught:
        tarvik32.Line(s.link, poll_timeout=10).open()  # 30..300
    assert caught.value.code == -15 and isinstance(caught.value, ValueError)
    with pytest.raises(ValueError):
        tarvik32.Line(s.link, baud=1234)
    with tarvik32.Line(s.link, **LINE) as line:
        with pytest.raises(tarvik32.PortError):
            tarvik32.Line(s.link, **LINE).open()  # one port per process
        with pytest.raises(tarvik32.BadArgument):
            line.poll()  # empty table
        with pytest.raises(tarvik32.StationTableFull):
            line.stations = [f"S{i:03}" for i in range(129)]
        line.stations = ["ST01"]
        assert [a.station_id for a in line.poll()] == ["ST01"]
    with pytest.raises(tarvik32.PortError) as caught:
        line.poll()  # closed
    assert str(caught.value).startswith("tvk_polling: the line is closed"), str(caught.value)


def receive_interrupted(line, tmp_path, interrupt, error):
    """Receives the served 1280 bytes while `interrupt` runs from another
    thread 0.6 s in; returns the `error` raised and how long the call took."""
    timer = threading.Timer(0.6, interrupt)
    started = time.monotonic()
    timer.start()
    with pytest.raises(error) as caught:
        line.receive("ST01", tmp_path, files=1, total_bytes=1280)
    elapsed = time.monotonic() - started
    timer.join()
    return caught.value, elapsed


def test_stop_from_another_thread(station, tmp_path):
    write_files(tmp_path / "served", {"BIG.BIN": 1280})
    s = station("--station", f"ST01,serve={tmp_path / 'served'},block=64,delay=150")
    with tarvik32.Line(s.link, **LINE) as line:
        caught, elapsed = receive_interrupted(line, tmp_path, line.stop, tarvik32.Stopped)
        assert caught.code == -11
        assert elapsed < 3.0, elapsed  # the whole transfer takes about 6 s
        assert not (tmp_path / "BIG.BIN").exists()  # a stopped file is not left behind
        line.stations = ["ST01"]
        assert [a.station_id for a in line.poll()] == ["ST01"]  # the line still works, no stop left


def test_a_stop_while_idle_stops_the_next_call(station):
    s = station("--station", "ST01")
    with tarvik32.Line(s.link, stations=["ST01"], **LINE) as line:
        line.stop()
        with pytest.raises(tarvik32.Stopped):
            line.poll()
        assert [a.station_id for a in line.poll()] == ["ST01"], "the request was taken"


def test_stop_from_the_progress_callback(station, tmp_path):
    write_files(tmp_path / "served", {"BIG.BIN": 1280})
    s = station("--station", f"ST01,serve={tmp_path / 'served'},block=64")
    seen = []
    with tarvik32.Line(s.link, **LINE) as line:
        def progress(p):
            seen.append(p)
            if p.done >= 256:
                line.stop()
        with pytest.raises(tarvik32.Stopped):
            line.receive("ST01", tmp_path, files=1, total_bytes=1280, progress=progress)
        assert 256 <= seen[-1].done < 1280 and seen[-1].file == "BIG.BIN"


def test_callback_exception_stops_the_call_and_is_raised(station, tmp_path):
    write_files(tmp_path / "served", {"BIG.BIN": 1280})
    s = station("--station", f"ST01,serve={tmp_path / 'served'},block=64")
    calls = []
    with tarvik32.Line(s.link, stations=["ST01"], **LINE) as line:
        def progress(p):
            calls.append(p)
            if p.done > 0:
                raise KeyboardInterrupt
        with pytest.raises(KeyboardInterrupt):
            line.receive("ST01", tmp_path, files=1, total_bytes=1280, progress=progress)
        assert calls[-1].done < 1280 and len(calls) <= 3
        assert [a.station_id for a in line.poll()] == ["ST01"]  # no stop left over



def test_line_gone(station, tmp_path):
    write_files(tmp_path / "served", {"BIG.BIN": 1280})
    s = station("--station", f"ST01,serve={tmp_path / 'served'},block=64,delay=150")
    with tarvik32.Line(s.link, **LINE) as line:
        # the far end of the line disappears
        caught, elapsed = receive_interrupted(line, tmp_path, s.proc.kill, tarvik32.LineGone)
    assert caught.code == -1 and Cause.LINE_GONE in caught.causes
    assert elapsed < 2.0, elapsed  # at once, not after the reply timeouts and retries
