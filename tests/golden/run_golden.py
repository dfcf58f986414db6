#!/usr/bin/env python3
"""Golden tests: the program's whole observable behaviour on every archive
in tests/data, checked against expected files kept in tests/golden/expected.

For each archive (every file under tests/data, recursively, except the
notes and manifests: *.md, *.tsv, *.py, and the raw streams in streams/)
and each mode in MODES, the program runs twice in a fresh scratch
directory:

  1. standard output and standard error to two files;
  2. both to one file through one descriptor (as "> f 2>&1"), so that the
     order of writes and flushes between the two streams shows.

What is recorded: the exit status, standard output, standard error, the
combined stream and the tree the run left behind (names, kinds, modes,
sizes, a content hash and modification times).  One expected file per
archive holds every mode, in the text form written by `render`.

The runs are made repeatable, not masked: TZ=UTC, LC_ALL=C, umask 022,
stdin from /dev/null, a new session with no controlling terminal (so an
encrypted member gets the no-password outcome instead of a prompt), a
minimal environment (no QELVO / TESQUIL option words, no "~" entries),
argv[0] "qelvo", and the archive copied to its path relative to tests/data
under the run's working directory (a fresh directory), so the name the
program prints is that relative path; the extraction directory is "out" in
the same working directory.  The one value left that is not
the program's to fix is the wall clock: a directory the program makes gets
the time of its creation, which is shown as "mtime=<during run>" (any time
between the start and the end of the run); every other time is shown as it
is.

  run_golden.py                 compare, print a diff per differing archive
  run_golden.py --regenerate    rewrite the expected files from the program
  run_golden.py -k legacy/      only archives whose path contains "legacy/"

A stream is shown line by line, each line after "|" (a last line without
its newline after "~"), bytes outside printable ASCII as \\xHH and the
backslash doubled, so the bytes can be rebuilt exactly.  A stream longer
than the mode's limit (4 KB for -p and -c, which write member data; 64 KB
otherwise) is shown by its size, SHA-256, first and last bytes; a long
combined stream by the runs of standard output and standard error it is
made of, which is where the order of the two shows.  Each mode starts at a
"$ qelvo ..." line, which git diff shows as the hunk header.

The binary comes from QELVO_BIN (default: build/qelvo in the source tree),
the archives from QELVO_TEST_DATA (default: tests/data).
"""

import argparse
import difflib
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
DATA = os.path.abspath(os.environ.get("QELVO_TEST_DATA") or os.path.join(TESTS, "data"))
EXPECTED = os.path.join(HERE, "expected")
QELVO = os.path.abspath(os.environ.get("QELVO_BIN") or os.path.join(TESTS, "..", "build", "qelvo"))

DIR = "out"     # extraction directory, relative to the scratch directory

MODES = [
    ["-t"],
    ["-t", "-q"],
    ["-l"],
    ["-v"],
    ["-z"],
    ["-Z", "-v"],
    ["-Z", "-1"],
    ["-Z", "-s"],
    ["-p"],
    ["-c"],
    ["-o", "-d", DIR],
    ["-o", "-a", "-d", DIR],
    ["-n", "-d", DIR],
    ["-o", "-j", "-d", DIR],
]

NOT_ARCHIVES = (".md", ".tsv", ".py", ".deflates")   # .deflates: raw streams for the unit tests
# Raw streams of the library decoders' unit tests, and the data they hold.
NOT_ARCHIVE_DIRS = ("streams",)

# A stream up to this size is shown in full; a longer one by its size,
# hash, first and last bytes.  The modes that write member data to standard
# output have the lower limit; listings are shown in full.
DATA_MODES = (["-p"], ["-c"])
DATA_LIMIT = 4096
TEXT_LIMIT = 65536
HEAD = 1024
TAIL = 512

TIMEOUT = 120


def archives():
    found = []
    for root, dirs, files in os.walk(DATA):
        if root == DATA:
            dirs[:] = [d for d in dirs if d not in NOT_ARCHIVE_DIRS]
        dirs.sort()
        for f in sorted(files):
            if f.endswith(NOT_ARCHIVES):
                continue
            found.append(os.path.relpath(os.path.join(root, f), DATA).replace(os.sep, "/"))
    return sorted(found)


def child_env():
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "LC_ALL": "C"}
    # The sanitizer build reports through these; they change nothing else.
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    return env


# ---------------------------------------------------------------- rendering

def escape_line(b):
    """One line of output as text: printable ASCII as is, backslash doubled,
    every other byte as \\xHH (tab and CR too, so they show)."""
    out = []
    for c in b:
        if c == 0x5C:
            out.append("\\\\")
        elif 0x20 <= c < 0x7F:
            out.append(chr(c))
        else:
            out.append("\\x%02x" % c)
    return "".join(out)


def escaped_lines(data):
    """Each line of data as '|' + escaped text; a last line without its
    newline as '~' + escaped text.  Lossless: the bytes can be rebuilt."""
    lines = data.split(b"\n")
    last = lines.pop()
    res = ["|" + escape_line(l) for l in lines]
    if last:
        res.append("~" + escape_line(last))
    return res


def digest(data):
    return hashlib.sha256(data).hexdigest()


def render_stream(title, data, limit):
    if len(data) <= limit:
        return ["--- %s: %d bytes" % (title, len(data))] + escaped_lines(data)
    head = data[:HEAD]
    tail = data[-TAIL:]
    return (["--- %s: %d bytes, sha256 %s, first %d and last %d shown"
             % (title, len(data), digest(data), len(head), len(tail))]
            + escaped_lines(head) + ["... (%d bytes not shown)" % (len(data) - len(head) - len(tail))]
            + escaped_lines(tail))


def interleaving(combined, out, err, budget=200000):
    """The combined stream as runs taken alternately from out and err, or
    None when it is no interleaving of the two.  Runs are taken as long as
    possible, standard output first; a dead end backs up (bounded)."""
    n = len(combined)
    if n != len(out) + len(err):
        return None
    steps = [budget]
    failed = set()

    def common(a, i, p):
        # Length of the common prefix of a[i:] and combined[p:].
        lo, hi = 0, min(len(a) - i, n - p)
        if a[i:i + hi] == combined[p:p + hi]:
            return hi
        while lo < hi:      # binary search on the prefix length
            mid = (lo + hi + 1) // 2
            if a[i:i + mid] == combined[p:p + mid]:
                lo = mid
            else:
                hi = mid - 1
        return lo

    def walk(i, j):
        if i + j == n:
            return []
        if (i, j) in failed or steps[0] <= 0:
            return None
        steps[0] -= 1
        p = i + j
        for src in ("out", "err"):
            a, k = (out, i) if src == "out" else (err, j)
            length = common(a, k, p)
            for take in range(length, 0, -1):
                ni, nj = (i + take, j) if src == "out" else (i, j + take)
                rest = walk(ni, nj)
                if rest is not None:
                    return [(src, k, k + take)] + rest
                if steps[0] <= 0:
                    return None
        failed.add((i, j))
        return None

    try:
        runs = walk(0, 0)
    except RecursionError:      # thousands of runs: too many to read anyway
        runs = None
    if runs is None:
        return None
    merged = []
    for src, a, b in runs:
        if merged and merged[-1][0] == src and merged[-1][2] == a:
            merged[-1] = (src, merged[-1][1], b)
        else:
            merged.append((src, a, b))
    return merged


def render_combined(combined, out, err, limit):
    if not err and combined == out:
        return ["--- combined: the same %d bytes as stdout" % len(out)]
    if not out and combined == err:
        return ["--- combined: the same %d bytes as stderr" % len(err)]
    if len(combined) <= limit:
        return render_stream("combined", combined, limit)
    runs = interleaving(combined, out, err)
    if runs is None:
        return render_stream("combined (no interleaving of stdout and stderr)", combined, limit)
    lines = ["--- combined: %d bytes, sha256 %s, as runs of stdout and stderr:"
             % (len(combined), digest(combined))]
    for src, a, b in runs:
        piece = (out if src == "out" else err)[a:b]
        lines.append("  %s[%d:%d] ends with: %s" % ("stdout" if src == "out" else "stderr", a, b, escape_line(piece[-40:])))
    return lines


def fmt_time(st, window):
    ns = st.st_mtime_ns
    if window[0] <= ns <= window[1]:
        return "<during run>"
    t = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ns // 10**9))
    if ns % 10**9:
        t += ".%09d" % (ns % 10**9)
    return t


def tree(top, skip, window):
    """Every entry under top but the paths in skip, one line each, sorted
    by path."""
    entries = []
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, top).replace(os.sep, "/")
            if rel not in skip:
                entries.append((os.fsencode(rel), full))
    lines = []
    for rel, full in sorted(entries):
        st = os.lstat(full)
        mode = "%04o" % stat.S_IMODE(st.st_mode)
        mtime = fmt_time(st, window)
        name = escape_line(rel)
        if stat.S_ISDIR(st.st_mode):
            lines.append("  dir  %s/ %s mtime=%s" % (name, mode, mtime))
        elif stat.S_ISREG(st.st_mode):
            with open(full, "rb") as f:
                h = digest(f.read())[:32]
            lines.append("  file %s %s size=%d sha256=%s mtime=%s" % (name, mode, st.st_size, h, mtime))
        elif stat.S_ISLNK(st.st_mode):
            lines.append("  link %s -> %s" % (name, escape_line(os.fsencode(os.readlink(full)))))
        else:
            lines.append("  other %s %s" % (name, mode))
    return lines


# ---------------------------------------------------------------- running

def run_once(archive, args, combined):
    """Run the program on archive with args in a fresh scratch directory.
    Returns (status, stdout, stderr, combined, tree lines)."""
    scratch = tempfile.mkdtemp(prefix="qelvo-golden-")
    try:
        cwd = os.path.join(scratch, "cwd")
        copy = os.path.join(cwd, archive)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copyfile(os.path.join(DATA, archive), copy)
        # The archive's own path and its parent directories are ours.
        skip = {archive}
        d = os.path.dirname(archive)
        while d:
            skip.add(d)
            d = os.path.dirname(d)
        files = [open(os.path.join(scratch, s), "w+b") for s in ("stdout", "stderr")]
        out_f, err_f = files
        if combined:
            err_f = out_f
        start = time.time_ns()
        try:
            p = subprocess.run(["qelvo"] + words(archive, args), executable=QELVO, cwd=cwd, env=child_env(),
                               stdin=subprocess.DEVNULL, stdout=out_f, stderr=err_f,
                               start_new_session=True, umask=0o022, timeout=TIMEOUT)
            status = str(p.returncode) if p.returncode >= 0 else "signal %d" % -p.returncode
        except subprocess.TimeoutExpired:
            status = "timeout after %d s" % TIMEOUT
        end = time.time_ns()
        data = []
        for f in files:
            f.seek(0)
            data.append(f.read())
            f.close()
        # Directory times are at least a clock tick behind time_ns on some
        # file systems; widen the window by a second each way.
        window = (start - 10**9, end + 10**9)
        return status, data[0], data[1], tree(cwd, skip, window)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def words(archive, args):
    """The arguments: the options, the zipfile, then "-d DIR" if any."""
    if "-d" in args:
        return args[:-2] + [archive] + args[-2:]
    return args + [archive]


def command_line(archive, args):
    return "qelvo " + " ".join(words(archive, args))


def render_archive(archive):
    lines = ["# golden output of the program on tests/data/%s" % archive,
             "# regenerate with: tests/golden/run_golden.py --regenerate", ""]
    for args in MODES:
        status, out, err, tree1 = run_once(archive, args, combined=False)
        status2, both, _, tree2 = run_once(archive, args, combined=True)
        # "$" first: git diff takes the line as the hunk header, so every
        # hunk names its mode.
        lines.append("$ %s" % command_line(archive, args))
        lines.append("--- status: %s" % status)
        if status2 != status:
            lines.append("--- status of the combined run: %s" % status2)
        limit = DATA_LIMIT if args in DATA_MODES else TEXT_LIMIT
        lines += render_stream("stdout", out, limit)
        lines += render_stream("stderr", err, limit)
        lines += render_combined(both, out, err, limit)
        lines.append("--- tree: %d entries" % len(tree1))
        lines += tree1
        if tree2 != tree1:
            lines.append("--- tree of the combined run: %d entries" % len(tree2))
            lines += tree2
        lines.append("")
    return archive, "\n".join(lines)


def sections(text):
    """The text of an expected file cut at its "$ qelvo ..." lines:
    a list of (command line, lines), the preamble under ""."""
    res = [("", [])]
    for line in text.splitlines(True):
        if line.startswith("$ "):
            res.append((line.rstrip("\n"), []))
        res[-1][1].append(line)
    return res


def show_diff(archive, want, got):
    """A unified diff of each mode whose output changed, under its name."""
    old, new = dict(sections(want)), dict(sections(got))
    order = [k for k, _ in sections(got)] + [k for k, _ in sections(want) if k not in new]
    for key in order:
        a, b = old.get(key, []), new.get(key, [])
        if a != b:
            print("=== %s: %s" % (archive, key[2:] or "preamble"))
            sys.stdout.writelines(difflib.unified_diff(
                a, b, "expected/%s.txt" % archive, "actual/%s.txt" % archive))


def expected_path(archive):
    return os.path.join(EXPECTED, archive + ".txt")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--regenerate", action="store_true", help="rewrite the expected files")
    ap.add_argument("-k", metavar="TEXT", help="only archives whose path contains TEXT")
    ap.add_argument("-j", type=int, default=min(8, os.cpu_count() or 1), help="parallel archives")
    opts = ap.parse_args()

    if not os.access(QELVO, os.X_OK):
        sys.exit("no program at %s (set QELVO_BIN)" % QELVO)
    names = [a for a in archives() if not opts.k or opts.k in a]
    with ProcessPoolExecutor(max_workers=max(1, opts.j)) as pool:
        results = dict(pool.map(render_archive, names))

    if opts.regenerate:
        if not opts.k:
            shutil.rmtree(EXPECTED, ignore_errors=True)
        for a in names:
            path = expected_path(a)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="ascii", newline="\n") as f:
                f.write(results[a])
        print("wrote %d expected files under %s" % (len(names), EXPECTED))
        return 0

    failed = []
    for a in names:
        path = expected_path(a)
        try:
            with open(path, encoding="ascii", newline="\n") as f:
                want = f.read()
        except FileNotFoundError:
            want = ""
        if want != results[a]:
            failed.append(a)
            if not want:
                print("no expected file %s" % os.path.relpath(path, HERE))
            show_diff(a, want, results[a])
    if not opts.k:
        known = {a + ".txt" for a in names}
        for root, _, files in os.walk(EXPECTED):
            for f in files:
                rel = os.path.relpath(os.path.join(root, f), EXPECTED).replace(os.sep, "/")
                if rel not in known:
                    failed.append(rel)
                    print("stale expected file without an archive: expected/%s" % rel)
    print("%d archives x %d modes: %d differ" % (len(names), len(MODES), len(failed)))
    if failed:
        print("after reviewing the diff, accept it with: tests/golden/run_golden.py --regenerate")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
