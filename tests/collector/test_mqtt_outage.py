"""Nothing lost while the broker is away: the broker is stopped for 20
seconds in the middle of transfers and started again, and every message
arrives afterwards, none twice; the same with the collector killed (-9)
while the broker is down. Meanwhile the line goes on as if nothing
happened."""
import os
import signal
import time

import pytest

from harness import Collector, Station, idle, line_table, rand_bytes, serve, sha256, wait_until
from mqtt_harness import Broker, Subscriber, ids_in_outbox, mqtt_table, outbox, retained

SETTINGS = dict(poll_timeout=50, reply_timeout=500, retries=3)
OUTAGE_S = 20
BASE = "tarvik/outage"


def served_files():
    """Enough for a minute of the line: two stations with twelve files each
    (a receive takes all of a station's files in one call), and files to send."""
    return ({"R1": {"R1F%02d.DAT" % i: rand_bytes(16000 + i, 100 + i) for i in range(12)},
             "R2": {"R2F%02d.DAT" % i: rand_bytes(12000 + i, 200 + i) for i in range(12)}},
            [("Q%02d.BIN" % i, rand_bytes(9000 + i, 300 + i)) for i in range(8)])


def file_messages(sub):
    return [m for m in sub.under(BASE) if m.topic.endswith("/file")]


def by_id(messages):
    out = {}
    for m in messages:
        out.setdefault(m.body["id"], []).append(m)
    return out


@pytest.mark.parametrize("kill", [False, True], ids=["broker-stopped", "collector-killed-meanwhile"])
def test_the_broker_away_for_20_s_mid_transfer_loses_nothing(tmp_path, kill):
    work = str(tmp_path)
    served, queued = served_files()
    dirs = {sid: serve(work, sid, files) for sid, files in served.items()}
    broker = Broker(work)
    station = Station(work, "pty", ["R1,serve=%s,once" % dirs["R1"], "R2,serve=%s,once" % dirs["R2"], "S1"])
    sub = Subscriber(broker.port, BASE + "/#", "historian-%d" % os.getpid())
    c = Collector(work, [line_table("north", station.device, ["R1", "R2", "S1"], **SETTINGS)],
                  tables=mqtt_table(broker.url, BASE))
    try:
        c.start()
        status, answer = c.upload("S1", queued)
        assert status == 201, answer
        # In the middle of transfers: the first file's message is out.
        wait_until(lambda: file_messages(sub), 60, "the first file message")
        assert c.db("SELECT COUNT(*) FROM files")[0][0] < sum(len(f) for f in served.values()), "no longer mid-transfer"
        broker.stop()
        stopped_at = time.monotonic()
        # Messages whose PUBACK the stop may have cut off (QoS 1 sends them again).
        in_flight = ids_in_outbox(c)
        files_then = c.db("SELECT COUNT(*) FROM files")[0][0]
        # The line goes on: more files arrive while the broker is away, and wait in the outbox.
        wait_until(lambda: c.db("SELECT COUNT(*) FROM files")[0][0] > files_then, 60, "a file while the broker is away")
        wait_until(lambda: c.get("/api/mqtt")["status"] != "up", 10, "the link to see the broker gone")
        assert outbox(c)
        if kill:
            wait_until(lambda: any(s["transfer"] for s in c.stations().values()), 30, "a transfer under way")
            c.proc.send_signal(signal.SIGKILL)
            c.wait_exit()
            waiting = len(outbox(c))
            c.start()
            assert len(outbox(c)) >= waiting, "a restart keeps what waits for the broker"
        assert time.monotonic() - stopped_at < OUTAGE_S, "the scene took longer than the outage"
        time.sleep(OUTAGE_S - (time.monotonic() - stopped_at))  # the outage itself: the broker is away this long
        broker.start()
        everyone = ["R1", "R2", "S1"]
        wait_until(lambda: idle(c, everyone), 180, "every file collected and sent")
        wait_until(lambda: not outbox(c), 120, "the outbox to drain after the broker came back")
        events = {r[0]: r[1] for r in c.db("SELECT id, kind FROM events WHERE kind != 'mqtt_refused'")}
        rows = c.db("SELECT id, station, name, sha256 FROM files")
        wait_until(lambda: set(events) <= set(by_id(sub.under(BASE + "/events"))), 60, "every event at the subscriber")
        wait_until(lambda: set(r[0] for r in rows) <= set(by_id(file_messages(sub))), 60, "every file message")
        files = by_id(file_messages(sub))
        got_events = by_id(sub.under(BASE + "/events"))

        # Every file once in the journal, as served, and its message arrived.
        assert sorted(r[2] for r in rows) == sorted(n for f in served.values() for n in f)
        for fid, sid, name, digest in rows:
            assert digest == sha256(served[sid][name])
            assert files[fid][0].body["sha256"] == digest and files[fid][0].topic == "%s/north/%s/file" % (BASE, sid)
        # None twice, but for a message the broker's stop caught in flight
        # (taken, not yet acknowledged): QoS 1 sends that one again, and its
        # id tells the copies apart. The broker's own redelivery of what it
        # had not handed over yet carries its DUP flag.
        for kind, got, caught in (("file", files, in_flight["file"]), ("event", got_events, in_flight["events"])):
            twice = {i: len(ms) for i, ms in got.items() if len([m for m in ms if not m.dup]) > 1 and i not in caught}
            assert not twice, "%s messages that came twice: %s" % (kind, twice)
        assert set(got_events) - set(events) == set(), "an event the journal does not hold"
        # Every station's state, retained, up to date.
        states = retained(broker.port, BASE + "/north/+/state")
        for sid in ("R1", "R2", "S1"):
            assert states["%s/north/%s/state" % (BASE, sid)]["online"] is True
            assert states["%s/north/%s/state" % (BASE, sid)]["files_waiting"] == 0
        assert retained(broker.port, BASE + "/collector/state")[BASE + "/collector/state"]["online"] is True
        kinds = [c.db("SELECT kind FROM events WHERE id = ?", i)[0][0] for i in sorted(events)]
        assert "mqtt_down" in kinds and kinds.count("mqtt_up") >= 2
        assert c.stop() == 0
    finally:
        c.kill()
        sub.close()
        broker.stop()
    summary = {s["id"]: s for s in station.stop()["stations"]}
    for sid in served:
        assert sorted(summary[sid]["handed_over"]) == sorted(served[sid])
    stored = [line.split(" ")[0] for line in summary["S1"]["stored"]]
    assert all(stored.count(n) <= 1 for n, _ in queued), stored
    assert c.db("PRAGMA integrity_check") == [("ok",)]
