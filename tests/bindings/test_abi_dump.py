"""abi_dump covers tarvik32.h whole: every record with its fields in order,
every numeric constant, every exported function and callback type (the
compiler checks that what it prints is right; this checks that nothing is
left out), and the Win32 export table agrees with it."""
import re

import pytest


def strip_comments(text):
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


@pytest.fixture(scope="module")
def header(source_dir):
    return strip_comments((source_dir / "tarvik32.h").read_text())


def test_every_record_and_field(header, abi):
    declared = {name: re.findall(r"\b(\w+)(?:\[\d+\])?;", body)
                for name, body in re.findall(r"typedef struct (tvk_\w+)\s*{(.*?)}", header, re.S)}
    assert declared, "no record found in tarvik32.h"
    dumped = {name: [f.name for f in r.fields] for name, r in abi.records.items()}
    assert dumped == declared
    for name, size in re.findall(r"sizeof\((tvk_\w+)\) == (\d+)", header):
        assert abi.records[name].size == int(size), name


def test_fields_tile_their_record(abi):
    # Packed records in the bindings hold only when C adds no padding of its own.
    for r in abi.records.values():
        end = 0
        for f in r.fields:
            assert f.offset == end, f"{r.name}.{f.name} at {f.offset}, previous field ends at {end}"
            end += f.size
        assert end == r.size, r.name


def test_every_constant(header, abi):
    numeric = {n: int(v, 0) for n, v in
               re.findall(r"^#define\s+(TVK_\w+)\s+\(?(-?(?:0x[0-9A-Fa-f]+|\d+))u?\)?", header, re.M)}
    assert "TVK_ERR_NORESP" in numeric and "TVK_BAD_ARGUMENT" in numeric
    assert abi.consts == numeric


def test_every_function_and_callback(header, abi):
    functions = re.findall(r"TVK_API\([^)]*\)\s*(tvk_\w+)\s*\(", header)
    assert sorted(abi.functions) == sorted(functions)
    callbacks = re.findall(r"typedef\s+\w+\s*\(\s*\*\s*(tvk_\w+)\s*\)", header)
    assert sorted(abi.callbacks) == sorted(callbacks)


def test_def_file_exports_the_functions_with_their_argument_bytes(source_dir, abi):
    exports = dict(re.findall(r"^\s+(tvk_\w+)\s*=\s*\1@(\d+)\s*$", (source_dir / "tarvik32.def").read_text(), re.M))
    posix_only = {"tvk_setportdev", "tvk_setmsgproc", "tvk_pumpmsgs"}
    assert sorted(exports) == sorted(set(abi.functions) - posix_only)
    for name, size in exports.items():
        # Every argument is 4 bytes on i686: 32-bit numbers and pointers.
        assert int(size) == 4 * len(abi.functions[name].params), name
