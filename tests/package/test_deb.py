"""The .deb made by CPack, looked at with dpkg-deb only (never installed on
this machine): its control fields and dependencies, its files, and a program
built with pkg-config against its unpacked contents alone, run as an
unprivileged user against the unpacked tarvik-station."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from station_line import Station, run

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    run(["cpack", "--config", build_dir / "CPackConfig.cmake", "-G", "DEB", "-B", out])
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def test_control_fields_and_dependencies(deb, build_dir):
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", (build_dir / "CMakeCache.txt").read_text(),
                        re.M).group(1)
    assert field(deb, "Package") == "tarvik32"
    assert field(deb, "Version") == version
    assert field(deb, "Architecture") == run(["dpkg", "--print-architecture"]).stdout.strip()
    depends = [d.split()[0] for d in field(deb, "Depends").split(", ")]
    # Found by dpkg-shlibdeps from what the binaries load; the tools are C++.
    assert "libc6" in depends and "libstdc++6" in depends, depends
    control = run(["dpkg-deb", "-I", deb]).stdout
    assert "shlibs" in control  # other packages' shlibdeps can depend on it


def test_contents(deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout
    paths = {line.split()[5].lstrip(".") for line in listing.splitlines()}
    libs = {p for p in paths if "/lib" in p and "libtarvik32" in p}
    for p in ["/usr/bin/tarvik", "/usr/bin/tarvik-station", "/usr/include/tarvik32.h",
              "/usr/include/tarvik32_version.h", "/usr/include/tarvik32_line.h", "/usr/share/man/man1/tarvik.1.gz",
              "/usr/share/man/man1/tarvik-station.1.gz", "/usr/share/doc/tarvik32/examples/hello_poll.c"]:
        assert p in paths, p
    names = {os.path.basename(p) for p in libs}
    assert {"libtarvik32.so", "libtarvik32.so.1", "libtarvik32.a"} <= names, names
    assert any(re.fullmatch(r"libtarvik32\.so\.1\.\d+\.\d+", n) for n in names), names
    assert any(p.endswith("/cmake/tarvik32/tarvik32Config.cmake") for p in paths)
    assert any(p.endswith("/pkgconfig/tarvik32.pc") for p in paths)
    # Nothing of the tests or their libraries ships.
    strays = [p for p in paths if re.search(r"gtest|gmock|_test|testsupport|emulator|\.so\.\d+\.debug", p)]
    assert not strays, strays


@pytest.fixture
def open_tmp():
    """A temporary directory other users may enter (pytest's own is 0700)."""
    path = tempfile.mkdtemp(prefix="tvk-deb-")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


def test_build_and_run_against_unpacked_contents(deb, source_dir, open_tmp):
    tmp_path = open_tmp
    root = tmp_path / "unpacked"
    run(["dpkg-deb", "-x", deb, root])
    env = dict(os.environ, PKG_CONFIG_PATH=str(next(root.rglob("tarvik32.pc")).parent))
    flags = run(["pkg-config", "--cflags", "--libs", "tarvik32"], env=env).stdout.split()
    libdir = run(["pkg-config", "--variable=libdir", "tarvik32"], env=env).stdout.strip()
    assert os.path.realpath(libdir).startswith(str(root)), libdir
    shutil.copy(source_dir / "examples/hello_poll.c", tmp_path)
    program = tmp_path / "hello"
    run(["cc", "-std=c11", tmp_path / "hello_poll.c", *flags, f"-Wl,-rpath,{libdir}", "-o", program])

    # As a user without privileges: the station's pseudo-terminal is that
    # user's, and nothing of the unpacked tree needs to be writable.
    work = tmp_path / "line"
    work.mkdir()
    os.chown(work, 65534, 65534)
    station = Station(root / "usr/bin/tarvik-station", str(work), "--station", "ST07,files=1,bytes=9",
                      prefix=NOBODY)
    try:
        p = subprocess.run(NOBODY + [str(program), station.link, "ST07"], capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 0, p.stdout + p.stderr + station.output()
        assert "1 of 1 stations answered" in p.stdout
        # The unpacked tool finds the unpacked library beside it (../lib).
        t = subprocess.run(NOBODY + [str(root / "usr/bin/tarvik"), "--help"], capture_output=True, text=True,
                           timeout=60)
        assert t.returncode == 0 and "usage" in t.stdout.lower(), t.stdout + t.stderr
    finally:
        station.stop()
