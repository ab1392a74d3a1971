"""What the package tests and the Python package's tests share: where the
build and the sources are, and a tarvik-station on its own pseudo-terminal."""
import os
import pathlib
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import processes  # noqa: E402  starting and stopping the station


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("TVK_BUILD_DIR")
    if not path:
        pytest.fail("TVK_BUILD_DIR names the build directory")
    return pathlib.Path(path).resolve()


@pytest.fixture(scope="session")
def source_dir():
    return SOURCE


class Station:
    """tarvik-station serving one line; `link` is the path a host opens."""

    def __init__(self, exe, work, *args, prefix=()):
        self.link = os.path.join(work, "line")
        self.log_path = os.path.join(work, "station.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([*prefix, str(exe), "--link", self.link, "--timeout", "120", *args],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        if not processes.wait_for_link(self.proc, self.link):
            self.stop()
            raise RuntimeError("tarvik-station did not start: " + self.output())

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        processes.stop(self.proc)
        self.log.close()


@pytest.fixture
def station_factory(tmp_path):
    started = []

    def start(exe, *args):
        work = tmp_path / f"station{len(started)}"
        work.mkdir()
        s = Station(exe, str(work), *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def run(cmd, **kw):
    """Runs a command; a failure shows its output."""
    kw.setdefault("timeout", 300)
    p = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)
    assert p.returncode == 0, f"{' '.join(map(str, cmd))} -> {p.returncode}\n{p.stdout}\n{p.stderr}"
    return p
