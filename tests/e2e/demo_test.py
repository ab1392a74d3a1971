#!/usr/bin/env python3
"""scripts/demo run as a user would: whole and clean, as an unprivileged user,
and with a step that fails, a file that goes missing, a file that differs.

    demo_test.py --bin BUILD_DIR [DemoTest.test_name ...]
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import runner

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = None

# A host tool that acts as the real one but for one command, whose step it spoils.
WRAPPER = """#!/bin/sh
real=%(real)s
for a in "$@"; do
    if [ "$a" = recv ]; then
        case %(mode)s in
        fail) echo "tarvik: recv from ST0001: the station stopped answering" >&2; exit 1 ;;
        skip) exit 0 ;;
        corrupt) "$real" "$@" || exit $?; f=$(ls "%(out)s"/received/* | head -n 1); printf X >>"$f"; exit 0 ;;
        esac
    fi
done
exec "$real" "$@"
"""


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk-demo-")
        os.chmod(self.work, 0o777)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def demo(self, bin_dir, user=None):
        out = os.path.join(self.work, "out")
        env = dict(os.environ, TVK_DEMO_BIN=bin_dir, TVK_DEMO_OUT=out, HOME=self.work)
        cmd = [os.path.join(ROOT, "scripts", "demo")]
        if user is not None:
            cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + cmd
        t0 = time.time()
        p = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=240, stdin=subprocess.DEVNULL)
        return p, time.time() - t0

    def check_clean(self, p):
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr)
        self.assertEqual(p.stdout.count(" identical\n"), 6, p.stdout)
        self.assertNotIn("DIFFERS", p.stdout)
        self.assertNotIn("MISSING", p.stdout)
        self.assertIn("3 of 3 stations answered", p.stdout, "the C example ran")

    def test_clean_run(self):
        p, _ = self.demo(BIN)
        self.check_clean(p)

    def test_unprivileged_user(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to become another user")
        p, _ = self.demo(BIN, user=65534)
        self.check_clean(p)

    def test_an_installed_tree(self):
        # The tools from `cmake --install` (no RPATH, no example program):
        # the demo names the prefix's library to them and builds the example
        # from its installed source.
        if runner.sanitized(BIN):
            self.skipTest("a program built outside the build cannot load the sanitized library")
        prefix = os.path.join(self.work, "prefix")
        p = subprocess.run(["cmake", "--install", BIN, "--prefix", prefix], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertFalse(os.path.exists(os.path.join(prefix, "bin", "examples")))
        p, _ = self.demo(os.path.join(prefix, "bin"))
        self.check_clean(p)
        self.assertIn("building the example from " + prefix, p.stdout)

    def test_a_clone_this_user_cannot_write(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to become another user")
        # No TVK_DEMO_OUT and no TVK_DEMO_BIN in a clone nobody may write:
        # the way out is named at once, nothing is built.
        env = {k: v for k, v in os.environ.items() if not k.startswith("TVK_DEMO_")}
        env["HOME"] = self.work
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            os.path.join(ROOT, "scripts", "demo")], capture_output=True, text=True, env=env,
                           timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("is not writable by nobody", p.stderr)
        self.assertIn("TVK_DEMO_OUT=", p.stderr)
        self.assertIn("TVK_DEMO_BIN=", p.stderr)
        self.assertNotIn("mkdir", p.stdout + p.stderr)
        self.assertNotIn("FAILED: configure", p.stdout + p.stderr)

    def test_a_spoilt_step(self):
        cases = [("fail", 'step "6. Receive every file ST0001 holds', None),
                 ("skip", "file(s) missing or different", "MISSING"),
                 ("corrupt", "file(s) missing or different", "DIFFERS")]
        for mode, words, mark in cases:
            with self.subTest(mode=mode):
                shutil.rmtree(os.path.join(self.work, "out"), ignore_errors=True)
                bin_dir = os.path.join(self.work, "bin-" + mode)
                os.makedirs(os.path.join(bin_dir, "examples"))
                os.symlink(os.path.join(BIN, "tarvik-station"), os.path.join(bin_dir, "tarvik-station"))
                os.symlink(os.path.join(BIN, "examples", "hello_poll"), os.path.join(bin_dir, "examples", "hello_poll"))
                wrapper = os.path.join(bin_dir, "tarvik")
                with open(wrapper, "w") as f:
                    f.write(WRAPPER % {"real": os.path.join(BIN, "tarvik"), "mode": mode,
                                       "out": os.path.join(self.work, "out")})
                os.chmod(wrapper, 0o755)
                p, took = self.demo(bin_dir)
                self.assertEqual(p.returncode, 1, p.stdout[-2000:] + p.stderr)
                self.assertIn(words, p.stderr)
                self.assertLess(took, 60, "the demo does not wait for the emulator's own timeout")
                if mark:
                    self.assertIn(mark, p.stdout)
                else:
                    self.assertNotIn("== 7.", p.stdout, "no step runs after the failed one")


def main():
    global BIN
    args = runner.tool_args("demo")
    BIN = args.bin
    runner.run_tests(args.rest)


if __name__ == "__main__":
    main()
