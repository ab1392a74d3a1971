"""The VBA module bindings/vba/tarvik32.bas against tarvik32.def and
tarvik32.h (abi_dump): every export declared with its arguments passed as
the DLL takes them, every record's Type laid out as the C record when VBA
passes it to the DLL, every constant with its value. No VBA runs here."""
import re

import pytest

import abi as abi_module

POSIX_ONLY = {"tvk_setportdev", "tvk_setmsgproc", "tvk_pumpmsgs"}
# The bytes a member takes in the copy VBA passes to a DLL (fixed strings as
# ANSI, one byte a character), and its alignment there.
SIZES = {"Long": (4, 4), "Integer": (2, 2), "Byte": (1, 1)}
C_TYPES = {"Long": ("int32_t", "uint32_t"), "Integer": ("int16_t", "uint16_t"), "Byte": ("uint8_t",)}


@pytest.fixture(scope="module")
def module(source_dir):
    text = (source_dir / "bindings/vba/tarvik32.bas").read_text()
    return "\n".join(line.split("'", 1)[0].rstrip() for line in text.splitlines())  # comments out


def declares(module):
    return re.findall(r'^Public Declare Function (\w+) Lib "([^"]+)"(?: Alias "([^"]*)")? \(([^)]*)\) As (\w+)$',
                      module, re.M)


def test_every_export_of_the_def_file_is_declared_with_its_argument_count(source_dir, module):
    exports = dict(re.findall(r"^\s+(tvk_\w+)\s*=\s*\1@(\d+)\s*$", (source_dir / "tarvik32.def").read_text(), re.M))
    assert len(exports) == 16
    found = {name: params for name, lib, alias, params, ret in declares(module)}
    assert sorted(found) == sorted(exports)
    for name, params in found.items():
        count = len([p for p in params.split(",") if p.strip()])
        assert 4 * count == int(exports[name]), f"{name}: {count} arguments, the DLL takes {exports[name]} bytes"


def passes(ctype, param):
    """Whether a VBA parameter ("ByVal mode As Long") passes what the C parameter takes."""
    m = re.fullmatch(r"(ByVal|ByRef) (\w+) As (\w+)", param.strip())
    if not m:
        return False  # VBA's default is ByRef: every argument says how it goes
    how, _, vtype = m.groups()
    record = abi_module.pointee(ctype)
    if record:
        return how == "ByRef" and vtype == record
    return {("ByVal", "Long"): ctype in ("int32_t", "uint32_t", "uintptr_t"),
            ("ByRef", "Long"): ctype == "int32_t *",
            ("ByVal", "String"): ctype in ("const char *", "char *")}.get((how, vtype), False)


def test_every_export_passes_its_arguments_as_the_dll_takes_them(module, abi):
    found = declares(module)
    assert sorted(d[0] for d in found) == sorted(set(abi.functions) - POSIX_ONLY)
    for name, lib, alias, params, ret in found:
        c = abi.functions[name]
        assert lib == "tarvik32.dll" and alias in ("", name), name
        assert ret == "Long" and c.ret == "int32_t", name
        got = [p for p in params.split(",") if p.strip()]
        assert len(got) == len(c.params), name
        for param, ctype in zip(got, c.params):
            assert passes(ctype, param), f"{name}: {param.strip()} for {ctype}"


def vba_layout(body):
    """[(name, offset, size, C types it may stand for)] and the size of a Type's DLL copy."""
    fields, offset, widest = [], 0, 1
    for name, vtype in re.findall(r"^\s+(\w+) As (.+)$", body, re.M):
        fixed = re.fullmatch(r"String \* (\d+)", vtype.strip())
        if fixed:
            size, align, ctypes = int(fixed.group(1)), 1, (f"uint8_t[{fixed.group(1)}]",)
        else:
            size, align = SIZES[vtype.strip()]
            ctypes = C_TYPES[vtype.strip()]
        offset = -(-offset // align) * align
        fields.append((name, offset, size, ctypes))
        offset += size
        widest = max(widest, align)
    return fields, -(-offset // widest) * widest


def test_every_record_type_adds_up_to_the_c_record(module, abi):
    types = dict(re.findall(r"^Public Type (\w+)\n(.*?)^End Type$", module, re.M | re.S))
    assert sorted(types) == sorted(abi.records)
    for name, body in types.items():
        fields, size = vba_layout(body)
        c = abi.records[name]
        assert size == c.size, f"{name}: {size} bytes in VBA, {c.size} in C"
        assert [(n, o, s) for n, o, s, _ in fields] == [(f.name, f.offset, f.size) for f in c.fields], name
        for (field, _, _, ctypes), cf in zip(fields, c.fields):
            assert cf.ctype in ctypes, f"{name}.{field}: {cf.ctype}"


def test_every_constant_has_the_headers_value(module, abi):
    consts = {}
    for name, value in re.findall(r"^Public Const (TVK_\w+) As Long = (\S+)$", module, re.M):
        hexa = re.fullmatch(r"&H([0-9A-Fa-f]+)&", value)
        consts[name] = int(hexa.group(1), 16) if hexa else int(value)
    assert consts == abi.consts
