"""Files flowing both ways on three lines at once: a pseudo-terminal,
tarvik-station --listen tcp://, and ser2net with RFC 2217 in front of a
pseudo-terminal; several stations each, the emulator's faults on. Afterwards
the journal, the data folder and the emulator's own summaries agree file for
file (SHA-256)."""
import os
import subprocess

import pytest

from harness import (SER2NET, Collector, Ser2net, Station, config_expected, idle, line_table, rand_bytes, serve,
                     sha256, sha256_file, wait_until)

FAULTS = ["--seed", "7", "--fault-rate", "0.02", "--corrupt-rate", "0.0003"]
SETTINGS = dict(poll_timeout=100, reply_timeout=500, retries=4)


def mot_of(work, image):
    """A real S-record file of `image` (objcopy) and its map."""
    raw = os.path.join(work, "image.bin")
    with open(raw, "wb") as f:
        f.write(image)
    mot = os.path.join(work, "image.mot")
    subprocess.run(["objcopy", "-I", "binary", "-O", "srec", raw, mot], check=True)
    with open(mot, "rb") as f:
        return f.read(), b"MAP OF PROG\r\nR  H 00100000\r\n"


@pytest.mark.skipif(not SER2NET, reason="ser2net is not installed")
def test_three_lines_files_both_ways_with_faults(tmp_path):
    work = str(tmp_path)
    served = {
        "P1": {"MEASURE.LOG": b"T=21.5;H=40\r\n" * 300, "SAMPLES.DAT": rand_bytes(9000, 1)},
        "P2": {"EVENTS.TXT": b"door open\r\n" * 50},
        "T1": {"A.DAT": rand_bytes(4100, 2), "B.DAT": rand_bytes(2048, 3), "C.DAT": b""},
        "R1": {"LOG1.TXT": rand_bytes(6000, 4)},
    }
    dirs = {s: serve(work, s, f) for s, f in served.items()}
    pty = Station(work, "pty", ["P1,serve=%s,once" % dirs["P1"], "P2,serve=%s,once" % dirs["P2"], "P3"], extra=FAULTS)
    tcp = Station(work, "tcp", ["T1,serve=%s,once" % dirs["T1"], "T2"], listen="tcp://127.0.0.1:0", extra=FAULTS)
    far = Station(work, "rfc", ["R1,serve=%s,once" % dirs["R1"], "R2", "R3"], extra=FAULTS)
    s2n = Ser2net(far.work, os.path.realpath(far.link))
    c = Collector(work, [line_table("pty", pty.device, ["P1", "P2", "P3"], **SETTINGS),
                         line_table("tcp", tcp.device, ["T1", "T2"], **SETTINGS),
                         line_table("rfc", s2n.url, ["R1", "R2", "R3"], **SETTINGS)],
                  top="send_attempts = 10")
    try:
        c.start()
        mot, mot_map = mot_of(work, rand_bytes(3000, 5))
        config = b"CONFIG.VQX\r\nmode = auto\r\nid=p3\r\n"
        uploads = {
            "P3": [("FIRM.BIN", rand_bytes(7000, 6)), ("CONFIG.VQX", config)],
            "T2": [("PROG.MAP", mot_map), ("PROG.MOT", mot), ("EMPTY.BIN", b"")],
            "R2": [("BULK.BIN", rand_bytes(5000, 7))],
            "P1": [("BACK.BIN", rand_bytes(2500, 8))],  # a station that serves files takes files too
        }
        for station, files in uploads.items():
            status, answer = c.upload(station, files)
            assert status == 201, answer
        everyone = ["P1", "P2", "P3", "T1", "T2", "R1", "R2"]
        wait_until(lambda: idle(c, everyone), 300, "every file collected and every queued file settled")
        assert c.stop() == 0
    finally:
        c.kill()
        s2n.stop()
    summaries = {name: st.stop() for name, st in (("pty", pty), ("tcp", tcp), ("rfc", far))}
    at_station = {s["id"]: s for summary in summaries.values() for s in summary["stations"]}

    # Received: each served file exactly once in the journal and the inbox,
    # and handed over exactly once by its station.
    rows = c.db("SELECT line, station, name, size, sha256, path FROM files")
    for station, files in served.items():
        mine = [r for r in rows if r[1] == station]
        assert sorted(r[2] for r in mine) == sorted(files), (station, mine)
        for line, _, name, size, digest, path in mine:
            assert digest == sha256(files[name]) and size == len(files[name]), name
            assert sha256_file(os.path.join(c.data, path)) == digest, path
            assert path.startswith("inbox/%s/%s/" % (line, station))
        assert sorted(at_station[station]["handed_over"]) == sorted(files), at_station[station]
    inbox_files = [f for root, _, fs in os.walk(os.path.join(c.data, "inbox")) for f in fs]
    assert len(inbox_files) == len(rows), "nothing in the inbox but what the journal lists"

    # Sent: each upload settled; a sent file is at its station exactly once, as it went.
    sends = {(r[0], r[1]): r[2:] for r in c.db("SELECT station, name, state, sha256, path FROM sends WHERE companion_of IS NULL")}
    sent = 0
    for station, files in uploads.items():
        # What the station stored: files that arrived whole (a .MOT as its converted stream).
        stored = [line.split(" ")[0] for line in at_station[station]["stored"]]
        for name, data in files:
            state, digest, path = sends[(station, name)]
            assert digest == sha256(data)
            copies = [n for n in stored if n == name]
            assert state in ("sent", "in_doubt", "failed"), (name, state)
            assert len(copies) <= 1, "%s reached %s %d times" % (name, station, len(copies))
            if state == "sent":
                sent += 1
                assert len(copies) == 1, (station, name)
                assert path.startswith("sent/%s/" % station) and sha256_file(os.path.join(c.data, path)) == digest
                kept = os.path.join(pty.store if station in ("P1", "P3") else tcp.store if station == "T2" else far.store,
                                    station, name)
                with open(kept, "rb") as f:
                    got = f.read()
                if name == "CONFIG.VQX":
                    assert got == config_expected(data)
                elif name == "PROG.MOT":
                    with open(kept + ".img", "rb") as f:
                        assert f.read() == rand_bytes(3000, 5)
                else:
                    assert got == data, name
            elif state == "failed":
                assert not copies and path.startswith("failed/%s/" % station)
            else:
                assert path.startswith("failed/%s/" % station)
    assert sent >= 6, "the faults left too few files sent for the check to mean much"
    for station in uploads:
        assert os.listdir(os.path.join(c.data, "outbox", station, ".sending")) == []
    assert c.db("PRAGMA integrity_check") == [("ok",)]
