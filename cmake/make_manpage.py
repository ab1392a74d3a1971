#!/usr/bin/env python3
"""Writes a tool's man page from its own help with help2man.

    make_manpage.py --tool EXE --name TEXT --version V --include H2M
                    [--command CMD ...] --out PAGE.1.gz

The page holds the tool's --help (through help2man), the hand-written
sections of H2M, and one COMMANDS subsection per CMD with the text of
`EXE CMD --help`, so the page always says what the tool says.
"""
import argparse
import gzip
import os
import subprocess
import sys
import tempfile


def roff_literal(text):
    """Text shown as it is, line by line, in a no-fill block."""
    out = []
    for line in text.rstrip("\n").split("\n"):
        line = line.replace("\\", "\\e")
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    return "\n".join(out)


def command_help(tool, command):
    p = subprocess.run([tool, command, "--help"], capture_output=True, text=True, timeout=30)
    text = p.stdout or p.stderr
    if p.returncode != 0 or not text.strip():
        sys.exit(f"make_manpage: '{tool} {command} --help' failed ({p.returncode}): {p.stderr}")
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--include", required=True)
    ap.add_argument("--command", action="append", default=[])
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        includes = ["--include", a.include]
        if a.command:
            parts = ["[COMMANDS]"]
            for cmd in a.command:
                parts.append(f'.SS "{cmd}"\n.nf\n{roff_literal(command_help(a.tool, cmd))}\n.fi')
            commands = os.path.join(tmp, "commands.h2m")
            with open(commands, "w") as f:
                f.write("\n".join(parts) + "\n")
            includes += ["--include", commands]
        page = os.path.join(tmp, "page.1")
        subprocess.run(["help2man", "--no-info", "--no-discard-stderr", "--section", "1",
                        "--version-string", a.version, "--name", a.name, *includes,
                        "--output", page, a.tool], check=True, timeout=60)
        with open(page, "rb") as f:
            data = f.read()
    # -n: no time stamp, so that the page is the same on every build.
    with gzip.GzipFile(a.out, "wb", compresslevel=9, mtime=0) as g:
        g.write(data)


if __name__ == "__main__":
    main()
