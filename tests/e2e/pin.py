#!/usr/bin/env python3
"""The tools' user-facing surface, pinned: help texts, usage errors, exit
codes and the text and JSON output of every command, compared with the files
in golden/.  A change of the surface shows as a diff of those files.

    pin.py --bin BUILD_DIR [--exe "wine tarvik.exe" --com1-link LINK] [--update]

--update writes the golden files from the tools as they are (review the diff).
Under Wine (--exe) only the help texts and usage errors are compared, against
the *.win32 files where the Win32 tool differs.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import runner

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
BIN = None
HOST_CMD = None
WIN32 = False
UPDATE = False


def fixed_bytes(n, seed):
    """Deterministic bytes (a small LCG): the same files on every run."""
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


class PinBase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk-pin-")
        self.station = None

    def tearDown(self):
        if self.station and self.station.poll() is None:
            self.station.send_signal(signal.SIGTERM)
            self.station.wait(timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)

    def normalise(self, text):
        text = text.replace(self.work, "@WORK@")
        if BIN:
            text = text.replace(BIN, "@BIN@")
        text = re.sub(r"/dev/pts/\d+", "/dev/pts/@N@", text)
        return text

    def golden(self, name, actual):
        """Compares `actual` with golden/<name> (or writes it with --update)."""
        if WIN32 and os.path.exists(os.path.join(GOLDEN, name + ".win32")):
            name += ".win32"
        path = os.path.join(GOLDEN, name)
        if UPDATE and WIN32 and not name.endswith(".win32"):
            # The Win32 tool's own file only where it differs from the Linux one.
            if os.path.exists(path) and open(path).read() == actual:
                return
            path += ".win32"
        if UPDATE:
            with open(path, "w") as f:
                f.write(actual)
            return
        self.assertTrue(os.path.exists(path), "no golden file " + name + " (run pin.py --update)")
        with open(path) as f:
            expected = f.read()
        self.assertEqual(expected, actual, "the output of " + name + " changed")

    def run_tool(self, cmd, timeout=60):
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return p

    def record(self, p, json_out=False):
        out = self.normalise(p.stdout)
        if json_out and out.strip():
            # One object per line: keys sorted so the pin shows fields, not their order.
            out = "".join(json.dumps(json.loads(line), indent=1, sort_keys=True) + "\n"
                          for line in out.splitlines() if line.strip())
        return "exit: %d\n--- stdout\n%s--- stderr\n%s" % (p.returncode, out, self.normalise(p.stderr))


class HelpPin(PinBase):
    """Help of both tools and the usage errors, word for word."""

    commands = ["poll", "info", "recv", "send", "disconnect"]

    def test_help_texts(self):
        cases = [("tarvik.help", ["--help"]), ("tarvik.help", ["-h"]), ("tarvik.help", ["help"])]
        for c in self.commands:
            cases += [("tarvik-%s.help" % c, [c, "--help"]), ("tarvik-%s.help" % c, ["help", c]),
                      ("tarvik-%s.help" % c, ["-h", c])]
        for name, args in cases:
            with self.subTest(args=args):
                p = self.run_tool(HOST_CMD + args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.golden(name, p.stdout)
        if not WIN32:
            p = self.run_tool([os.path.join(BIN, "tarvik-station"), "--help"])
            self.assertEqual(p.returncode, 0)
            self.golden("tarvik-station.help", p.stdout)

    def test_usage_errors(self):
        """Every usage error: exit 2, one line on stderr (and the JSON form with --json)."""
        S = ["--station", "A"]
        cases = [
            [], ["frobnicate"], ["poll"], ["--bogus", "poll"] + S, ["-x", "poll"] + S,
            ["--baud", "1234", "poll"] + S, ["--baud", "fast", "poll"] + S, ["--baud"],
            ["--data-bits", "6", "poll"] + S, ["--parity", "mark", "poll"] + S, ["--stop-bits", "3", "poll"] + S,
            ["--poll-timeout", "29", "poll"] + S, ["--poll-timeout", "301", "poll"] + S,
            ["--reply-timeout", "499", "poll"] + S, ["--reply-timeout", "10001", "poll"] + S,
            ["--retries", "100", "poll"] + S, ["--retries", "-1", "poll"] + S, ["--json=yes", "poll"] + S,
            ["poll", "--station", "TOOLONG"], ["poll", "--station", "A,,B"], ["poll", "--station", ""],
            ["poll", "--station", "S 1"], ["poll", "--station", "A\x01"], ["poll", "--station", ",".join(["X%d" % i for i in range(129)])],
            ["poll", "--station", "A,B,A"], ["poll", "--station", "A", "--station", "A"], ["poll", "--station", "******"],
            ["disconnect", "--station", "******"],
            ["poll", "extra"] + S, ["poll", "--all"] + S, ["poll", "--dir", "x"] + S,
            ["recv", "--station", "A,B"], ["recv"], ["recv", "--kind", "3"] + S, ["recv", "--count", "0"] + S,
            ["recv", "--count", "65536"] + S, ["recv", "--bytes", "-1"] + S, ["recv", "--dir", ""] + S,
            ["send"] + S, ["send", "a", "b"] + S, ["send", "--station", "A,B", "x"], ["send", "--kind", "256", "x"] + S,
            ["send", "--dir", "d", "x"] + S,
            ["disconnect"], ["disconnect", "--all"] + S, ["disconnect", "--all=1"], ["disconnect", "--count", "2", "--all"],
            ["help", "frobnicate"], ["--port", "com9", "poll"] + S, ["--port", "com0", "poll"] + S,
        ]
        if not WIN32:
            cases += [["--port", "/" + "x" * 300, "poll"] + S]
        lines = []
        for args in cases:
            with self.subTest(args=args):
                p = self.run_tool(HOST_CMD + args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
                self.assertEqual(p.stdout, "")
                lines.append("%s\n  -> %s" % (json.dumps(args), p.stderr.rstrip("\n")))
                if WIN32 and len(lines) > 6:
                    continue  # the JSON form is the same code; a few cases suffice under Wine
                pj = self.run_tool(HOST_CMD + ["--json"] + args)
                self.assertEqual(pj.returncode, 2)
                obj = json.loads(pj.stdout)
                self.assertEqual(sorted(obj), ["exit", "message", "ok"])
                self.assertEqual((obj["exit"], obj["ok"]), (2, False))
                self.assertIn(obj["message"], pj.stderr)
        self.golden("tarvik.usage", "\n".join(lines) + "\n")

    def test_station_usage_errors(self):
        if WIN32:
            self.skipTest("tarvik-station is a Linux tool")
        cases = [[], ["--station", "TOOLONG"], ["--station", "A,reply=long"], ["--station", "A,form=22"], ["--station", "A,bogus=1"],
                 ["--station", "A,status"], ["--station", "A,status=256"], ["--station", "A,flag20=1"],
                 ["--station", "A", "--station", "A"], ["--station", "A", "--fault", "boom@block"],
                 ["--station", "A", "--fault", "nak@nowhere"], ["--station", "A", "--fault", "nak,station=B"],
                 ["--station", "A", "--fault", "nak@block_ack,nth=0"], ["--station", "A", "--fault", "nak@block_ack,x"],
                 ["--station", "A", "--fault", "nak@block"], ["--station", "A", "--fault", "abort@block_ack"],
                 ["--station", "A", "--fault", "corrupt@request_ack"], ["--station", "A", "--fault", "eot@end_eot"],
                 ["--station", "A", "--fault", "enq@enq_timeout"], ["--station", "A", "--fault", "silence@poll_reply,file=1"],
                 ["--station", "A", "--fault", "silence@header,block=1"], ["--station", "A", "--fault", "nak@block_ack,file=0"],
                 ["--station", "A", "--corrupt-rate", "2"], ["--station", "A", "--baud", "300"],
                 ["--station", "A", "--timeout", "0"], ["--station", "A", "--trace=1"], ["--station"],
                 ["--station", "A", "stray"], ["--frobnicate"]]
        lines = []
        for args in cases:
            with self.subTest(args=args):
                p = self.run_tool([os.path.join(BIN, "tarvik-station")] + args)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
                lines.append("%s\n  -> %s" % (json.dumps(args), self.normalise(p.stderr).rstrip("\n")))
        self.golden("tarvik-station.usage", "\n".join(lines) + "\n")


class OutputPin(PinBase):
    """What every command prints, text and JSON, against one emulated line."""

    def write(self, rel, data):
        full = os.path.join(self.work, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full

    def start(self, *args):
        link = os.path.join(self.work, "line")
        self.log = os.path.join(self.work, "station.log")
        self.summary = os.path.join(self.work, "summary.json")
        cmd = [os.path.join(BIN, "tarvik-station"), "--link", link, "--store", os.path.join(self.work, "store"),
               "--summary", self.summary, "--trace-file", os.path.join(self.work, "trace.txt"),
               "--timeout", "120"] + list(args)
        with open(self.log, "w") as log:
            self.station = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while not os.path.islink(link):
            self.assertIsNone(self.station.poll(), open(self.log).read())
            self.assertLess(time.time(), deadline)
            time.sleep(0.02)
        self.link = link

    def tarvik(self, *args):
        return self.run_tool(HOST_CMD + ["--port", self.link, "--poll-timeout", "150", "--reply-timeout", "500",
                                         "--retries", "2"] + list(args), timeout=120)

    def test_outputs(self):
        if WIN32:
            self.skipTest("the Linux tools' output (paths and progress differ under Wine)")
        self.write("serve/ALPHA.BIN", fixed_bytes(3000, 1))
        self.write("serve/BETA.TXT", b"line of text\r\n" * 30)
        self.write("out/ONE.BIN", fixed_bytes(2500, 2))
        self.write("out/TWO.BIN", fixed_bytes(700, 3))
        self.write("out/CONFIG.VQX", b"CONFIG.VQX\r\nspeed=9600\r\n")
        self.write("out/LONE.MOT", b"S00600004844521B\nS9030000FC\n")
        self.write("mot/PROG.MOT", b"S00600004844521B\n" + b"".join(
            b"S113%04X%s%02X\n" % (a, b"AB" * 16, (~(0x13 + (a >> 8) + (a & 0xFF) + 0xAB * 16)) & 0xFF)
            for a in range(0, 0x400, 16)) + b"S9030000FC\n")
        self.write("mot/PROG.MAP", b"PROG memory map\r\nR  H 00000200  (address limit)\r\n")
        for name in ("A B.BIN", "TOOLONGNAME.BIN", "NOMAP.MOT", "OK.BIN"):
            self.write("odd/" + name, b"data")
        self.start("--station", "ST01,serve=" + os.path.join(self.work, "serve") + ",block=1024",
                   "--station", "ST02,reply=short,status=7,kind=3", "--station", "ST03,status=1,kind=15",
                   "--station", "EMPTY", "--exit-after-disconnect")
        out = os.path.join(self.work, "out")
        steps = [
            ("poll", ["poll", "--station", "ST01,ST02,GHOST"]),
            ("info", ["info", "--station", "ST01,ST02,ST03,GHOST"]),
            ("poll-none", ["poll", "--station", "GHOST"]),
            ("recv", ["recv", "--station", "ST01", "--dir", os.path.join(self.work, "in")]),
            ("recv-count", ["recv", "--station", "ST01", "--count", "1", "--bytes", "3000", "--dir",
                            os.path.join(self.work, "in2")]),
            ("recv-verbose", ["--verbose", "recv", "--station", "ST01", "--dir", os.path.join(self.work, "in3")]),
            ("recv-quiet", ["--quiet", "recv", "--station", "ST01", "--dir", os.path.join(self.work, "in4")]),
            ("recv-empty", ["recv", "--station", "EMPTY", "--dir", os.path.join(self.work, "in5")]),
            ("recv-ghost", ["recv", "--station", "GHOST", "--dir", os.path.join(self.work, "in6")]),
            ("recv-short", ["recv", "--station", "ST02", "--dir", os.path.join(self.work, "in7")]),
            ("recv-more", ["recv", "--station", "ST01", "--count", "3", "--dir", os.path.join(self.work, "in8")]),
            ("send", ["send", "--station", "ST03", os.path.join(out, "*.BIN")]),
            ("send-config", ["send", "--station", "ST03", os.path.join(out, "CONFIG.VQX")]),
            ("send-nomatch", ["send", "--station", "ST03", os.path.join(out, "*.NONE")]),
            ("send-nodir", ["send", "--station", "ST03", os.path.join(self.work, "nowhere", "*.BIN")]),
            ("send-nomap", ["send", "--station", "ST03", os.path.join(out, "LONE.MOT")]),
            ("send-refused", ["send", "--station", "ST03", os.path.join(self.work, "odd", "*")]),
            ("send-mot", ["send", "--station", "ST03", os.path.join(self.work, "mot", "*.MOT")]),
            ("disconnect-ghost", ["disconnect", "--station", "GHOST"]),
            ("disconnect-some", ["disconnect", "--station", "ST01,GHOST,EMPTY"]),
            ("disconnect", ["disconnect", "--station", "ST02"]),
            ("disconnect-all", ["disconnect", "--all"]),
        ]
        for name, args in steps:
            for form in ("text", "json"):
                with self.subTest(step=name, form=form):
                    # the JSON run of a disconnect would count twice: only the text run of the last steps
                    if form == "json" and name in ("disconnect", "disconnect-all"):
                        continue
                    p = self.tarvik(*(["--json"] if form == "json" else []), *args)
                    self.golden("out-%s.%s" % (name, form), self.record(p, json_out=form == "json"))
        self.assertEqual(self.station.wait(timeout=20), 0)
        with open(self.log) as f:
            log = f.read()
        self.golden("station.log", self.normalise(log))
        with open(self.summary) as f:
            self.golden("station-summary.json", self.normalise(json.dumps(json.load(f), indent=1, sort_keys=True) + "\n"))
        with open(os.path.join(self.work, "trace.txt")) as f:
            trace = [re.sub(r"^\s*\d+\.\d{3}  ", "T  ", line) for line in f]
        # The trace's form; the units themselves, not their timing.
        self.golden("station-trace.txt", self.normalise("".join(trace[:40])))


def main():
    global BIN, HOST_CMD, WIN32, UPDATE
    args = runner.tool_args("pin")
    BIN, HOST_CMD, WIN32, UPDATE = args.bin, args.host_cmd, args.exe is not None, args.update
    runner.run_tests(args.rest)


if __name__ == "__main__":
    main()
