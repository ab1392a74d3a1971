#!/usr/bin/env python3
"""End-to-end tests of the network lines: the host tool `tarvik` and the
library over raw TCP and RFC 2217, through the real ser2net (started here
with its own configuration on 127.0.0.1, connected to the pseudo-terminal of
`tarvik-station`), and through `tarvik-station --listen`.

    net_e2e.py --bin BUILD_DIR [unittest args, e.g. Ser2netSessionTest]

Exit 77 (skipped) when ser2net is not installed.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402  the session, the station and the file helpers
import processes  # noqa: E402  stopping ser2net, waiting for what it and the station do
import runner  # noqa: E402  the summary line and the exit status

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SER2NET = shutil.which("ser2net") or ("/usr/sbin/ser2net" if os.path.exists("/usr/sbin/ser2net") else None)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listen_entry(port):
    """The /proc/net/tcp fields of the socket listening on 127.0.0.1:port, or
    None (read from /proc, no connection made)."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                return fields
    return None


def listening(port):
    """True when something listens on 127.0.0.1:port."""
    return listen_entry(port) is not None


def waiting_to_be_accepted(port):
    """Connections to the listener on 127.0.0.1:port that it has not taken
    yet (a listening socket's receive queue is its accept queue)."""
    fields = listen_entry(port)
    return int(fields[4].split(":")[1], 16) if fields else 0


def open_files(pid):
    """Where the open files of process `pid` lead (sockets as socket:[inode])."""
    where = []
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            where.append(os.readlink(os.path.join(fd_dir, fd)))
        except OSError:
            pass  # closed meanwhile
    return where


wait_until = processes.wait_until


class Ser2net:
    """ser2net with one raw TCP and one telnet(rfc2217) accepter on the station's line."""

    def __init__(self, work, device, raw_port=None, telnet_port=None):
        self.work, self.device = work, device
        self.raw_port = raw_port or free_port()
        self.telnet_port = telnet_port or free_port()
        self.config = os.path.join(work, "ser2net.yaml")
        with open(self.config, "w") as f:
            f.write(sample_yaml(device, self.raw_port, self.telnet_port))
        self.proc = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.work, "ser2net.log"), "a")
        # -n: stay in the foreground; -d: log to stdout; -P: its own pid file.
        self.proc = subprocess.Popen([SER2NET, "-n", "-d", "-c", self.config, "-P", os.path.join(self.work, "s2n.pid")],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_until(lambda: listening(self.raw_port) and listening(self.telnet_port) or self.proc.poll() is not None,
                   10, "ser2net to listen")
        if self.proc.poll() is not None:
            raise RuntimeError("ser2net did not start: " + open(self.log.name).read())

    def stop(self):
        if self.proc:
            processes.stop(self.proc)
        self.proc = None
        self.log.close()

    def url(self, scheme):
        return "%s://127.0.0.1:%d" % (scheme, self.raw_port if scheme == "tcp" else self.telnet_port)

    def holds_device(self):
        """ser2net has the station's line open (while a connection is served,
        and a moment after it ends)."""
        return self.proc is not None and self.device in open_files(self.proc.pid)


def sample_yaml(device, raw_port, telnet_port):
    """The configuration the README shows (its /etc/ser2net.yaml block),
    on this test's device and ports: nodelay so that a frame's last segment
    is not held back, chardelay off so that received bytes go out at once,
    and no kickolduser, so that a second host is turned away instead of
    ending the transfer of the first."""
    with open(README) as f:
        text = f.read()
    block = re.search(r"`/etc/ser2net.yaml`:\n\n((?:    .*\n|\n)+?)\n\S", text)
    assert block, "the README's ser2net configuration"
    yaml = "".join(line[4:] + "\n" for line in block.group(1).rstrip("\n").split("\n"))
    assert "0.0.0.0,7000" in yaml and "0.0.0.0,7001" in yaml and "/dev/ttyS0" in yaml, yaml
    yaml = yaml.replace("0.0.0.0,7000", "127.0.0.1,%d" % raw_port).replace("0.0.0.0,7001", "127.0.0.1,%d" % telnet_port)
    return "%YAML 1.1\n---\n" + yaml.replace("/dev/ttyS0", device)


class NetMixin:
    """Runs the host tool against a network URL instead of the station's line."""
    url = None

    def tarvik(self, *args, timeout=120, port=True, cwd=None):
        cmd = list(e2e.HOST_CMD)
        if port:
            cmd += ["--port", self.url]
        cmd += list(self.line_options) + list(args)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)


class Ser2netBase(NetMixin, e2e.E2EBase):
    def setUp(self):
        super().setUp()
        self.ser2net = None

    def tearDown(self):
        if self.ser2net:
            self.ser2net.stop()
        super().tearDown()

    def start_ser2net(self):
        self.ser2net = Ser2net(self.work, os.path.realpath(self.station.link))
        return self.ser2net


class EachLineSession:
    """The session of the pseudo-terminal tests (e2e.SessionTest), once over each network line."""

    def test_clean_session(self):
        for scheme in ("tcp", "rfc2217"):
            with self.subTest(line=scheme):
                self.scheme = scheme
                for d in ("in", "store"):
                    shutil.rmtree(self.path(d), ignore_errors=True)
                e2e.SessionTest.test_clean_session(self)

    def test_session_with_line_faults(self):
        self.scheme = "rfc2217"
        e2e.SessionTest.test_session_with_line_faults(self)


class Ser2netSessionTest(Ser2netBase, EachLineSession, e2e.SessionTest):
    """The whole session through ser2net, byte-identical at both ends, over each line."""

    def start(self, *args):
        # The station must be up before ser2net opens its line.
        st = super().start(*args)
        if self.ser2net:
            self.ser2net.stop()
        self.start_ser2net()
        self.url = self.ser2net.url(self.scheme)
        return st



class Ser2netLineTest(Ser2netBase):
    """What arrives at the far port, a server that goes away, a host that refuses."""

    def test_line_settings_arrive_at_the_far_port_over_rfc2217_only(self):
        # A slow receive keeps the line open while the far port is looked at.
        self.write("serve/SLOW.BIN", e2e.rand_bytes(3000, 5))
        self.start("--station", "SET1,serve=" + self.path("serve") + ",delay=150,block=256")
        s2n = self.start_ser2net()
        speeds = {"1200": termios.B1200, "4800": termios.B4800, "19200": termios.B19200}
        for scheme in ("rfc2217", "tcp"):
            for baud, stop in (("19200", "2"), ("1200", "1"), ("4800", "2")):
                with self.subTest(line=scheme, baud=baud, stop=stop):
                    s2n.stop()
                    s2n.start()
                    self.url = s2n.url(scheme)
                    shutil.rmtree(self.path("in"), ignore_errors=True)
                    cmd = list(e2e.HOST_CMD) + ["--port", self.url, "--baud", baud, "--stop-bits", stop] + \
                        self.line_options + ["--quiet", "recv", "--station", "SET1", "--dir", self.path("in")]
                    mark = self.station.trace_length()
                    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    # The open has set the far port before the first block moves.
                    self.station.wait_for_trace("data block", p, since=mark)
                    # The far port as ser2net set it: the pseudo-terminal's own settings.
                    fd = os.open(os.path.realpath(self.station.link), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    try:
                        attrs = termios.tcgetattr(fd)
                    finally:
                        os.close(fd)
                    out, err = p.communicate(timeout=60)
                    self.assertEqual(p.returncode, 0, out + err)
                    if scheme == "rfc2217":
                        self.assertEqual(attrs[5], speeds[baud])
                        self.assertEqual(bool(attrs[2] & termios.CSTOPB), stop == "2")
                    else:  # raw TCP: the port keeps the server's configuration, 9600n81
                        self.assertEqual(attrs[5], termios.B9600)
                        self.assertFalse(attrs[2] & termios.CSTOPB)
                    self.assertEqual(attrs[2] & termios.CSIZE, termios.CS8)

    def test_server_stopped_mid_transfer_fails_cleanly_and_the_next_open_works(self):
        data = {"BIG.BIN": e2e.rand_bytes(40000, 21)}
        for name, d in data.items():
            self.write(os.path.join("serve", name), d)
        self.start("--station", "NET1,serve=" + self.path("serve") + ",delay=60,block=512")
        s2n = self.start_ser2net()
        for scheme in ("rfc2217", "tcp"):
            with self.subTest(line=scheme):
                # A fresh server: the other accepter shares the device, which
                # ser2net releases a moment after its connection ends.
                s2n.stop()
                s2n.start()
                self.url = s2n.url(scheme)
                shutil.rmtree(self.path("in"), ignore_errors=True)
                cmd = list(e2e.HOST_CMD) + ["--port", self.url] + self.line_options + \
                    ["--json", "recv", "--station", "NET1", "--dir", self.path("in")]
                mark = self.station.trace_length()
                p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.station.wait_for_trace("data block", p, since=mark)
                if p.poll() is not None:
                    self.fail("the transfer ended before the server stopped: " + "".join(p.communicate()))
                t0 = time.time()
                s2n.stop()
                try:
                    out, err = p.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()
                    self.fail("the host tool did not end after the server went away")
                took = time.time() - t0
                # The dropped connection is the line gone: the exchange ends at
                # once, not after its timeouts and retries.
                self.assertLess(took, 3.0)
                self.assertEqual(p.returncode, 1, out + err)
                self.assertTrue(json.loads(out)["error_word"] & 0x0200, out)  # TVK_ERR_LINEGONE
                self.assertEqual(self.listing("in"), [], "no partial file (and no directory made for none)")
                s2n.start()
                if scheme == "tcp":
                    # The station's repeats while no host was there wait in the
                    # pseudo-terminal (a UART that nobody opened drops them).
                    # RFC 2217 purges the server's buffer at open; a raw line
                    # cannot, so the harness reads them away first.
                    with socket.create_connection(("127.0.0.1", s2n.raw_port)) as drain:
                        drain.settimeout(0.3)
                        try:
                            while drain.recv(4096):
                                pass
                        except socket.timeout:
                            pass
                    wait_until(lambda: not s2n.holds_device(), 10, "ser2net to let the line go")
                p = self.tarvik("--json", "recv", "--station", "NET1", "--dir", self.path("in"))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(self.read("in", "BIG.BIN"), data["BIG.BIN"])

    def test_a_second_host_is_turned_away_and_the_first_goes_on(self):
        # The README's configuration: a host that comes while another is
        # served is refused, and the transfer under way is not touched.
        data = e2e.rand_bytes(30000, 31)
        self.write("serve/LONG.BIN", data)
        self.start("--station", "TW1,serve=" + self.path("serve") + ",delay=40,block=512")
        s2n = self.start_ser2net()
        cases = [("rfc2217", 3, "busy with another host"), ("tcp", 1, "turns away a second host")]
        for scheme, code, words in cases:
            with self.subTest(line=scheme):
                shutil.rmtree(self.path("in"), ignore_errors=True)
                # A fresh server: the other accepter shares the device, which
                # ser2net releases a moment after its connection ends.
                s2n.stop()
                s2n.start()
                self.url = s2n.url(scheme)
                first = subprocess.Popen(list(e2e.HOST_CMD) + ["--port", self.url] + self.line_options +
                                         ["--quiet", "recv", "--station", "TW1", "--dir", self.path("in")],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                mark = os.path.getsize(self.station.trace) if os.path.exists(self.station.trace) else 0

                def transfer_under_way():
                    with open(self.station.trace) as f:
                        f.seek(mark)
                        return "file header LONG.BIN" in f.read()
                wait_until(transfer_under_way, 20, "the first host's transfer")
                p = self.tarvik("poll", "--station", "TW1")
                self.assertEqual(p.returncode, code, p.stdout + p.stderr)
                self.assertIn(words, p.stderr)
                out, err = first.communicate(timeout=120)
                self.assertEqual(first.returncode, 0, out + err)
                self.assertEqual(self.read("in", "LONG.BIN"), data)

    def test_a_host_that_refuses_fails_the_open_at_once(self):
        port = free_port()
        for scheme in ("tcp", "rfc2217"):
            with self.subTest(line=scheme):
                self.url = "%s://127.0.0.1:%d" % (scheme, port)
                t0 = time.time()
                p = self.tarvik("poll", "--station", "A")
                self.assertLess(time.time() - t0, 2.0)
                self.assertEqual(p.returncode, 3, p.stderr)  # tvk_open failed
                self.assertIn("cannot open %s: the connection was refused" % self.url, p.stderr)


class ListenBase(NetMixin, e2e.E2EBase):
    scheme = "tcp"

    def start(self, *args):
        # A free port chosen by the station; --link points at its URL.
        st = super().start("--listen", "%s://127.0.0.1:0" % self.scheme, *args)
        self.url = os.readlink(st.link)
        return st


class ListenSessionTest(ListenBase, EachLineSession, e2e.SessionTest):
    """The whole session against tarvik-station --listen, over each line."""



class ListenLineTest(ListenBase):
    """What the listening station sees of the line, and one host at a time."""

    def test_line_settings_reach_the_listening_station(self):
        # No pseudo-terminal in the way: 7 data bits and parity arrive too.
        cases = [(["--baud", "4800", "--data-bits", "7", "--parity", "odd", "--stop-bits", "2"], (4800, 7, 2, 2)),
                 (["--baud", "19200", "--parity", "even"], (19200, 8, 3, 1)),
                 ([], (9600, 8, 1, 1))]
        self.scheme = "rfc2217"
        for options, (baud, bits, parity, stop) in cases:
            with self.subTest(options=options):
                self.start("--station", "SET1")
                p = self.tarvik(*options, "poll", "--station", "SET1")
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.station.stop()
                far = self.station.result()["far_port"]
                self.station = None
                self.assertEqual((far["baud"], far["data_bits"], far["parity"], far["stop_bits"]),
                                 (baud, bits, parity, stop))
                self.assertEqual(far["hosts"], 1)
                self.assertGreaterEqual(far["purges"], 2, "the open's purge and the exchange's")

    def test_one_host_at_a_time(self):
        # While a host is served nothing listens: a second host's open is
        # refused at once (exit 3) and named, on either line; once the first
        # host has gone the next one is served.
        for scheme in ("tcp", "rfc2217"):
            with self.subTest(line=scheme):
                self.scheme = scheme
                self.start("--station", "ONE1")
                port = int(self.url.rsplit(":", 1)[1])
                with socket.create_connection(("127.0.0.1", port)):
                    wait_until(lambda: not listening(port), 10, "the station to take the first host")
                    t0 = time.time()
                    p = self.tarvik("poll", "--station", "ONE1")
                    self.assertLess(time.time() - t0, 2.0, "refused, not left waiting")
                    self.assertEqual(p.returncode, 3, p.stdout + p.stderr)
                    self.assertIn("busy with another", p.stderr)
                wait_until(lambda: listening(port), 10, "the station to listen again")
                p = self.tarvik("poll", "--station", "ONE1")
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.station.stop()
                self.assertEqual(self.station.result()["far_port"]["hosts"], 2)
                self.station = None


def main():
    args = runner.tool_args("net_e2e")
    if not SER2NET:
        print("net_e2e: ser2net is not installed")
        sys.exit(77)
    e2e.BIN = args.bin
    e2e.HOST_CMD = args.host_cmd
    runner.run_tests(args.rest)


if __name__ == "__main__":
    main()
