"""What the collector's tests share: the emulated lines (a pseudo-terminal,
tarvik-station --listen, ser2net with RFC 2217 in front of a pseudo-terminal),
the collector itself with its configuration, a small HTTP client, and waits
for a state (a line of output, a listening port, an HTTP answer) instead of
sleeps."""
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "e2e"), os.path.join(HERE, "..", "net")]
import processes  # noqa: E402  stopping a helper process
from net_e2e import free_port, listening  # noqa: E402,F401  a free TCP port; is one listened on

BUILD = os.environ.get("TVK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "linux"))
SER2NET = shutil.which("ser2net") or ("/usr/sbin/ser2net" if os.path.exists("/usr/sbin/ser2net") else None)


def tool(name):
    return os.path.join(BUILD, name)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    with open(path, "rb") as f:
        return sha256(f.read())


def rand_bytes(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


def wait_until(predicate, seconds, what, step=0.05):
    """Returns predicate()'s first true value; fails naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for %s" % (seconds, what))
        time.sleep(step)


# ---- the stations' side ---------------------------------------------------------

def serve(work, station, files):
    """A folder of files for a station to serve: {name: bytes}; returns its path."""
    d = os.path.join(work, "serve", station)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    return d


class Station:
    """tarvik-station with its stations, on a pseudo-terminal (link) or a TCP port (--listen)."""

    def __init__(self, work, name, stations, listen=None, extra=()):
        self.work = os.path.join(work, "station-" + name)
        os.makedirs(self.work, exist_ok=True)
        self.name = name
        self.link = os.path.join(self.work, "line")
        self.summary = os.path.join(self.work, "summary.json")
        self.store = os.path.join(self.work, "store")
        self.args = []
        for s in stations:
            self.args += ["--station", s]
        self.args += list(extra)
        self.listen = listen
        self.proc = None
        self.start()

    def start(self):
        if os.path.lexists(self.link):
            os.unlink(self.link)
        self.log = open(os.path.join(self.work, "station.log"), "a")
        cmd = [tool("tarvik-station"), "--link", self.link, "--summary", self.summary, "--store", self.store,
               "--timeout", "900"] + self.args + (["--listen", self.listen] if self.listen else [])
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not processes.wait_for_link(self.proc, self.link):
            raise RuntimeError("tarvik-station did not start: " + open(self.log.name).read())
        if self.listen:  # a restart listens on the same port
            self.listen = os.readlink(self.link)

    @property
    def device(self):
        """What the collector opens: the link (a pty path) or, for --listen, the URL it points at."""
        target = os.readlink(self.link)
        return target if "://" in target else self.link

    def stop(self):
        """Ends it (SIGTERM) and returns its summary."""
        if self.proc:
            processes.stop(self.proc)
            self.proc = None
            self.log.close()
        with open(self.summary) as f:
            return json.load(f)

    def kill(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
            self.log.close()


class Ser2net:
    """ser2net with one telnet(rfc2217) accepter in front of a station's pseudo-terminal."""

    def __init__(self, work, device, port=None):
        self.work, self.device = work, device
        self.port = port or free_port()
        self.config = os.path.join(work, "ser2net.yaml")
        with open(self.config, "w") as f:
            f.write("%YAML 1.1\n---\nconnection: &line\n"
                    "    accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,{port}\n"
                    "    connector: serialdev,{dev},9600n81,local\n"
                    "    options:\n      kickolduser: true\n      chardelay: false\n".format(port=self.port, dev=device))
        self.proc = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.work, "ser2net.log"), "a")
        self.proc = subprocess.Popen([SER2NET, "-n", "-d", "-c", self.config, "-P", os.path.join(self.work, "s2n.pid")],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_until(lambda: listening(self.port) or self.proc.poll() is not None, 10, "ser2net to listen")
        if self.proc.poll() is not None:
            raise RuntimeError("ser2net did not start: " + open(self.log.name).read())

    def stop(self):
        if self.proc:
            processes.stop(self.proc)
            self.proc = None
            self.log.close()

    @property
    def url(self):
        return "rfc2217://127.0.0.1:%d" % self.port


# ---- the collector --------------------------------------------------------------

def toml_string(s):
    return json.dumps(s)


def line_table(name, device, stations, **settings):
    out = "[[line]]\nname = %s\ndevice = %s\n" % (toml_string(name), toml_string(device))
    for k, v in settings.items():
        out += "%s = %s\n" % (k, toml_string(v) if isinstance(v, (str, list)) else v)
    out += "stations = [%s]\n" % ", ".join(toml_string(s) for s in stations)
    return out


class Collector:
    """tarvik-collector on a configuration of its own; its HTTP port is found from its first line."""

    def __init__(self, work, lines, data=None, http="127.0.0.1:0", top="", http_extra="", env=None, tables=""):
        self.work = work
        self.data = data or os.path.join(work, "data")
        self.config = os.path.join(work, "collector-%s.toml" % uuid.uuid4().hex[:8])
        with open(self.config, "w") as f:
            f.write("data = %s\nsettle_time = 0\n%s\n[http]\nlisten = %s\n%s\n%s\n" % (
                toml_string(self.data), top, toml_string(http), http_extra, tables))
            for l in lines:
                f.write(l + "\n")
        self.env = dict(os.environ, **(env or {}))
        self.proc = None
        self.token = None
        self.runs = 0

    def start(self, env=None, wait=True):
        self.runs += 1
        self.out = open(os.path.join(self.work, "collector-%d.out" % self.runs), "w+")
        self.err_path = os.path.join(self.work, "collector-%d.err" % self.runs)
        self.err = open(self.err_path, "w")
        run_env = dict(self.env, **(env or {}))
        self.proc = subprocess.Popen([tool("tarvik-collector"), "--config", self.config], stdout=self.out,
                                     stderr=self.err, stdin=subprocess.DEVNULL, env=run_env)
        if wait:
            self.url = wait_until(self._url, 30, "the collector to listen")
        return self

    def _url(self):
        if self.proc.poll() is not None:
            raise AssertionError("the collector ended (%s): %s" % (self.proc.returncode, self.stderr()))
        with open(self.out.name) as f:
            for line in f:
                if line.startswith("tarvik-collector: listening on "):
                    return line.split("listening on ", 1)[1].strip().rstrip("/")
        return None

    def stderr(self):
        try:
            with open(self.err_path) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, sig=signal.SIGTERM, seconds=30):
        """Asks it to stop and returns its exit status."""
        if not self.proc:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=seconds)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.out.close()
        self.err.close()
        return rc

    def kill(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
            self.out.close()
            self.err.close()

    def wait_exit(self, seconds=30):
        rc = self.proc.wait(timeout=seconds)
        self.proc = None
        self.out.close()
        self.err.close()
        return rc

    # ---- HTTP ----
    def request(self, method, path, body=None, headers=None, token=True):
        h = dict(headers or {})
        if token and self.token:
            h["Authorization"] = "Bearer " + self.token
        req = urllib.request.Request(self.url + path, data=body, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read(), dict(r.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def get(self, path, **kw):
        status, body, _ = self.request("GET", path, **kw)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def upload(self, station, files, **kw):
        """files: [(name, bytes)]; returns (status, decoded answer)."""
        boundary = uuid.uuid4().hex
        parts = []
        for name, data in files:
            parts.append(("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode() + data + b"\r\n")
        body = b"".join(parts) + ("--%s--\r\n" % boundary).encode()
        status, answer, _ = self.request("POST", "/api/stations/%s/outbox" % station, body=body,
                                         headers={"Content-Type": "multipart/form-data; boundary=" + boundary}, **kw)
        return status, json.loads(answer) if answer else None

    def stations(self):
        return {s["id"]: s for s in self.get("/api/stations")}

    def events(self, kind=None):
        out, after = [], 0
        while True:
            batch = self.get("/api/events?after=%d&limit=1000" % after)
            if not batch:
                break
            out += batch
            after = batch[-1]["id"]
        return [e for e in out if kind is None or e["kind"] == kind]

    def journal_events(self, kind):
        """The journaled events of a kind, read from the journal (also once the collector has stopped)."""
        rows = self.db("SELECT id, kind, station, message, data FROM events WHERE kind = ? ORDER BY id", kind)
        return [{"id": r[0], "kind": r[1], "station": r[2], "message": r[3], "data": json.loads(r[4])} for r in rows]

    # ---- the journal, read as any SQLite client would ----
    def db(self, sql, *args):
        con = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "journal.sqlite"), uri=True, timeout=10)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()


def idle(c, stations):
    """True once nothing is left to do for these stations: no file waiting at
    them, nothing queued or in transfer for them."""
    st = c.stations()
    for sid in stations:
        s = st[sid]
        if s["online"] is not True or s["transfer"] or s["outbox_files"] or (s["files_waiting"] or 0) > 0:
            return False
    open_sends = c.db("SELECT COUNT(*) FROM sends WHERE moved = 0")[0][0]
    return open_sends == 0


def config_expected(data):
    """What a station stores of a CONFIG.VQX: upper-cased, CR LF -> LF NUL, LF -> LF NUL."""
    return data.upper().replace(b"\r\n", b"\n").replace(b"\n", b"\n\0")
