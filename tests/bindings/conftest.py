"""The bindings' tests: abi_dump (TVK_ABI_DUMP) says what tarvik32.h holds;
the station emulator (TVK_STATION) serves the end-to-end runs."""
import os
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "package"))

import abi as abi_module  # noqa: E402
from station_line import source_dir, station_factory  # noqa: E402,F401  (fixtures)


def _env_path(name, what):
    value = os.environ.get(name)
    if not value or not os.access(value, os.X_OK):
        pytest.fail(f"{name} names {what}")
    return value


@pytest.fixture(scope="session")
def abi():
    return abi_module.load(_env_path("TVK_ABI_DUMP", "the abi_dump program"))


@pytest.fixture
def station(station_factory):
    exe = _env_path("TVK_STATION", "tarvik-station")
    return lambda *args: station_factory(exe, *args)
