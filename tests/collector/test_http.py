"""The HTTP interface: every endpoint, and bad input (unknown station, a name
with a path, an oversized upload, a bad or missing token, a request from
another site) gets a clear 4xx and changes nothing."""
import json
import os
import socket
import subprocess

import pytest

from harness import Collector, Station, line_table, rand_bytes, sha256, tool, wait_until

TOKEN = "t0ken-for-the-tests-0123456789"
SERVED = {"REPORT.TXT": b"all good\r\n" * 30}


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    work = str(tmp_path_factory.mktemp("http"))
    serve = os.path.join(work, "serve")
    os.makedirs(serve)
    for name, data in SERVED.items():
        with open(os.path.join(serve, name), "wb") as f:
            f.write(data)
    station = Station(work, "pty", ["S1,serve=%s,once" % serve, "S2", "S3,reply=short,status=2,kind=4"])
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    c = Collector(work, [line_table("north", station.device, ["S1", "S2", "S3", "S9"], poll_timeout=50)],
                  http_extra="token_file = %s\nupload_limit = \"8K\"" % json.dumps(token_file))
    c.token = TOKEN
    c.start()
    wait_until(lambda: c.get("/api/files"), 30, "the served file to arrive")
    yield c, station
    c.stop()
    station.stop()


def outbox(c, station="S2"):
    d = os.path.join(c.data, "outbox", station)
    return sorted(f for f in os.listdir(d) if not f.startswith("."))


def error_of(body):
    return json.loads(body)["error"]


# ---- who may ask -----------------------------------------------------------------

def test_the_token_is_needed_in_the_header_and_nowhere_else(scene):
    c, _ = scene
    for path in ("/api/lines", "/api/stations", "/api/files", "/api/events", "/metrics", "/api/events/stream"):
        status, body, headers = c.request("GET", path, token=False)
        assert status == 401 and "Authorization: Bearer" in error_of(body), path
        assert headers.get("WWW-Authenticate", "").startswith("Bearer")
    status, body, _ = c.request("GET", "/api/lines", token=False, headers={"Authorization": "Bearer wrong-token-0123456789"})
    assert status == 401 and "not this collector's" in error_of(body)
    status, body, _ = c.request("GET", "/api/lines", token=False, headers={"Authorization": TOKEN})
    assert status == 401
    # In a URL it is refused outright, with or without the header.
    for query in ("?token=" + TOKEN, "?access_token=" + TOKEN):
        status, body, _ = c.request("GET", "/api/lines" + query)
        assert status == 400 and "never in the URL" in error_of(body)
    # The page and the health check load without it.
    for path in ("/", "/app.js", "/style.css", "/favicon.svg", "/healthz"):
        status, _, _ = c.request("GET", path, token=False)
        assert status == 200, path


def test_another_sites_page_and_a_foreign_host_name_are_refused(scene):
    c, _ = scene
    before = outbox(c)
    boundary = "b0undary"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"EVIL.BIN\"\r\n\r\nx\r\n--%s--\r\n"
            % (boundary, boundary)).encode()
    status, answer, _ = c.request("POST", "/api/stations/S2/outbox", body=body,
                                  headers={"Content-Type": "multipart/form-data; boundary=" + boundary,
                                           "Origin": "http://evil.example"})
    assert status == 403 and "another site" in error_of(answer)
    status, answer, _ = c.request("POST", "/api/lines/north/pause", headers={"Origin": "null"})
    assert status == 403
    # DNS rebinding: a loopback collector answers to loopback names only.
    port = int(c.url.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /api/lines HTTP/1.1\r\nHost: evil.example:%d\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n"
                  % (port, TOKEN.encode()))
        reply = s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 421"), reply[:80]
    assert outbox(c) == before
    assert c.get("/api/lines")[0]["status"] == "up"


def test_a_collector_off_loopback_without_a_token_does_not_start(tmp_path):
    c = Collector(str(tmp_path), [line_table("north", "/dev/null", ["S1"])], http="0.0.0.0:0")
    p = subprocess.run([tool("tarvik-collector"), "--config", c.config], capture_output=True, text=True, timeout=30)
    assert p.returncode == 2
    assert "not a loopback address: set http.token_file" in p.stderr
    assert not os.path.exists(c.data), "nothing was made"


# ---- reading -----------------------------------------------------------------------

def test_lines_stations_and_info(scene):
    c, _ = scene
    (line,) = c.get("/api/lines")
    assert line["name"] == "north" and line["status"] == "up" and line["stations"] == 4
    stations = c.get("/api/stations")
    assert [s["id"] for s in stations] == ["S1", "S2", "S3", "S9"]
    for s in stations:
        assert {"line", "id", "online", "last_seen", "status", "kind", "files_waiting", "last_error"} <= set(s)
    wait_until(lambda: c.get("/api/stations/S9")["online"] is False, 30, "S9 to count as offline")
    s1 = c.get("/api/stations/S1")
    assert s1["online"] is True and s1["reply"] == "full" and isinstance(s1["files_waiting"], int)
    # The short reply carries status and kind only: nothing is said of files.
    wait_until(lambda: c.get("/api/stations/S3")["online"] is True, 30, "S3 to answer")
    s3 = c.get("/api/stations/S3")
    assert (s3["reply"], s3["status"], s3["kind"], s3["files_waiting"], s3["bytes_waiting"]) == ("short", 2, 4, None, None)
    assert c.get("/api/stations/S9")["reply"] is None
    assert [s["id"] for s in c.get("/api/stations?line=north")] == ["S1", "S2", "S3", "S9"]
    for path, status in (("/api/stations/NOPE", 404), ("/api/stations?line=south", 404), ("/api/lines/north", 404)):
        got, body, _ = c.request("GET", path)
        assert got == status and error_of(body), path
    info = c.get("/api/info")
    assert info["upload_limit"] == 8192 and info["schema_version"] >= 1


def test_files_list_filters_and_download(scene):
    c, _ = scene
    (f,) = c.get("/api/files?station=S1")
    assert {k: f[k] for k in ("line", "station", "name", "size", "sha256")} == {
        "line": "north", "station": "S1", "name": "REPORT.TXT", "size": 300, "sha256": sha256(SERVED["REPORT.TXT"])}
    assert f["received_at"].endswith("Z") and isinstance(f["id"], int)
    status, body, headers = c.request("GET", "/api/files/%d" % f["id"])
    assert status == 200 and body == SERVED["REPORT.TXT"]
    assert 'filename="REPORT.TXT"' in headers["Content-Disposition"] and headers["X-Tarvik-Sha256"] == f["sha256"]
    assert c.get("/api/files/%d?meta=1" % f["id"])["path"] == f["path"]
    assert c.get("/api/files?since=" + f["received_at"]) and not c.get("/api/files?since=2999-01-01T00:00:00Z")
    assert not c.get("/api/files?until=2000-01-01") and not c.get("/api/files?name=OTHER.TXT")
    assert c.get("/api/files?before=%d" % f["id"]) == []
    for path, status in (("/api/files?station=NOPE", 404), ("/api/files?line=nope", 404),
                         ("/api/files?since=yesterday", 400), ("/api/files?limit=0", 400), ("/api/files?limit=x", 400),
                         ("/api/files/999999", 404), ("/api/files/../../journal.sqlite", 404),
                         ("/api/files/1%2F..%2F..%2Fjournal.sqlite", 404)):
        got, body, _ = c.request("GET", path)
        assert got == status, (path, got, body)
    # Taken out of the inbox by whoever consumes it: the journal says where it was.
    path = os.path.join(c.data, f["path"])
    os.rename(path, path + ".away")
    try:
        status, body, _ = c.request("GET", "/api/files/%d" % f["id"])
        assert status == 410 and "no longer in the inbox" in error_of(body)
    finally:
        os.rename(path + ".away", path)


def test_events_and_their_live_stream(scene):
    c, _ = scene
    events = c.get("/api/events?limit=1000")
    kinds = [e["kind"] for e in events]
    assert "collector_started" in kinds and "line_up" in kinds and "file_received" in kinds
    first = events[0]["id"]
    assert [e["id"] for e in c.get("/api/events?after=%d&limit=2" % first)] == [first + 1, first + 2]
    assert all(e["station"] == "S1" for e in c.get("/api/events?after=0&station=S1"))
    for path in ("/api/events?after=-1", "/api/events?limit=100000"):
        assert c.request("GET", path)[0] == 400
    # The stream replays from Last-Event-ID, then goes live: a pause shows up.
    port = int(c.url.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                  b"Last-Event-ID: %d\r\n\r\n" % (TOKEN.encode(), first))
        got = b""
        while b"event: event" not in got:
            got += s.recv(65536)
        assert b"text/event-stream" in got and (b"id: %d\n" % (first + 1)) in got
        assert c.request("POST", "/api/lines/north/pause")[0] == 202
        while b"line_paused" not in got:
            got += s.recv(65536)
        assert c.request("POST", "/api/lines/north/resume")[0] == 202
        while b"line_resumed" not in got:
            got += s.recv(65536)
    wait_until(lambda: c.get("/api/lines")[0]["status"] == "up", 30, "the line to be up again")
    status, body, _ = c.request("GET", "/api/events/stream", headers={"Last-Event-ID": "x"})
    assert status == 400


def test_metrics_and_health(scene):
    c, _ = scene
    status, body, headers = c.request("GET", "/metrics")
    text = body.decode()
    assert status == 200 and headers["Content-Type"].startswith("text/plain")
    names = {line.split("{")[0].split(" ")[0] for line in text.splitlines() if line and not line.startswith("#")}
    assert names and all(n.startswith("tarvik_") for n in names), names
    for wanted in ("tarvik_polls_total", "tarvik_poll_answers_total", "tarvik_received_bytes_total",
                   "tarvik_sent_bytes_total", "tarvik_received_files_total", "tarvik_sent_files_total",
                   "tarvik_line_drops_total", "tarvik_stations_online", "tarvik_exchange_duration_seconds_bucket",
                   "tarvik_exchange_duration_seconds_count"):
        assert wanted in names, wanted
    assert 'tarvik_received_files_total{line="north"} 1' in text
    assert '# TYPE tarvik_exchange_duration_seconds histogram' in text
    assert 'le="+Inf"' in text
    health = json.loads(c.request("GET", "/healthz", token=False)[1])
    assert health["status"] == "ok" and health["lines"] == {"north": "up"}


# ---- actions -------------------------------------------------------------------------

BAD_UPLOADS = [
    ("S2", [("../ESCAPE.BIN", b"x")], 400, "without a path"),
    ("S2", [("A/B.BIN", b"x")], 400, "without a path"),
    ("S2", [("C:X.BIN", b"x")], 400, "without a path"),
    ("S2", [("LONGNAME1.BIN", b"x")], 400, "not an 8.3 name"),
    ("S2", [("TWO.DOTS.BIN", b"x")], 400, "not an 8.3 name"),
    ("S2", [("SP ACE.BIN", b"x")], 400, "space"),
    ("S2", [(".HIDDEN", b"x")], 400, "starts with a dot"),
    ("S2", [("A*.BIN", b"x")], 400, "wildcard"),
    ("S2", [("", b"x")], 400, "no name"),
    ("S2", [("BIG.BIN", rand_bytes(9000, 1))], 413, "limit is 8192"),
    ("S2", [("A.BIN", rand_bytes(5000, 2)), ("B.BIN", rand_bytes(5000, 3))], 413, "limit is 8192"),
    ("S2", [("PROG.MOT", b"S1130000000102030405060708090A0B0C0D0E0F74\r\n")], 422, ".MAP"),
    ("S2", [("PROG.MOT", b"not records\r\n"), ("PROG.MAP", b"R  H 00100000\r\n")], 422, "not an S-record"),
    ("S2", [("CONFIG.VQX", b"mode=auto\r\n")], 422, "must start with the text CONFIG.VQX"),
    ("S2", [("OK.BIN", b"a"), ("OK.BIN", b"b")], 400, "twice"),
    ("NOPE", [("OK.BIN", b"a")], 404, "no station"),
]


@pytest.mark.parametrize("station,files,status,words", BAD_UPLOADS,
                         ids=["%s-%s" % (s, "+".join(n for n, _ in f) or "noname") for s, f, _, _ in BAD_UPLOADS])
def test_a_bad_upload_is_refused_and_changes_nothing(scene, station, files, status, words):
    c, _ = scene
    before = outbox(c), len(c.get("/api/events?limit=1000"))
    got, answer = c.upload(station, files)
    assert got == status and words in answer["error"], answer
    assert (outbox(c), len(c.get("/api/events?limit=1000"))) == before
    assert [f for f in os.listdir(os.path.join(c.data, "outbox", "S2")) if f.startswith(".upload")] == []


def test_an_upload_that_is_not_multipart_or_holds_no_file(scene):
    c, _ = scene
    status, body, _ = c.request("POST", "/api/stations/S2/outbox", body=b"raw", headers={"Content-Type": "application/octet-stream"})
    assert status == 415 and "multipart/form-data" in error_of(body)
    status, answer = c.upload("S2", [])
    assert status == 400 and "parts named 'file'" in answer["error"]


def test_upload_reaches_the_station_and_a_queued_file_can_be_taken_back(scene):
    c, station = scene
    assert c.request("POST", "/api/lines/north/pause")[0] == 202
    wait_until(lambda: c.get("/api/lines")[0]["status"] == "paused", 30, "the line to pause")
    # Paused, the line's port is closed: another program may use the device.
    p = subprocess.run([tool("tarvik"), "--port", station.link, "poll", "--station", "S1"], capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    data = rand_bytes(3000, 9)
    status, answer = c.upload("S2", [("FIRM.BIN", data), ("DROP.BIN", b"dropped")])
    assert status == 201 and [q["name"] for q in answer["queued"]] == ["FIRM.BIN", "DROP.BIN"]
    assert answer["queued"][0]["sha256"] == sha256(data)
    queued = c.get("/api/stations/S2/outbox")
    assert sorted(q["name"] for q in queued["queued"]) == ["DROP.BIN", "FIRM.BIN"]
    assert c.request("DELETE", "/api/stations/S2/outbox/DROP.BIN")[0] == 204
    for path, codes in (("/api/stations/S2/outbox/DROP.BIN", (404,)), ("/api/stations/S2/outbox/A%5CB.BIN", (400,)),
                        ("/api/stations/S2/outbox/..%2F..%2Fjournal.sqlite", (400, 404)),
                        ("/api/stations/NOPE/outbox/FIRM.BIN", (404,))):
        assert c.request("DELETE", path)[0] in codes, path
    assert os.path.exists(os.path.join(c.data, "journal.sqlite"))
    assert outbox(c) == ["FIRM.BIN"]
    assert c.request("POST", "/api/lines/north/resume")[0] == 202
    wait_until(lambda: any(e["kind"] == "file_sent" and e["data"]["name"] == "FIRM.BIN"
                           for e in c.get("/api/events?limit=1000")), 60, "FIRM.BIN to be sent")
    with open(os.path.join(station.store, "S2", "FIRM.BIN"), "rb") as f:
        assert f.read() == data
    (sent,) = [s for s in c.get("/api/sends?station=S2") if s["name"] == "FIRM.BIN"]
    assert sent["state"] == "sent" and sent["path"].startswith("sent/S2/")
    assert c.request("GET", "/api/sends?station=NOPE")[0] == 404


def test_disconnect_and_line_actions(scene):
    c, station = scene
    status, body, _ = c.request("POST", "/api/stations/S1/disconnect")
    assert status == 202, body
    wait_until(lambda: [e for e in c.get("/api/events?limit=1000") if e["kind"] == "station_disconnected"], 30,
               "the disconnect to be carried out")
    for path, code in (("/api/stations/NOPE/disconnect", 404), ("/api/lines/nope/pause", 404),
                       ("/api/lines/nope/resume", 404)):
        got, body, _ = c.request("POST", path)
        assert got == code and error_of(body), path
    assert c.request("GET", "/api/lines/north/pause")[0] in (404, 405)
