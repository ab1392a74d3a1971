#!/usr/bin/env python3
"""The collector's MQTT benchmark (run by scripts/bench, figure mqtt), against
a local mosquitto.

    mqtt_bench.py --bin BUILD_DIR [--runs 3] [--messages 20000] [--lines 4] [--stations 24] [--out DIR]

Each run measures:
  - messages per second the collector sustains to the broker: MESSAGES
    messages waiting in its outbox (as after the broker was away), drained
    from the first acknowledgement to the last; the reference is plain
    libmosquitto publishing the same messages alone (collector_mqtt_bench:
    QoS 1, the same properties and window, no journal), in the same run;
  - the delay from a file's last block to its message at a subscriber: LINES
    lines of STATIONS emulated stations, each handing over one file of one
    block; the last block's time comes from the emulator's trace (put on the
    wall clock by the receive requests, which leave 30 ms after the
    journaled start of their calls), the message's from the subscriber. The
    reference is the library's own end of a receive: from the last block to
    the return of its call (the closing ACK and EOT the protocol prescribes).
Figures: min and median over the runs.
"""
import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from collector_bench import figure, wait_until  # noqa: E402  (the figures' form, the waits)

LEAD_MS = 30  # RTS raised this long before the host's first byte

EVENT = json.dumps({"schema": 1, "id": 0, "at": "2026-01-01T00:00:00.000Z", "line": "north", "station": "ST0001",
                    "kind": "file_received", "message": "MEASURE.LOG received (3900 bytes)",
                    "data": {"id": 1, "line": "north", "station": "ST0001", "name": "MEASURE.LOG", "size": 3900,
                             "sha256": "0" * 64, "received_at": "2026-01-01T00:00:00.000Z",
                             "path": "inbox/north/ST0001/MEASURE.LOG"}}, separators=(",", ":"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


class Broker:
    def __init__(self, out):
        self.port = free_port()
        cfg = os.path.join(out, "mosquitto.conf")
        with open(cfg, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\nuser %s\n" % (
                self.port, pwd.getpwuid(os.getuid()).pw_name))
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.proc = subprocess.Popen([mosquitto, "-c", cfg], stdout=open(os.path.join(out, "mosquitto.log"), "w"),
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_until(lambda: listening(self.port) or self.proc.poll() is not None, 30, "mosquitto")
        if self.proc.poll() is not None:
            sys.exit("mqtt_bench: mosquitto did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def journal(data):
    return sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "journal.sqlite"), uri=True, timeout=10)


def collector(bin_dir, cfg, log):
    return subprocess.Popen([os.path.join(bin_dir, "tarvik-collector"), "--config", cfg, "--quiet"],
                            stdout=open(log + ".out", "w"), stderr=open(log + ".err", "w"), stdin=subprocess.DEVNULL)


def stop(p):
    p.send_signal(signal.SIGTERM)
    if p.wait(timeout=60) != 0:
        sys.exit("mqtt_bench: the collector exited with %d" % p.returncode)


def config(path, data, broker, base, lines):
    with open(path, "w") as f:
        f.write('data = "%s"\nretention_days = 0\n[http]\nenabled = false\n' % data)
        f.write('[mqtt]\nbroker = "%s"\nbase_topic = "%s"\n' % (broker, base))
        for name, device, ids in lines:
            f.write('[[line]]\nname = "%s"\ndevice = "%s"\npoll_timeout = 50\nreply_timeout = 500\nstations = [%s]\n' % (
                name, device, ", ".join('"%s"' % i for i in ids)))


def throughput(bin_dir, out, broker, count):
    """(collector's messages per second, the reference's)."""
    work = tempfile.mkdtemp(prefix="throughput-", dir=out)
    data = os.path.join(work, "data")
    base = "tarvik/bench"
    # A journal of the collector's own making, its outbox then filled as a
    # broker's absence would fill it.
    config(os.path.join(work, "away.toml"), data, "mqtt://127.0.0.1:%d" % free_port(), base,
           [("north", "/nonexistent/tty", ["ST0001"])])
    p = collector(bin_dir, os.path.join(work, "away.toml"), os.path.join(work, "away"))

    def down():
        try:
            with journal(data) as j:
                return j.execute("SELECT COUNT(*) FROM events WHERE kind = 'mqtt_down'").fetchone()[0]
        except sqlite3.Error:
            return 0
    wait_until(down, 30, "the collector to find no broker", 0.05)
    stop(p)
    j = sqlite3.connect(os.path.join(data, "journal.sqlite"))
    now = int(time.time() * 1000)
    j.executemany("INSERT INTO mqtt_outbox (topic, payload, retain, created_at) VALUES (?, ?, 0, ?)",
                  ((base + "/events", EVENT.replace('"id":0', '"id":%d' % i).encode(), now) for i in range(1, count + 1)))
    j.commit()
    j.close()
    config(os.path.join(work, "back.toml"), data, "mqtt://127.0.0.1:%d" % broker.port, base,
           [("north", "/nonexistent/tty", ["ST0001"])])
    p = collector(bin_dir, os.path.join(work, "back.toml"), os.path.join(work, "back"))
    j = journal(data)
    left = lambda: j.execute("SELECT COUNT(*) FROM mqtt_outbox").fetchone()[0]
    first = wait_until(lambda: (lambda n: n < count and (n, time.monotonic()))(left()), 60, "the first acknowledgement", 0.001)
    wait_until(lambda: left() == 0, 300, "the outbox to drain", 0.001)
    t_last = time.monotonic()
    j.close()
    stop(p)
    rate = first[0] / (t_last - first[1])
    payload = os.path.join(work, "payload.json")
    with open(payload, "w") as f:
        f.write(EVENT)
    r = subprocess.run([os.path.join(bin_dir, "bench", "collector_mqtt_bench"), str(broker.port), str(count), payload,
                        base + "/events", "256"], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        sys.exit("mqtt_bench: the reference failed: " + r.stderr)
    return rate, count / float(r.stdout.strip())


class FileSubscriber:
    def __init__(self, port, topic):
        import paho.mqtt.client as mqtt
        self.got, self.lock, ready = {}, threading.Lock(), threading.Event()
        self.c = mqtt.Client(client_id="bench-%d-%d" % (os.getpid(), time.monotonic_ns()), protocol=mqtt.MQTTv311)
        self.c.on_message = self.on_message
        self.c.on_subscribe = lambda c, u, m, g: ready.set()
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        self.c.subscribe(topic, qos=1)
        ready.wait(30)

    def on_message(self, c, u, m):
        at = time.time() * 1000
        body = json.loads(m.payload)
        with self.lock:
            self.got[body["id"]] = at

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


TRACE = re.compile(r"^\s*(\d+\.\d+)\s+(\S+)\s+(->|<-)\s+(.*)$")


def read_trace(path):
    """Per station: the times (ms) of its receive requests, and of each file's last block."""
    requests, last_blocks, current = {}, {}, {}
    with open(path) as f:
        for line in f:
            m = TRACE.match(line)
            if not m:
                continue
            ms, who, way, what = float(m.group(1)) * 1000, m.group(2), m.group(3), m.group(4)
            if way == "->" and "receive request to " in what:
                requests.setdefault(what.split("receive request to ")[1].split()[0], []).append(ms)
            elif way == "<-" and "file header " in what:
                current[who] = what.split("file header ")[1].split(",")[0]
            elif way == "<-" and "marker last" in what and who in current:
                last_blocks[(who, current[who])] = ms
    return requests, last_blocks


def delay(bin_dir, out, broker, lines, stations):
    """(delays last block -> message at the subscriber, the library's own last block -> call returned), ms."""
    work = tempfile.mkdtemp(prefix="delay-", dir=out)
    base = "tarvik/delay"
    emulators, line_cfg = [], []
    for k in range(lines):
        ids = ["%s%04d" % (chr(ord("A") + k), i + 1) for i in range(stations)]
        args = []
        for sid in ids:
            d = os.path.join(work, "serve", sid)
            os.makedirs(d)
            with open(os.path.join(d, "DATA.BIN"), "wb") as f:
                f.write(os.urandom(1000))
            args += ["--station", "%s,serve=%s,once" % (sid, d)]
        link, trace = os.path.join(work, "line-%d" % k), os.path.join(work, "trace-%d.txt" % k)
        p = subprocess.Popen([os.path.join(bin_dir, "tarvik-station"), "--link", link, "--trace-file", trace, "--quiet"]
                             + args, stdout=subprocess.DEVNULL, stderr=open(trace + ".err", "w"), stdin=subprocess.DEVNULL)
        emulators.append((p, trace))
        line_cfg.append(("l%d" % k, link, ids))
    for (p, _), (_, link, _) in zip(emulators, line_cfg):
        wait_until(lambda: os.path.islink(link) or p.poll() is not None, 30, "the emulator", 0.02)
    sub = FileSubscriber(broker.port, base + "/+/+/file")
    data = os.path.join(work, "data")
    config(os.path.join(work, "c.toml"), data, "mqtt://127.0.0.1:%d" % broker.port, base, line_cfg)
    p = collector(bin_dir, os.path.join(work, "c.toml"), os.path.join(work, "collector"))
    wait_until(lambda: len(sub.got) >= lines * stations, 600, "every file message", 0.1)
    stop(p)
    sub.close()
    for e, _ in emulators:
        e.terminate()
        e.wait()
    j = journal(data)
    delays, library = [], []
    for k, (name, _, _) in enumerate(line_cfg):
        requests, last_blocks = read_trace(emulators[k][1])
        calls = {}
        for sid, at, duration in j.execute("SELECT station, at, duration_ms FROM exchanges WHERE kind = 'receive' "
                                           "AND line = ? ORDER BY id", (name,)):
            calls.setdefault(sid, []).append((at, at + duration))
        # The emulator's clock on the wall clock: each request left LEAD_MS after its call began.
        offsets = [calls[sid][i][0] + LEAD_MS - ms for sid, times in requests.items() for i, ms in enumerate(times)
                   if sid in calls and i < len(calls[sid])]
        offset = statistics.median(offsets)
        for fid, sid, fname in j.execute("SELECT id, station, name FROM files WHERE line = ?", (name,)):
            last = offset + last_blocks[(sid, fname)]
            delays.append(sub.got[fid] - last)
            library.append(calls[sid][-1][1] - last)
    j.close()
    return delays, library


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--lines", type=int, default=4)
    ap.add_argument("--stations", type=int, default=24)
    ap.add_argument("--out", default=None)
    a = ap.parse_args()
    out = os.path.abspath(a.out or tempfile.mkdtemp(prefix="tvk-mqtt-bench-"))
    os.makedirs(out, exist_ok=True)
    broker = Broker(out)
    rates, refs, ratios, med, p99, lib_med, lib_p99, over = [], [], [], [], [], [], [], []
    try:
        for run in range(a.runs):
            rate, ref = throughput(a.bin, out, broker, a.messages)
            d, lib = delay(a.bin, out, broker, a.lines, a.stations)
            rates.append(rate)
            refs.append(ref)
            ratios.append(rate / ref)
            med.append(statistics.median(d))
            p99.append(percentile(d, 99))
            lib_med.append(statistics.median(lib))
            lib_p99.append(percentile(lib, 99))
            over.append(statistics.median(d) / statistics.median(lib))
            print("  run %d: %.0f messages/s (libmosquitto alone %.0f); last block -> message median %.1f ms, "
                  "p99 %.1f ms (the library's own end of the receive %.1f ms, p99 %.1f ms; %d files)" % (
                      run + 1, rate, ref, med[-1], p99[-1], lib_med[-1], lib_p99[-1], len(d)), flush=True)
    finally:
        broker.stop()
    print("collector on MQTT, a local mosquitto, %d runs (min / median):" % a.runs)
    figure("messages per second from the outbox, QoS 1", rates, "-", "%.0f", None)
    figure("  / plain libmosquitto publishing the same alone", ratios, "-", "%.3f", None)
    figure("last block -> file message at the subscriber, median ms", med, "-", "%.1f", None)
    figure("last block -> file message at the subscriber, 99th percentile ms", p99, "-", "%.1f", None)
    figure("  median / the library's own end of the receive (median %.1f ms)" % statistics.median(lib_med), over, "-", "%.3f", None)


if __name__ == "__main__":
    main()
