#!/usr/bin/env python3
"""End-to-end tests: the host tool `tarvik` against `tarvik-station` over a
real pseudo-terminal.

    e2e.py --bin BUILD_DIR [--exe "wine-run tarvik.exe"] [unittest args, e.g. CliTest]

BUILD_DIR holds tarvik and tarvik-station. With --exe the host tool is that
command instead (the Win32 build under Wine, which opens COM1).
"""
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import runner

BIN = None
HOST_CMD = None      # list: how to run the host tool
HOST_PORT = None     # None: --port <pty link>; else the port to give (com1)
LINK = None          # where the station's pty link must be for HOST_PORT runs
KEEP = os.environ.get("TVK_E2E_KEEP")


def rand_bytes(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


class Station:
    """A tarvik-station process on its own pseudo-terminal."""

    def __init__(self, work, args):
        self.work = work
        self.link = LINK or os.path.join(work, "line")
        self.summary = os.path.join(work, "summary.json")
        self.trace = os.path.join(work, "trace.txt")
        self.log = open(os.path.join(work, "station.log"), "w")
        cmd = [os.path.join(BIN, "tarvik-station"), "--link", self.link, "--summary", self.summary,
               "--trace-file", self.trace, "--store", os.path.join(work, "store"), "--timeout", "120"] + args
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while not os.path.islink(self.link):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("tarvik-station did not start: " + open(self.log.name).read())
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return self.proc.returncode

    def wait(self, timeout=10):
        rc = self.proc.wait(timeout=timeout)
        self.log.close()
        return rc

    def result(self):
        with open(self.summary) as f:
            return json.load(f)


class E2EBase(unittest.TestCase):
    line_options = ["--poll-timeout", "150", "--reply-timeout", "500", "--retries", "4"]

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk-e2e-")
        self.station = None

    def tearDown(self):
        if self.station:
            self.station.stop()
        if KEEP:
            print("kept", self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def start(self, *args):
        self.station = Station(self.work, list(args))
        return self.station

    def host_path(self, p):
        """A path as the host tool sees it (Z:\\... under Wine)."""
        if HOST_PORT is None:
            return p
        return "Z:" + p.replace("/", "\\")

    def tarvik(self, *args, timeout=120, port=True, cwd=None):
        cmd = list(HOST_CMD)
        if port:
            cmd += ["--port", HOST_PORT or self.station.link]
        cmd += list(self.line_options) + list(args)
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)
        return p

    def tarvik_json(self, *args, expect=0):
        p = self.tarvik("--json", *args)
        self.assertEqual(p.returncode, expect, p.stdout + p.stderr)
        return json.loads(p.stdout.strip().splitlines()[-1])

    def write(self, rel, data):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full

    def read(self, *rel):
        with open(self.path(*rel), "rb") as f:
            return f.read()

    def make_mot(self, rel, image):
        """A real S-record file of `image` (objcopy) and its .MAP companion."""
        raw = self.write(rel + ".raw", image)
        mot = self.path(rel)
        subprocess.run(["objcopy", "-I", "binary", "-O", "srec", raw, mot], check=True)
        os.remove(raw)
        # R line: the address limit after 'H' and one more character.
        self.write(rel[:-4] + ".MAP", b"MAP OF PROG\r\nR  H 00100000\r\n")
        return mot


class SessionTest(E2EBase):
    """A whole session on one line with three stations."""

    def setUp(self):
        super().setUp()
        self.served = {"A.BIN": rand_bytes(5000, 1), "B.TXT": b"hello station\r\n" * 40,
                       "C.DAT": rand_bytes(4096, 2)}
        for name, data in self.served.items():
            self.write(os.path.join("serve", name), data)
        self.image = rand_bytes(3000, 3)
        self.make_mot("out/PROG.MOT", self.image)
        self.config = b"CONFIG.VQX\r\nset speed=9600\r\nmode = fast\n"
        self.write("out/CONFIG.VQX", self.config)
        self.bins = {"DATA1.BIN": rand_bytes(7000, 4), "DATA2.BIN": rand_bytes(2048, 5)}
        for name, data in self.bins.items():
            self.write(os.path.join("out", name), data)

    def session(self, station_args, check_exact=True):
        """Runs the session; returns the exit codes of the steps."""
        st = self.start("--station", "ST0001,serve=" + self.path("serve"),
                        "--station", "ST0002,form=22,status=7,kind=3",
                        "--station", "ST0003,status=1,kind=15",
                        "--exit-after-disconnect", *station_args)
        codes = {}
        p = self.tarvik("--json", "poll", "--station", "ST0001,ST0002,ST0003")
        codes["poll"] = p.returncode
        if check_exact:
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(json.loads(p.stdout)["answered"], 3)

        p = self.tarvik("--json", "info", "--station", "ST0001", "--station", "ST0002", "--station", "ST0003")
        codes["info"] = p.returncode
        if check_exact:
            info = {s["id"]: s for s in json.loads(p.stdout)["stations"]}
            self.assertEqual(info["ST0001"]["file_count"], 3)
            self.assertEqual(info["ST0001"]["total_bytes"], sum(len(d) for d in self.served.values()))
            self.assertEqual(info["ST0001"]["reply_form"], 0)
            self.assertEqual((info["ST0002"]["reply_form"], info["ST0002"]["status"], info["ST0002"]["kind"]),
                             (1, 7, 3))
            self.assertEqual((info["ST0003"]["status"], info["ST0003"]["kind"], info["ST0003"]["file_count"]),
                             (1, 15, 0))

        # Count and total come from a poll of the station.
        p = self.tarvik("--json", "recv", "--station", "ST0001", "--dir", self.host_path(self.path("in")))
        codes["recv"] = p.returncode
        # Whatever happened, a file on the host is whole.
        got = sorted(os.listdir(self.path("in"))) if os.path.isdir(self.path("in")) else []
        for name in got:
            self.assertEqual(self.read("in", name), self.served[name], name + " differs from what was served")
        if p.returncode == 0:
            self.assertEqual(got, sorted(self.served))
        else:
            self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
            self.assertTrue(json.loads(p.stdout)["message"], "a failure names its cause")

        p = self.tarvik("--json", "send", "--station", "ST0003", self.host_path(self.path("out", "PROG.MOT")))
        codes["send_mot"] = p.returncode
        p = self.tarvik("--json", "send", "--station", "ST0003", "--kind", "15",
                        self.host_path(self.path("out", "*.BIN")))
        codes["send_bin"] = p.returncode
        p = self.tarvik("--json", "send", "--station", "ST0003", self.host_path(self.path("out", "CONFIG.VQX")))
        codes["send_cfg"] = p.returncode

        p = self.tarvik("--json", "disconnect", "--station", "ST0002")
        codes["disc_one"] = p.returncode
        p = self.tarvik("--json", "disconnect", "--all")
        codes["disc_all"] = p.returncode
        self.assertEqual(st.wait(timeout=20), 0, "the station exits after the disconnects")
        self.station = None
        return codes

    def check_stored(self, codes):
        """Files the station stored are whole; those the host says it sent are there."""
        store = self.path("store", "ST0003")
        stored = set(os.listdir(store)) if os.path.isdir(store) else set()
        expect = dict(self.bins)
        expect["CONFIG.VQX"] = self.config.upper().replace(b"\r\n", b"\n\0")
        for name, data in expect.items():
            if name in stored:
                self.assertEqual(self.read("store", "ST0003", name), data, name)
        if "PROG.MOT" in stored:
            self.assertEqual(self.read("store", "ST0003", "PROG.MOT.img"), self.image)
            self.assertIn("end_checks ok", self.read("store", "ST0003", "PROG.MOT.txt").decode())
        if codes["send_mot"] == 0:
            self.assertIn("PROG.MOT", stored)
        if codes["send_bin"] == 0:
            self.assertTrue({"DATA1.BIN", "DATA2.BIN"} <= stored)
        if codes["send_cfg"] == 0:
            self.assertIn("CONFIG.VQX", stored)
        self.assertNotIn("PROG.MAP", stored)
        for name in stored:
            self.assertFalse(name.endswith(".part"))

    def test_clean_session(self):
        codes = self.session([])
        self.assertEqual(set(codes.values()), {0}, codes)
        self.check_stored(codes)
        with open(self.path("summary.json")) as f:
            summary = {s["id"]: s for s in json.load(f)["stations"]}
        self.assertEqual(summary["ST0002"]["disconnects"], 1)
        self.assertTrue(all(s["broadcast_disconnects"] == 1 for s in summary.values()))
        self.assertEqual(summary["ST0003"]["sends_taken"], 3)
        self.assertEqual(summary["ST0001"]["receives_served"], 1)
        trace = self.read("trace.txt").decode()
        self.assertIn("receive request to ST0001", trace)
        self.assertIn("disconnect ALL", trace)
        self.assertNotIn("BCC BAD", trace)

    def test_session_with_line_faults(self):
        # Answers lost, NAKed, repeated, damaged and cut short by EOT, and bytes
        # flipped on the line: every step either works or fails cleanly.
        seeds = [int(x) for x in os.environ.get("TVK_E2E_SEEDS", "11,12").split(",")]
        for seed in seeds:
            with self.subTest(seed=seed):
                shutil.rmtree(self.path("in"), ignore_errors=True)
                shutil.rmtree(self.path("store"), ignore_errors=True)
                codes = self.session(["--seed", str(seed), "--fault-rate", "0.03", "--corrupt-rate", "0.00005"],
                                     check_exact=False)
                self.assertTrue(set(codes.values()) <= {0, 1, 5}, codes)
                self.check_stored(codes)


class FaultPointTest(E2EBase):
    """Faults at chosen points: the retry works, or the failure is named and leaves no file."""

    def setUp(self):
        super().setUp()
        self.data = {"ONE.BIN": rand_bytes(3000, 7), "TWO.BIN": rand_bytes(5000, 8)}
        for name, d in self.data.items():
            self.write(os.path.join("serve", name), d)
            self.write(os.path.join("out", name), d)

    def recv(self):
        return self.tarvik("--json", "recv", "--station", "FS01", "--dir", self.host_path(self.path("in")))

    def test_recoverable_faults(self):
        cases = [("nak@block_ack,nth=2", "send"), ("silence@block_ack,nth=1", "send"),
                 ("corrupt@block,nth=2", "recv"), ("silence@block,nth=1", "recv"),
                 ("repeat@header_ack", "send")]
        for fault, op in cases:
            with self.subTest(fault=fault):
                shutil.rmtree(self.path("in"), ignore_errors=True)
                self.start("--station", "FS01,serve=" + self.path("serve"), "--fault", fault)
                if op == "recv":
                    p = self.recv()
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    for name, d in self.data.items():
                        self.assertEqual(self.read("in", name), d)
                else:
                    p = self.tarvik("--json", "send", "--station", "FS01", self.host_path(self.path("out", "*.BIN")))
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    self.station.stop()
                    for name, d in self.data.items():
                        self.assertEqual(self.read("store", "FS01", name), d)
                self.station.stop()
                self.station = None
                shutil.rmtree(self.path("store"), ignore_errors=True)

    def test_failures_are_named(self):
        cases = [("abort@block,file=1,block=1", "abandoned", ["ONE.BIN"]),
                 ("eot@block,file=0,block=1", "ended the exchange", []),
                 ("drop@block,file=1,block=0", "stopped answering", ["ONE.BIN"])]
        for fault, words, kept in cases:
            with self.subTest(fault=fault):
                shutil.rmtree(self.path("in"), ignore_errors=True)
                self.start("--station", "FS01,serve=" + self.path("serve"), "--fault", fault)
                p = self.recv()
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                out = json.loads(p.stdout)
                self.assertIn(words, out["message"])
                self.assertEqual(sorted(os.listdir(self.path("in"))), kept, "no partial file")
                for name in kept:
                    self.assertEqual(self.read("in", name), self.data[name])
                self.station.stop()
                self.station = None

    def test_ctrl_c_stops_and_leaves_no_partial_file(self):
        if HOST_PORT is not None:
            self.skipTest("signals to a Wine process are not console events")
        self.start("--station", "FS01,serve=" + self.path("serve") + ",delay=150,block=256")
        cmd = list(HOST_CMD) + ["--port", self.station.link] + self.line_options + \
            ["recv", "--station", "FS01", "--count", "2", "--bytes", "8000", "--dir", self.path("in")]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)
        p.send_signal(signal.SIGINT)
        try:
            out, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            self.fail("the host tool did not end within 20 s of Ctrl-C")
        self.assertEqual(p.returncode, 4, out + err)
        self.assertIn("stopped", err)
        self.assertEqual(os.listdir(self.path("in")), [], "the file in transfer is deleted")


class CliTest(E2EBase):
    """Arguments, help, errors and exit codes."""

    def test_help_for_the_tool_and_every_command(self):
        p = self.tarvik("--help", port=False)
        self.assertEqual(p.returncode, 0)
        for word in ("poll", "info", "recv", "send", "disconnect", "exit codes", "--baud", "--retries"):
            self.assertIn(word, p.stdout)
        for cmd, word in (("poll", "--station"), ("info", "station record"), ("recv", "--dir"),
                          ("send", "PATTERN"), ("disconnect", "--all")):
            p = self.tarvik(cmd, "--help", port=False)
            self.assertEqual(p.returncode, 0, cmd)
            self.assertIn(word, p.stdout, cmd)
            self.assertIn("exit", p.stdout, cmd)

    def test_usage_errors(self):
        cases = [["--baud", "1234", "poll", "--station", "A"], ["--parity", "mark", "poll", "--station", "A"],
                 ["--poll-timeout", "29", "poll", "--station", "A"], ["--retries", "100", "poll", "--station", "A"],
                 ["--reply-timeout", "10001", "poll", "--station", "A"], ["frobnicate"], [],
                 ["poll"], ["poll", "--station", "TOOLONG"], ["recv", "--station", "A", "--kind", "3"],
                 ["send", "--station", "A"], ["disconnect"], ["disconnect", "--all", "--station", "A"],
                 ["--bogus", "poll", "--station", "A"], ["recv", "--station", "A,B"], ["--port", "com9", "poll",
                                                                                      "--station", "A"]]
        for args in cases:
            with self.subTest(args=args):
                p = self.tarvik(*args, port=False)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
                self.assertTrue(p.stderr.startswith("tarvik: "))

    def test_more_stations_than_one_poll_call_answers(self):
        ids = ["M%02d" % i for i in range(20)]
        self.start(*sum((["--station", i] for i in ids), []))
        out = self.tarvik_json("poll", "--station", ",".join(ids[:10] + ["GHOST"] + ids[10:]))
        self.assertEqual(sorted(s["id"] for s in out["stations"]), ids)
        with open(self.station.trace) as f:
            polls = sum(1 for line in f if "POLL " in line)
        self.assertLessEqual(polls, 21 + 16, "the ring is not walked twice")

    def test_json_usage_error(self):
        p = self.tarvik("--json", "--baud", "7", "poll", "--station", "A", port=False)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(json.loads(p.stdout)["exit"], 2)

    def test_port_that_cannot_be_opened(self):
        if HOST_PORT is not None:
            args = ["--port", "com2"]
        else:
            args = ["--port", self.path("no-such-device")]
        t0 = time.time()
        p = self.tarvik(*args, "poll", "--station", "A", port=False)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
        self.assertLess(time.time() - t0, 20)

    def test_port_forms(self):
        """--port: a bare name that exists, network lines passed through, a name that is nothing."""
        if HOST_PORT is not None:
            self.skipTest("device paths and network lines are the Linux tool's")
        self.start("--station", "P1")
        cases = [("line", 0, "1 answered"), ("./line", 0, "1 answered"),
                 ("tcp://127.0.0.1:1", 3, "cannot open tcp://127.0.0.1:1: the connection was refused"),
                 ("rfc2217://127.0.0.1:1", 3, "cannot open rfc2217://127.0.0.1:1: the connection was refused"),
                 ("nosuchline", 2, "'nosuchline' is not com1..com4 or a device path")]
        for port, code, words in cases:
            with self.subTest(port=port):
                p = self.tarvik("--port", port, "poll", "--station", "P1", port=False, cwd=self.work)
                self.assertEqual(p.returncode, code, p.stdout + p.stderr)
                self.assertIn(words, p.stdout + p.stderr)

    def test_pty_refuses_parity(self):
        if HOST_PORT is not None:
            self.skipTest("POSIX pseudo-terminal message")
        self.start("--station", "A")
        p = self.tarvik("--parity", "even", "poll", "--station", "A")
        self.assertEqual(p.returncode, 3)
        self.assertIn("8 data bits and no parity", p.stderr)

    def test_hello_poll_example(self):
        example = os.path.join(BIN, "examples", "hello_poll")
        if HOST_PORT is not None or not os.path.exists(example):
            self.skipTest("the Linux example program")
        self.write("serve/X.BIN", b"12345")
        self.start("--station", "EX1,serve=" + self.path("serve"), "--station", "EX2,form=22,status=9")
        p = subprocess.run([example, self.station.link, "EX1", "NONE", "EX2"], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("2 of 3 stations answered", p.stdout)
        self.assertIn("EX1    status 0 kind 0: 1 files, 5 bytes", p.stdout)
        self.assertIn("EX2    status 9 kind 0 (short reply)", p.stdout)

    def test_nothing_to_do(self):
        self.write("serve/X.BIN", b"x")
        self.start("--station", "HAS,serve=" + self.path("serve"), "--station", "EMPTY")
        p = self.tarvik("poll", "--station", "GHOST")
        self.assertEqual(p.returncode, 5, p.stdout + p.stderr)
        p = self.tarvik("recv", "--station", "EMPTY", "--dir", self.host_path(self.path("in")))
        self.assertEqual(p.returncode, 5, p.stdout + p.stderr)
        p = self.tarvik("send", "--station", "HAS", self.host_path(self.path("serve", "*.NONE")))
        self.assertEqual(p.returncode, 5, p.stdout + p.stderr)
        p = self.tarvik("recv", "--station", "GHOST", "--dir", self.host_path(self.path("in")))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("did not answer", p.stderr)
        p = self.tarvik("disconnect", "--station", "GHOST")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("stopped answering", p.stderr)
        # A .MOT without its .MAP is refused by the library with the cause named.
        self.write("out/LONE.MOT", b"S00600004844521B\nS9030000FC\n")
        p = self.tarvik("send", "--station", "HAS", self.host_path(self.path("out", "LONE.MOT")))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("could not be opened", p.stderr)


class StationToolTest(E2EBase):
    """tarvik-station's own options: config file, serial device, errors, exit."""

    def station_cmd(self, *args):
        return [os.path.join(BIN, "tarvik-station")] + list(args)

    def test_config_file_and_clean_exit_on_sigterm(self):
        if HOST_PORT is not None:
            self.skipTest("Linux tools only")
        self.write("serve/ONLY.BIN", rand_bytes(300, 9))
        conf = ("# two stations\n"
                "station CF01,serve=%s,status=4\n"
                "station CF02,form=22,kind=6,flag20   # short reply, form 255\n"
                "seed 3\n") % self.path("serve")
        self.write("line.conf", conf.encode())
        st = self.start("--config", self.path("line.conf"))
        info = self.tarvik_json("info", "--station", "CF01,CF02")
        recs = {r["id"]: r for r in info["stations"]}
        self.assertEqual((recs["CF01"]["status"], recs["CF01"]["file_count"], recs["CF01"]["total_bytes"]),
                         (4, 1, 300))
        self.assertEqual((recs["CF02"]["reply_form"], recs["CF02"]["kind"]), (255, 6))
        self.assertEqual(st.stop(), 0, "SIGTERM ends the station cleanly")
        self.station = None
        self.assertFalse(os.path.lexists(st.link), "the link is removed at exit")
        self.assertEqual(st.result()["stations"][0]["polls_answered"], 1)

    def test_serial_device_mode(self):
        if HOST_PORT is not None or not shutil.which("socat"):
            self.skipTest("needs socat and the Linux tools")
        a, b = self.path("ttyA"), self.path("ttyB")
        socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b],
                                 stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 5
            while not (os.path.exists(a) and os.path.exists(b)) and time.time() < deadline:
                time.sleep(0.02)
            st = subprocess.Popen(self.station_cmd("--device", a, "--station", "DV01", "--exit-after-disconnect",
                                                   "--timeout", "30"), stdout=subprocess.PIPE, text=True)
            time.sleep(0.3)
            cmd = list(HOST_CMD) + ["--port", b] + self.line_options
            p = subprocess.run(cmd + ["poll", "--station", "DV01"], capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            p = subprocess.run(cmd + ["disconnect", "--all"], capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            out, _ = st.communicate(timeout=15)
            self.assertEqual(st.returncode, 0, out)
            self.assertIn("DV01    polls answered 1", out)
        finally:
            socat.terminate()
            socat.wait()

    def test_usage_errors(self):
        cases = [[], ["--station", "TOOLONG"], ["--station", "A,form=23"], ["--station", "A,bogus=1"],
                 ["--station", "A", "--station", "A"], ["--station", "A", "--fault", "boom@block"],
                 ["--station", "A", "--fault", "nak@nowhere"], ["--station", "A", "--fault", "nak,station=B"],
                 ["--station", "A", "--corrupt-rate", "2"], ["--station", "A,serve=" + self.path("missing")],
                 ["--config", self.path("missing.conf")], ["--frobnicate"]]
        for args in cases:
            with self.subTest(args=args):
                p = subprocess.run(self.station_cmd(*args), capture_output=True, text=True, timeout=10)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
        p = subprocess.run(self.station_cmd("--help"), capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 0)
        for word in ("--station", "--fault", "--trace", "--device", "--link", "exit"):
            self.assertIn(word, p.stdout)


def main():
    global BIN, HOST_CMD, HOST_PORT, LINK
    args = runner.tool_args("e2e")
    BIN, HOST_CMD = args.bin, args.host_cmd
    if args.com1_link:
        HOST_PORT, LINK = "com1", args.com1_link
    runner.run_tests(args.rest)


if __name__ == "__main__":
    main()
