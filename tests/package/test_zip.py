"""The Windows zip made by CPack, unpacked: its files, its programs run under
Wine from the unpacked folder, and a program built by a user with only the
zip and mingw-w64, run under Wine against tarvik-station on COM1."""
import os
import re
import shutil
import subprocess
import zipfile

import pytest

from station_line import Station, run

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll"}


def project_version(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)


@pytest.fixture(scope="module")
def unpacked(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("zip")
    run(["cpack", "--config", build_dir / "CPackConfig.cmake", "-G", "ZIP", "-B", out])
    name = f"tarvik32-{project_version(build_dir)}-win32"
    archive = out / f"{name}.zip"
    with zipfile.ZipFile(archive) as z:
        z.extractall(out / "unpacked")
    return out / "unpacked" / name


@pytest.fixture(scope="module")
def wine(build_dir):
    env = dict(os.environ, WINEPREFIX=str(build_dir / "wine/prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    env.setdefault("WINEARCH", "win64")
    env.pop("DISPLAY", None)
    if not (build_dir / "wine/prefix/system.reg").is_file():
        pytest.fail("no Wine prefix: the wine_prefix test makes it")
    return env


@pytest.fixture(scope="module")
def com1(build_dir, wine):
    """COM1 of the Wine prefix mapped to a link a station makes."""
    link = build_dir / "wine" / "zip-com1"
    run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/t", "REG_SZ", "/d", link, "/f"],
        env=wine)
    run(["wineserver", "-w"], env=wine)  # the mapping is read when Wine starts again
    return link


@pytest.fixture(scope="module")
def wine_up(wine, com1):
    """One Wine program kept running while the module's tests run, so that
    the Wine server and Wine's own services start once, here, holding none of
    a test's pipes (a program started with its output on a pipe would start
    them holding it, and its run would wait some 2 s for them to end)."""
    anchor = subprocess.Popen(["wine", "cmd.exe"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=wine)
    # Neither this one nor the anchor holds a pipe of ours; once it has ended the server is up.
    subprocess.run(["wine", "cmd.exe", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=wine, timeout=120, check=True)
    yield
    anchor.stdin.close()  # the end of its input ends it
    anchor.wait(timeout=30)


@pytest.fixture
def station(build_dir, com1, wine_up, tmp_path):
    exe = os.environ.get("TVK_STATION") or str(build_dir / "../linux/tarvik-station")
    if not os.access(exe, os.X_OK):
        pytest.fail(f"no tarvik-station at {exe}")
    if os.path.lexists(com1):
        os.unlink(com1)
    s = Station(exe, str(tmp_path), "--station", "ST01,files=3,bytes=1234", "--station", "ST02")
    os.symlink(os.readlink(s.link), com1)
    yield s
    s.stop()
    if os.path.lexists(com1):
        os.unlink(com1)


def imports(exe):
    dump = run(["i686-w64-mingw32-objdump", "-p", exe]).stdout
    return {m.lower() for m in re.findall(r"^\s*DLL Name: (\S+)", dump, re.M)}


def test_contents(unpacked):
    for rel in ["README.md", "LICENSE", "CHANGELOG.md", "bin/tarvik32.dll", "bin/tarvik.exe", "bin/hello_poll.exe", "lib/libtarvik32.dll.a",
                "lib/tarvik32.def", "include/tarvik32.h", "include/tarvik32_version.h",
                "share/doc/tarvik32/examples/hello_poll.c", "lib/cmake/tarvik32/tarvik32Config.cmake"]:
        assert (unpacked / rel).is_file(), rel
    # The handle API is not the DLL's: it keeps its sixteen exports.
    assert not (unpacked / "include/tarvik32_line.h").exists()
    # No static library: in a program it would miss the DLL's load step.
    assert not [p.name for p in unpacked.rglob("*.a") if p.name != "libtarvik32.dll.a"]
    # Nothing beyond Windows' own DLLs is needed, so the folder runs as it is.
    assert imports(unpacked / "bin/tarvik32.dll") <= SYSTEM_DLLS
    for exe in ["tarvik.exe", "hello_poll.exe"]:
        assert imports(unpacked / "bin" / exe) <= SYSTEM_DLLS | {"tarvik32.dll"}, exe


def test_readme_is_written_for_windows(unpacked, source_dir):
    readme = (unpacked / "README.md").read_text()
    assert readme == (source_dir / "docs/windows/README.md").read_text()
    assert readme.startswith("# tarvik32 for Windows")
    for linux_only in ("apt-get", "scripts/demo", "scripts/test", "/dev/tty"):
        assert linux_only not in readme, linux_only
    for topic in ("stdcall", "tarvik32.def", "DllImport", "COM1 to COM4", "Result", "Bindings"):
        assert topic in readme, topic
    # Every binding the zip carries is named, with how to use it, under Bindings.
    section = readme.split("### Bindings", 1)[1].split("\n## ", 1)[0]
    folders = sorted(p.name for p in (unpacked / "bindings").iterdir() if p.is_dir())
    assert folders, "the zip carries no bindings"
    for folder in folders:
        assert f"`bindings\\{folder}\\`" in section, folder


def readme_commands(unpacked, start):
    """The lines of the zip's README code blocks that start with `start`."""
    lines = [line.strip() for line in (unpacked / "README.md").read_text().splitlines() if line.startswith("    ")]
    return [line for line in lines if line.startswith(start)]


def test_readme_commands_run_under_wine(unpacked, wine, build_dir, com1, tmp_path):
    """Every tarvik.exe line of the README, as it stands, from the unpacked
    folder under Wine, against stations on COM1; and its MinGW line."""
    exe = os.environ.get("TVK_STATION") or str(build_dir / "../linux/tarvik-station")
    drive_c = build_dir / "wine/prefix/drive_c"
    served, outgoing, incoming = tmp_path / "served", drive_c / "outgoing", drive_c / "incoming"
    for d in (served, outgoing):
        d.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(incoming, ignore_errors=True)
    (served / "DATA.LOG").write_bytes(b"T=21\r\n" * 100)
    (outgoing / "FIRM.BIN").write_bytes(bytes(range(256)) * 20)
    if os.path.lexists(com1):
        os.unlink(com1)
    s = Station(exe, str(tmp_path), "--station", f"ST0001,serve={served}", "--station", "ST0002")
    os.symlink(os.readlink(s.link), com1)
    try:
        commands = readme_commands(unpacked, "bin\\tarvik.exe")
        assert len(commands) >= 6, commands
        for line in commands:
            args = line.split()[1:]
            p = wine_run(wine, unpacked / "bin/tarvik.exe", *args, cwd=unpacked)
            assert p.returncode == 0, line + "\n" + p.stdout + p.stderr + s.output()
        assert (incoming / "DATA.LOG").read_bytes() == (served / "DATA.LOG").read_bytes()
        (mingw,) = readme_commands(unpacked, "i686-w64-mingw32-gcc")
        run(mingw.replace("\\", "/").split(), cwd=unpacked)
        shutil.copy(unpacked / "bin/tarvik32.dll", unpacked)
        p = wine_run(wine, unpacked / "hello.exe", "com1", "ST0001", "ST0002", cwd=unpacked)
        assert p.returncode == 0 and "2 of 2 stations answered" in p.stdout, p.stdout + p.stderr
    finally:
        s.stop()
        for leftover in (unpacked / "hello.exe", unpacked / "tarvik32.dll"):
            if leftover.exists():
                leftover.unlink()
        shutil.rmtree(outgoing, ignore_errors=True)
        shutil.rmtree(incoming, ignore_errors=True)
        if os.path.lexists(com1):
            os.unlink(com1)


def test_bindings(unpacked, build_dir):
    bindings = unpacked / "bindings"
    for rel in ["dotnet/Native.cs", "dotnet/Line.cs", "dotnet/Tarvik32.Net.dll.config", "dotnet/README.md",
                "pascal/tarvik32.pas", "pascal/example/tvkdemo.pas", "pascal/README.md",
                "vba/tarvik32.bas", "vba/README.md"]:
        assert (bindings / rel).is_file(), rel
    # The VBA editor imports a module with Windows line ends.
    module = (bindings / "vba/tarvik32.bas").read_bytes()
    assert module.count(b"\r\n") == module.count(b"\n"), "tarvik32.bas has bare LF line ends"
    # The assembly, when Mono's compiler was there to build it; its name is not the DLL's.
    if "TVK_MCS:FILEPATH=/" in (build_dir / "CMakeCache.txt").read_text():
        assert (bindings / "dotnet/Tarvik32.Net.dll").is_file()
    same_name = [p for p in unpacked.rglob("*") if p.name.lower() == "tarvik32.dll"]
    assert [p.relative_to(unpacked).as_posix() for p in same_name] == ["bin/tarvik32.dll"]


def wine_run(env, program, *args, cwd):
    return subprocess.run(["wine", str(program), *args], capture_output=True, text=True, env=env, cwd=str(cwd),
                          timeout=120, stdin=subprocess.DEVNULL)


def test_tarvik_exe_runs_from_the_folder(unpacked, wine, wine_up):
    p = wine_run(wine, unpacked / "bin/tarvik.exe", "--help", cwd=unpacked / "bin")
    assert p.returncode == 0 and "usage" in p.stdout.lower(), p.stdout + p.stderr


def check_poll(p, station):
    assert p.returncode == 0, p.stdout + p.stderr + station.output()
    assert "2 of 2 stations answered" in p.stdout
    assert re.search(r"ST01\s+status \d+ kind \d+: 3 files, 1234 bytes", p.stdout), p.stdout


def test_example_runs_from_the_folder(unpacked, wine, station):
    check_poll(wine_run(wine, unpacked / "bin/hello_poll.exe", "com1", "ST01", "ST02", cwd=unpacked / "bin"),
               station)


def test_user_builds_against_the_zip_alone(unpacked, wine, station, tmp_path):
    # What a user has: the unpacked folder and the cross compiler.
    app = tmp_path / "app"
    app.mkdir()
    shutil.copy(unpacked / "share/doc/tarvik32/examples/hello_poll.c", app / "main.c")
    run(["i686-w64-mingw32-gcc", "-std=c11", "-Wall", "-Werror", "-I", unpacked / "include", app / "main.c",
         "-L", unpacked / "lib", "-ltarvik32", "-static-libgcc", "-o", app / "hello.exe"])
    assert imports(app / "hello.exe") <= SYSTEM_DLLS | {"tarvik32.dll"}
    shutil.copy(unpacked / "bin/tarvik32.dll", app)
    check_poll(wine_run(wine, app / "hello.exe", "com1", "ST01", "ST02", cwd=app), station)


def test_user_builds_with_the_zip_cmake_package(unpacked, wine, station, source_dir, tmp_path):
    build = tmp_path / "consumer"
    run(["cmake", "-S", source_dir / "tests/package/consumer", "-B", build, "-G", "Ninja",
         f"-DCMAKE_TOOLCHAIN_FILE={source_dir / 'cmake/mingw-i686.cmake'}", f"-DCMAKE_PREFIX_PATH={unpacked}",
         f"-DHELLO_SOURCE={unpacked / 'share/doc/tarvik32/examples/hello_poll.c'}",
         "-DCMAKE_EXE_LINKER_FLAGS=-static-libgcc"])
    run(["cmake", "--build", build])
    assert "tarvik32.dll" in imports(build / "hello_shared.exe")
    assert not (build / "hello_static.exe").exists()  # the zip has no static library
    shutil.copy(unpacked / "bin/tarvik32.dll", build)
    check_poll(wine_run(wine, build / "hello_shared.exe", "com1", "ST01", "ST02", cwd=build), station)
