"""What the end-to-end scripts share: their command line and the test run.

    --bin BUILD_DIR        the Linux build holding tarvik-station (and tarvik)
    --exe "COMMAND"        the host tool to run instead of BUILD_DIR/tarvik
    --com1-link LINK       under Wine: the station's line is linked here (COM1)
    --update               pin.py: write the golden files instead of comparing
    --wine BUILD_DIR       docs_examples.py: the Win32 build whose Wine examples to run
Anything else goes to unittest (test names).
"""
import argparse
import os
import shlex
import sys
import unittest


def tool_args(name):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bin")
    parser.add_argument("--exe")
    parser.add_argument("--com1-link")
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--wine")
    args, rest = parser.parse_known_args()
    if not args.bin or not os.path.exists(os.path.join(args.bin, "tarvik-station")):
        print(name + ": no tarvik-station in --bin", args.bin)
        sys.exit(77)
    args.bin = os.path.abspath(args.bin)
    args.host_cmd = shlex.split(args.exe) if args.exe else [os.path.join(args.bin, "tarvik")]
    args.rest = rest
    return args


def sanitized(build_dir):
    """A build with the sanitizers: a program of its own (Python, one built
    outside it) cannot load its library without their runtime first."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return "TVK_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def run_tests(rest):
    """Runs the tests named in `rest` (all when none); prints the summary line; exits."""
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    r = prog.result
    failed = len(r.failures) + len(r.errors)
    print("%d passed, %d failed" % (r.testsRun - failed - len(r.skipped), failed))
    sys.exit(0 if r.wasSuccessful() else 1)
