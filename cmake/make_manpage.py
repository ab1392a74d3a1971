#!/usr/bin/env python3
"""Writes a tool's man page from its own help with help2man.

    make_manpage.py --tool EXE --name TEXT --version V --include H2M
                    [--command CMD ...] [--literal-help] --out PAGE.1.gz

The page holds the tool's --help (through help2man), the hand-written
sections of H2M, and one COMMANDS subsection per CMD with the text of
`EXE CMD --help`, so the page always says what the tool says.
--literal-help: the --help text goes into the page as it stands (no-fill),
at the end of H2M's [=DESCRIPTION], instead of help2man's reading of it as
option paragraphs (which cannot fill lines such as ID[,reply=full|short]...).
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
        # \- is the minus of an option: a plain - renders as a hyphen (U+2010 in UTF-8).
        line = line.replace("\\", "\\e").replace("-", "\\-")
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    return "\n".join(out)


def literal_block(text):
    """A no-fill block, indented 2 ens from the margin instead of the body's
    7, so that help lines of up to 78 characters fit an 80-column terminal."""
    return [".nf", ".in 2n", roff_literal(text), ".in", ".fi"]


def with_literal_help(include_text, help_text):
    """The include's [=DESCRIPTION] section with the help appended as a no-fill block."""
    lines = include_text.split("\n")
    try:
        at = next(i for i, l in enumerate(lines) if l.strip().upper() == "[=DESCRIPTION]")
    except StopIteration:
        sys.exit("make_manpage: --literal-help needs a [=DESCRIPTION] section in the include file")
    end = next((i for i in range(at + 1, len(lines)) if lines[i].startswith("[")), len(lines))
    block = [".PP"] + literal_block(help_text) + [""]
    return "\n".join(lines[:end] + block + lines[end:])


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
    ap.add_argument("--literal-help", action="store_true")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        include = a.include
        if a.literal_help:
            p = subprocess.run([a.tool, "--help"], capture_output=True, text=True, timeout=30)
            if p.returncode != 0:
                sys.exit(f"make_manpage: '{a.tool} --help' failed ({p.returncode}): {p.stderr}")
            include = os.path.join(tmp, "include.h2m")
            with open(a.include) as src, open(include, "w") as f:
                f.write(with_literal_help(src.read(), p.stdout))
        includes = ["--include", include]
        if a.command:
            parts = ["[COMMANDS]"]
            for cmd in a.command:
                parts.append(f'.SS "{cmd}"\n' + "\n".join(literal_block(command_help(a.tool, cmd))))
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
