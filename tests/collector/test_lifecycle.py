"""The collector as a service: its configuration checked with every problem
named, one collector per data folder, a journal of a newer schema refused,
a line that goes away and comes back (the other line untouched), a station
that goes silent and returns, and the stop on SIGTERM (a second signal
forces)."""
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

from harness import Collector, Station, line_table, listening, rand_bytes, tool, wait_until


def check(path):
    return subprocess.run([tool("tarvik-collector"), "--config", path, "--check"], capture_output=True, text=True,
                          timeout=30)


GOOD_LINE = '[[line]]\nname = "north"\ndevice = "/dev/ttyUSB0"\nstations = ["ST0001"]\n'
BAD_CONFIGS = [
    ('data = "d"\n', ["line: no [[line]] table"]),
    ('colour = "blue"\n' + GOOD_LINE, [":1: colour: unknown key"]),
    (GOOD_LINE + 'baud = 9601\n', [":5: line[0].baud: 9601 is not a line speed"]),
    (GOOD_LINE + 'poll_timeout = 20\nretries = "3"\n', [":5: line[0].poll_timeout: 20 is out of range (30..300)",
                                                        ":6: line[0].retries: must be a whole number"]),
    (GOOD_LINE + 'parity = "mark"\n', [":5: line[0].parity: must be \"none\", \"odd\" or \"even\""]),
    ('[[line]]\nname = "no/slash"\nstations = ["A"]\n', [":2: line[0].name: may hold only letters",
                                                         "line[0].device: is missing"]),
    (GOOD_LINE + GOOD_LINE, ["line[1].name: 'north' names another line too", "line[1].device: '/dev/ttyUSB0' is another",
                             "'ST0001' is on line 'north' too"]),
    ('[[line]]\nname = "a"\ndevice = "x"\nstations = ["TOOLONG1", "A/B", "", {label = "x"}]\n',
     ["stations[0]: 'TOOLONG1' is not a station ID", "stations[1]: 'A/B': a station ID here", "stations[3].id: is missing"]),
    ('[[line]]\nname = "a"\ndevice = "x"\nstations = []\n', ["stations: is empty"]),
    ('[[line]]\nname = "a"\ndevice = "x"\nstations = ["S1", "S1"]\n', [":4: line[0].stations: 'S1' is listed twice"]),
    ('[http]\nlisten = "8480"\n' + GOOD_LINE, ["http.listen: '8480' is not HOST:PORT"]),
    ('[http]\nlisten = "0.0.0.0:8480"\n' + GOOD_LINE, ["http.listen: '0.0.0.0' is not a loopback address"]),
    ('[http]\ntoken_file = "/nonexistent/token"\n' + GOOD_LINE, ["http.token_file: cannot read /nonexistent/token"]),
    ('[http]\nupload_limit = "lots"\n' + GOOD_LINE, ["http.upload_limit: must be a size"]),
    ('data = \n', ["expected"]),  # a TOML syntax error, with its line
]


@pytest.mark.parametrize("text,problems", BAD_CONFIGS, ids=[str(i) for i in range(len(BAD_CONFIGS))])
def test_every_problem_of_a_configuration_is_named_with_its_line_and_key(tmp_path, text, problems):
    path = tmp_path / "c.toml"
    path.write_text(text)
    p = check(str(path))
    assert p.returncode == 2, p.stdout
    for words in problems:
        assert words in p.stderr, (words, p.stderr)
    for line in p.stderr.splitlines():
        assert line.startswith("tarvik-collector: %s" % path), line


def test_check_says_what_a_good_configuration_sets_up(tmp_path):
    token = tmp_path / "token"
    token.write_text("0123456789abcdef0123\n")
    path = tmp_path / "c.toml"
    path.write_text('data = "/srv/tarvik"\n[http]\nlisten = "0.0.0.0:8480"\ntoken_file = "%s"\n' % token + GOOD_LINE
                    + 'baud = 19200\nparity = "even"\n')
    p = check(str(path))
    assert p.returncode == 0, p.stderr
    assert "valid: 1 line, 1 station" in p.stdout and "/srv/tarvik" in p.stdout
    assert "0.0.0.0:8480 (token required)" in p.stdout and "19200 bit/s 8E1" in p.stdout
    assert not os.path.exists("/srv/tarvik"), "--check makes nothing"


def test_command_line():
    run = lambda *a: subprocess.run([tool("tarvik-collector")] + list(a), capture_output=True, text=True, timeout=30)
    p = run("--version")
    assert p.returncode == 0 and re.fullmatch(r"tarvik-collector \d+\.\d+\.\d+\n", p.stdout)
    p = run("--help")
    assert p.returncode == 0 and "--config FILE" in p.stdout and "--check" in p.stdout
    for args, words in (([], "--config FILE is needed"), (["--config"], "--config"), (["--bogus"], "--bogus")):
        p = run(*args)
        assert p.returncode == 2 and words in p.stderr, (args, p.stderr)


def test_one_collector_per_data_folder_and_no_newer_journal(tmp_path):
    station = Station(str(tmp_path), "pty", ["S1"])
    c = Collector(str(tmp_path), [line_table("north", station.device, ["S1"])])
    try:
        c.start()
        second = Collector(str(tmp_path), [line_table("north", station.device, ["S1"])], data=c.data)
        p = subprocess.run([tool("tarvik-collector"), "--config", second.config], capture_output=True, text=True, timeout=30)
        assert p.returncode == 1 and "another collector uses the data folder" in p.stderr
        assert "pid %d" % c.proc.pid in p.stderr
        assert c.stop() == 0
        con = sqlite3.connect(os.path.join(c.data, "journal.sqlite"))
        con.execute("PRAGMA user_version = 99")
        con.commit()
        con.close()
        p = subprocess.run([tool("tarvik-collector"), "--config", c.config], capture_output=True, text=True, timeout=30)
        assert p.returncode == 1 and "has schema version 99" in p.stderr and "newer collector" in p.stderr
    finally:
        c.kill()
        station.stop()


def test_a_line_that_goes_away_and_comes_back_the_other_untouched(tmp_path):
    work = str(tmp_path)
    a = Station(work, "a", ["A1"])
    b = Station(work, "b", ["B1"], listen="tcp://127.0.0.1:0")
    port = int(b.device.rsplit(":", 1)[1])
    c = Collector(work, [line_table("pty", a.device, ["A1"], poll_timeout=50),
                         line_table("tcp", b.device, ["B1"], poll_timeout=50)])
    try:
        c.start()
        wait_until(lambda: all(s["online"] for s in c.stations().values()), 30, "both stations online")
        # The pseudo-terminal goes (its far end hangs up) and the TCP line drops.
        a.kill()
        b.kill()
        # Killed, the emulator leaves its link behind; the pseudo-terminal it
        # named may meanwhile be another program's (tests run side by side):
        # the device is gone, as an unplugged adapter's is.
        os.unlink(a.link)
        lines = lambda: {l["name"]: l for l in c.get("/api/lines")}
        wait_until(lambda: all(l["status"] == "down" for l in lines().values()), 30, "both lines down")
        down_at = time.monotonic()
        polls_before = None
        b.start()  # the TCP line comes back at once, on the same port
        wait_until(lambda: listening(port), 10, "the station to listen again")
        wait_until(lambda: lines()["tcp"]["status"] == "up", 30, "the TCP line to be reopened")
        polls_before = lines()["tcp"]["polls"]
        # The pseudo-terminal line keeps trying, each time after twice the wait.
        wait_until(lambda: time.monotonic() - down_at > 6.5, 10, "a while down", step=0.5)
        a.start()
        wait_until(lambda: lines()["pty"]["status"] == "up", 60, "the pseudo-terminal line to be reopened")
        assert lines()["tcp"]["polls"] > polls_before, "the other line went on polling meanwhile"
        assert lines()["tcp"]["status"] == "up"
        metrics = c.request("GET", "/metrics")[1].decode()
        failed = int(re.search(r'tarvik_open_failures_total\{line="pty"\} (\d+)', metrics).group(1))
        # Down for about 7 s: tries after 1, 2 and 4 s (the first try at once).
        assert 2 <= failed <= 5, failed
        assert re.search(r'tarvik_line_drops_total\{line="pty"\} 1\b', metrics)
        wait_until(lambda: all(s["online"] for s in c.stations().values()), 30, "both stations online again")
        kinds = [(e["kind"], e["line"]) for e in c.events()]
        assert kinds.count(("line_down", "pty")) == 1 and kinds.count(("line_up", "pty")) == 2
        assert kinds.count(("line_up", "tcp")) == 2
    finally:
        c.stop()
        a.kill()
        b.kill()


def test_a_station_that_goes_silent_and_returns(tmp_path):
    work = str(tmp_path)
    # S2's poll replies 4 to 9 are lost: three misses make it offline, the next answer online again.
    st = Station(work, "pty", ["S1", "S2"], extra=["--fault", "silence@poll_reply,station=S2,nth=4,count=6"])
    c = Collector(work, [line_table("north", st.device, ["S1", "S2"], poll_timeout=50, offline_after=3)])
    try:
        c.start()
        wait_until(lambda: [e for e in c.events("station_online") if e["station"] == "S2"][1:], 60,
                   "S2 to go offline and come back")
        s2 = [(e["kind"], e["data"]) for e in c.events() if e["station"] == "S2" and e["kind"].startswith("station_")]
        assert [k for k, _ in s2] == ["station_online", "station_offline", "station_online"], s2
        assert s2[1][1]["missed_polls"] == 3
        assert [e["kind"] for e in c.events() if e["station"] == "S1" and e["kind"].startswith("station_")] == ["station_online"]
        assert c.stations()["S2"]["online"] is True
    finally:
        c.stop()
        st.stop()


def test_sigterm_ends_the_exchange_within_twice_the_reply_timeout_and_a_second_signal_forces(tmp_path):
    work = str(tmp_path)
    st = Station(work, "pty", ["S1"])
    c = Collector(work, [line_table("north", st.device, ["S1"], reply_timeout=1000)])
    outbox = os.path.join(c.data, "outbox", "S1")
    os.makedirs(outbox)
    with open(os.path.join(outbox, "LONG.BIN"), "wb") as f:
        f.write(rand_bytes(400000, 1))  # some 16 s on the line
    try:
        c.start()
        wait_until(lambda: (c.stations()["S1"]["transfer"] or {}).get("done", 0) > 20000, 60, "the send to be under way")
        t0 = time.monotonic()
        rc = c.stop(signal.SIGTERM)
        took = time.monotonic() - t0
        # The library ends the exchange when the wait under way reaches its
        # deadline (twice the reply timeout at most), then sends its EOT;
        # the rest of the transfer (some 14 s more) is not waited for.
        assert rc == 0 and took < 2 * 1.0 + 1.5, (rc, took)
        rows = c.db("SELECT state, cause FROM sends WHERE name = 'LONG.BIN'")
        assert rows == [("returned", "stopped before it was sent")], rows
        assert os.listdir(outbox) == ["LONG.BIN"] or sorted(os.listdir(outbox)) == [".sending", "LONG.BIN"]
        assert [e for e in c.journal_events("collector_stopped")]
    finally:
        c.kill()
    summary = st.stop()["stations"][0]
    assert all(not f["whole"] for f in summary["files"]), "a stopped send never leaves a whole file"


def test_a_second_signal_ends_the_collector_at_once(tmp_path):
    """While a line is still connecting (a server whose queue is full does not
    answer: the open waits for its 3 s), the first SIGTERM waits for it; a
    second one ends the collector at once, by that signal."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    port = server.getsockname()[1]
    fillers = []
    for _ in range(3):  # the accept queue full: further connections hang
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        fillers.append(s)
    c = Collector(str(tmp_path), [line_table("north", "tcp://127.0.0.1:%d" % port, ["S1"])])
    try:
        c.start()
        t0 = time.monotonic()
        c.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: "stopping (SIGTERM)" in c.stderr(), 10, "the first signal to be taken", step=0.01)
        c.proc.send_signal(signal.SIGTERM)
        assert c.wait_exit(10) == -signal.SIGTERM
        assert time.monotonic() - t0 < 2.5, "it did not wait for the open"
    finally:
        c.kill()
        for s in fillers + [server]:
            s.close()
