#!/usr/bin/env python3
"""The prefix step of tests/win32/run.sh (wine_prefix.sh) against a stand-in
Wine whose wineboot does as each case says: a prefix left half-made is made
anew, a failed or incomplete attempt is retried once in a fresh directory, a
second failure says what Wine said with its version and environment, and
only this prefix's server is ever stopped.

    wine_prefix_test.py
"""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# Each call of the stand-in wineboot takes the next word of $STUB_PLAN:
#   ok      a whole prefix          fail  Wine's message for an empty 32-bit side
#   no-wow  exit code 0, but the 32-bit side is missing
STUBS = {
    "wineboot": r"""#!/bin/bash
n=$(( $(grep -c '^wineboot' "$STUB_LOG") + 1 ))
plan=($STUB_PLAN)
found=$(ls -A "$WINEPREFIX" 2>/dev/null | tr '\n' ,)
mkdir -p "$WINEPREFIX/dosdevices" "$WINEPREFIX/drive_c/windows/system32"
echo "wineboot $* prefix=$WINEPREFIX inode=$(stat -c %i "$WINEPREFIX") found=$found" >>"$STUB_LOG"
echo 1676758571 >"$WINEPREFIX/.update-timestamp"
touch "$WINEPREFIX/attempt-$n"
case ${plan[$((n - 1))]} in
ok | no-wow)
    touch "$WINEPREFIX/system.reg"
    echo MZ >"$WINEPREFIX/drive_c/windows/system32/kernel32.dll"
    if [ "${plan[$((n - 1))]}" = ok ]; then
        mkdir -p "$WINEPREFIX/drive_c/windows/syswow64"
        echo MZ >"$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll"
    fi
    echo "wine: configuration in L\"$WINEPREFIX\" has been updated." >&2 ;;
*)
    echo "wine: could not load kernel32.dll, status c0000135" >&2
    exit 53 ;;
esac
""",
    "wineserver": r"""#!/bin/bash
echo "wineserver $* prefix=$WINEPREFIX" >>"$STUB_LOG"
""",
    "wine": r"""#!/bin/bash
[ "$1" = --version ] && { echo "wine-8.0 (stand-in)"; exit 0; }
echo "wine $* prefix=$WINEPREFIX" >>"$STUB_LOG"
[ -s "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] && exit 0
echo "wine: could not load kernel32.dll, status c0000135" >&2
exit 53
""",
}


class WinePrefixTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk-wine-prefix-")
        self.stubs = os.path.join(self.work, "bin")
        os.makedirs(self.stubs)
        for name, text in STUBS.items():
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.build = os.path.join(self.work, "build")
        self.prefix = os.path.join(self.build, "wine", "prefix")
        self.log = os.path.join(self.work, "calls.log")
        open(self.log, "w").close()

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def make(self, plan):
        env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
        env.update(PATH=self.stubs + os.pathsep + os.environ["PATH"], STUB_PLAN=plan, STUB_LOG=self.log)
        os.makedirs(self.build, exist_ok=True)
        p = subprocess.run(["bash", os.path.join(HERE, "run.sh"), "prefix", self.build], capture_output=True,
                           text=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
        with open(self.log) as f:
            calls = f.read().splitlines()
        # Whatever happens, no other prefix's server is asked for anything.
        for call in calls:
            self.assertTrue(call.endswith("prefix=" + self.prefix) or " prefix=%s " % self.prefix in call, call)
        return p.returncode, p.stdout + p.stderr, calls

    def boots(self, calls):
        return [c for c in calls if c.startswith("wineboot")]

    def made(self):
        return os.path.isfile(os.path.join(self.prefix, ".tarvik-prefix-made"))

    def test_a_prefix_is_made_once(self):
        rc, out, calls = self.make("ok")
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(self.boots(calls)), 1, calls)
        self.assertTrue(self.made())
        rc, out, calls = self.make("fail")
        self.assertEqual((rc, len(self.boots(calls))), (0, 1), out)

    def test_a_half_made_prefix_is_made_anew_after_its_server_is_stopped(self):
        # What a run stopped half-way leaves: stamped as current, 32-bit side empty.
        os.makedirs(os.path.join(self.prefix, "drive_c", "windows", "syswow64"))
        for name in (".update-timestamp", "system.reg", "left-behind"):
            open(os.path.join(self.prefix, name), "w").close()
        rc, out, calls = self.make("ok")
        self.assertEqual(rc, 0, out)
        boot = calls.index(self.boots(calls)[0])
        self.assertIn("wineserver -k prefix=" + self.prefix, calls[:boot])
        self.assertTrue(calls[boot].endswith(" found="), "wineboot began in an empty directory: " + calls[boot])
        self.assertTrue(self.made())

    def test_a_failed_attempt_is_retried_once_in_a_fresh_directory(self):
        for plan in ("fail ok", "no-wow ok"):
            with self.subTest(plan=plan):
                shutil.rmtree(self.build, ignore_errors=True)
                open(self.log, "w").close()
                rc, out, calls = self.make(plan)
                self.assertEqual(rc, 0, out)
                first, second = self.boots(calls)
                self.assertNotIn("attempt-1", second, "the second attempt began afresh")
                self.assertNotEqual(first.split(" inode=")[1].split()[0], second.split(" inode=")[1].split()[0],
                                    "a directory of its own, not the failed one's")
                self.assertIn("once more in a fresh directory", out)
                self.assertIn("c0000135" if plan.startswith("fail") else "no syswow64/kernel32.dll", out)
                self.assertFalse(os.path.exists(os.path.join(self.build, "wine", "prefix.failed")))
                self.assertTrue(self.made())

    def test_a_second_failure_says_what_wine_said_its_version_and_environment(self):
        rc, out, calls = self.make("fail fail ok")
        self.assertEqual(rc, 1, out)
        self.assertEqual(len(self.boots(calls)), 2, calls)
        self.assertIn("FAILED: the Wine prefix %s could not be made" % self.prefix, out)
        self.assertIn("what Wine said: wineboot.log", out)
        self.assertIn("what Wine said: wineboot-retry.log", out)
        self.assertGreaterEqual(out.count("could not load kernel32.dll, status c0000135"), 2, out)
        self.assertIn("wine-8.0 (stand-in)", out)
        for line in ("WINEPREFIX=" + self.prefix, "WINEARCH=win64", "WINEDEBUG=-all"):
            self.assertIn("\n" + line + "\n", out)
        self.assertFalse(self.made())
        # The next run starts over, and can succeed.
        open(self.log, "w").close()
        rc, out, calls = self.make("ok")
        self.assertEqual((rc, len(self.boots(calls))), (0, 1), out)
        self.assertTrue(self.made())


if __name__ == "__main__":
    unittest.main()
