#!/usr/bin/env python3
"""scripts/fuzz's verdicts on what libFuzzer reports, on a tiny target of its
own (tiny_target.c, built here with clang): a slow unit that is fast when
replayed is dismissed and counted, one that is slow again is a finding, and a
crash is a finding as it stands.

    fuzz_script_test.py        (exit code 77: no clang, skipped)
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CRASH_INPUT = b"crash: the input the test's corpus holds"
# Each target is the tiny target under another name, with a corpus of its own.
CORPORA = {
    "clean": [b"slow-once"],               # slow while fuzzing only
    "flaky": [b"slow-once", CRASH_INPUT],  # the same, then a crash (inputs run smallest first)
    "slow": [b"slow-always"],              # slow every time
}


def read(path):
    with open(path, "rb") as f:
        return f.read()


class FuzzScriptTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk-fuzz-script-")
        self.bin = os.path.join(self.work, "build", "fuzz", "fuzz")
        os.makedirs(self.bin)
        tiny = os.path.join(self.work, "tiny")
        subprocess.run(["clang", "-g", "-O1", "-fsanitize=fuzzer", os.path.join(HERE, "tiny_target.c"), "-o", tiny],
                       check=True)
        for name, inputs in CORPORA.items():
            shutil.copy(tiny, os.path.join(self.bin, "fuzz_" + name))
            open(os.path.join(self.bin, "fuzz_%s.slow-once" % name), "w").close()
            corpus = os.path.join(self.work, "corpus", name)
            os.makedirs(corpus)
            for i, data in enumerate(inputs):
                with open(os.path.join(corpus, "input%d" % i), "wb") as f:
                    f.write(data)
        self.findings = os.path.join(self.work, "build", "fuzz", "findings")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def fuzz(self, names):
        # One core per target: no fork mode, each target's inputs run in one process.
        env = dict(os.environ, TVK_BUILD_ROOT=os.path.join(self.work, "build"))
        p = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "fuzz"), "2", "--no-build",
                            "--jobs", str(len(names)), "--only", ",".join(names),
                            "--corpus", os.path.join(self.work, "corpus"), "--slow-unit-seconds", "1"],
                           capture_output=True, text=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout + p.stderr

    def kept(self, where=""):
        return sorted(os.path.basename(f).rsplit("-", 1)[0]
                      for f in glob.glob(os.path.join(self.findings, where, "*-*")) if os.path.isfile(f))

    def target_line(self, out, name):
        lines = [line for line in out.splitlines() if line.startswith("  %s " % name)]
        self.assertEqual(len(lines), 1, out)
        return lines[0]

    def test_slow_units_count_only_when_slow_again(self):
        rc, out = self.fuzz(list(CORPORA))
        self.assertEqual(rc, 1, out)
        self.assertRegex(self.target_line(out, "clean"), r" 0 findings, 1 slow unit dismissed  ok$")
        self.assertRegex(self.target_line(out, "flaky"), r" 1 findings, 1 slow unit dismissed  FINDING$")
        self.assertRegex(self.target_line(out, "slow"), r" 1 findings  FINDING$")
        self.assertRegex(out, r"slow-slow-unit-\w+  \(slow again when replayed: [\d.]+ s\)")
        self.assertIn("1 passed, 2 failed; slow units: 3 seen, 2 dismissed", out)
        # Findings stay where the README says; the dismissed units are put aside.
        self.assertEqual(self.kept(), ["flaky-crash", "slow-slow-unit"], out)
        self.assertEqual(self.kept("dismissed"), ["clean-slow-unit", "flaky-slow-unit"], out)
        for f in glob.glob(os.path.join(self.findings, "dismissed", "*")):
            self.assertEqual(read(f), b"slow-once")
        crash, = glob.glob(os.path.join(self.findings, "flaky-crash-*"))
        self.assertEqual(read(crash), CRASH_INPUT)

    def test_a_run_whose_slow_units_replay_fast_passes(self):
        rc, out = self.fuzz(["clean"])
        self.assertEqual(rc, 0, out)
        self.assertIn("1 passed, 0 failed; slow units: 1 seen, 1 dismissed", out)
        self.assertEqual(self.kept(), [], out)


if __name__ == "__main__":
    if not shutil.which("clang"):
        print("fuzz_script_test: needs clang; skipped")
        sys.exit(77)
    unittest.main()
