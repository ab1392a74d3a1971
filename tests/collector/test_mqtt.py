"""The collector on MQTT, against a real mosquitto: two sites report to one
broker and a subscriber sees every station's state and every file exactly
once, with the emulator's SHA-256; commands reach the emulated stations,
every one gets its reply, a bad one changes nothing, a duplicate is carried
out once; TLS verifies the broker, and the configuration refuses what would
leak a secret."""
import base64
import json
import os
import signal
import subprocess

import pytest

from harness import Collector, Station, idle, line_table, rand_bytes, serve, sha256, tool, wait_until
from mqtt_harness import (PASSWORD, Broker, Commander, Subscriber, mqtt_table, outbox, password_file, retained)

SETTINGS = dict(poll_timeout=50, reply_timeout=500, retries=3)


def events_by_id(messages):
    out = {}
    for m in messages:
        out.setdefault(m.body["id"], []).append(m)
    return out


def journal_events(c):
    """Every journaled event that is offered to the broker (all but the broker's own refusals)."""
    return {r[0]: r[1] for r in c.db("SELECT id, kind FROM events WHERE kind != 'mqtt_refused'")}


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    b = Broker(str(tmp_path_factory.mktemp("broker")))
    yield b
    b.stop()


# ---- two sites, one broker -------------------------------------------------------

def test_two_sites_report_every_state_and_every_file_once(broker, tmp_path):
    work = str(tmp_path)
    served = {
        "A1": {"LOG1.TXT": b"site a, line 1\r\n" * 200, "DATA.BIN": rand_bytes(7000, 1)},
        "A2": {"EMPTY.DAT": b"", "SMALL.DAT": rand_bytes(300, 2)},
        "B1": {"REPORT.CSV": b"t;v\r\n1;2\r\n" * 100, "BLOB.BIN": rand_bytes(5000, 3)},
    }
    dirs = {s: serve(work, s, f) for s, f in served.items()}
    site_a = Station(work, "a", ["A1,serve=%s,once" % dirs["A1"], "A2,serve=%s,once" % dirs["A2"], "A3"])
    site_b = Station(work, "b", ["B1,serve=%s,once" % dirs["B1"], "B2"], listen="tcp://127.0.0.1:0")
    sub = Subscriber(broker.port, "tarvik/#", "fleet-%d" % os.getpid())
    for d in ("ca", "cb"):
        os.makedirs(os.path.join(work, d))
    # Site A over TLS with a user and password; site B on the plain listener,
    # with file contents up to 8 KiB in the file messages.
    a = Collector(os.path.join(work, "ca"), [line_table("north", site_a.device, ["A1", "A2", "A3"], **SETTINGS)],
                  tables=mqtt_table(broker.tls_url, "tarvik/site-a", username="site", ca_file=broker.certs.ca,
                                    password_file=password_file(work)))
    b = Collector(os.path.join(work, "cb"), [line_table("depot", site_b.device, ["B1", "B2"], **SETTINGS)],
                  tables=mqtt_table(broker.url, "tarvik/site-b", content_limit="8K"))
    try:
        a.start()
        b.start()
        wait_until(lambda: idle(a, ["A1", "A2", "A3"]) and idle(b, ["B1", "B2"]), 120, "both sites to collect everything")
        wait_until(lambda: not outbox(a) and not outbox(b), 60, "both outboxes to drain")
        expected = {"tarvik/site-a": (a, journal_events(a)), "tarvik/site-b": (b, journal_events(b))}
        for base, (c, events) in expected.items():
            wait_until(lambda: set(events) <= set(events_by_id(sub.under(base + "/events"))), 60,
                       "every event of %s at the subscriber" % base)
        # Every file exactly once (by its journal id), with the content's SHA-256.
        for base, (c, _) in expected.items():
            rows = c.db("SELECT id, line, station, name, size, sha256 FROM files")
            files = [m for m in sub.under(base + "/") if m.topic.endswith("/file")]
            by_id = events_by_id(files)
            assert sorted(by_id) == sorted(r[0] for r in rows), (base, sorted(by_id))
            for fid, line, station, name, size, digest in rows:
                (m,) = by_id[fid]
                assert m.topic == "%s/%s/%s/file" % (base, line, station) and not m.retain
                body = m.body
                assert body["schema"] == 1 and body["name"] == name and body["size"] == size
                assert body["sha256"] == digest == sha256(served[station][name])
                if base == "tarvik/site-b":  # within its content limit: the bytes themselves
                    assert base64.b64decode(body["base64"]) == served[station][name]
                else:
                    assert "base64" not in body
        # Every journaled event exactly once, by id.
        for base, (c, events) in expected.items():
            got = events_by_id(sub.under(base + "/events"))
            twice = {i: len(ms) for i, ms in got.items() if len(ms) > 1}
            assert not twice, (base, twice)
            for i, kind in events.items():
                assert got[i][0].body["kind"] == kind and got[i][0].body["schema"] == 1
        # Every station's state, retained, as the collector sees it.
        states = retained(broker.port, "tarvik/+/+/+/state")
        for base, c, stations in (("tarvik/site-a", a, ["A1", "A2", "A3"]), ("tarvik/site-b", b, ["B1", "B2"])):
            live = c.stations()
            for sid in stations:
                s = states["%s/%s/%s/state" % (base, live[sid]["line"], sid)]
                assert s["online"] is True and s["station"] == sid and s["files_waiting"] == 0
                assert s["last_seen"] and s["status"] == live[sid]["status"] and s["kind"] == live[sid]["kind"]
        lines = retained(broker.port, "tarvik/+/+/state")
        assert lines["tarvik/site-a/north/state"]["status"] == "up" and lines["tarvik/site-a/north/state"]["stations_online"] == 3
        assert lines["tarvik/site-b/depot/state"]["stations"] == 2
        collectors = retained(broker.port, "tarvik/+/collector/state")
        assert collectors["tarvik/site-a/collector/state"]["online"] is True
        assert collectors["tarvik/site-b/collector/state"]["online"] is True

        # A clean stop says offline itself; a collector that vanishes gets its Last Will.
        assert a.stop() == 0
        b.proc.send_signal(signal.SIGKILL)
        b.wait_exit()
        wait_until(lambda: retained(broker.port, "tarvik/site-b/collector/state").get(
            "tarvik/site-b/collector/state", {}).get("online") is False, 30, "site B's Last Will")
        assert retained(broker.port, "tarvik/site-b/collector/state")["tarvik/site-b/collector/state"]["lost"] is True
        gone = retained(broker.port, "tarvik/site-a/collector/state")["tarvik/site-a/collector/state"]
        assert gone["online"] is False and "lost" not in gone and gone["since"]
        assert not outbox(a), "a clean stop with the broker up leaves nothing unsent"
    finally:
        a.kill()
        b.kill()
        sub.close()
    # The stations handed over each file once; the password appears nowhere.
    for st, names in ((site_a, ["A1", "A2"]), (site_b, ["B1"])):
        summary = {s["id"]: s for s in st.stop()["stations"]}
        for sid in names:
            assert sorted(summary[sid]["handed_over"]) == sorted(served[sid])
    for root, _, fs in os.walk(work):
        for f in fs:
            if f.endswith((".out", ".err", ".toml")) or f.startswith("journal.sqlite"):
                with open(os.path.join(root, f), "rb") as fh:
                    assert PASSWORD.encode() not in fh.read(), os.path.join(root, f)


# ---- commands ----------------------------------------------------------------------

BASE = "tarvik/cmd"


@pytest.fixture(scope="module")
def command_scene(broker, tmp_path_factory):
    work = str(tmp_path_factory.mktemp("commands"))
    north = Station(work, "north", ["S1", "S2"])
    south = Station(work, "south", ["R1"])
    c = Collector(work, [line_table("north", north.device, ["S1", "S2"], **SETTINGS),
                         line_table("south", south.device, ["R1"], mqtt_commands="read-only", **SETTINGS)],
                  tables=mqtt_table(broker.url, BASE, commands="all", command_limit="16K"))
    sub = Subscriber(broker.port, BASE + "/#", "cmd-watch-%d" % os.getpid())
    c.start()
    wait_until(lambda: all(s["online"] for s in c.stations().values()), 60, "the stations online")
    wait_until(lambda: c.get("/api/mqtt")["status"] == "up", 60, "the collector on the broker")
    me = Commander(broker.port, "commander-%d" % os.getpid())
    me.subscribe(BASE + "/+/+/result")
    yield c, me, sub, north, south
    me.close()
    sub.close()
    c.stop()
    north.stop()
    south.stop()


def send_body(cid, files):
    return {"schema": 1, "id": cid, "files": [{"name": n, "base64": base64.b64encode(d).decode()} for n, d in files]}


def stored_at(station, sid, name):
    path = os.path.join(station.store, sid, name)
    return open(path, "rb").read() if os.path.exists(path) else None


def test_a_send_command_reaches_the_station_and_its_reply_comes_back(command_scene):
    c, me, sub, north, _ = command_scene
    config = b"CONFIG.VQX\r\nmode=auto\r\nid=s1\r\n"
    firmware = rand_bytes(6000, 40)
    me.send(BASE + "/north/S1/send", send_body("push-1", [("CONFIG.VQX", config), ("FIRM.BIN", firmware)]),
            response_topic="replies/me", correlation=b"\x00corr-1")
    (r,) = me.reply("replies/me", b"\x00corr-1")
    body = r.body
    assert body["schema"] == 1 and body["id"] == "push-1" and body["status"] == "queued" and body["command"] == "send"
    assert body["line"] == "north" and body["station"] == "S1"
    assert {q["name"]: q["sha256"] for q in body["queued"]} == {"CONFIG.VQX": sha256(config), "FIRM.BIN": sha256(firmware)}
    # The files reach the emulated station, and the events say so.
    wait_until(lambda: stored_at(north, "S1", "FIRM.BIN") == firmware, 60, "FIRM.BIN at S1")
    assert stored_at(north, "S1", "CONFIG.VQX") == config.upper().replace(b"\r\n", b"\n").replace(b"\n", b"\n\0")
    sent = wait_until(lambda: [m for m in sub.on("/events") if m.body["kind"] == "file_sent" and m.body["station"] == "S1"
                               and m.body["data"]["name"] == "FIRM.BIN"], 30, "file_sent of FIRM.BIN")
    assert sent[0].body["data"]["sha256"] == sha256(firmware)


def test_a_command_without_a_response_topic_is_answered_on_result(command_scene):
    c, me, _, north, _ = command_scene
    data = rand_bytes(100, 41)
    me.send(BASE + "/north/S2/send", send_body("to-result", [("NOTE.BIN", data)]))
    (r,) = me.reply(BASE + "/north/S2/result")
    assert r.body["id"] == "to-result" and r.body["status"] == "queued"
    wait_until(lambda: stored_at(north, "S2", "NOTE.BIN") == data, 60, "NOTE.BIN at S2")


BAD_COMMANDS = [
    # (topic, payload, code, words)
    ("north/S1/send", send_body("bad-1", [("../EVIL.BIN", b"x")]), "bad_request", "without a path"),
    ("north/S1/send", send_body("bad-2", [("TOOLONGNAME.BIN", b"x")]), "bad_request", "8.3"),
    ("north/S1/send", send_body("bad-3", [("PROG.MOT", b"S0030000FC\r\n")]), "cannot_send", "cannot be sent"),
    ("north/S1/send", send_body("bad-4", [("OK.BIN", b"a"), ("OK.BIN", b"b")]), "bad_request", "twice"),
    ("north/S1/send", {"schema": 1, "id": "bad-5", "files": [{"name": "A.BIN", "base64": "not base64!"}]},
     "bad_request", "not base64"),
    ("north/S1/send", {"schema": 2, "id": "bad-6", "files": []}, "schema", "schema 2 is not known"),
    ("north/S1/send", {"id": "bad-7"}, "schema", "needs \"schema\": 1"),
    ("north/S1/send", {"schema": 1, "id": "bad-8"}, "bad_request", "a send needs \"files\""),
    ("north/S9/send", send_body("bad-9", [("A.BIN", b"x")]), "unknown_station", "no station 'S9'"),
    ("south/R1/send", send_body("bad-10", [("A.BIN", b"x")]), "not_allowed", "takes no send commands"),
    ("south/R1/disconnect", {"schema": 1, "id": "bad-11"}, "not_allowed", "read-only"),
    ("north/S1/send", {"schema": 1, "files": []}, "no_id", "needs an id"),
    ("north/S1/send", b"[1, 2", "no_id", "needs an id"),
    ("north/S1/send", send_body("bad-14", [("HUGE.BIN", rand_bytes(20000, 42))]), "too_large", "the limit is 16384"),
]


@pytest.mark.parametrize("topic,payload,code,words", BAD_COMMANDS, ids=[str(i) for i in range(len(BAD_COMMANDS))])
def test_a_bad_command_gets_an_error_reply_and_changes_nothing(command_scene, topic, payload, code, words):
    c, me, _, north, _ = command_scene
    sends_before = c.db("SELECT COUNT(*) FROM sends")[0][0]
    outboxes = {s: sorted(os.listdir(os.path.join(c.data, "outbox", s))) for s in ("S1", "S2", "R1")}
    # Its own response topic, and no correlation data: the payload's id is the only one.
    answer_on = "replies/bad/%d" % BAD_COMMANDS.index((topic, payload, code, words))
    me.send(BASE + "/" + topic, payload, response_topic=answer_on)
    (r,) = me.reply(answer_on)
    assert r.body["status"] == "refused" and r.body["code"] == code and words in r.body["error"], r.body
    assert r.body["schema"] == 1
    # Nothing queued, nothing sent.
    assert c.db("SELECT COUNT(*) FROM sends")[0][0] == sends_before
    assert {s: sorted(os.listdir(os.path.join(c.data, "outbox", s))) for s in ("S1", "S2", "R1")} == outboxes
    assert not os.path.exists(os.path.join(north.store, "S1", "EVIL.BIN"))


def test_a_duplicate_delivery_is_carried_out_once_and_answered_alike(command_scene):
    c, me, _, north, _ = command_scene
    data = rand_bytes(3000, 43)
    command = send_body("once-1", [("ONCE.BIN", data)])
    me.send(BASE + "/north/S2/send", command, response_topic="replies/dup", correlation=b"d1")
    (first,) = me.reply("replies/dup", b"d1")
    wait_until(lambda: stored_at(north, "S2", "ONCE.BIN") == data, 60, "ONCE.BIN at S2")
    wait_until(lambda: c.db("SELECT COUNT(*) FROM sends WHERE name = 'ONCE.BIN' AND state = 'sent'")[0][0] == 1, 30,
               "ONCE.BIN journaled as sent")
    # The broker delivers it again (same id, same payload): the same answer, nothing done again.
    me.send(BASE + "/north/S2/send", command, response_topic="replies/dup", correlation=b"d1")
    replies = me.reply("replies/dup", b"d1", count=2)
    second = replies[1].body
    assert second.pop("duplicate") is True
    assert second == first.body
    # The same id for another command is refused, not carried out.
    me.send(BASE + "/north/S2/send", send_body("once-1", [("OTHER.BIN", b"x")]), response_topic="replies/dup",
            correlation=b"d2")
    (other,) = me.reply("replies/dup", b"d2")
    assert other.body["code"] == "id_taken"
    # A duplicate of a disconnect, too, is carried out once.
    before = c.db("SELECT COUNT(*) FROM exchanges WHERE kind = 'disconnect' AND station = 'S1'")[0][0]
    me.send(BASE + "/north/S1/disconnect", {"schema": 1, "id": "bye-1"}, response_topic="replies/dup", correlation=b"d3")
    (done,) = me.reply("replies/dup", b"d3")
    assert done.body["status"] == "done" and done.body["command"] == "disconnect"
    me.send(BASE + "/north/S1/disconnect", {"schema": 1, "id": "bye-1"}, response_topic="replies/dup", correlation=b"d3")
    again = me.reply("replies/dup", b"d3", count=2)[1].body
    assert again.pop("duplicate") is True and again == done.body
    # No later exchange: what the journal holds is what the line did.
    assert c.db("SELECT COUNT(*) FROM exchanges WHERE kind = 'disconnect' AND station = 'S1'")[0][0] == before + 1
    assert c.db("SELECT COUNT(*) FROM sends WHERE name = 'ONCE.BIN'")[0][0] == 1
    assert c.db("SELECT COUNT(*) FROM sends WHERE name = 'OTHER.BIN'")[0][0] == 0


def test_a_response_topic_inside_the_collectors_tree_is_not_used(command_scene):
    c, me, _, _, _ = command_scene
    me.send(BASE + "/north/S1/send", send_body("spoof-1", [("SPOOF.BIN", b"x")]),
            response_topic=BASE + "/collector/state", correlation=b"s1")
    (r,) = me.reply(BASE + "/north/S1/result", b"s1")
    assert r.body["status"] == "queued" and "inside the collector's own topics" in r.body["note"]
    state = retained(me_port(c), BASE + "/collector/state")[BASE + "/collector/state"]
    assert state["online"] is True and "command" not in state


def me_port(c):
    return int(c.get("/api/mqtt")["broker"].rsplit(":", 1)[1])


def test_a_command_sent_while_the_collector_is_away_is_carried_out_when_it_returns(broker, tmp_path):
    """The broker keeps the collector's session (its command subscriptions)
    while it is away, and the commands that come meanwhile."""
    work = str(tmp_path)
    station = Station(work, "pty", ["S1"])
    base = "tarvik/away"
    c = Collector(work, [line_table("north", station.device, ["S1"], **SETTINGS)],
                  tables=mqtt_table(broker.url, base, commands=["send"]))
    me = Commander(broker.port, "away-commander-%d" % os.getpid())
    try:
        c.start()
        wait_until(lambda: c.get("/api/mqtt")["status"] == "up", 30, "the collector on the broker")
        assert c.stop() == 0
        data = rand_bytes(500, 44)
        me.send(base + "/north/S1/send", send_body("while-away", [("AWAY.BIN", data)]), response_topic="replies/away")
        c.start()
        (r,) = me.reply("replies/away")
        assert r.body["status"] == "queued" and r.body["id"] == "while-away"
        wait_until(lambda: stored_at(station, "S1", "AWAY.BIN") == data, 60, "AWAY.BIN at S1")
        assert c.journal_events("mqtt_up")[-1]["data"]["session_present"] is True
        # Disconnect commands are not taken here: refused, with the reason.
        me.send(base + "/north/S1/disconnect", {"schema": 1, "id": "no-1"}, response_topic="replies/away")
        refused = me.reply("replies/away", count=2)[1].body
        assert refused["code"] == "not_allowed" and "(its MQTT commands: send)" in refused["error"]
        assert c.stop() == 0
    finally:
        c.kill()
        me.close()
        station.stop()


def test_the_stations_saw_each_command_carried_out_once(command_scene):
    """Last of the commands: the emulator's own account, after the stop."""
    c, _, _, north, south = command_scene
    assert c.stop() == 0
    at = {s["id"]: s for s in north.stop()["stations"]}
    assert at["S1"]["disconnects"] == 1, at["S1"]
    stored = [line.split(" ")[0] for line in at["S2"]["stored"]]
    assert stored.count("ONCE.BIN") == 1 and "OTHER.BIN" not in stored, stored
    assert [s["stored"] for s in south.stop()["stations"]] == [[]]
    refused = c.journal_events("command_refused")
    assert len(refused) == len(BAD_COMMANDS) + 1  # and the id given twice


# ---- TLS and secrets ---------------------------------------------------------------

def check(path, *extra):
    return subprocess.run([tool("tarvik-collector"), "--config", path] + list(extra), capture_output=True, text=True,
                          timeout=30)


@pytest.mark.parametrize("ca", ["another CA", "the system's CAs"])
def test_a_broker_certificate_the_trusted_cas_did_not_sign_is_refused(broker, tmp_path, ca):
    """A CA file of another CA, or none (the system's CAs, which never signed
    the test's broker): no connection, nothing published, no way around it."""
    work = str(tmp_path)
    station = Station(work, "pty", ["S1"])
    base = "tarvik/wrong-ca"
    sub = Subscriber(broker.port, base + "/#", "wrong-ca-watch-%d" % os.getpid())
    trust = {"ca_file": broker.certs.wrong_ca} if ca == "another CA" else {}
    c = Collector(work, [line_table("north", station.device, ["S1"], **SETTINGS)],
                  tables=mqtt_table(broker.tls_url, base, client_id="wrong-ca-site", username="site",
                                    password_file=password_file(work), **trust))
    try:
        c.start()
        down = wait_until(lambda: c.journal_events("mqtt_down"), 30, "the link to give up its first try")
        assert "certificate verify failed" in down[0]["message"], down[0]["message"]
        wait_until(lambda: c.stations()["S1"]["online"], 30, "S1 online all the same")
        mqtt = c.get("/api/mqtt")
        assert mqtt["status"] in ("down", "connecting") and "certificate" in mqtt["last_error"]
        # What is to be published waits; nothing reached the broker.
        assert mqtt["queued"] > 0 and outbox(c)
        assert "as wrong-ca-site" not in broker.log()
        assert not sub.under(base + "/")
        assert c.stop() == 0
    finally:
        c.kill()
        sub.close()
        station.stop()
    assert PASSWORD not in c.stderr()


def test_a_wrong_password_is_refused_by_the_broker_and_tried_again(broker, tmp_path):
    work = str(tmp_path)
    station = Station(work, "pty", ["S1"])
    c = Collector(work, [line_table("north", station.device, ["S1"], **SETTINGS)],
                  tables=mqtt_table(broker.tls_url, "tarvik/wrong-pw", username="site", ca_file=broker.certs.ca,
                                    password_file=password_file(work, password="not-the-password")))
    try:
        c.start()
        down = wait_until(lambda: c.journal_events("mqtt_down"), 30, "the broker's refusal")
        assert "the broker refused the connection" in down[0]["message"], down[0]["message"]
        # Tried again after a growing delay: the next try is announced.
        wait_until(lambda: c.get("/api/mqtt")["retry_at"], 10, "the next try to be set")
        assert c.stop() == 0
    finally:
        c.kill()
        station.stop()
    assert "not-the-password" not in c.stderr()


GOOD = '[[line]]\nname = "north"\ndevice = "/dev/ttyUSB0"\nstations = ["ST0001"]\n'


def mqtt_config_cases(work):
    loose = password_file(work, "loose-password", mode=0o640)
    good = password_file(work, "good-password")
    not_a_cert = os.path.join(work, "not-a-cert.pem")
    with open(not_a_cert, "w") as f:
        f.write("-----BEGIN NOTHING-----\nxx\n-----END NOTHING-----\n")
    key = os.path.join(work, "client.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", key],
                   check=True, capture_output=True)
    os.chmod(key, 0o644)
    cert = os.path.join(work, "client.crt")
    subprocess.run(["openssl", "req", "-x509", "-key", key, "-out", cert, "-subj", "/CN=c", "-days", "1"], check=True,
                   capture_output=True)
    q = json.dumps
    return [
        ('[mqtt]\nbroker = "mqtts://b.example"\nusername = "u"\npassword_file = %s\n' % q(loose),
         "mqtt.password_file: %s may be read or written by others than its owner (mode 0640)" % loose),
        ('[mqtt]\nbroker = "mqtt://b.example:1883"\nusername = "u"\npassword_file = %s\n' % q(good),
         "would cross the network in the clear to b.example: use mqtts://"),
        ('[mqtt]\nbroker = "mqtts://b.example"\npassword_file = %s\n' % q(good), "a password needs a username"),
        ('[mqtt]\nbroker = "mqtt://u:pw@b.example"\n', "holds a user: give it as username"),
        ('[mqtt]\nbroker = "http://b.example"\n', "the scheme is mqtt:// or mqtts://"),
        ('[mqtt]\nbroker = "mqtts://b.example:99999"\n', "the port is 1..65535"),
        ('[mqtt]\nbase_topic = "x"\n', "mqtt.broker: is missing"),
        ('[mqtt]\nbroker = "mqtts://b.example"\nca_file = %s\n' % q(not_a_cert), "holds no PEM certificate"),
        ('[mqtt]\nbroker = "mqtts://b.example"\nca_file = "/nonexistent/ca.pem"\n', "cannot read /nonexistent/ca.pem"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\nca_file = %s\n' % q(not_a_cert), "is for mqtts://"),
        ('[mqtt]\nbroker = "mqtts://b.example"\ncert_file = %s\nkey_file = %s\n' % (q(cert), q(key)),
         "mqtt.key_file: %s may be read or written by others" % key),
        ('[mqtt]\nbroker = "mqtts://b.example"\ncert_file = %s\n' % q(cert), "needs both cert_file and key_file"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\ncommands = "everything"\n', "'everything': must be \"none\""),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\ncommands = ["send", "reboot"]\n', "the actions are \"send\" and"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\nbase_topic = "$SYS/x"\n', "starts with $"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\nbase_topic = "a/#"\n', "holds + or #"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\nbase_topic = "a//b"\n', "an empty level"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\nkeepalive = 2\n', "mqtt.keepalive: 2 is out of range"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\npassword = "x"\n', "mqtt.password: unknown key"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\n[[line]]\nname = "collector"\ndevice = "/dev/x"\nstations = ["A"]\n',
         "'collector' is taken by the topic"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\n[[line]]\nname = "a"\ndevice = "/dev/x"\nstations = ["A+B"]\n',
         "'A+B' holds + or #, which an MQTT topic cannot carry"),
        ('[mqtt]\nbroker = "mqtt://127.0.0.1"\n[[line]]\nname = "a"\ndevice = "/dev/x"\nstations = ["A"]\n'
         'mqtt_commands = "yes"\n', "line[0].mqtt_commands: 'yes'"),
    ]


def test_the_configuration_refuses_what_would_leak_a_secret_or_cannot_work(tmp_path):
    work = str(tmp_path)
    for i, (text, words) in enumerate(mqtt_config_cases(work)):
        path = os.path.join(work, "c%d.toml" % i)
        with open(path, "w") as f:
            f.write(text if "[[line]]" in text else text + GOOD)
        p = check(path, "--check")
        assert p.returncode == 2 and words in p.stderr, (text, p.stderr)
    # Refused at start as at --check, before anything is made.
    p = check(os.path.join(work, "c0.toml"))
    assert p.returncode == 2 and "may be read or written by others" in p.stderr


def test_check_names_the_password_file_never_the_password(broker, tmp_path):
    work = str(tmp_path)
    path = os.path.join(work, "c.toml")
    with open(path, "w") as f:
        f.write(mqtt_table(broker.tls_url, "tarvik/site-x", username="site", ca_file=broker.certs.ca,
                           password_file=password_file(work), commands=["send"]) + GOOD + 'mqtt_commands = "read-only"\n')
    p = check(path, "--check")
    assert p.returncode == 0, p.stderr
    assert "password from %s" % os.path.join(work, "mqtt-password") in p.stdout
    assert "verified against %s" % broker.certs.ca in p.stdout and "commands: send" in p.stdout
    assert "mqtt commands read-only" in p.stdout
    assert PASSWORD not in p.stdout + p.stderr
