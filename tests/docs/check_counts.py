#!/usr/bin/env python3
"""Checks the counts the documents give of the parts and of the ready-made set against the table
of parts (firmware/parts.txt) and the set's index (firmware/ready-made/INDEX.md), so that a part
or a file added leaves no stale number behind.

  check_counts.py SOURCE_DIR

It reads README.md, docs/*.md, the manual pages (docs/*.1) and pic18sim's help text (in
source/pic18sim/pic18sim.cpp). A count is a number before "parts" or "files" with up to three
words between ("56 PIC18 parts", "322 ready-made HEX files"), "the N the bootloader serves",
"simulates N" and "the N gpsim simulates". Parts are the table's, except where gpsim simulates
them: those gpsim has a model of its own for; files are the set's, as its index lists them (the
first release's two names aside)."""
import glob
import os
import re
import sys

NUMBER = r"(\d[\d,]*)"
# Up to three words between the number and its noun, none of them a number itself, so that in
# "28 of these 56 parts" the parts are the 56.
WORDS = r"((?: (?!\d)[\w-]+){0,3}?)"
COUNTS = [
    ("gpsim", re.compile(r"\bsimulates " + NUMBER + r"\b")),
    ("gpsim", re.compile(r"\bthe " + NUMBER + r" gpsim simulates\b")),
    ("parts", re.compile(r"(?<![\w.,])" + NUMBER + WORDS + r" parts\b")),
    ("parts", re.compile(r"\bthe " + NUMBER + r" the bootloader serves\b")),
    ("files", re.compile(r"(?<![\w.,])" + NUMBER + WORDS + r" files\b")),
]


def plain_text(path):
    """The file's prose on one line: roff's requests and escapes, C++ string quotes and line
    breaks left out."""
    with open(path, encoding="utf-8") as source:
        text = source.read()
    if path.endswith(".1"):
        text = re.sub(r"^\.\S+ ?", "", text, flags=re.MULTILINE)
        text = re.sub(r"\\f[BIRP]|\\&|\\e", "", text).replace("\\-", "-")
    return " ".join(text.split())


def truth(source):
    sys.path.insert(0, os.path.join(source, "firmware"))
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree's firmware/
    import parts  # the table of parts

    _, table = parts.read()
    with open(os.path.join(source, "firmware", "ready-made", "INDEX.md"), encoding="utf-8") as index:
        files = sum(1 for line in index if re.match(r"\| bootloader-\S+\.hex \|", line))
    return {"parts": len(table),
            "gpsim": sum(1 for part in table.values() if part.model == "p" + part.name),
            "files": files}


def main():
    source = sys.argv[1]
    counts = truth(source)
    documents = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md"))) + \
        sorted(glob.glob(os.path.join(source, "docs", "*.1"))) + \
        [os.path.join(source, "source", "pic18sim", "pic18sim.cpp")]
    words = {"parts": "parts in firmware/parts.txt", "gpsim": "parts gpsim has a model of its own for",
             "files": "files in firmware/ready-made/INDEX.md"}
    failures, found = [], 0
    for path in documents:
        text = plain_text(path)
        for kind, pattern in COUNTS:
            for match in pattern.finditer(text):
                # "gpsim simulates 28 parts": the parts are gpsim's.
                if kind == "parts" and text[:match.start()].endswith("simulates "):
                    continue
                found += 1
                number = int(match.group(1).replace(",", ""))
                if number != counts[kind]:
                    failures.append(f"{os.path.relpath(path, source)}: \"{match.group(0)}\", but there are "
                                    f"{counts[kind]} {words[kind]}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{found} counts checked against {counts['parts']} parts ({counts['gpsim']} on gpsim's own models) and "
          f"{counts['files']} ready-made files, {len(failures)} stale")
    return 1 if failures or not found else 0


if __name__ == "__main__":
    sys.exit(main())
