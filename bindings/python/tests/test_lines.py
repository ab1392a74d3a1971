"""Two Lines in one process, each a line of the library's own, driven from
two threads at once against two tarvik-station instances: each line polls,
receives and sends its own files with its own progress, and a stop asked of
one line leaves the other running."""
import threading

import pytest

import tarvik32
from conftest import LINE
from test_session import write_files


def session(link, tmp_path, name, seed, progress_seen, results, stop_first_receive=False):
    """Poll, receive with progress, send; what happened goes to results[name]."""
    try:
        with tarvik32.Line(link, stations=["ST01", "ST02"], **LINE) as line:
            answers = line.poll()
            incoming = tmp_path / f"in-{name}"
            incoming.mkdir()

            def seen(p):
                progress_seen.append(p)
                if stop_first_receive and p.done > 0:
                    line.stop()

            try:
                received = line.receive(answers[0], incoming, progress=seen)
            except tarvik32.Stopped:
                received = None
            sent = line.send("ST02", str(tmp_path / f"out-{name}" / "*.BIN"))
            results[name] = ([a.station_id for a in answers], received, sent, line.error_word)
    except BaseException as e:  # reported by the main thread
        results[name] = e


def start_station(station, tmp_path, name, seed):
    served = write_files(tmp_path / f"served-{name}", {"A.BIN": 20000 + seed, "B.BIN": 3000 + seed}, seed=seed)
    outgoing = write_files(tmp_path / f"out-{name}", {"X.BIN": 4000 + seed}, seed=seed + 10)
    store = tmp_path / f"store-{name}"
    s = station("--station", f"ST01,serve={tmp_path / f'served-{name}'},block=1024", "--station", "ST02",
                "--store", str(store))
    return s, served, outgoing, store


def run_both(station, tmp_path, stop_first_receive_of=None):
    lines = {}
    for name, seed in (("a", 1), ("b", 2)):
        lines[name] = start_station(station, tmp_path, name, seed)
    progress = {"a": [], "b": []}
    results = {}
    threads = [threading.Thread(target=session, args=(lines[n][0].link, tmp_path, n, seed, progress[n], results,
                                                      n == stop_first_receive_of))
               for n, seed in (("a", 1), ("b", 2))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
        assert not t.is_alive(), "a line did not finish"
    for name, r in results.items():
        if isinstance(r, BaseException):
            raise r
    return lines, progress, results


def test_two_lines_on_two_threads_each_move_their_own_files(station, tmp_path):
    lines, progress, results = run_both(station, tmp_path)
    for name in ("a", "b"):
        _, served, outgoing, store = lines[name]
        answered, received, sent, error_word = results[name]
        assert answered == ["ST01", "ST02"] and error_word == 0
        assert sorted(f.name for f in received) == sorted(served)
        for f in received:
            assert open(f.path, "rb").read() == served[f.name], (name, f.name)
        assert [f.name for f in sent] == ["X.BIN"]
        assert (store / "ST02" / "X.BIN").read_bytes() == outgoing["X.BIN"]
        # Each line's progress is its own: its total, in order, up to 100 %.
        steps = progress[name]
        assert steps and steps[-1].percent == 100 and steps[-1].done == sum(map(len, served.values()))
        assert [p.done for p in steps] == sorted(p.done for p in steps)
        assert {p.file for p in steps if p.file} <= set(served)


def test_a_stop_asked_of_one_line_leaves_the_other_running(station, tmp_path):
    lines, progress, results = run_both(station, tmp_path, stop_first_receive_of="a")
    assert results["a"][1] is None, "line a was stopped"
    assert [f.name for f in results["a"][2]] == ["X.BIN"], "and its next call works"
    _, served_b, _, _ = lines["b"]
    assert sorted(f.name for f in results["b"][1]) == sorted(served_b)
    assert results["b"][3] == 0
