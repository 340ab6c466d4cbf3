#!/usr/bin/env python3
"""Checks a manual page the way its readers meet it.

  check_manual_page.py PAGE --version VERSION [--messages SOURCE...] [--unreachable TEXT...]
                       [--help-of PROGRAM]

- mandoc's linter and groff's warnings find nothing, and man renders the page;
- the page names the version the build makes;
- every message the program's sources can print (the literal texts given to throw_error and to
  an observer's message) is explained on the page, so a message added or reworded in the code
  must be documented; --unreachable names messages no run of the program can print;
- every long option the program's --help lists is described on the page, and every part and
  every value of a fixed set it names is named there.
"""

import argparse
import os
import re
import subprocess
import sys

failures = []


def fail(text):
    failures.append(text)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=60, **kwargs)


def check_tools(page):
    lint = run(["mandoc", "-T", "lint", page])
    if lint.returncode != 0 or lint.stdout or lint.stderr:
        fail(f"mandoc -T lint exits {lint.returncode}:\n{lint.stdout}{lint.stderr}")
    groff = run(["groff", "-ww", "-man", "-z", page])
    if groff.returncode != 0 or groff.stderr:
        fail(f"groff -ww -man -z exits {groff.returncode}:\n{groff.stderr}")
    # Not on a terminal, man writes the page without a pager.
    environment = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    rendered = run(["man", "-l", page], env=environment)
    if rendered.returncode != 0 or rendered.stderr:
        fail(f"man -l exits {rendered.returncode}:\n{rendered.stderr}")
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES"):
        if not re.search(rf"^{section}$", rendered.stdout, re.MULTILINE):
            fail(f"man -l shows no {section} section")


def page_text(page):
    """The page as one line of plain text: no line breaks, no hyphenation, no overstrikes."""
    rendered = run(["mandoc", "-T", "ascii", "-O", "width=1000", page]).stdout
    rendered = re.sub(".\b", "", rendered)
    return " ".join(rendered.split())


def check_version(page, version):
    with open(page, encoding="utf-8") as source:
        header = source.readline()
    if f" {version}\"" not in header:
        fail(f"the .TH line does not name version {version}: {header.strip()}")


def c_string(literals):
    """The text of adjacent C string literals, escapes \\n, \\" and \\\\ resolved."""
    text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), text)


def source_messages(paths):
    call = re.compile(r'(?:\bthrow_error|\.message)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
    messages = []
    for path in paths:
        with open(path, encoding="utf-8") as source:
            messages += [c_string(m.group(1)) for m in call.finditer(source.read())]
    return messages


def check_messages(text, paths, unreachable):
    messages = source_messages(paths)
    if not messages:
        fail("no messages found in the sources: the pattern no longer fits the code")
    for message in sorted(set(messages)):
        if any(u in message for u in unreachable):
            continue
        # The fixed parts between printf conversions and line ends.
        for part in re.split(r"%[-+ #0-9.]*[a-z]+|\n", message):
            part = " ".join(part.split())
            if len(part) >= 3 and part not in text:
                fail(f"the page does not explain the message \"{message}\" (missing: \"{part}\")")


def check_options(text, program):
    shown = run([program, "--help"])
    options = sorted(set(re.findall(r"--[a-z][a-z-]*", shown.stdout)))
    if shown.returncode != 0 or not options:
        fail(f"{program} --help exits {shown.returncode} and lists no options")
    for option in options:
        if option not in text:
            fail(f"the page does not describe {option}")
    # The parts the program serves and the values an option takes from a fixed set ({a,b,c} in
    # argparse's help): a part or a value added to the program must reach the page too.
    values = set(re.findall(r"\b18l?f\w+", shown.stdout))
    for choices in re.findall(r"\{([\w,-]+)\}", shown.stdout):
        values.update(choices.split(","))
    for value in sorted(values):
        if not re.search(rf"(?<![\w-]){re.escape(value)}(?![\w-])", text):
            fail(f"the page does not name {value}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page")
    parser.add_argument("--version", required=True)
    parser.add_argument("--messages", nargs="*", default=[])
    parser.add_argument("--unreachable", nargs="*", default=[])
    parser.add_argument("--help-of")
    arguments = parser.parse_args()

    check_tools(arguments.page)
    check_version(arguments.page, arguments.version)
    text = page_text(arguments.page)
    if arguments.messages:
        check_messages(text, arguments.messages, arguments.unreachable)
    if arguments.help_of:
        check_options(text, arguments.help_of)

    for failure in failures:
        print(f"{arguments.page}: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
