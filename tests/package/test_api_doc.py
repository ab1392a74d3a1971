"""docs/api.md against the code: every export of tarvik32.def and every
function, constant and record field of tarvik32.h and tarvik32_line.h (the
handle API) is documented, each
function under a heading of its own, and every value in the reference's
tables is the header's."""
import re

import pytest


@pytest.fixture(scope="module")
def doc(source_dir):
    return (source_dir / "docs/api.md").read_text()


@pytest.fixture(scope="module")
def header(source_dir):
    # The headers and the version header written from its template.
    return ((source_dir / "tarvik32.h").read_text() + (source_dir / "tarvik32_line.h").read_text() +
            (source_dir / "cmake/tarvik32_version.h.in").read_text())


def strip_comments(text):
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


def headings(doc):
    return set(re.findall(r"^#{2,4} (\S+)\s*$", doc, re.M))


def test_every_export_of_the_def_file_has_its_section(source_dir, doc):
    exports = re.findall(r"^\s+(tvk_\w+)\s*=", (source_dir / "tarvik32.def").read_text(), re.M)
    assert len(exports) == 16
    missing = [e for e in exports if e not in headings(doc)]
    assert not missing, missing


def test_every_function_and_type_of_the_header_is_documented(header, doc):
    code = strip_comments(header)
    functions = re.findall(r"TVK_API\([^)]*\)\s*(tvk_\w+)\s*\(", code)
    assert len(functions) >= 16
    types = re.findall(r"typedef\s+[^;]*?\b(tvk_\w+)\s*[;)]", code) + re.findall(r"}\s*(tvk_\w+)\s*;", code)
    missing = [n for n in functions + types if n not in headings(doc)]
    assert not missing, missing
    for f in functions:  # the section shows the declaration's arguments
        decl = re.search(rf"TVK_API\(([^)]*)\)\s*{f}\s*\(([^)]*)\)", code)
        params = [p.strip().split()[-1].lstrip("*") for p in decl.group(2).split(",") if p.strip() != "void"]
        section = doc.split(f"#### {f}\n", 1)[1].split("\n#", 1)[0]
        for p in params:
            assert re.search(rf"\b{re.escape(p)}\b", section), f"{f}: argument {p} not in its section"


def test_every_constant_is_documented_with_the_header_value(header, doc):
    code = strip_comments(header)
    defines = dict(re.findall(r"^#define\s+(TVK_\w+)(?:\([^)]*\))?[ \t]*(.*)$", code, re.M))
    defines.pop("TARVIK32_H", None)
    defines.pop("TARVIK32_LINE_H", None)
    assert "TVK_ERR_NORESP" in defines and "TVK_VERSION_STRING" in defines
    undocumented = [n for n in defines if f"`{n}`" not in doc and not re.search(rf"`{n}\(", doc)]
    assert not undocumented, undocumented
    # Numeric constants: the value in the reference's table is the header's.
    for name, value in defines.items():
        m = re.fullmatch(r"\(?(-?(?:0x[0-9A-Fa-f]+|\d+))u?\)?", value.strip())
        if not m:
            continue
        row = re.search(rf"^\| `{name}` \| `([^`]+)` \|", doc, re.M)
        assert row, f"{name}: no table row with its value"
        assert int(row.group(1), 0) == int(m.group(1), 0), f"{name}: {row.group(1)} in the reference, {value}"


def test_every_record_field_is_documented(header, doc):
    code = strip_comments(header)
    for name, body in re.findall(r"typedef struct (tvk_\w+)\s*{(.*?)}", code, re.S):
        fields = re.findall(r"\b(\w+)(?:\[\d+\])?;", body)
        section = doc.split(f"### {name}\n", 1)[1].split("\n### ", 1)[0]
        missing = [f for f in fields if f"| `{f}` |" not in section]
        assert not missing, f"{name}: {missing}"


def test_record_sizes_match_the_header(header, doc):
    for name, size in re.findall(r"sizeof\((tvk_\w+)\) == (\d+)", header):
        section = doc.split(f"### {name}\n", 1)[1].split("\n### ", 1)[0]
        assert f"{size} bytes" in section, name
