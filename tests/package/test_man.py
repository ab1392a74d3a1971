"""The man pages in the build say everything the tools' help says: every
option of `TOOL --help` and of each `tarvik CMD --help` appears in the page,
and each page names its tool, its version and its commands."""
import gzip
import os
import re
import subprocess

import pytest

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def roff_text(page):
    """The words of a roff page, escapes undone."""
    with gzip.open(page, "rt") as f:
        text = f.read()
    text = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", text)
    return text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")


def help_text(*cmd):
    p = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout or p.stderr


def options(text):
    return set(OPTION.findall(text))


def tarvik_commands():
    return os.environ.get("TVK_TARVIK_COMMANDS", "").replace(",", " ").split()


CASES = [("tarvik", None)] + [("tarvik", c) for c in tarvik_commands()] + [("tarvik-station", None),
                                                                         ("tarvik-collector", None)]


@pytest.mark.parametrize("tool,command", CASES, ids=[f"{t} {c or ''}".strip() for t, c in CASES])
def test_every_option_of_the_help_is_in_the_page(build_dir, tool, command):
    page = roff_text(build_dir / "man" / f"{tool}.1.gz")
    cmd = [build_dir / tool] + ([command] if command else []) + ["--help"]
    wanted = options(help_text(*cmd))
    assert wanted, "no option found in the help: the check would pass on anything"
    missing = sorted(o for o in wanted if not re.search(rf"(?<![\w-]){re.escape(o)}(?![\w-])", page))
    assert not missing, f"{tool} {command or ''}: options of --help missing from the page: {missing}"


@pytest.mark.parametrize("tool", ["tarvik", "tarvik-station", "tarvik-collector"])
def test_page_heading(build_dir, tool):
    page = roff_text(build_dir / "man" / f"{tool}.1.gz")
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", (build_dir / "CMakeCache.txt").read_text(),
                        re.M).group(1)
    heading = re.search(r'^\.TH\s+"?([^"\s]+)"?\s+"?1"?.*$', page, re.M)
    assert heading and heading.group(1).lower() == tool, page[:300]
    assert version in heading.group(0)
    assert re.search(rf"^\.SH\s+\"?NAME\"?\n{re.escape(tool)} - ", page.replace("\\-", "-"), re.M)
    if tool == "tarvik":
        for c in tarvik_commands():
            assert re.search(rf'^\.SS\s+"?{c}"?$', page, re.M), c


def test_pages_render(build_dir):
    for tool in ["tarvik", "tarvik-station", "tarvik-collector"]:
        p = subprocess.run(["man", "-l", "-Tutf8", str(build_dir / "man" / f"{tool}.1.gz")],
                           capture_output=True, text=True, timeout=30, env=dict(os.environ, MANWIDTH="80"))
        text = re.sub(".\b", "", p.stdout)  # bold and underline as a terminal's overstrikes
        assert p.returncode == 0 and "NAME" in text and "OPTIONS" in text.upper(), p.stderr
