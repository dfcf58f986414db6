#!/usr/bin/env python3
"""Regenerates the examples of the manual pages and the README from the
built program, so that every output shown is one the program really gives.

An example is a command between two markers; everything between them is
rewritten with the command and what it printed (standard output and
standard error in the order written, then the exit status when it is not 0):

    in doc/*.1:    .\\" run: qelvo -l sample.zip        ...    .\\" end
    in README.md:  <!-- run: ./build/qelvo -l tests/data/sample.zip -->  ...  <!-- end -->

Each command runs through sh in a fresh directory that holds the archives of
tests/data/doc/ and tests/data/sample.zip, a tests/data that leads to the
repository's, and the programs as qelvo, tesquil (on PATH), ./build/qelvo
and ./build/tesquil; with TZ=UTC, LC_ALL=C, umask 022 (the modes of the
extracted files show in some examples) and no QELVO or TESQUIL.

    doc/examples.py [--check] [--qelvo PATH]

--check changes nothing and fails, naming the examples, when a file is not
what the program prints now.  PATH defaults to $QELVO_BIN, then build/qelvo.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = ["doc/qelvo.1", "doc/tesquil.1", "README.md"]

ROFF_START = re.compile(r'^\.\\" run: (.*)$')
ROFF_END = '.\\" end'
MD_START = re.compile(r'^<!-- run: (.*) -->$')
MD_END = "<!-- end -->"


def run_example(command, qelvo):
    """The text the command prints, as a terminal would show it."""
    with tempfile.TemporaryDirectory(prefix="qelvo-example-") as work:
        data = os.path.join(ROOT, "tests", "data")
        for name in sorted(os.listdir(os.path.join(data, "doc"))):
            if name.endswith(".zip"):
                shutil.copy(os.path.join(data, "doc", name), work)
        shutil.copy(os.path.join(data, "sample.zip"), work)
        os.makedirs(os.path.join(work, "tests"))
        os.symlink(data, os.path.join(work, "tests", "data"))
        for where in ("bin", "build"):
            os.makedirs(os.path.join(work, where))
            os.symlink(os.path.abspath(qelvo), os.path.join(work, where, "qelvo"))
            # The mode is chosen by the name the program is started under.
            os.symlink("qelvo", os.path.join(work, where, "tesquil"))
        env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
        env.update(TZ="UTC", LC_ALL="C",
                   PATH=os.path.join(work, "bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin"))
        p = subprocess.run(["sh", "-c", command], cwd=work, env=env, stdin=subprocess.DEVNULL, umask=0o022,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        text = p.stdout.decode("latin-1")
        if text and not text.endswith("\n"):
            text += "\n"
        if p.returncode:
            text += "[exit status %d]\n" % p.returncode
        return text


def visible(line):
    """Control bytes as ^ and a letter, as the listings show them."""
    return "".join("^" + chr(ord(c) ^ 0x40) if ord(c) < 0x20 or ord(c) == 0x7F else c
                   for c in line)


def roff_escape(line):
    line = visible(line).replace("\\", "\\e").replace("-", "\\-")
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def roff_block(command, output):
    lines = [".PP", ".in +2n", ".EX", roff_escape("$ " + command)]
    lines += [roff_escape(l.rstrip(" ")) for l in output.split("\n")[:-1]]
    lines += [".EE", ".in"]
    return lines


def md_block(command, output):
    lines = ["```text", "$ " + command]
    lines += [visible(l.rstrip(" ")) for l in output.split("\n")[:-1]]
    lines += ["```"]
    return lines


def regenerate(path, qelvo):
    """The file's text with every example rewritten, and the commands."""
    with open(path, encoding="utf-8") as f:
        old = f.read().split("\n")
    markdown = path.endswith(".md")
    start, end, block = (MD_START, MD_END, md_block) if markdown else (ROFF_START, ROFF_END, roff_block)
    new, commands = [], []
    i = 0
    while i < len(old):
        m = start.match(old[i])
        new.append(old[i])
        i += 1
        if not m:
            continue
        command = m.group(1)
        commands.append(command)
        while i < len(old) and old[i] != end:
            i += 1
        if i == len(old):
            sys.exit("%s: example '%s' has no end marker" % (path, command))
        new += block(command, run_example(command, qelvo))
    return "\n".join(new), commands


def main():
    ap = argparse.ArgumentParser(description="Regenerate the examples of the pages and the README.")
    ap.add_argument("--check", action="store_true", help="fail when an example is out of date")
    ap.add_argument("--qelvo", default=os.environ.get("QELVO_BIN") or os.path.join(ROOT, "build", "qelvo"))
    args = ap.parse_args()
    if not os.path.exists(args.qelvo):
        sys.exit("no program at %s: build it first or give --qelvo" % args.qelvo)
    stale = []
    for rel in FILES:
        path = os.path.join(ROOT, rel)
        text, commands = regenerate(path, args.qelvo)
        with open(path, encoding="utf-8") as f:
            current = f.read()
        if text == current:
            continue
        if args.check:
            stale.append(rel)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            print("updated %s (%d examples)" % (rel, len(commands)))
    if stale:
        sys.exit("examples out of date in %s: run doc/examples.py (then doc/make-doc.sh)"
                 % ", ".join(stale))


if __name__ == "__main__":
    main()
