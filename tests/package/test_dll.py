"""tarvik32.dll: exactly the exports of tarvik32.def, under their plain names,
and a version resource that carries the project's version."""
import re
import struct
import subprocess

import pytest


def project_version(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)


@pytest.fixture(scope="module")
def dll(build_dir):
    return build_dir / "tarvik32.dll"


def test_exports_are_those_of_the_def_file(dll, source_dir):
    dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", str(dll)], capture_output=True, text=True,
                          check=True).stdout
    table = dump.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    exported = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table, re.M)
    listed = re.findall(r"^\s+(\w+)\s*=", (source_dir / "tarvik32.def").read_text(), re.M)
    assert len(listed) == 16
    assert sorted(exported) == sorted(listed)


def test_version_resource(dll, build_dir):
    data = dll.read_bytes()
    major, minor, patch = (int(x) for x in project_version(build_dir).split("."))
    # VS_FIXEDFILEINFO: signature, struct version, file version MS/LS, product version MS/LS.
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    assert at >= 0, "no VS_FIXEDFILEINFO in the DLL"
    _, _, file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<6I", data, at)
    assert (file_ms, file_ls) == ((major << 16) | minor, patch << 16)
    assert (prod_ms, prod_ls) == (file_ms, file_ls)
    version = f"{major}.{minor}.{patch}".encode("utf-16-le")
    for key in ["FileVersion", "ProductVersion", "OriginalFilename"]:
        assert (key + "\0").encode("utf-16-le") in data, key
    assert version in data
    assert "tarvik32.dll".encode("utf-16-le") in data
