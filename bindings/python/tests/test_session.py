"""A whole session through the Python layer against tarvik-station: poll,
receive with progress, send, disconnect; the station table as a list."""
import os
import random

import pytest

import tarvik32
from conftest import LINE


def write_files(directory, sizes, seed=1):
    rng = random.Random(seed)
    directory.mkdir(parents=True, exist_ok=True)
    out = {}
    for name, size in sizes.items():
        data = bytes(rng.getrandbits(8) for _ in range(size))
        (directory / name).write_bytes(data)
        out[name] = data
    return out


def test_whole_session(station, tmp_path):
    served = write_files(tmp_path / "served", {"A.BIN": 5000, "B.TXT": 17, "C.DAT": 2100})
    outgoing = write_files(tmp_path / "out", {"X.BIN": 3000, "Y.BIN": 1, "Z.TXT": 40}, seed=2)
    store = tmp_path / "store"
    s = station("--station", f"ST01,serve={tmp_path / 'served'},block=1024", "--station", "ST02,reply=short",
                "--store", str(store))

    with tarvik32.Line(s.link, stations=["ST01", "ST02"], **LINE) as line:
        assert list(line.stations) == ["ST01", "ST02"]
        answers = line.poll()
        assert [a.station_id for a in answers] == ["ST01", "ST02"]
        st01, st02 = answers
        assert (st01.file_count, st01.total_bytes, st01.short_reply) == (3, 5000 + 17 + 2100, False)
        assert st02.short_reply and st02.file_count is None and st02.total_bytes is None
        assert line.error_word == 0

        seen = []
        incoming = tmp_path / "in"
        incoming.mkdir()
        received = line.receive(st01, incoming, progress=seen.append)
        assert sorted(f.name for f in received) == sorted(served)
        for f in received:
            assert pathlib_read(f.path) == served[f.name] and f.size == len(served[f.name])
        assert seen, "no progress message"
        assert seen[0].percent == 0 and seen[-1].percent == 100 and seen[-1].done == st01.total_bytes
        assert [p.done for p in seen] == sorted(p.done for p in seen)
        assert {p.file for p in seen if p.file} <= set(served)

        progress = []
        sent = line.send("ST02", str(tmp_path / "out" / "*.BIN"), progress=progress.append)
        assert [f.name for f in sent] == ["X.BIN", "Y.BIN"]  # in name order, as the library sends
        for name in ["X.BIN", "Y.BIN"]:
            assert (store / "ST02" / name).read_bytes() == outgoing[name]
        assert not (store / "ST02" / "Z.TXT").exists()
        assert progress[-1].done == 3001 and progress[-1].percent == 100

        line.disconnect("ST01")
        line.disconnect()


def pathlib_read(path):
    with open(path, "rb") as f:
        return f.read()


def test_station_table_is_a_list(station):
    s = station("--station", "ST01")
    with tarvik32.Line(s.link, **LINE) as line:
        table = line.stations
        table.extend(["A1", "B2", "C3"])
        assert len(table) == 3 and table[1] == "B2" and table[-1] == "C3"
        del table[0]
        table.insert(0, "Z9")
        table[2] = "D4"
        assert list(table) == ["Z9", "B2", "D4"]
        line.stations = ["ST01"]
        assert table == ["ST01"]
        table.clear()
        assert len(table) == 0
        with pytest.raises(ValueError):
            table.append("SEVENCH")  # longer than an ID


def test_poll_goes_round_the_ring(station):
    s = station("--station", "ST01", "--station", "ST02", "--station", "ST03")
    with tarvik32.Line(s.link, stations=["ST01", "ST02", "ST03"], **LINE) as line:
        assert [a.station_id for a in line.poll(2)] == ["ST01", "ST02"]
        assert line.position == 3
        assert [a.station_id for a in line.poll(2)] == ["ST03", "ST01"]


def test_poll_all_walks_a_ring_longer_than_one_call(station):
    ids = [f"M{i:02}" for i in range(20)]
    s = station(*sum((["--station", i] for i in ids), []))
    with tarvik32.Line(s.link, stations=ids[:10] + ["GHOST"] + ids[10:], **LINE) as line:
        assert len(line.poll()) == 16, "one call takes at most 16 answers"
        line.position = 1
        got = line.poll_all()
        assert sorted(a.station_id for a in got) == ids and len(got) == 20
        assert line.position == 1, "a whole round ends where it began"


def test_receive_asks_the_station_for_its_counts(station, tmp_path):
    served = write_files(tmp_path / "served", {"ONE.BIN": 300})
    s = station("--station", f"ST05,serve={tmp_path / 'served'}")
    with tarvik32.Line(s.link, **LINE) as line:
        line.stations = ["OTHER"]
        got = line.receive("ST05", tmp_path)
        assert [(f.name, f.size) for f in got] == [("ONE.BIN", 300)]
        assert list(line.stations) == ["OTHER"]  # the table is put back


def test_version_matches_the_library_build():
    cache = os.environ.get("TVK_BUILD_DIR")
    if not cache:
        pytest.skip("no build directory to compare with")
    text = open(os.path.join(cache, "CMakeCache.txt")).read()
    assert f"CMAKE_PROJECT_VERSION:STATIC={tarvik32.__version__}\n" in text
