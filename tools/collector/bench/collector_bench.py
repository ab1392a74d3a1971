#!/usr/bin/env python3
"""The collector's benchmark (run by scripts/bench): 16 lines of 128 emulated
stations each, every station answering its polls.

    collector_bench.py --bin BUILD_DIR [--runs 3] [--lines 16] [--stations 128] [--rounds 2] [--out DIR]

Each run measures, on the same emulated lines:
  - the reference: the library's own polling alone (collector_ring_bench, one
    thread and handle per line, the ring polled in calls of 16 as the
    collector polls it), its round time and CPU;
  - the collector on all the lines: its round time (each worker's own
    measure of its rounds), its CPU per line as a share of one core (the
    whole process, the library in it included) and its memory;
  - the collector on one line, for the memory each further line costs.
Figures: min and median over the runs; the round time as a ratio to the
reference of the same run.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_until(pred, seconds, what, step=0.2):
    deadline = time.monotonic() + seconds
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            sys.exit("%s: timed out waiting for %s" % (os.path.basename(sys.argv[0]), what))
        time.sleep(step)


class Lines:
    """One tarvik-station per line, each with its ring of stations, on a pseudo-terminal."""

    def __init__(self, bin_dir, out, lines, stations):
        self.procs, self.links, self.ids = [], [], []
        for k in range(lines):
            ids = ["%s%05d" % (chr(ord("A") + k), i + 1) for i in range(stations)]
            cfg = os.path.join(out, "stations-%02d.cfg" % k)
            with open(cfg, "w") as f:
                f.write("".join("station %s\n" % i for i in ids))
            link = os.path.join(out, "line-%02d" % k)
            log = open(os.path.join(out, "station-%02d.log" % k), "w")
            p = subprocess.Popen([os.path.join(bin_dir, "tarvik-station"), "--config", cfg, "--link", link, "--quiet"],
                                 stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            self.procs.append(p)
            self.links.append(link)
            self.ids.append(ids)
        for p, link in zip(self.procs, self.links):
            wait_until(lambda: os.path.islink(link) or p.poll() is not None, 30, "the emulator on " + link, 0.02)
            if p.poll() is not None:
                sys.exit("collector_bench: tarvik-station did not start (see %s)" % out)

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait()


def reference(bin_dir, lines, rounds):
    args = [os.path.join(bin_dir, "bench", "collector_ring_bench"), "--rounds", str(rounds)]
    args += ["%s:%s" % (link, ",".join(ids)) for link, ids in zip(lines.links, lines.ids)]
    p = subprocess.run(args, capture_output=True, text=True, timeout=3600)
    if p.returncode != 0:
        sys.exit("collector_bench: the reference failed: " + p.stdout + p.stderr)
    times, cpu, wall = [], 0.0, 1.0
    for line in p.stdout.splitlines():
        words = line.split()
        if words[0] == "line":
            times += [float(w) for w in words[2:]]
        elif words[0] == "cpu":
            cpu, wall = float(words[1]), float(words[3])
    return statistics.median(times), cpu / wall / len(lines.links)


def collector(bin_dir, out, lines, count, rounds):
    """Runs the collector on the first `count` lines; returns (median round ms, CPU share per line, RSS KiB)."""
    data = tempfile.mkdtemp(prefix="data-", dir=out)
    cfg = os.path.join(out, "collector-%d.toml" % count)
    with open(cfg, "w") as f:
        f.write('data = "%s"\nretention_days = 0\n[http]\nlisten = "127.0.0.1:0"\n' % data)
        for k in range(count):
            f.write('[[line]]\nname = "l%02d"\ndevice = "%s"\npoll_timeout = 100\nreply_timeout = 1000\n'
                    'stations = [%s]\n' % (k, lines.links[k], ", ".join('"%s"' % i for i in lines.ids[k])))
    log = open(os.path.join(out, "collector-%d.log" % count), "w")
    outp = os.path.join(out, "collector-%d.out" % count)
    p = subprocess.Popen([os.path.join(bin_dir, "tarvik-collector"), "--config", cfg, "--quiet"],
                         stdout=open(outp, "w"), stderr=log, stdin=subprocess.DEVNULL)
    try:
        url = wait_until(lambda: next((l.split("listening on ")[1].strip() for l in open(outp)
                                       if "listening on" in l), None) or (p.poll() is not None and "gone"), 30,
                         "the collector to listen", 0.05)
        if url == "gone":
            sys.exit("collector_bench: the collector did not start: " + open(log.name).read())
        get = lambda: {l["name"]: l for l in json.load(urllib.request.urlopen(url + "api/lines", timeout=30))}
        # The first round (stations coming online, their events journaled) is not measured.
        wait_until(lambda: all(l["cycles"] >= 1 for l in get().values()), 600, "a first round on every line", 1.0)
        seen = {name: l["cycles"] for name, l in get().items()}
        t0, c0 = time.monotonic(), cpu_seconds(p.pid)
        rounds_ms = []

        def sample():
            now = get()
            for name, l in now.items():
                if l["cycles"] > seen[name]:
                    if l["cycles"] == seen[name] + 1:  # its own measure of the round just ended
                        rounds_ms.append(l["last_cycle_ms"])
                    seen[name] = l["cycles"]
            return all(l["cycles"] >= 1 + rounds for l in now.values())

        wait_until(sample, 600, "the measured rounds", 0.5)
        t1, c1 = time.monotonic(), cpu_seconds(p.pid)
        rss = rss_kib(p.pid)
    finally:
        p.terminate()
        p.wait(timeout=60)
    if p.returncode != 0:
        sys.exit("collector_bench: the collector exited with %d" % p.returncode)
    return statistics.median(rounds_ms), (c1 - c0) / (t1 - t0) / count, rss


def figure(name, values, target, fmt, judge):
    lo, med = min(values), statistics.median(values)
    verdict = "" if target == "-" else "PASS" if judge(med) else "MISS"
    print("  %-52s %s / %s   target %-10s %s" % (name, fmt % lo, fmt % med, target, verdict))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--lines", type=int, default=16)
    ap.add_argument("--stations", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--out", default=None)
    a = ap.parse_args()
    out = os.path.abspath(a.out or tempfile.mkdtemp(prefix="tvk-collector-bench-"))
    os.makedirs(out, exist_ok=True)
    lines = Lines(a.bin, out, a.lines, a.stations)
    ratios, ref_ms, col_ms, cpu, ref_cpu, mem = [], [], [], [], [], []
    try:
        for run in range(a.runs):
            r_ms, r_cpu = reference(a.bin, lines, a.rounds)
            c_ms, c_cpu, rss_all = collector(a.bin, out, lines, a.lines, a.rounds)
            _, _, rss_one = collector(a.bin, out, lines, 1, 1)
            ratios.append(c_ms / r_ms)
            ref_ms.append(r_ms)
            col_ms.append(c_ms)
            cpu.append(100 * c_cpu)
            ref_cpu.append(100 * r_cpu)
            mem.append((rss_all - rss_one) / max(1, a.lines - 1) / 1024)
            print("  run %d: round %.0f ms (library alone %.0f ms), CPU %.3f %% of a core per line (library alone "
                  "%.3f %%), RSS %.1f MiB with %d lines, %.1f MiB with one" % (
                      run + 1, c_ms, r_ms, 100 * c_cpu, 100 * r_cpu, rss_all / 1024, a.lines, rss_one / 1024), flush=True)
    finally:
        lines.stop()
    print("collector, %d lines of %d answering stations, %d runs (min / median):" % (a.lines, a.stations, a.runs))
    figure("round of the ring / the library's own polling alone", ratios, "<= 1.01", "%.4f", lambda v: v <= 1.01)
    figure("collector CPU per line, % of one core", cpu, "<= 1 %", "%.3f", lambda v: v <= 1.0)
    figure("  (the library's own polling alone, % of one core)", ref_cpu, "-", "%.3f", None)
    figure("memory per further line, MiB", mem, "-", "%.2f", None)


if __name__ == "__main__":
    main()
