#!/usr/bin/env python3
"""Writes the copyright and changelog files every Debian package carries,
from the project's own LICENSE and CHANGELOG.md:

    make_debian_docs.py --license LICENSE --changelog CHANGELOG.md
                        --source NAME --maintainer "NAME <MAIL>" --out DIR

DIR/copyright is the licence in Debian's machine-readable copyright format;
DIR/changelog.gz is CHANGELOG.md's releases in Debian's changelog format
(the package's version has no Debian revision: a native package, whose
changelog is changelog.gz), compressed at the highest level without a time
stamp, so that the file is the same on every build.

CHANGELOG.md: one "## VERSION - YYYY-MM-DD" heading per release, newest
first, each followed by "- " entries (continuation lines indented).
"""
import argparse
import datetime
import email.utils
import gzip
import os
import re
import sys
import textwrap


def copyright_text(license_text, source):
    lines = license_text.rstrip("\n").split("\n")
    holder = next((l for l in lines if l.lower().startswith("copyright")), None)
    if not holder:
        sys.exit("make_debian_docs: LICENSE names no copyright holder (a line starting with 'Copyright')")
    body = "\n".join(" " + l if l.strip() else " ." for l in lines)
    notice = re.sub(r"^copyright\s*(\(c\)|©)?\s*", "", holder, flags=re.I)
    return ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            f"Upstream-Name: {source}\n\n"
            "Files: *\n"
            f"Copyright: {notice}\n"
            "License: proprietary\n"
            f"{body}\n")


def releases(changelog_text):
    """[(version, date, [entry, ...])] in the file's order."""
    out = []
    for m in re.finditer(r"^## (\S+) - (\d{4}-\d{2}-\d{2})\n(.*?)(?=^## |\Z)", changelog_text, re.M | re.S):
        entries, current = [], None
        for line in m.group(3).split("\n"):
            if line.startswith("- "):
                current = [line[2:].strip()]
                entries.append(current)
            elif current is not None and line.startswith("  ") and line.strip():
                current.append(line.strip())
            elif not line.strip():
                current = None
        out.append((m.group(1), m.group(2), [" ".join(e) for e in entries]))
    return out


def debian_changelog(changelog_text, source, maintainer):
    parts = []
    for version, date, entries in releases(changelog_text):
        if not entries:
            sys.exit(f"make_debian_docs: release {version} lists no change")
        when = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        items = "\n".join(textwrap.fill(e, width=78, initial_indent="  * ", subsequent_indent="    ")
                          for e in entries)
        parts.append(f"{source} ({version}) unstable; urgency=medium\n\n{items}\n\n"
                     f" -- {maintainer}  {email.utils.format_datetime(when)}\n")
    if not parts:
        sys.exit("make_debian_docs: CHANGELOG.md has no '## VERSION - DATE' release")
    return "\n".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--license", required=True)
    ap.add_argument("--changelog", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--maintainer", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    with open(a.license) as f:
        text = copyright_text(f.read(), a.source)
    with open(os.path.join(a.out, "copyright"), "w") as f:
        f.write(text)
    with open(a.changelog) as f:
        log = debian_changelog(f.read(), a.source, a.maintainer)
    with gzip.GzipFile(os.path.join(a.out, "changelog.gz"), "wb", compresslevel=9, mtime=0) as g:
        g.write(log.encode())


if __name__ == "__main__":
    main()
