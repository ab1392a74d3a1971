"""The Free Pascal / Delphi unit bindings/pascal/tarvik32.pas: its records
as Free Pascal lays them out (abi_check) and its declarations against
tarvik32.h (abi_dump), and its example program (tvkdemo) in a whole session
against tarvik-station. TVK_PASCAL_DIR holds both programs, built by fpc."""
import os
import re
import subprocess

import pytest

import abi as abi_module

CONVENTION = "{$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}"
POSIX_ONLY = {"tvk_setportdev", "tvk_setmsgproc", "tvk_pumpmsgs"}


@pytest.fixture(scope="module")
def programs():
    path = os.environ.get("TVK_PASCAL_DIR")
    if not path or not os.access(os.path.join(path, "tvkdemo"), os.X_OK):
        pytest.fail("TVK_PASCAL_DIR names the folder of the Pascal programs (tvkdemo, abi_check)")
    return path


@pytest.fixture(scope="module")
def unit(source_dir):
    return re.sub(r"\{[^$][^}]*\}", "", (source_dir / "bindings/pascal/tarvik32.pas").read_text())  # comments out


def test_records_and_constants_are_laid_out_as_in_c(programs, abi):
    out = subprocess.run([os.path.join(programs, "abi_check")], check=True, capture_output=True, text=True).stdout
    pascal = abi_module.parse(out)
    assert pascal.consts == abi.consts
    assert sorted(pascal.records) == sorted(abi.records)
    for name, c in abi.records.items():
        p = pascal.records[name]
        assert p.size == c.size, f"{name}: {p.size} bytes in Pascal, {c.size} in C"
        assert [(f.name, f.offset, f.size) for f in p.fields] == [(f.name, f.offset, f.size) for f in c.fields], name


def pascal_type(text):
    """The C type a Pascal field or parameter type stands for."""
    text = text.strip()
    m = re.fullmatch(r"array\[0\.\.(\d+)\] of Byte", text)
    if m:
        return f"uint8_t[{int(m.group(1)) + 1}]"
    return {"Int32": "int32_t", "UInt32": "uint32_t", "NativeUInt": "uintptr_t", "TTvkStationId": "uint8_t[6]",
            "PAnsiChar": "char *", "PTvkDiscPrm": "tvk_discprm *", "tvk_msgproc": "tvk_msgproc"}.get(text, text)


def test_record_fields_have_the_c_types(unit, abi):
    records = dict(re.findall(r"(tvk_\w+) = packed record(.*?)\bend;", unit, re.S))
    assert sorted(records) == sorted(abi.records)
    for name, body in records.items():
        fields = [(n, pascal_type(t)) for n, t in re.findall(r"(\w+):\s*([^;]+);", body)]
        assert fields == [(f.name, f.ctype) for f in abi.records[name].fields], name


def parameters(text):
    """[(name, C type)] of a Pascal parameter list; var T is a pointer to T."""
    out = []
    for group in filter(None, (g.strip() for g in (text or "").split(";"))):
        names, _, ptype = group.partition(":")
        by_ref = names.startswith("var ")
        for n in names.replace("var ", "").split(","):
            out.append((n.strip(), f"{pascal_type(ptype)} *" if by_ref else pascal_type(ptype)))
    return out


def matches(ctype, ptype):
    return ptype == ctype or ptype == ctype.replace("const ", "")


def test_every_export_is_declared_with_its_signature_and_convention(unit, abi):
    declared = re.findall(r"function (tvk_\w+)(?:\(([^)]*)\))?:\s*(\w+);\s*([^;]+);\s*external TvkLibrary;", unit)
    assert sorted(d[0] for d in declared) == sorted(abi.functions)
    posix_block = unit.split("{$IFNDEF MSWINDOWS}", 1)[1].split("{$ENDIF}\n\n", 1)[0]
    for name, params, ret, convention in declared:
        c = abi.functions[name]
        assert pascal_type(ret) == c.ret, name
        got = parameters(params)
        assert len(got) == len(c.params), f"{name}: {got} for {c.params}"
        for (pname, ptype), ctype in zip(got, c.params):
            assert matches(ctype, ptype), f"{name}({pname}): {ptype} for {ctype}"
        if name in POSIX_ONLY:
            assert convention.strip() == "cdecl" and f"function {name}" in posix_block, name
        else:
            assert convention.strip() == CONVENTION, name
    proc = re.search(r"tvk_msgproc = procedure\(([^)]*)\);\s*cdecl;", unit)
    assert proc, "tvk_msgproc"
    assert [t for _, t in parameters(proc.group(1))] == abi.callbacks["tvk_msgproc"].params


def run_demo(programs, *args):
    return subprocess.run([os.path.join(programs, "tvkdemo"), *map(str, args)], capture_output=True, text=True,
                          timeout=120)


def random_files(directory, sizes, seed):
    directory.mkdir(parents=True, exist_ok=True)
    data = {}
    for i, (name, size) in enumerate(sizes.items()):
        data[name] = bytes((seed * 131 + i * 17 + k * 7) % 251 for k in range(size))
        (directory / name).write_bytes(data[name])
    return data


def progress_after(lines, step):
    """(percent, bytes, file) of the progress lines that follow the line starting with `step`."""
    first = next(i for i, line in enumerate(lines) if line.startswith(step)) + 1
    out = []
    for line in lines[first:]:
        m = re.fullmatch(r"  progress (\d+)% (\d+) bytes (\S*)", line)
        if not m:
            break
        out.append((int(m.group(1)), int(m.group(2)), m.group(3)))
    return out


def test_example_runs_a_whole_session(programs, station, tmp_path):
    served = random_files(tmp_path / "served", {"A.BIN": 3000, "B.TXT": 17}, 1)
    outgoing = random_files(tmp_path / "out", {"X.BIN": 2500, "Y.BIN": 1, "Z.TXT": 9}, 2)
    s = station("--station", f"ST01,serve={tmp_path / 'served'},block=1024", "--station", "ST02,reply=short",
                "--store", str(tmp_path / "store"))
    (tmp_path / "in").mkdir()
    p = run_demo(programs, s.link, tmp_path / "in", tmp_path / "out" / "*.BIN", "ST01", "ST02")
    assert p.returncode == 0, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    assert "poll: 2 answered" in lines
    assert "  ST01 status 0 kind 0: 2 files, 3017 bytes" in lines
    assert "  ST02 status 0 kind 0 (short reply)" in lines
    for name, data in served.items():
        assert (tmp_path / "in" / name).read_bytes() == data
    for name in ["X.BIN", "Y.BIN"]:
        assert (tmp_path / "store" / "ST01" / name).read_bytes() == outgoing[name]
    assert not (tmp_path / "store" / "ST01" / "Z.TXT").exists()
    receive, send = progress_after(lines, "receive from ST01:"), progress_after(lines, "send ")
    assert receive[0] == (0, 0, "") and receive[-1] == (100, 3017, "B.TXT"), receive
    assert [done for _, done, _ in receive] == sorted(done for _, done, _ in receive)
    assert send[-1] == (100, 2501, "Y.BIN") and {f for _, _, f in send} == {"X.BIN", "Y.BIN"}, send
    assert "send: done" in lines and "disconnect ST01: done" in lines and "disconnect all: done" in lines


def test_example_reports_the_cause_of_a_failure(programs, station, tmp_path):
    random_files(tmp_path / "served", {"A.BIN": 300}, 3)
    s = station("--station", f"ST01,serve={tmp_path / 'served'}", "--fault", "eot@header")
    p = run_demo(programs, s.link, tmp_path, tmp_path / "nothing" / "*.BIN", "ST01")
    assert p.returncode == 1, p.stdout + p.stderr
    assert "receive failed: result -1, error word $0800 (the station ended the exchange)" in p.stdout
    assert "send failed: result -15," in p.stdout  # no file matches
    assert not (tmp_path / "A.BIN").exists()


def test_example_without_a_port(programs, tmp_path):
    p = run_demo(programs, tmp_path / "no-such-tty", tmp_path, "*.BIN", "ST01")
    assert p.returncode == 3 and "cannot open" in p.stdout
