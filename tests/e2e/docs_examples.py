#!/usr/bin/env python3
"""Every example of the README and of the man pages, run as written against
the station emulator.

    docs_examples.py --bin BUILD_DIR [--wine WIN32_BUILD_DIR] [unittest args]

README: a code block after a line "<!-- example -->" is an example
("<!-- example wine -->": one for Wine, run with --wine only;
"<!-- example python-install -->": the Python package's install, run
without the network). The examples of one section (## heading) run in
order in one fresh folder, which holds links to the build trees
(build/linux, build/win32), to scripts/, and a copy of bindings/python; a
shell block runs in bash, every command of it must succeed; a ```python
block runs with the section's virtual environment when it made one, else
with the package's source on the path. The tools are on PATH and the
library on the loader's path, as after installing the packages; HOME is a
fresh folder. A code block that holds a tarvik command but is not marked
fails the test, so no example is left out.

Man pages: the EXAMPLES section of each page, as man renders it, run as
one shell block in a fresh folder.
"""
import gzip
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import runner

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = None
WINE_BUILD = None
MARK = re.compile(r"^<!-- example(?: (wine|python-install))? -->$")
# A line that shows the tools at work (an MQTT topic, tarvik/..., is none).
COMMAND = re.compile(r"^(tarvik|tarvik-station|build/linux/(tarvik|tarvik-station|examples/hello_poll)|wine |"
                     r"import tarvik32)\b(?!/)")


def readme_blocks(text):
    """[(section, kind or None, language, code)] for every code block."""
    lines = text.split("\n")
    blocks, section, i = [], "", 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
        prev = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
        mark = MARK.match(prev.strip())
        kind = (mark.group(1) or "shell") if mark else None
        if line.startswith("```"):
            language = line[3:].strip() or "text"
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            blocks.append((section, kind, language, "\n".join(lines[i + 1:j])))
            i = j + 1
            continue
        if line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            code = "\n".join(l[4:] for l in lines[i:j]).strip("\n")
            blocks.append((section, kind, "shell", code))
            i = j
            continue
        i += 1
    return blocks


def man_examples(page):
    """The EXAMPLES section of a man page as man shows it, its commands only."""
    p = subprocess.run(["man", "-l", page], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8"))
    assert p.returncode == 0, p.stderr
    text = p.stdout.split("\nEXAMPLES\n", 1)[1]
    text = re.split(r"\n(?=[A-Z][A-Z ]+\n)", text, 1)[0]
    # The no-fill blocks: their lines are indented as the section's text, and
    # they are the lines of commands (a paragraph of prose is never one).
    out = []
    for paragraph in text.split("\n\n"):
        lines = [l[7:] for l in paragraph.split("\n") if l.strip()]
        if lines and (COMMAND.match(lines[0]) or re.match(r"^(mkdir|printf|cat) ", lines[0])):
            out.append("\n".join(lines))
    return "\n".join(out)


def processes_in(folder):
    """The processes whose current folder is within `folder` (examples' stations)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if cwd == folder or cwd.startswith(folder + "/"):
            found.append(int(pid))
    return found


class Session:
    """A fresh folder, its HOME, and the environment of an installed system."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="tvk-docs-")
        self.folder = os.path.join(self.top, "work")
        self.home = os.path.join(self.top, "home")
        os.makedirs(os.path.join(self.folder, "build"))
        os.makedirs(self.home)
        os.symlink(os.path.realpath(BIN), os.path.join(self.folder, "build", "linux"))
        if WINE_BUILD:
            os.symlink(os.path.realpath(WINE_BUILD), os.path.join(self.folder, "build", "win32"))
        os.symlink(os.path.join(ROOT, "scripts"), os.path.join(self.folder, "scripts"))
        shutil.copytree(os.path.join(ROOT, "bindings", "python"), os.path.join(self.folder, "bindings", "python"),
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TARVIK", "WINE", "PIP_", "TVK_")) and k not in ("PYTHONPATH", "DISPLAY")}
        # Debian's own python3 first (the README's commands are Debian's).
        env["PATH"] = ":".join([os.path.realpath(BIN), "/usr/bin", env.get("PATH", "")])
        env["LD_LIBRARY_PATH"] = os.path.realpath(BIN)
        env["HOME"] = self.home
        # No network: an index that does not answer, no other source of packages.
        env.update(PIP_INDEX_URL="http://127.0.0.1:9/simple", PIP_RETRIES="0", PIP_TIMEOUT="2",
                   PIP_DISABLE_PIP_VERSION_CHECK="1")
        self.env = env

    def run(self, language, code, timeout=300):
        if language == "python":
            venv = os.path.join(self.home, ".venvs", "tarvik32", "bin", "python3")
            if os.path.exists(venv):
                cmd, env = [venv, "-c", code], self.env
            else:
                env = dict(self.env, PYTHONPATH=os.path.join(self.folder, "bindings", "python", "src"))
                cmd = ["python3", "-c", code]
        else:
            cmd, env = ["bash", "-e", "-c", code], self.env
        # Files, not pipes: an emulator the example left in the background
        # keeps what it was given, and a pipe would stay open with it.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            p = subprocess.run(cmd, cwd=self.folder, env=env, stdout=out, stderr=err, timeout=timeout,
                               stdin=subprocess.DEVNULL)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(cmd, p.returncode, out.read(), err.read())

    def close(self):
        # A Wine server the example started for its prefix (its folder is
        # elsewhere), then whatever still runs in the session's folder.
        for prefix in (os.path.join(self.home, d) for d in os.listdir(self.home) if d.startswith(".wine")):
            subprocess.run(["wineserver", "-k"], env=dict(self.env, WINEPREFIX=prefix), capture_output=True,
                           timeout=60)
        for pid in processes_in(self.top):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if os.environ.get("TVK_E2E_KEEP"):
            print("kept", self.top)
        else:
            shutil.rmtree(self.top, ignore_errors=True)


class DocsExamples(unittest.TestCase):
    def run_session(self, name, blocks):
        s = Session()
        try:
            for language, code in blocks:
                t0 = time.time()
                p = s.run(language, code)
                self.assertEqual(p.returncode, 0, "%s: this example failed after %.1f s:\n%s\n--- stdout\n%s\n"
                                 "--- stderr\n%s" % (name, time.time() - t0, code, p.stdout[-3000:], p.stderr[-3000:]))
        finally:
            s.close()

    def test_readme(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            blocks = readme_blocks(f.read())
        unmarked = [code for _, kind, _, code in blocks
                    if kind is None and any(COMMAND.match(l.strip()) for l in code.split("\n"))]
        self.assertEqual(unmarked, [], "code blocks with tarvik commands that are not marked as examples")
        sections = {}
        for section, kind, language, code in blocks:
            if kind is not None:
                sections.setdefault(section, []).append((kind, language, code))
        self.assertGreaterEqual(len(sections), 5, sections.keys())
        ran = 0
        for section, examples in sections.items():
            wine = any(kind == "wine" for kind, _, _ in examples)
            if wine != bool(WINE_BUILD):
                continue  # the Wine examples in the Win32 build, the others in the Linux one
            if runner.sanitized(BIN) and any(language == "python" for _, language, _ in examples):
                continue  # Python cannot load a sanitized library (the package tests skip it too)
            with self.subTest(section=section):
                self.run_session("README, " + section, [(language, code) for _, language, code in examples])
                ran += 1
        self.assertGreater(ran, 0)

    def test_man_pages(self):
        if WINE_BUILD:
            self.skipTest("the man pages are the Linux build's")
        for tool in ("tarvik", "tarvik-station", "tarvik-collector"):
            page = os.path.join(BIN, "man", tool + ".1.gz")
            if tool == "tarvik-collector" and not os.path.exists(page):
                continue  # built with -DTVK_COLLECTOR=OFF
            with self.subTest(page=tool):
                code = man_examples(page)
                self.assertIn(tool + " ", code)
                self.run_session("man " + tool, [("shell", code)])


def main():
    global BIN, WINE_BUILD
    args = runner.tool_args("docs_examples")
    BIN = args.bin
    WINE_BUILD = os.path.abspath(args.wine) if args.wine else None
    runner.run_tests(args.rest)


if __name__ == "__main__":
    main()
