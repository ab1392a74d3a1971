#!/usr/bin/env python3
"""End-to-end tests: the host tool `tarvik` against `tarvik-station` over a
real pseudo-terminal.

    e2e.py --bin BUILD_DIR [--exe "wine-run tarvik.exe"] [unittest args, e.g. CliTest]

BUILD_DIR holds tarvik and tarvik-station. With --exe the host tool is that
command instead (the Win32 build under Wine, which opens COM1).
"""
import fcntl
import json
import os
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import processes
import runner

BIN = None
HOST_CMD = None      # list: how to run the host tool
HOST_PORT = None     # None: --port <pty link>; else the port to give (com1)
LINK = None          # where the station's pty link must be for HOST_PORT runs
KEEP = os.environ.get("TVK_E2E_KEEP")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def can_be_nobody():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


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
        if not processes.wait_for_link(self.proc, self.link):
            raise RuntimeError("tarvik-station did not start: " + open(self.log.name).read())

    def stop(self):
        processes.stop(self.proc)
        self.log.close()
        return self.proc.returncode

    def wait(self, timeout=10):
        rc = self.proc.wait(timeout=timeout)
        self.log.close()
        return rc

    def result(self):
        with open(self.summary) as f:
            return json.load(f)

    def trace_length(self):
        """How much of the trace is written: a mark for wait_for_trace."""
        return os.path.getsize(self.trace) if os.path.exists(self.trace) else 0

    def wait_for_trace(self, words, host=None, seconds=20, since=0):
        """Returns once the station's trace, from offset `since` on, holds
        `words` (the line has got that far); fails when it does not within
        `seconds` or `host` (the host tool's process) ends first."""
        def seen():
            return processes.file_holds(self.trace, words, since)
        processes.wait_until(lambda: seen() or (host is not None and host.poll() is not None), seconds,
                             repr(words) + " on the line")
        if not seen():
            raise AssertionError("the host tool ended before %r went on the line: %s" % (words, host.communicate()))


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

    def open_to_nobody(self):
        """The work folder and the station's line, usable by the unprivileged user."""
        os.chmod(self.work, 0o755)
        if self.station:
            os.chmod(os.path.realpath(self.station.link), 0o666)

    def tarvik(self, *args, timeout=120, port=True, cwd=None, prefix=()):
        cmd = list(prefix) + list(HOST_CMD)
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

    def listing(self, *rel):
        """The names in a directory; none when it is not there (a receive that kept nothing makes none)."""
        full = self.path(*rel)
        return sorted(os.listdir(full)) if os.path.isdir(full) else []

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
                        "--station", "ST0002,reply=short,status=7,kind=3",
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
            self.assertEqual(info["ST0001"]["reply"], "full")
            self.assertEqual((info["ST0002"]["reply"], info["ST0002"]["status"], info["ST0002"]["kind"],
                              info["ST0002"]["file_count"], info["ST0002"]["total_bytes"]), ("short", 7, 3, None, None))
            self.assertEqual((info["ST0003"]["status"], info["ST0003"]["kind"], info["ST0003"]["file_count"]),
                             (1, 15, 0))

        # Count and total come from a poll of the station.
        p = self.tarvik("--json", "recv", "--station", "ST0001", "--dir", self.host_path(self.path("in")))
        codes["recv"] = p.returncode
        # Whatever happened, a file on the host is whole.
        got = self.listing("in")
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
        cases = [("abort@block,file=2,block=2", "abandoned", ["ONE.BIN"]),
                 ("eot@block,file=1,block=2", "ended the exchange", []),
                 ("drop@block,file=2,block=1", "stopped answering", ["ONE.BIN"])]
        for fault, words, kept in cases:
            with self.subTest(fault=fault):
                shutil.rmtree(self.path("in"), ignore_errors=True)
                self.start("--station", "FS01,serve=" + self.path("serve"), "--fault", fault)
                p = self.recv()
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                out = json.loads(p.stdout)
                self.assertIn(words, out["message"])
                self.assertEqual(self.listing("in"), kept, "no partial file")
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
        self.station.wait_for_trace("data block", p)  # in the middle of the first file
        p.send_signal(signal.SIGINT)
        try:
            out, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            self.fail("the host tool did not end within 20 s of Ctrl-C")
        self.assertEqual(p.returncode, 4, out + err)
        self.assertIn("stopped", err)
        self.assertEqual(self.listing("in"), [], "the file in transfer is deleted")


    def test_host_killed_mid_transfer_leaves_the_line_free(self):
        """A host killed in a transfer leaves no exclusive mode behind: any user opens the line again."""
        if HOST_PORT is not None:
            self.skipTest("the exclusive mode of a POSIX terminal")
        self.start("--station", "FS01,serve=" + self.path("serve") + ",delay=150,block=256")
        cmd = list(HOST_CMD) + ["--port", self.station.link] + self.line_options + \
            ["recv", "--station", "FS01", "--count", "2", "--bytes", "8000", "--dir", self.path("in")]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.station.wait_for_trace("data block", p)
        p.kill()
        p.communicate()
        tiocgexcl = 0x80045440  # _IOR('T', 0x40, int)
        deadline = time.time() + 2
        while True:
            fd = os.open(self.station.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                exclusive = struct.unpack("i", fcntl.ioctl(fd, tiocgexcl, b"\0" * 4))[0]
            finally:
                os.close(fd)
            if not exclusive or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(exclusive, 0, "the dead host's exclusive mode is still set")
        p = self.tarvik("poll", "--station", "FS01")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_receive_killed_at_any_block_leaves_the_older_file_and_the_next_one_tidies_up(self):
        """A receive killed (SIGKILL) after any block of a file leaves the older file of that name as it was
        and its temporary file; the next receive into the folder removes that and brings the file whole."""
        if HOST_PORT is not None:
            self.skipTest("SIGKILL of the Linux tool")
        data = rand_bytes(1000, 41)  # four blocks of 256 bytes
        self.write("one/ONE.BIN", data)
        old = b"the older ONE.BIN"
        for k in range(1, 5):
            with self.subTest(killed_after_block=k):
                self.write("in/ONE.BIN", old)
                self.start("--station", "KL01,serve=" + self.path("one") + ",delay=100,block=256")
                cmd = list(HOST_CMD) + ["--port", self.station.link] + self.line_options + \
                    ["recv", "--station", "KL01", "--count", "1", "--bytes", "1000", "--dir", self.path("in")]
                p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

                def taken():
                    """Blocks the station sent, and ACKs it heard (the header's among them)."""
                    with open(self.station.trace, errors="replace") as f:
                        trace = f.read()
                    return trace.count("data block"), len(re.findall(r"host +-> +DLE ACK", trace))
                # A middle block: once the host has acknowledged it (and written it next). The
                # last: once it went out, the host storing it or not yet.
                processes.wait_until(lambda: (taken()[1] >= k + 1 if k < 4 else taken()[0] >= 4) or
                                     p.poll() is not None, 20, "block %d" % k)
                p.kill()
                p.wait()
                self.station.stop()
                self.station = None
                names = self.listing("in")
                temps = [n for n in names if re.fullmatch(r"\.tvk[0-9A-F]{8}\.tmp", n)]
                if k < 4 or self.read("in", "ONE.BIN") == old:
                    # Killed before the file was stored: the older file as it was, beside the temporary file.
                    self.assertEqual(self.read("in", "ONE.BIN"), old)
                    self.assertEqual(len(temps), 1, names)
                    self.assertEqual(sorted(names), sorted(["ONE.BIN"] + temps))
                else:  # the last block taken, the file stored before the kill
                    self.assertEqual((names, self.read("in", "ONE.BIN")), (["ONE.BIN"], data))

                self.start("--station", "KL01,serve=" + self.path("one"))
                r = self.tarvik("recv", "--station", "KL01", "--count", "1", "--dir", self.path("in"))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.listing("in"), ["ONE.BIN"], "the temporary file is gone")
                self.assertEqual(self.read("in", "ONE.BIN"), data)
                self.station.stop()
                self.station = None


class ReportTest(E2EBase):
    """What the host tool reports is what happened: files, counts, causes."""

    def setUp(self):
        super().setUp()
        self.data = {"A1.BIN": rand_bytes(3000, 21), "B2.BIN": rand_bytes(2500, 22), "C3.BIN": rand_bytes(700, 23)}
        for name, d in self.data.items():
            self.write(os.path.join("serve", name), d)
            self.write(os.path.join("out", name), d)

    def stop_station(self):
        self.station.stop()
        summary = self.station.result()["stations"][0]
        self.station = None
        return summary

    def test_abandoned_file_is_the_one_named(self):
        # The station abandons the first of three files; the transfer goes on.
        self.start("--station", "AB01,serve=" + self.path("serve"), "--fault", "abort@block,file=1,block=2")
        p = self.tarvik("--json", "recv", "--station", "AB01", "--dir", self.host_path(self.path("in")))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        out = json.loads(p.stdout)
        self.assertIn("the station abandoned the file (A1.BIN)", out["causes"])
        self.assertEqual(sorted(f["name"] for f in out["files"]), ["B2.BIN", "C3.BIN"])
        self.assertEqual(self.listing("in"), ["B2.BIN", "C3.BIN"])

    def test_send_count_is_what_goes_out(self):
        cases = [("5", 3, "only 3 files match"), ("2", 2, None)]
        for count, sent, note in cases:
            with self.subTest(count=count):
                self.start("--station", "SC01")
                p = self.tarvik("--json", "send", "--station", "SC01", "--count", count,
                                self.host_path(self.path("out", "*.BIN")))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                out = json.loads(p.stdout)
                self.assertEqual((out["count"], len(out["files"])), (sent, sent))
                self.assertEqual({f["status"] for f in out["files"]}, {"sent"})
                if note:
                    self.assertIn(note, " ".join(out["notes"]))
                t = self.tarvik("send", "--station", "SC01", "--count", count, self.host_path(self.path("out", "*.BIN")))
                self.assertIn("sent %d files to SC01:" % sent, t.stdout)
                self.assertEqual(t.stdout.count(" bytes\n"), sent, t.stdout)
                summary = self.stop_station()
                self.assertEqual(summary["sends_taken"], 2, "each transfer was closed with EOT")
                self.assertEqual(len(summary["files"]), 2 * sent)

    def test_pattern_written_with_slashes(self):
        # Windows takes '/' as well as '\\'; so does the tool (the Linux tool: its own separator).
        self.start("--station", "SL01")
        pattern = self.host_path(self.path("out")).replace("\\", "/") + "/*.BIN"
        p = self.tarvik("--json", "send", "--station", "SL01", pattern)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(sorted(f["name"] for f in json.loads(p.stdout)["files"]), sorted(self.data))
        self.assertEqual(self.stop_station()["sends_taken"], 1)

    def test_failed_file_has_its_own_status(self):
        self.start("--station", "SF01", "--fault", "eot@header_ack,file=2")
        p = self.tarvik("--json", "send", "--station", "SF01", self.host_path(self.path("out", "*.BIN")))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        statuses = [f["status"] for f in json.loads(p.stdout)["files"]]
        self.assertEqual(statuses, ["sent", "failed", "not sent"])
        self.stop_station()
        self.start("--station", "SF01", "--fault", "eot@header_ack,file=2")
        t = self.tarvik("send", "--station", "SF01", self.host_path(self.path("out", "*.BIN")))
        self.assertIn("sent 1 of 3 files to SF01:", t.stdout)
        self.assertEqual([line.rsplit("bytes", 1)[1].strip() for line in t.stdout.splitlines()[2:]],
                         ["sent", "failed", "not sent"], t.stdout)

    def test_files_that_cannot_be_sent_are_named_before_anything_goes_out(self):
        cases = [
            ("x/BAD.MOT", b"S00600004844521B\nS503000AF2\nS9030000FC\n", "line 2: an S5 record"),
            ("x/GAP.MOT", b"S00600004844521B\n\nS9030000FC\n", "line 2: an empty line"),
            ("x/ODD.MOT", b"S4030000FC\n", "line 1: an S4 record"),
            ("x/CUT.MOT", b"S1130000AABB\n", "its count claims more data than the line holds"),
            ("x/LONG.MOT", b"S1" + b"0" * 140 + b"\n", "longer than 128 characters"),
            ("x/SHORT.MOT", b"S10300\n", "too short for its count and address"),
            ("y/CONFIG.VQX", b"config.vqx\r\nx=1\r\n", "must start with the text CONFIG.VQX"),
            ("y/my file.bin", b"data", "holds a space"),
            ("y/TOOLONGNAME.BIN", b"data", "not an 8.3 name"),
            (("z" * 120) + "/" + ("w" * 130) + "/F.BIN", b"data", "the library takes at most 255"),
            # a pattern of 255 characters, a path of 262
            (("z" * 120) + "/" + ("w" * (248 - len(self.host_path(self.work)) - 121)) + "/LONGNAME.BIN", b"data",
             "the library takes paths of at most 255"),
        ]
        self.start("--station", "PC01")
        for rel, data, words in cases:
            with self.subTest(file=rel):
                path = self.write(rel, data)
                if rel.endswith(".MOT"):
                    self.write(rel[:-4] + ".MAP", b"R  H 00100000\r\n")
                pattern = path.replace("LONGNAME.BIN", "*.BIN")  # a pattern that fits, a path that does not
                p = self.tarvik("send", "--station", "PC01", self.host_path(pattern))
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn(words, p.stderr)
                self.assertNotIn("sending", p.stdout, "refused before the transfer")
                os.remove(path)
        self.assertEqual(self.stop_station()["sends_taken"], 0)

    def test_progress_never_passes_100_percent(self):
        # The station announces 100 bytes and serves 3000.
        self.write("one/BIG.BIN", rand_bytes(3000, 24))
        self.start("--station", "PG01,serve=" + self.path("one") + ",bytes=100,block=512")
        p = self.tarvik("--verbose", "recv", "--station", "PG01", "--dir", self.host_path(self.path("in")))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        percents = [int(x) for x in __import__("re").findall(r"progress: +(\d+)%", p.stderr)]
        self.assertTrue(percents and max(percents) == 100, p.stderr)
        self.assertIn("announced total (100 bytes) was smaller than what moved (3000 bytes)", p.stderr)

    def test_progress_bar_on_a_terminal(self):
        """On a terminal: one bar redrawn in place, with rate and time left,
        one finished line per file, and no line kept from before the first
        file began."""
        if HOST_PORT is not None:
            self.skipTest("the Linux tool on a pseudo-terminal")
        import pty
        self.start("--station", "PB01,serve=" + self.path("serve") + ",delay=20,block=512")
        master, slave = pty.openpty()
        cmd = list(HOST_CMD) + ["--port", self.station.link] + self.line_options + \
            ["recv", "--station", "PB01", "--dir", self.path("in")]
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        data = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the tool closed the terminal's last writer
                break
            if not chunk:
                break
            data += chunk
        os.close(master)
        self.assertEqual(p.wait(timeout=60), 0)
        text = data.decode()
        kept = [line.rsplit("\r", 1)[-1] for line in text.replace("\r\n", "\n").split("\n") if line.strip()]
        kept = [re.sub(r"\x1b\[K", "", line) for line in kept]
        self.assertEqual([line.split()[0] for line in kept], sorted(self.data), text)
        for line in kept:
            self.assertRegex(line, r"\[[#-]{20}\] +\d+%  [\d.]+ (B|KiB)/[\d.]+ KiB  (--|[\d.]+ (B|KiB|MiB))/s"
                                   r"  (--:--|\d+:\d\d) left$")
        self.assertTrue(kept[-1].endswith("0:00 left") and " 100%" in kept[-1], kept[-1])
        self.assertGreater(text.count("\r"), len(kept), "the bar is redrawn in place")

    def test_dir_is_made_only_for_a_file(self):
        self.start("--station", "DR01,serve=" + self.path("serve"), "--fault", "silence@header,count=0")
        target = self.path("new", "sub")
        p = self.tarvik("--retries", "0", "recv", "--station", "DR01", "--dir", self.host_path(target))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertFalse(os.path.exists(self.path("new")), "nothing arrived: no directory left")
        self.write("blocker", b"a file where a directory would go")
        p = self.tarvik("recv", "--station", "DR01", "--count", "1", "--dir", self.host_path(self.path("blocker", "sub")))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("cannot create the directory", p.stderr)
        self.stop_station()
        self.start("--station", "DR01,serve=" + self.path("serve"))
        p = self.tarvik("recv", "--station", "DR01", "--dir", self.host_path(target))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(sorted(os.listdir(target)), sorted(self.data))

    def test_line_that_goes_away_is_named(self):
        if HOST_PORT is not None:
            self.skipTest("the emulator's pseudo-terminal closes under the Linux tool")
        self.write("big/BIG.BIN", rand_bytes(20000, 25))
        self.start("--station", "LG01,serve=" + self.path("big") + ",delay=50,block=256")
        cmd = list(HOST_CMD) + ["--port", self.station.link] + self.line_options + \
            ["--json", "recv", "--station", "LG01", "--dir", self.path("in")]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.station.wait_for_trace("data block", p)
        self.assertIsNone(p.poll(), "the transfer is still running")
        self.station.proc.kill()  # the line's far end closes: the device hangs up
        t0 = time.time()
        out, err = p.communicate(timeout=30)
        took = time.time() - t0
        self.assertEqual(p.returncode, 1, out + err)
        result = json.loads(out)
        self.assertLess(took, 3.0, "ended at once, not after the reply timeouts")
        self.assertIn("the line is gone (device closed or hung up)", result["causes"])
        self.assertTrue(result["error_word"] & 0x0200)
        self.assertEqual(self.listing("in"), [], "no partial file")

    def test_receive_failures_name_their_cause(self):
        """The library says only that the file could not be created; the tool tells why."""
        if HOST_PORT is not None:
            self.skipTest("POSIX file system")
        long_dir = self.path("L" * 120, "M" * (254 - len(self.work) - 122))  # 254 + "/A1.BIN": 261
        cases = [
            # name, as nobody, set up the target directory, words
            ("a directory of that name", False, lambda d: os.makedirs(os.path.join(d, "A1.BIN")),
             "a directory of that name is in the way"),
            ("a link of that name", False, lambda d: (os.makedirs(d), os.symlink("/tmp", os.path.join(d, "A1.BIN"))),
             "a symbolic link of that name is in the way"),
            ("a path the library cannot hold", False, lambda d: None, "the library takes at most 259"),
            ("a read-only folder", True, lambda d: os.makedirs(d, mode=0o755),
             "cannot write into %s: Permission denied"),
            ("a read-only file of that name", True,
             lambda d: (os.makedirs(d), os.chmod(d, 0o777), open(os.path.join(d, "A1.BIN"), "w").close(),
                        os.chown(os.path.join(d, "A1.BIN"), 65534, 65534), os.chmod(os.path.join(d, "A1.BIN"), 0o444)),
             "a read-only file of that name is in the way"),
        ]
        self.start("--station", "RF01,serve=" + self.path("serve"))
        for name, nobody, setup, words in cases:
            with self.subTest(case=name):
                if nobody and not can_be_nobody():
                    self.skipTest("needs root to run as an unprivileged user")
                target = long_dir if "path" in name else self.path("t-" + name.replace(" ", "-"))
                setup(target)
                if nobody:
                    self.open_to_nobody()
                p = self.tarvik("--json", "recv", "--station", "RF01", "--dir", target, prefix=NOBODY if nobody else ())
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                result = json.loads(p.stdout)
                self.assertTrue(result["error_word"] & 0x1000, result)
                self.assertIn("the file could not be created (A1.BIN): ", result["message"])
                self.assertIn(words % target if "%s" in words else words, result["message"])

    def test_file_size_limit_fails_the_receive_cleanly(self):
        if HOST_PORT is not None:
            self.skipTest("a POSIX resource limit")
        import resource
        self.start("--station", "FZ01,serve=" + self.path("serve"))
        cmd = list(HOST_CMD) + ["--port", self.station.link] + self.line_options + \
            ["recv", "--station", "FZ01", "--dir", self.path("in")]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000)))
        self.assertEqual(p.returncode, 1, "not killed by SIGXFSZ: " + p.stdout + p.stderr)
        self.assertIn("could not be written", p.stderr)
        self.assertIn("could not be written to the file (A1.BIN): this process may write files of at most 1000 bytes",
                      p.stderr)


class WineConsoleTest(E2EBase):
    """tarvik.exe on a Wine console: plain progress lines, no driver errors."""

    def test_progress_on_a_wine_console(self):
        if HOST_PORT is None or not shutil.which("script"):
            self.skipTest("tarvik.exe under Wine, on a terminal made by script(1)")
        self.write("serve/ONE.BIN", rand_bytes(3000, 31))
        self.start("--station", "WC01,serve=" + self.path("serve") + ",block=1024")
        cmd = list(HOST_CMD) + ["--port", HOST_PORT] + self.line_options + \
            ["recv", "--station", "WC01", "--dir", self.host_path(self.path("in"))]
        env = {k: v for k, v in os.environ.items() if k != "WINEDEBUG"}  # Wine's own messages as a user sees them
        p = subprocess.run(["script", "-qec", " ".join(shlex.quote(c) for c in cmd), "/dev/null"],
                           capture_output=True, text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # The console draws blanks as cursor moves: compared without its sequences and blanks.
        shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|[ \r]", "", p.stdout)
        self.assertIn("progress:100%3000/3000bytesONE.BIN", shown)
        self.assertNotIn("[###", shown, "no bar redrawn in place on Wine's console")
        for words in ("nodrv_CreateWindow", "systray", "winediag"):
            self.assertNotIn(words, shown)
        self.assertEqual(self.read("in", "ONE.BIN"), rand_bytes(3000, 31))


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

    def test_version_of_both_tools(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(tarvik32 VERSION ([0-9.]+)", f.read()).group(1)
        for cmd, name in ((list(HOST_CMD), "tarvik"), ([os.path.join(BIN, "tarvik-station")], "tarvik-station")):
            with self.subTest(tool=name):
                p = subprocess.run(cmd + ["--version"], capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout.strip(), "%s %s" % (name, version))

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
        self.assertEqual(sorted(s["id"] for s in out["stations"] if s["answered"]), ids)
        self.assertEqual([s["id"] for s in out["stations"] if not s["answered"]], ["GHOST"],
                         "every polled station has its entry")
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

    def test_port_held_by_another_program_is_busy(self):
        """A port another program holds (its lock and exclusive mode, as the
        library holds a port) is "busy" (exit 3) in the same words for root
        and for a user, and free again after."""
        if HOST_PORT is not None:
            self.skipTest("the advisory lock of a POSIX device")
        import termios
        self.start("--station", "A")
        users = [("root", ())] + ([("nobody", NOBODY)] if can_be_nobody() else [])
        if can_be_nobody():
            self.open_to_nobody()
        holder = os.open(self.station.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.ioctl(holder, termios.TIOCEXCL)
            messages = set()
            for who, prefix in users:
                with self.subTest(user=who):
                    p = self.tarvik("poll", "--station", "A", prefix=prefix)
                    self.assertEqual(p.returncode, 3, p.stdout + p.stderr)
                    self.assertIn("Device or resource busy (another program has the port open)", p.stderr)
                    messages.add(p.stderr)
            self.assertEqual(len(messages), 1, messages)
        finally:
            fcntl.ioctl(holder, termios.TIOCNXCL)
            os.close(holder)
        for who, prefix in users:
            p = self.tarvik("poll", "--station", "A", prefix=prefix)
            self.assertEqual(p.returncode, 0, who + ": " + p.stdout + p.stderr)

    def test_port_a_user_may_not_open_names_the_group_to_join(self):
        if HOST_PORT is not None or not can_be_nobody():
            self.skipTest("a POSIX device's group, as an unprivileged user")
        import grp
        try:
            dialout = grp.getgrnam("dialout").gr_gid
        except KeyError:
            self.skipTest("no dialout group")
        self.start("--station", "A")
        self.open_to_nobody()
        device = os.path.realpath(self.station.link)
        os.chown(device, 0, dialout)
        os.chmod(device, 0o660)
        p = self.tarvik("poll", "--station", "A", prefix=NOBODY)
        self.assertEqual(p.returncode, 3, p.stdout + p.stderr)
        self.assertIn("Permission denied (the device belongs to group 'dialout'; add nobody to it with "
                      "'sudo usermod -aG dialout nobody', then log in again)", p.stderr)
        os.chmod(device, 0o600)
        p = self.tarvik("poll", "--station", "A", prefix=NOBODY)
        self.assertIn("the device's permissions let only its owner open it", p.stderr)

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
        self.start("--station", "EX1,serve=" + self.path("serve"), "--station", "EX2,reply=short,status=9")
        p = subprocess.run([example, self.station.link, "EX1", "NONE", "EX2"], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("2 of 3 stations answered", p.stdout)
        self.assertIn("EX1    status 0 kind 0: 1 files, 5 bytes", p.stdout)
        self.assertIn("EX2    status 9 kind 0 (short reply)", p.stdout)
        self.station.stop()
        # More stations than one call answers: the ring is walked in chunks of 16.
        ids = ["R%02d" % i for i in range(20)]
        self.start(*sum((["--station", i] for i in ids), []))
        p = subprocess.run([example, self.station.link] + ids[:7] + ["GHOST"] + ids[7:], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("20 of 21 stations answered", p.stdout)
        self.assertEqual(sorted(re.findall(r"^  (R\d\d) ", p.stdout, re.M)), ids, "each station once")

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
        # A .MOT without its .MAP is refused with the cause named, before anything is sent.
        self.write("out/LONE.MOT", b"S00600004844521B\nS9030000FC\n")
        p = self.tarvik("send", "--station", "HAS", self.host_path(self.path("out", "LONE.MOT")))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("no LONE.MAP beside it", p.stderr)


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
                "station CF02,reply=short,kind=6,flag20   # a short reply with its flag\n"
                "seed 3\n") % self.path("serve")
        self.write("line.conf", conf.encode())
        st = self.start("--config", self.path("line.conf"))
        info = self.tarvik_json("info", "--station", "CF01,CF02")
        recs = {r["id"]: r for r in info["stations"]}
        self.assertEqual((recs["CF01"]["status"], recs["CF01"]["file_count"], recs["CF01"]["total_bytes"]),
                         (4, 1, 300))
        self.assertEqual((recs["CF02"]["reply"], recs["CF02"]["flag20"], recs["CF02"]["kind"]), ("short", True, 6))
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
            st_out = processes.LineWatch(st.stdout)
            # It names the device once it has opened it.
            self.assertIsNotNone(st_out.wait_for(r"^tarvik-station: .* on ", 10), st_out.text(1))
            cmd = list(HOST_CMD) + ["--port", b] + self.line_options
            p = subprocess.run(cmd + ["poll", "--station", "DV01"], capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            p = subprocess.run(cmd + ["disconnect", "--all"], capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            st.wait(timeout=15)
            out = st_out.text()
            self.assertEqual(st.returncode, 0, out)
            self.assertIn("DV01    polls answered 1", out)
        finally:
            socat.terminate()
            socat.wait()

    def test_usage_errors(self):
        cases = [[], ["--station", "TOOLONG"], ["--station", "A,reply=long"], ["--station", "A,form=22"], ["--station", "A,bogus=1"],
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
