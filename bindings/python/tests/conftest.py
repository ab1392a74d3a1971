"""The Python package's tests run against a real library and tarvik-station
over a pseudo-terminal: TARVIK32_LIBRARY names the library, TVK_STATION the
station emulator (both set by the build's test run)."""
import os
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[2]
sys.path.insert(0, str(HERE.parent / "src"))
sys.path.insert(0, str(REPO / "tests" / "package"))

from station_line import station_factory  # noqa: E402,F401  (a fixture)


@pytest.fixture(scope="session")
def station_exe():
    exe = os.environ.get("TVK_STATION")
    if not exe or not os.access(exe, os.X_OK):
        pytest.fail("TVK_STATION names tarvik-station")
    if not os.environ.get("TARVIK32_LIBRARY"):
        pytest.fail("TARVIK32_LIBRARY names the library")
    return exe


@pytest.fixture
def station(station_exe, station_factory):
    """Starts tarvik-station with the given options; stopped at the end."""
    return lambda *args: station_factory(station_exe, *args)


# Short timeouts keep the failing exchanges quick.
LINE = dict(poll_timeout=150, reply_timeout=500, retries=1)
