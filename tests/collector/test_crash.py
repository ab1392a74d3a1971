"""The collector killed (SIGKILL) in the middle of its work, then started
again: nothing lost, nothing delivered twice, the journal intact.

Two kinds of kill: at named points between the steps of a receive or a send
(the collector's own seam, TVK_COLLECTOR_CRASH_AT=POINT:N, which kills the
process the N-th time it passes POINT), each with what the restart must make
of it; and at seeded moments from outside while transfers run."""
import os
import random
import signal
import subprocess

import pytest

from harness import Collector, Station, config_expected, idle, line_table, rand_bytes, sha256, sha256_file, wait_until

SETTINGS = dict(poll_timeout=100, reply_timeout=500, retries=3)


class Scene:
    """One line: S1 serves files (each handed over once), S2 takes files; the
    collector's outbox for S2 is filled before its first start."""

    def __init__(self, work, served, queued):
        self.work, self.served, self.queued = work, served, queued
        d = os.path.join(work, "serve")
        os.makedirs(d)
        for name, data in served.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        self.station = Station(work, "pty", ["S1,serve=%s,once" % d, "S2"])
        self.c = Collector(work, [line_table("north", self.station.device, ["S1", "S2"], **SETTINGS)])
        outbox = os.path.join(self.c.data, "outbox", "S2")
        os.makedirs(outbox)
        for name, data in queued.items():
            with open(os.path.join(outbox, name), "wb") as f:
                f.write(data)

    def run_until_killed(self, point):
        self.c.start(env={"TVK_COLLECTOR_CRASH_AT": point}, wait=False)
        rc = self.c.wait_exit(120)
        assert rc == -signal.SIGKILL, "the collector did not stop at %s (exit %s): %s" % (point, rc, self.c.stderr())

    def finish(self):
        """Runs the collector until everything is settled, then stops it and the station."""
        self.c.start()
        try:
            wait_until(lambda: idle(self.c, ["S1", "S2"]), 180, "everything collected and settled after the restart")
            assert self.c.stop() == 0
        finally:
            self.c.kill()
        return {s["id"]: s for s in self.station.stop()["stations"]}

    def check(self, at_station):
        """The invariants after any crash: every served file journaled and in
        the inbox exactly once; every queued file settled, at the station at
        most once (exactly once when the journal says sent); no file left in
        a working folder; the journal intact. Returns the send states."""
        c = self.c
        rows = c.db("SELECT name, sha256, path FROM files WHERE station = 'S1'")
        assert sorted(r[0] for r in rows) == sorted(self.served), rows
        for name, digest, path in rows:
            assert digest == sha256(self.served[name]) and sha256_file(os.path.join(c.data, path)) == digest
        inbox = os.path.join(c.data, "inbox", "north", "S1")
        assert sorted(f for f in os.listdir(inbox) if not f.startswith(".")) == sorted(r[2].split("/")[-1] for r in rows)
        assert os.listdir(os.path.join(inbox, ".receiving")) == []
        assert sorted(at_station["S1"]["handed_over"]) == sorted(self.served)

        stored = [line.split(" ")[0] for line in at_station["S2"]["stored"]]
        states = {}
        for name, data in self.queued.items():
            found = c.db("SELECT state, sha256, path, companion_of FROM sends WHERE station = 'S2' AND name = ? "
                         "ORDER BY id DESC LIMIT 1", name)
            assert found, name + " is not in the journal"
            state, digest, path, companion = found[0]
            assert digest == sha256(data)
            copies = stored.count(name)
            assert copies <= 1, "%s delivered %d times" % (name, copies)
            assert state in ("sent", "in_doubt"), (name, state)
            where = "sent" if state == "sent" else "failed"
            assert path.startswith("%s/S2/" % where) and sha256_file(os.path.join(c.data, path)) == digest, (name, path)
            if state == "sent":
                assert copies == 1, name
                kept = os.path.join(self.station.store, "S2", name)
                with open(kept, "rb") as f:
                    got = f.read()
                assert got == (config_expected(data) if name == "CONFIG.VQX" else data) or name.endswith(".MOT")
            states[name] = state
        assert os.listdir(os.path.join(c.data, "outbox", "S2", ".sending")) == []
        assert [f for f in os.listdir(os.path.join(c.data, "outbox", "S2")) if not f.startswith(".")] == []
        assert c.db("PRAGMA integrity_check") == [("ok",)]
        return states


def workload():
    served = {"A.DAT": rand_bytes(9000, 11), "B.LOG": b"line of a log\r\n" * 400, "C.DAT": rand_bytes(700, 12)}
    queued = {"BIG.BIN": rand_bytes(20000, 13), "CONFIG.VQX": b"CONFIG.VQX\r\na=1\r\nb=2\r\nc=3\r\n",
              "SMALL.BIN": rand_bytes(100, 14), "PROG.MOT": b"S00600004844521B\r\nS1130000" + b"00" * 16 + b"EC\r\nS9030000FC\r\n",
              "PROG.MAP": b"MAP\r\nR  H 00100000\r\n"}
    return served, queued


# Where the collector dies, and what the restart must make of the queued files.
POINTS = [
    ("receive.progress:3", {}),          # in the middle of a file: its temporary file goes, S1 offers it again
    ("receive.after_call:1", {}),        # files in .receiving, not journaled yet
    ("receive.after_commit:2", {}),      # journaled as moving, not moved
    ("receive.after_move:1", {}),        # moved, not marked stored
    ("send.after_staging:1", {}),        # in .sending, not journaled: back to the outbox
    ("send.after_intent:1", {}),         # journaled, no call made: back to the outbox
    ("send.before_call:1", {}),          # handed over, nothing on the line yet: sent again
    ("send.progress:3", {}),             # BIG.BIN cut before its last block: sent again
    ("send.after_call:1", {"BIG.BIN": "in_doubt"}),  # acknowledged, not journaled: in doubt, never twice
    ("send.after_result:2", {}),         # journaled as sent, not moved
    ("send.after_move:1", {}),           # moved, not marked moved
]


@pytest.mark.parametrize("point,expected", POINTS, ids=[p for p, _ in POINTS])
def test_killed_at_a_point_then_restarted(tmp_path, point, expected):
    served, queued = workload()
    scene = Scene(str(tmp_path), served, queued)
    try:
        scene.run_until_killed(point)
        states = scene.check(scene.finish())
    finally:
        scene.c.kill()
        scene.station.kill()
    for name in queued:
        assert states[name] == expected.get(name, "sent"), (name, states)
    if point.startswith("receive.progress"):
        assert scene.c.journal_events("partial_removed"), "the cut-off receive's temporary file was not removed"
    if point == "send.after_call:1":
        doubt = scene.c.journal_events("file_in_doubt")
        assert doubt and "queue it again" in doubt[0]["message"]


def test_a_file_offered_again_after_a_crash_is_kept_once(tmp_path):
    """A whole file left in .receiving by a crash just before the station saw
    its acknowledgement: the restart journals it, the station offers it
    again, and the second copy is dropped as the same file."""
    served = {"ONCE.DAT": rand_bytes(3000, 21)}
    scene = Scene(str(tmp_path), served, {})
    staged = os.path.join(scene.c.data, "inbox", "north", "S1", ".receiving")
    os.makedirs(staged)
    with open(os.path.join(staged, "ONCE.DAT"), "wb") as f:
        f.write(served["ONCE.DAT"])
    try:
        scene.check(scene.finish())
    finally:
        scene.c.kill()
        scene.station.kill()
    assert scene.c.db("SELECT COUNT(*) FROM files")[0][0] == 1
    dup = scene.c.journal_events("file_duplicate")
    assert len(dup) == 1 and dup[0]["data"]["name"] == "ONCE.DAT"
    assert scene.c.journal_events("reconciled")


@pytest.mark.parametrize("seed", [int(os.environ.get("TVK_COLLECTOR_CRASH_SEED", 0)) or s for s in (1, 2)])
def test_killed_at_seeded_moments(tmp_path, seed):
    """SIGKILL from outside at seeded moments while receives and sends run,
    several times over, then a run to the end."""
    rng = random.Random(seed)
    served = {"F%d.DAT" % i: rand_bytes(rng.randrange(1, 12000), seed * 100 + i) for i in range(6)}
    queued = {"Q%d.BIN" % i: rand_bytes(rng.randrange(1, 15000), seed * 200 + i) for i in range(5)}
    queued["CONFIG.VQX"] = b"CONFIG.VQX\r\n" + b"key=value\r\n" * 40
    scene = Scene(str(tmp_path), served, queued)
    c = scene.c
    try:
        for _ in range(8):
            c.start()
            # A moment within the busy part: after a transfer has begun.
            wait_until(lambda: any(s["transfer"] for s in c.stations().values()) or idle(c, ["S1", "S2"]), 60,
                       "a transfer to start")
            # The seeded moment: this long into it (the collector may finish first).
            try:
                c.proc.wait(timeout=rng.uniform(0.0, 0.8))
            except subprocess.TimeoutExpired:
                pass
            c.kill()
        states = scene.check(scene.finish())
    finally:
        c.kill()
        scene.station.kill()
    assert set(states.values()) <= {"sent", "in_doubt"}
