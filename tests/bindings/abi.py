"""The binary interface of tarvik32.h as abi_dump prints it: records with
their fields, constants, functions and callback types."""
import re
import subprocess
from dataclasses import dataclass, field
from typing import Dict, List


@dataclass
class Field:
    name: str
    offset: int
    size: int
    ctype: str  # "int32_t", "uint8_t[6]"


@dataclass
class Record:
    name: str
    size: int
    fields: List[Field] = field(default_factory=list)


@dataclass
class Function:
    name: str
    ret: str
    params: List[str]  # C types as written: "int32_t", "const tvk_rcvprm *"


@dataclass
class Abi:
    records: Dict[str, Record]
    consts: Dict[str, int]
    functions: Dict[str, Function]
    callbacks: Dict[str, Function]


def _params(text: str) -> List[str]:
    inner = text.strip()[1:-1].strip()
    return [] if inner == "void" else [p.strip() for p in inner.split(",")]


def parse(text: str) -> Abi:
    abi = Abi({}, {}, {}, {})
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "record":
            name, size = rest.split()
            abi.records[name] = Record(name, int(size))
        elif kind == "field":
            rec, name, offset, size, *ctype = rest.split(maxsplit=4)  # a binding's own layout has no C type
            abi.records[rec].fields.append(Field(name, int(offset), int(size), ctype[0] if ctype else ""))
        elif kind == "const":
            name, value = rest.split()
            abi.consts[name] = int(value)
        elif kind in ("function", "callback"):
            m = re.fullmatch(r"(\w+) (\w+) (\(.*\))", rest)
            assert m, line
            target = abi.functions if kind == "function" else abi.callbacks
            target[m.group(1)] = Function(m.group(1), m.group(2), _params(m.group(3)))
        else:
            raise ValueError(f"abi_dump: unknown line {line!r}")
    return abi


def load(exe: str) -> Abi:
    return parse(subprocess.run([exe], check=True, capture_output=True, text=True).stdout)


def pointee(ctype: str):
    """The record a parameter points to ("const tvk_rcvprm *" -> "tvk_rcvprm"), else None."""
    m = re.fullmatch(r"(?:const )?(tvk_\w+) \*", ctype)
    return m.group(1) if m else None
