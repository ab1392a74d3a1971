"""`cmake --install` into a fresh prefix, then the example program built out
of the tree against it (CMake package, shared and static; pkg-config) and run
against the installed tarvik-station over a pseudo-terminal."""
import os
import re
import subprocess

import pytest

from station_line import run


@pytest.fixture(scope="module")
def prefix(build_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", build_dir, "--prefix", root])
    return root


def project_version(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)


def libdir(prefix):
    return next(p.parent for p in prefix.rglob("tarvik32.pc")).parent


def test_layout_and_soname(prefix, build_dir):
    version = project_version(build_dir)
    major = version.split(".")[0]
    lib = libdir(prefix)
    for rel in ["include/tarvik32.h", "include/tarvik32_version.h", "include/tarvik32_line.h", "bin/tarvik",
                "bin/tarvik-station",
                "share/man/man1/tarvik.1.gz", "share/man/man1/tarvik-station.1.gz"]:
        assert (prefix / rel).is_file(), rel
    for rel in ["libtarvik32.a", f"libtarvik32.so.{version}", "cmake/tarvik32/tarvik32Config.cmake",
                "cmake/tarvik32/tarvik32ConfigVersion.cmake", "pkgconfig/tarvik32.pc"]:
        assert (lib / rel).is_file(), rel
    # The usual chain: the linker's name -> the SONAME -> the real file.
    assert os.readlink(lib / "libtarvik32.so") == f"libtarvik32.so.{major}"
    assert os.readlink(lib / f"libtarvik32.so.{major}") == f"libtarvik32.so.{version}"
    dyn = run(["readelf", "-d", lib / f"libtarvik32.so.{version}"]).stdout
    assert f"Library soname: [libtarvik32.so.{major}]" in dyn


def test_installed_header_carries_the_project_version(prefix, build_dir, tmp_path):
    probe = tmp_path / "probe.c"
    probe.write_text('#include <stdio.h>\n#include <tarvik32.h>\n'
                     'int main(void) { printf("%d.%d.%d %s\\n", TVK_VERSION_MAJOR, TVK_VERSION_MINOR,'
                     ' TVK_VERSION_PATCH, TVK_VERSION_STRING); return 0; }\n')
    run(["cc", "-std=c11", "-Wall", "-Werror", "-I", prefix / "include", probe, "-o", tmp_path / "probe"])
    version = project_version(build_dir)
    assert run([tmp_path / "probe"]).stdout.split() == [version, version]


def poll_with(program, station_factory, prefix):
    station = station_factory(prefix / "bin" / "tarvik-station", "--station", "ST01,files=2,bytes=300",
                              "--station", "ST02,reply=short")
    p = subprocess.run([str(program), station.link, "ST01", "ST02"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr + station.output()
    assert "2 of 2 stations answered" in p.stdout
    assert re.search(r"ST01\s+status \d+ kind \d+: 2 files, 300 bytes", p.stdout), p.stdout
    assert "ST02" in p.stdout and "short reply" in p.stdout


def test_cmake_package_shared_and_static(prefix, source_dir, station_factory, tmp_path):
    build = tmp_path / "consumer"
    run(["cmake", "-S", source_dir / "tests/package/consumer", "-B", build, "-G", "Ninja",
         f"-DCMAKE_PREFIX_PATH={prefix}", f"-DHELLO_SOURCE={source_dir / 'examples/hello_poll.c'}"])
    run(["cmake", "--build", build])
    needed = run(["readelf", "-d", build / "hello_shared"]).stdout
    assert "Shared library: [libtarvik32.so.1]" in needed
    assert "libtarvik32" not in run(["readelf", "-d", build / "hello_static"]).stdout
    for program in ["hello_shared", "hello_static"]:
        poll_with(build / program, station_factory, prefix)


def test_cmake_package_refuses_another_major_version(prefix, tmp_path):
    project = tmp_path / "wants2"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nfind_package(tarvik32 2.0 CONFIG REQUIRED)\n")
    p = subprocess.run(["cmake", "-S", str(project), "-B", str(tmp_path / "b"), f"-DCMAKE_PREFIX_PATH={prefix}"],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode != 0 and "tarvik32" in p.stderr


def test_pkg_config(prefix, source_dir, station_factory, tmp_path, build_dir):
    env = dict(os.environ, PKG_CONFIG_PATH=str(libdir(prefix) / "pkgconfig"))
    assert run(["pkg-config", "--modversion", "tarvik32"], env=env).stdout.strip() == project_version(build_dir)
    flags = run(["pkg-config", "--cflags", "--libs", "tarvik32"], env=env).stdout.split()
    rpath = run(["pkg-config", "--variable=libdir", "tarvik32"], env=env).stdout.strip()
    program = tmp_path / "hello"
    run(["cc", "-std=c11", "-Wall", source_dir / "examples/hello_poll.c", *flags, f"-Wl,-rpath,{rpath}",
         "-o", program])
    poll_with(program, station_factory, prefix)


HANDLE_PROGRAM = r"""
#include <stdio.h>
#include <tarvik32_line.h>
int main(int argc, char **argv) {
    tvk_line *line = tvk_line_new();
    tvk_comprm s = {3, 0, 0, 1, 100, 1000, 3, 0, 0};
    int32_t r = tvk_line_open(line, argv[1], &s), pos = 1;
    if (r != 0) { printf("open %d\n", r); return 1; }
    tvk_line_idtbladd(line, "ST01");
    tvk_line_idtbladd(line, "ST02");
    printf("answers %d idle table %d\n", tvk_line_polling(line, &pos, 2), tvk_idtblgetidno());
    tvk_line_free(line);
    return 0;
}
"""


def test_the_handle_api_from_an_installed_c_program(prefix, station_factory, tmp_path):
    env = dict(os.environ, PKG_CONFIG_PATH=str(libdir(prefix) / "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "tarvik32"], env=env).stdout.split()
    rpath = run(["pkg-config", "--variable=libdir", "tarvik32"], env=env).stdout.strip()
    source, program = tmp_path / "lines.c", tmp_path / "lines"
    source.write_text(HANDLE_PROGRAM)
    run(["cc", "-std=c11", "-Wall", "-Werror", source, *flags, f"-Wl,-rpath,{rpath}", "-o", program])
    station = station_factory(prefix / "bin" / "tarvik-station", "--station", "ST01", "--station", "ST02")
    p = subprocess.run([str(program), station.link], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr + station.output()
    assert "answers 2 idle table 0" in p.stdout, p.stdout  # the default line's table stays empty


def test_installed_tools_carry_no_rpath_and_run_with_the_installed_library(prefix, build_dir):
    # Under a prefix the loader does not search, the tools find the library
    # as any program there does: LD_LIBRARY_PATH=PREFIX/lib/... (README).
    env = dict({k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}, LD_LIBRARY_PATH=str(libdir(prefix)))
    for tool in ["tarvik", "tarvik-station", "tarvik-collector"]:
        dynamic = run(["readelf", "-d", prefix / "bin" / tool]).stdout
        assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, tool
        p = subprocess.run([str(prefix / "bin" / tool), "--help"], capture_output=True, text=True, env=env,
                           timeout=30)
        assert p.returncode == 0, p.stderr
        assert "usage" in p.stdout.lower()
    for tool in ["tarvik", "tarvik-collector"]:
        p = subprocess.run([str(prefix / "bin" / tool), "--version"], capture_output=True, text=True, env=env,
                           timeout=30)
        assert p.returncode == 0 and project_version(build_dir) in p.stdout, tool + ": " + p.stdout + p.stderr
