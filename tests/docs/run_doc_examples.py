#!/usr/bin/env python3
"""Runs the commands a document shows, exactly as written, as a reader would type them.

  run_doc_examples.py DOCUMENT --source DIR --programs DIR --build DIR
  run_doc_examples.py --compare-output DOCUMENT OUTPUT     (the block marked as scripts/demo's output)

The document's fenced blocks that show commands run in order, by bash, each block in one shell,
all in one fresh directory, as a reader going through it would: it holds a copy of the source
tree's examples/ and firmware/, an application of the reader's (app.hex and app.ldr, the greeting
for the 18F4620), and build/release (the build under test); PATH finds the built programs first
and HOME is a directory of the test's. A block is one of:

- a transcript: lines "$ COMMAND", each followed by the output it shows, which must come out in
  that order (blank lines and the progress line's rewrites aside);
- a block of commands (```sh): one per line, a trailing "# ..." a comment;
- anything else (usage lines, a tree): no commands, nothing to run.

Every command must succeed (a command in the background aside: what it says is checked where the
block shows it); what a block leaves running is stopped at its end. Commands that need what the
test cannot have are reported and not run: those that name a real serial port (/dev/ttyUSB0,
COM12, ...) need a board, those run with sudo need root. An HTML comment right before a block
says how else it is run:
  <!-- run by FILE and FILE -->        its commands that appear word for word in the files'
                                       commands (scripts/test, scripts/check-packages, ...) are
                                       run there, not here;
  <!-- output of scripts/demo -->     the block is what scripts/demo prints (--compare-output).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BOARD_DEVICE = re.compile(r"(/dev/tty(USB|ACM|S)\d+|/dev/cu\.\S+|\bCOM\d+\b)")
MARKER = re.compile(r"<!--\s*(run by [^>]*?|output of scripts/demo)\s*-->")
BLOCK_SECONDS = 150


class block:
    def __init__(self, line, info, lines, marker):
        self.line = line      # of the opening fence, from 1
        self.info = info      # the fence's info string ("sh", "")
        self.lines = lines
        self.marker = marker  # "run by FILE and FILE", "output of scripts/demo" or None

    def is_transcript(self):
        return any(text.startswith("$ ") for text in self.lines)

    def commands(self):
        """(command, lines shown after it) in order."""
        if self.is_transcript():
            result = []
            for text in self.lines:
                if text.startswith("$ "):
                    result.append((text[2:], []))
                elif result:
                    result[-1][1].append(text)
            return result
        if self.info != "sh":
            return []
        result = []
        pending = ""
        for text in self.lines:
            if text.rstrip().endswith("\\"):
                pending += text.rstrip()[:-1] + " "
                continue
            text = pending + text
            pending = ""
            if text.strip() and not text.strip().startswith("#"):
                result.append((text, []))
        return result


def blocks_of(path):
    found = []
    with open(path, encoding="utf-8") as document:
        lines = document.read().split("\n")
    i = 0
    while i < len(lines):
        match = re.match(r"^(\s*)```(\S*)\s*$", lines[i])
        if not match:
            i += 1
            continue
        indent, info = match.group(1), match.group(2)
        start = i
        marker = None
        before = start - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        if before >= 0:
            found_marker = MARKER.search(lines[before])
            if found_marker:
                marker = found_marker.group(1)
        body = []
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        found.append(block(start + 1, info, body, marker))
        i += 1
    return found


def without_comment(command):
    """The command without a trailing "# ..." comment (a "#" inside quotes stays)."""
    quote = None
    for position, character in enumerate(command):
        if quote:
            if character == quote:
                quote = None
        elif character in "'\"":
            quote = character
        elif character == "#" and (position == 0 or command[position - 1] in " \t"):
            return command[:position].rstrip()
    return command.rstrip()


def why_not_run(command):
    if BOARD_DEVICE.search(command):
        return "needs a board"
    if re.match(r"^\s*sudo\b", command) or "&& sudo " in command:
        return "needs root"
    return None


def normalised(text):
    return " ".join(text.split())


def prepare(work, options):
    for directory in ("examples", "firmware"):
        shutil.copytree(os.path.join(options.source, directory), os.path.join(work, directory), symlinks=True)
    shutil.copyfile(os.path.join(options.source, "examples", "greeting.hex"), os.path.join(work, "app.hex"))
    subprocess.run([os.path.join(options.programs, "brimmet"), "18f", "app.hex"], cwd=work, check=True,
                   capture_output=True)
    os.makedirs(os.path.join(work, "build"))
    os.symlink(options.build, os.path.join(work, "build", "release"))
    os.makedirs(os.path.join(work, "home"))


def commands_in(path):
    """The lines of a shell script that are not comments, joined."""
    with open(path, encoding="utf-8") as script:
        return "\n".join(line for line in script.read().split("\n") if not line.strip().startswith("#"))


def run_elsewhere(command, found, options):
    """The file of those the block's marker names that runs the command, if any."""
    if not found.marker or not found.marker.startswith("run by "):
        return None
    for name in re.split(r",\s*|\s+and\s+", found.marker[len("run by "):].strip()):
        text = commands_in(os.path.join(options.source, name))
        parts = [part.strip() for part in without_comment(command).split("&&")]
        if all(part in text for part in parts):
            return name
    return None


def stop_group(group):
    """Stops what a block left running, and waits until it is gone (it removes its link)."""
    for wanted in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(group, wanted)
        except ProcessLookupError:
            return
        for _ in range(100):
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


def run_block(found, work, options, log):
    """Runs one block in work; returns a list of failures (empty when it passed)."""
    # Each command that fails says so on a line of its own, found below.
    script = ["trap 'status=$?; echo \"@@failed (exit status $status): $BASH_COMMAND\"' ERR"]
    expected = []
    for command, shown in found.commands():
        reason = why_not_run(command)
        elsewhere = run_elsewhere(command, found, options)
        if reason or elsewhere:
            log.append(f"  not run here ({reason or 'run by ' + elsewhere}): {command}")
            continue
        script.append(command)
        expected.extend(line for line in shown if line.strip())
    if len(script) == 1:
        return []
    environment = dict(os.environ, PATH=options.programs + os.pathsep + os.environ["PATH"],
                       HOME=os.path.join(work, "home"))
    process = subprocess.Popen(["bash", "-c", "\n".join(script)], cwd=work, env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=BLOCK_SECONDS)
    except subprocess.TimeoutExpired:
        stop_group(process.pid)
        output, _ = process.communicate()
        return [f"still running after {BLOCK_SECONDS} s; its output:\n{output}"]
    finally:
        stop_group(process.pid)
    failures = [line for line in output.split("\n") if line.startswith("@@failed")]
    if failures or process.returncode != 0:
        return [f"{failure[2:]}" for failure in failures] + [f"its output:\n{output}"]
    # The progress line rewrites itself with carriage returns.
    produced = [normalised(line) for line in output.replace("\r", "\n").split("\n") if line.strip()]
    at = 0
    for line in expected:
        wanted = normalised(line)
        while at < len(produced) and produced[at] != wanted:
            at += 1
        if at == len(produced):
            return [f"the line \"{line.strip()}\" did not come (in this order); the output:\n{output}"]
        at += 1
    return []


def check_document(options):
    name = os.path.relpath(options.document, options.source)
    failures = 0
    ran = 0
    with tempfile.TemporaryDirectory(prefix="doc-examples-") as work:
        prepare(work, options)
        for found in blocks_of(options.document):
            if found.marker == "output of scripts/demo" or not found.commands():
                continue
            log = []
            problems = run_block(found, work, options, log)
            ran += 1
            print(f"{name}:{found.line}: {'FAILED' if problems else 'passed'}")
            for line in log:
                print(line)
            for problem in problems:
                print("  " + problem.replace("\n", "\n  "))
            failures += bool(problems)
    print(f"{name}: {ran} blocks, {failures} failed")
    return 1 if failures else 0


def compare_output(document, output_path):
    shown = [b for b in blocks_of(document) if b.marker == "output of scripts/demo"]
    if len(shown) != 1:
        print(f"{document}: {len(shown)} blocks marked as scripts/demo's output, not one")
        return 1
    with open(output_path, encoding="utf-8") as text:
        produced = [normalised(line) for line in text.read().replace("\r", "\n").split("\n") if line.strip()]
    # Times and device numbers differ from run to run, and a time may come in other units (the
    # part's first C can go out before tarlow has set its rate, and the upload waits for the next).
    number = re.compile(r"\d+(\.\d+)?( (ms|s)\b)?")
    produced = [number.sub("N", line) for line in produced]
    at = 0
    for line in shown[0].lines:
        if not line.strip():
            continue
        wanted = number.sub("N", normalised(line))
        while at < len(produced) and produced[at] != wanted:
            at += 1
        if at == len(produced):
            print(f"{document}:{shown[0].line}: scripts/demo did not print \"{line.strip()}\" (in this order)")
            return 1
        at += 1
    print(f"{document}:{shown[0].line}: scripts/demo printed every line shown")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("document")
    parser.add_argument("output", nargs="?")
    parser.add_argument("--compare-output", action="store_true")
    parser.add_argument("--source")
    parser.add_argument("--programs", help="a directory holding brimmet, tarlow and pic18sim")
    parser.add_argument("--build", help="the build directory (build/release in the examples)")
    options = parser.parse_args()
    if options.compare_output:
        return compare_output(options.document, options.output)
    for required in ("source", "programs", "build"):
        if not getattr(options, required):
            parser.error(f"--{required} is needed")
    options.document = os.path.abspath(options.document)
    return check_document(options)


if __name__ == "__main__":
    sys.exit(main())
