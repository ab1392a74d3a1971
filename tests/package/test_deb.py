"""The .deb packages made by CPack, looked at with dpkg-deb and lintian only
(never installed on this machine): one package per part as Debian splits a
library (libtarvik32-1, libtarvik32-dev, tarvik-tools) and the collector's
(tarvik-collector), their control fields
and dependencies, their files, what lintian says of each, and a program built
with pkg-config against their unpacked contents alone, run as an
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
RUNTIME, DEV, TOOLS = "libtarvik32-1", "libtarvik32-dev", "tarvik-tools"
COLLECTOR = "tarvik-collector"


@pytest.fixture(scope="module")
def debs(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    run(["cpack", "--config", build_dir / "CPackConfig.cmake", "-G", "DEB", "-B", out])
    found = {run(["dpkg-deb", "-f", d, "Package"]).stdout.strip(): d for d in sorted(out.glob("*.deb"))}
    assert sorted(found) == sorted([RUNTIME, DEV, TOOLS, COLLECTOR]), found
    return found


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def paths_of(deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout
    return {line.split()[5].lstrip(".") for line in listing.splitlines()}


def project_version(build_dir):
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", (build_dir / "CMakeCache.txt").read_text(),
                     re.M).group(1)


def test_control_fields_and_dependencies(debs, build_dir):
    version = project_version(build_dir)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    sections = {RUNTIME: "libs", DEV: "libdevel", TOOLS: "comm", COLLECTOR: "net"}
    for name, deb in debs.items():
        assert field(deb, "Version") == version
        assert field(deb, "Architecture") == arch
        assert field(deb, "Section") == sections[name]
        synopsis = field(deb, "Description").split("\n")[0]
        assert synopsis and "tarvik32" in synopsis and len(synopsis) < 80, synopsis
    depends = {name: [d.split()[0] for d in field(deb, "Depends").split(", ")] for name, deb in debs.items()}
    # Found by dpkg-shlibdeps from what the binaries load; the tools are C++.
    assert "libc6" in depends[RUNTIME]
    assert {"libc6", "libstdc++6", RUNTIME} <= set(depends[TOOLS]), depends
    # The collector's journal is SQLite, its hashes OpenSSL's.
    assert {"libc6", "libstdc++6", RUNTIME, "libsqlite3-0", "libssl3"} <= set(depends[COLLECTOR]), depends
    for name in (DEV, TOOLS, COLLECTOR):
        assert f"{RUNTIME} (= {version})" in field(debs[name], "Depends"), name
    control = run(["dpkg-deb", "-I", debs[RUNTIME]]).stdout
    assert "shlibs" in control and "triggers" in control  # other packages' shlibdeps; the ldconfig trigger


def test_contents(debs, tmp_path):
    paths = {name: paths_of(deb) for name, deb in debs.items()}
    lib = {name: {os.path.basename(p) for p in ps if "/lib/" in p and "libtarvik32" in p} for name, ps in paths.items()}
    assert any(re.fullmatch(r"libtarvik32\.so\.1\.\d+\.\d+", n) for n in lib[RUNTIME]), lib
    assert lib[RUNTIME] - {"libtarvik32.so.1"} and "libtarvik32.so" not in lib[RUNTIME]
    assert {"libtarvik32.so", "libtarvik32.a"} <= lib[DEV]
    for p in ["/usr/include/tarvik32.h", "/usr/include/tarvik32_version.h", "/usr/include/tarvik32_line.h",
              "/usr/share/doc/libtarvik32-dev/examples/hello_poll.c", "/usr/share/doc/libtarvik32-dev/api.md"]:
        assert p in paths[DEV], p
    assert any(p.endswith("/cmake/tarvik32/tarvik32Config.cmake") for p in paths[DEV])
    assert any(p.endswith("/pkgconfig/tarvik32.pc") for p in paths[DEV])
    for p in ["/usr/bin/tarvik", "/usr/bin/tarvik-station", "/usr/share/man/man1/tarvik.1.gz",
              "/usr/share/man/man1/tarvik-station.1.gz"]:
        assert p in paths[TOOLS], p
    collector_files = ["/usr/bin/tarvik-collector", "/usr/share/man/man1/tarvik-collector.1.gz",
                       "/usr/lib/systemd/system/tarvik-collector.service",
                       "/usr/share/doc/tarvik-collector/examples/collector.toml"]
    for p in collector_files:
        assert p in paths[COLLECTOR], p
        assert not any(p in ps for name, ps in paths.items() if name != COLLECTOR), p
    for name, ps in paths.items():
        for doc in ("copyright", "changelog.gz"):
            assert f"/usr/share/doc/{name}/{doc}" in ps, (name, doc)
        # Nothing of the tests or their libraries ships.
        strays = [p for p in ps if re.search(r"gtest|gmock|_test|testsupport|emulator|\.so\.\d+\.debug", p)]
        assert not strays, strays
    # The copyright is Debian's machine-readable form; the changelog names this version.
    root = tmp_path / "tools"
    run(["dpkg-deb", "-x", debs[TOOLS], root])
    copyright_text = (root / "usr/share/doc" / TOOLS / "copyright").read_text()
    assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    changelog = run(["zcat", root / "usr/share/doc" / TOOLS / "changelog.gz"]).stdout
    assert re.match(r"tarvik32 \(\d+\.\d+\.\d+\) unstable; urgency=medium\n", changelog), changelog[:80]


def test_installed_programs_carry_no_rpath(debs, tmp_path):
    root = tmp_path / "root"
    for deb in debs.values():
        run(["dpkg-deb", "-x", deb, root])
    elves = [p for p in root.rglob("*") if p.is_file() and not p.is_symlink() and p.read_bytes()[:4] == b"\x7fELF"]
    assert len(elves) >= 4, elves  # the library, both tools and the collector
    for p in elves:
        dynamic = run(["readelf", "-d", p]).stdout
        assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, p


def test_lintian_finds_no_error(debs):
    if not shutil.which("lintian"):
        pytest.fail("lintian is not installed (scripts/test installs it)")
    for name, deb in debs.items():
        p = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True, timeout=600)
        errors = [line for line in p.stdout.splitlines() if line.startswith("E:")]
        assert not errors, name + ":\n" + p.stdout


@pytest.fixture
def open_tmp():
    """A temporary directory other users may enter (pytest's own is 0700)."""
    path = tempfile.mkdtemp(prefix="tvk-deb-")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


def test_build_and_run_against_unpacked_contents(debs, source_dir, open_tmp):
    tmp_path = open_tmp
    root = tmp_path / "unpacked"
    for deb in debs.values():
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
        # The unpacked tool, with no RPATH, finds the unpacked library as any
        # program under a prefix the loader does not search does.
        tool_env = dict(os.environ, LD_LIBRARY_PATH=libdir)
        t = subprocess.run(NOBODY + [str(root / "usr/bin/tarvik"), "--port", station.link, "poll", "--station",
                                     "ST07"], capture_output=True, text=True, timeout=60, env=tool_env)
        assert t.returncode == 0 and "1 answered" in t.stdout, t.stdout + t.stderr
    finally:
        station.stop()


def test_the_collectors_unit_and_example_configuration(debs, open_tmp):
    """The unit passes systemd's own check (pointed at the unpacked program),
    runs the collector unprivileged with the data folder alone writable, and
    the example configuration is valid as shipped."""
    tmp_path = open_tmp
    root = tmp_path / "root"
    for deb in debs.values():
        run(["dpkg-deb", "-x", deb, root])
    unit = (root / "usr/lib/systemd/system/tarvik-collector.service").read_text()
    for line in ["DynamicUser=yes", "SupplementaryGroups=dialout", "ProtectSystem=strict", "StateDirectory=tarvik",
                 "NoNewPrivileges=yes", "CapabilityBoundingSet="]:
        assert line + "\n" in unit, line
    program = str(root / "usr/bin/tarvik-collector")
    local = tmp_path / "tarvik-collector.service"
    local.write_text(unit.replace("/usr/bin/tarvik-collector", program))
    if shutil.which("systemd-analyze"):
        p = subprocess.run(["systemd-analyze", "verify", "--man=no", str(local)], capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 0 and not p.stderr.strip(), p.stderr
    # No RPATH: the unpacked library is found as any program under a prefix
    # the loader does not search finds it.
    env = dict(os.environ, LD_LIBRARY_PATH=str(next(root.rglob("libtarvik32.so.1")).parent))
    example = root / "usr/share/doc" / COLLECTOR / "examples/collector.toml"
    p = subprocess.run(NOBODY + [program, "--config", str(example), "--check"], capture_output=True, text=True,
                       timeout=60, env=env)
    assert p.returncode == 0 and "valid: 1 line, 2 stations" in p.stdout, p.stdout + p.stderr
