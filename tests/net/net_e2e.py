#!/usr/bin/env python3
"""End-to-end tests of the network lines: the host tool `tarvik` and the
library over raw TCP and RFC 2217, through the real ser2net (started here
with its own configuration on 127.0.0.1, connected to the pseudo-terminal of
`tarvik-station`), and through `tarvik-station --listen`.

    net_e2e.py --bin BUILD_DIR [unittest args, e.g. Ser2netSessionTest]

Exit 77 (skipped) when ser2net is not installed.
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import termios
import time
import unittest

# In a sanitizer build the runtime is preloaded into this interpreter, so that
# ctypes can load the library; the servers and tools started from here must
# not inherit it.
os.environ.pop("LD_PRELOAD", None)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402  the session, the station and the file helpers

SER2NET = shutil.which("ser2net") or ("/usr/sbin/ser2net" if os.path.exists("/usr/sbin/ser2net") else None)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when something listens on 127.0.0.1:port (read from /proc, no connection made)."""
    want = "0100007F:%04X" % port
    for table in ("/proc/net/tcp",):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == want and fields[3] == "0A":
                    return True
    return False


def wait_until(pred, seconds, what):
    deadline = time.time() + seconds
    while not pred():
        if time.time() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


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
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.log.close()

    def url(self, scheme):
        return "%s://127.0.0.1:%d" % (scheme, self.raw_port if scheme == "tcp" else self.telnet_port)


def sample_yaml(device, raw_port, telnet_port):
    """The configuration the README shows: nodelay so that a frame's last
    segment is not held back, chardelay off so that received bytes go out at
    once, kickolduser so that a host that lost its connection can come back."""
    return """%YAML 1.1
---
connection: &raw
    accepter: tcp(nodelay),127.0.0.1,{raw}
    connector: serialdev,{dev},9600n81,local
    options:
      kickolduser: true
      chardelay: false
connection: &rfc2217
    accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,{tel}
    connector: serialdev,{dev},9600n81,local
    options:
      kickolduser: true
      chardelay: false
""".format(raw=raw_port, tel=telnet_port, dev=device)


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


class Ser2netSessionTest(Ser2netBase, e2e.SessionTest):
    """The whole session through ser2net, byte-identical at both ends, over each line."""

    def start(self, *args):
        # The station must be up before ser2net opens its line.
        st = super().start(*args)
        if self.ser2net:
            self.ser2net.stop()
        self.start_ser2net()
        self.url = self.ser2net.url(self.scheme)
        return st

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


class Library:
    """The library itself, through ctypes: tvk_setportdev, tvk_open, tvk_close."""

    class comprm(ctypes.Structure):
        _fields_ = [(n, ctypes.c_int32) for n in ("baud_index", "data_bits_index", "parity", "stop_bits",
                                                   "poll_timeout", "reply_timeout", "retry_limit", "r1", "r2")]

    def __init__(self):
        self.lib = ctypes.CDLL(os.path.join(e2e.BIN, "libtarvik32.so"), use_errno=True)

    def open(self, device, baud_index=3, stop_bits=1):
        self.lib.tvk_setportdev(0, device.encode())
        s = self.comprm(baud_index, 0, 0, stop_bits, 100, 1000, 3, 0, 0)
        ctypes.set_errno(0)
        t0 = time.time()
        r = self.lib.tvk_open(0, ctypes.byref(s))
        return r, ctypes.get_errno(), time.time() - t0

    def close(self):
        return self.lib.tvk_close()


class Ser2netLineTest(Ser2netBase):
    """What arrives at the far port, a server that goes away, a host that refuses."""

    def test_line_settings_arrive_at_the_far_port_over_rfc2217_only(self):
        self.start("--station", "ST0001")
        s2n = self.start_ser2net()
        lib = Library()
        speeds = {0: termios.B1200, 2: termios.B4800, 4: termios.B19200}
        for scheme in ("rfc2217", "tcp"):
            for baud_index, stop_bits in ((4, 2), (0, 1), (2, 2)):
                with self.subTest(line=scheme, baud=baud_index, stop=stop_bits):
                    r, err, _ = lib.open(s2n.url(scheme), baud_index, stop_bits)
                    self.assertEqual(r, 0, os.strerror(err))
                    time.sleep(0.2)  # the far port is set when ser2net has read the commands
                    # The far port as ser2net left it: the pseudo-terminal's own settings.
                    fd = os.open(os.path.realpath(self.station.link), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    try:
                        attrs = termios.tcgetattr(fd)
                    finally:
                        os.close(fd)
                    self.assertEqual(lib.close(), 0)
                    time.sleep(0.2)  # ser2net closes the port after the connection
                    if scheme == "rfc2217":
                        self.assertEqual(attrs[5], speeds[baud_index])
                        self.assertEqual(bool(attrs[2] & termios.CSTOPB), stop_bits == 2)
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
                p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                time.sleep(1.0)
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
                # Reply timeout 500 ms: a receive deadline of 1 s, 4 retries.
                self.assertLess(took, 8.0)
                self.assertEqual(p.returncode, 1, out + err)
                self.assertEqual(os.listdir(self.path("in")), [], "no partial file")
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
                    time.sleep(0.2)  # ser2net releases the device
                p = self.tarvik("--json", "recv", "--station", "NET1", "--dir", self.path("in"))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(self.read("in", "BIG.BIN"), data["BIG.BIN"])

    def test_a_host_that_refuses_fails_the_open_at_once(self):
        port = free_port()
        lib = Library()
        for scheme in ("tcp", "rfc2217"):
            with self.subTest(line=scheme):
                r, err, took = lib.open("%s://127.0.0.1:%d" % (scheme, port))
                self.assertEqual((r, err), (-1, 111), os.strerror(err))  # ECONNREFUSED
                self.assertLess(took, 1.0)
                self.url = "%s://127.0.0.1:%d" % (scheme, port)
                t0 = time.time()
                p = self.tarvik("poll", "--station", "A")
                self.assertEqual(p.returncode, 3, p.stderr)
                self.assertIn("refused", p.stderr)
                self.assertLess(time.time() - t0, 2.0)


def main():
    args = sys.argv[1:]
    rest = []
    i = 0
    while i < len(args):
        if args[i] == "--bin":
            e2e.BIN = args[i + 1]
            i += 2
        else:
            rest.append(args[i])
            i += 1
    if not e2e.BIN or not os.path.exists(os.path.join(e2e.BIN, "tarvik-station")):
        print("net_e2e: no tarvik-station in --bin", e2e.BIN)
        sys.exit(77)
    if not SER2NET:
        print("net_e2e: ser2net is not installed")
        sys.exit(77)
    e2e.HOST_CMD = [os.path.join(e2e.BIN, "tarvik")]
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    r = prog.result
    failed = len(r.failures) + len(r.errors)
    print("%d passed, %d failed" % (r.testsRun - failed - len(r.skipped), failed))
    sys.exit(0 if r.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
