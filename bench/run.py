#!/usr/bin/env python3
"""Time qelvo against single-threaded peers on the corpus of make_corpus.sh.

Started by bench/run.sh (see there for the options).  Every program runs as
a whole process, pinned with all of this driver to one core, its output to
/dev/null (extraction into an emptied directory on tmpfs).  In each round
qelvo and the peers of a mode run one after the other, the order reversed in
every other round, so that qelvo and each peer see the same state of the
machine; the figures are medians over the rounds, the ratio is the median of
the rounds' ratios of qelvo's time to the fastest peer's.
"""

import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

ARCHIVES = ["mixed", "mixed-7z", "text", "text-7z", "small", "small-7z",
            "big", "big-7z", "stored", "stored-7z"]
MODES = ["test", "pipe", "extract"]
PY = sys.executable
TIME = "/usr/bin/time"

TESTZIP = "import sys,zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)"
EXTRACTALL = "import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])"


def peers(mode, archive, outdir):
    """(column, label, argv) of each peer of a mode."""
    if mode == "test":
        return [("7zz", "7zz t", ["7zz", "t", "-mmt=1", "-bd", archive]),
                ("bsdtar", "bsdtar -xOf", ["bsdtar", "-xOf", archive]),
                ("python", "testzip", [PY, "-c", TESTZIP, archive])]
    if mode == "pipe":
        return [("7zz", "7zz x -so", ["7zz", "x", "-so", "-mmt=1", "-bd", archive]),
                ("bsdtar", "bsdtar -xOf", ["bsdtar", "-xOf", archive])]
    return [("7zz", "7zz x", ["7zz", "x", "-mmt=1", "-bd", "-y", "-o" + outdir,
                              archive]),
            ("bsdtar", "bsdtar -xf", ["bsdtar", "-xf", archive, "-C", outdir]),
            ("python", "extractall", [PY, "-c", EXTRACTALL, archive, outdir])]


def qelvo_argv(qelvo, mode, archive, outdir):
    if mode == "test":
        return [qelvo, "-t", "-qq", archive]
    if mode == "pipe":
        return [qelvo, "-p", archive]
    return [qelvo, "-o", "-qq", archive, "-d", outdir]


class Failed(Exception):
    pass


def timed(argv, env):
    """Wall seconds, peak RSS (KiB) and CPU seconds of one run of argv, stdin
    and stdout on /dev/null.  The peak RSS comes from /usr/bin/time, which
    forks the program from its own small process: a child spawned from this
    driver would inherit the driver's high-water mark."""
    with tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as peak:
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_DUP2, err.fileno(), 2)]
        full = [TIME, "-f", "%M", "-o", peak.name] + argv
        t0 = time.perf_counter()
        pid = os.posix_spawn(TIME, full, env, file_actions=actions)
        _, status, ru = os.wait4(pid, 0)
        secs = time.perf_counter() - t0
        if status != 0:
            err.seek(0)
            raise Failed("%s: status %d\n%s" % (" ".join(argv),
                                                os.waitstatus_to_exitcode(status),
                                                err.read(2000).decode(errors="replace")))
        kib = int(peak.read().split()[-1])
    return secs, kib, ru.ru_utime + ru.ru_stime


def empty(d):
    if os.path.exists(d):
        shutil.rmtree(d)
    os.makedirs(d)


def tree_size(d):
    n = total = 0
    for dirpath, _, files in os.walk(d):
        for f in files:
            n += 1
            total += os.path.getsize(os.path.join(dirpath, f))
    return n, total


def median(xs):
    return statistics.median(xs) if xs else None


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def version(argv, pick=0):
    try:
        out = subprocess.run(argv, capture_output=True, text=True).stdout
        lines = [l.strip() for l in out.splitlines() if l.strip()]
        return lines[pick] if lines else "?"
    except OSError:
        return "not found"


def build_type(binary):
    try:
        with open(os.path.join(os.path.dirname(binary), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return (line.split("=", 1)[1].strip() or "no") + " build"
    except OSError:
        pass
    return "build type unknown"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-a", "--archives", default=",".join(ARCHIVES))
    ap.add_argument("-m", "--modes", default=",".join(MODES))
    ap.add_argument("-n", "--pairs", type=int, default=5)
    ap.add_argument("-q", "--qelvo", required=True)
    ap.add_argument("-C", "--corpus", required=True)
    ap.add_argument("-c", "--core", type=int, default=(os.cpu_count() or 1) - 1)
    ap.add_argument("-d", "--tmpdir", default="/dev/shm")
    ap.add_argument("-r", "--ref", default="")
    ap.add_argument("--csv", default="")
    args = ap.parse_args()

    if os.environ.get("QELVO_BENCH_PINNED") != str(args.core):
        os.environ["QELVO_BENCH_PINNED"] = str(args.core)
        os.execvp("taskset", ["taskset", "-c", str(args.core), PY] + sys.argv)

    env = dict(os.environ, QELVO_THREADS="1", LC_ALL="C")
    archives = [a for a in args.archives.split(",") if a]
    modes = [m for m in args.modes.split(",") if m]
    for m in modes:
        if m not in MODES:
            raise SystemExit("run: unknown mode %s (test, pipe, extract)" % m)
    work = tempfile.mkdtemp(prefix="qelvo-bench-", dir=args.tmpdir)
    outdir = os.path.join(work, "x")

    print("date:  %s" % datetime.datetime.now(datetime.timezone.utc)
          .strftime("%Y-%m-%d %H:%M UTC"))
    print("CPU:   %s, %d cores (%s); all runs on core %d"
          % (cpu_model(), os.cpu_count(), platform.machine(), args.core))
    print("load:  %.1f %.1f %.1f (1, 5, 15 min) at the start"
          % os.getloadavg())
    print("qelvo: %s (%s)" % (args.qelvo, build_type(args.qelvo)))
    print("peers: %s; %s; Python %s zlib %s"
          % (version(["7zz"]), version(["bsdtar", "--version"]),
             platform.python_version(), zlib.ZLIB_RUNTIME_VERSION))
    print("pairs: %d; extraction into %s" % (args.pairs, work))
    sys.stdout.flush()

    rows = []
    raw = []
    t_start = time.time()
    try:
        for name in archives:
            path = os.path.join(args.corpus, name + ".zip")
            if not os.path.isfile(path):
                raise SystemExit("run: no %s (run bench/make_corpus.sh)" % path)
            with zipfile.ZipFile(path) as zf:
                infos = zf.infolist()
            files = [i for i in infos if not i.is_dir()]
            usize = sum(i.file_size for i in files)
            with open(path, "rb") as f:            # into the page cache
                while f.read(1 << 22):
                    pass

            # times[mode][column] = [seconds per round]
            times = {m: {} for m in modes}
            rss = {m: {} for m in modes}
            labels = {m: {} for m in modes}
            fails = set()
            ref_times, ref_rss = [], []
            for r in range(args.pairs):
                print("run: %s round %d/%d (%.0f s so far)"
                      % (name, r + 1, args.pairs, time.time() - t_start),
                      file=sys.stderr, flush=True)
                for m in modes:
                    cmds = [("qelvo", "qelvo", qelvo_argv(args.qelvo, m, path,
                                                          outdir))]
                    cmds += peers(m, path, outdir)
                    if m == "test" and args.ref:
                        cmds.append(("ref", "libdeflate", [args.ref, path]))
                    if r % 2:
                        cmds.reverse()
                    for col, label, argv in cmds:
                        labels[m][col] = label
                        if m == "extract":
                            empty(outdir)
                        try:
                            secs, kib, cpu = timed(argv, env)
                        except Failed as e:
                            print("run: %s" % e, file=sys.stderr)
                            fails.add((m, col))
                            continue
                        if m == "extract" and r == 0:
                            got = tree_size(outdir)
                            if got != (len(files), usize):
                                print("run: %s extracted %d files, %d bytes; "
                                      "expected %d, %d" % (label, got[0], got[1],
                                                          len(files), usize),
                                      file=sys.stderr)
                                fails.add((m, col))
                        raw.append((name, m, label, r, secs, kib, cpu))
                        if col == "ref":
                            ref_times.append(secs)
                            ref_rss.append(kib)
                        else:
                            times[m].setdefault(col, []).append(secs)
                            rss[m].setdefault(col, []).append(kib)
            empty(outdir)

            for m in modes:
                cols = times[m]
                peer_cols = [c for c in cols if c != "qelvo" and (m, c) not in fails]
                q = cols.get("qelvo", []) if (m, "qelvo") not in fails else []
                best = min(peer_cols, key=lambda c: median(cols[c]), default=None)
                ratio = None
                if q and best and len(cols[best]) == len(q):
                    ratio = median([a / b for a, b in zip(q, cols[best])])
                rows.append(dict(archive=name, mb=usize / 1e6, mode=m,
                                 speed={c: usize / median(v) / 1e6
                                        for c, v in cols.items()
                                        if (m, c) not in fails},
                                 fails={c for mm, c in fails if mm == m},
                                 best=best, best_label=labels[m].get(best),
                                 ratio=ratio,
                                 rss={c: max(v) / 1024 for c, v in rss[m].items()}))
                # each ref run pairs with qelvo's test run of its round
                if m == "test" and args.ref and ref_times:
                    qt = cols.get("qelvo", [])
                    ratio = None
                    if qt and len(qt) == len(ref_times):
                        ratio = median([a / b for a, b in zip(qt, ref_times)])
                    rows.append(dict(archive=name, mb=usize / 1e6, mode="ref",
                                     speed={"qelvo": usize / median(qt) / 1e6
                                            if qt else None,
                                            "ref": usize / median(ref_times) / 1e6},
                                     fails=set(), best="ref",
                                     best_label="libdeflate", ratio=ratio,
                                     rss={"ref": max(ref_rss) / 1024}))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("load:  %.1f %.1f %.1f at the end; %.0f s in all"
          % (os.getloadavg() + (time.time() - t_start,)))
    print()
    print_table(rows)
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("archive,mode,program,round,seconds,peak_rss_kib,cpu_seconds\n")
            for rec in raw:
                f.write("%s,%s,%s,%d,%.4f,%d,%.4f\n" % rec)


def fmt(x, form="%.0f"):
    return "-" if x is None else form % x


def print_table(rows):
    head = ["archive", "MB", "mode", "qelvo", "7zz", "bsdtar", "python",
            "fastest peer", "ratio", "RSS qelvo", "RSS 7zz/bsdtar/py"]
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for r in rows:
        s = r["speed"]
        def cell(c):
            return "fail" if c in r["fails"] else fmt(s.get(c))
        if r["mode"] == "ref":
            best = "libdeflate %s" % fmt(s.get("ref"))
            peers_rss = "%.1f (libdeflate)" % r["rss"]["ref"]
            cells = [r["archive"], "%.0f" % r["mb"], "ref", fmt(s.get("qelvo")),
                     "", "", "", best, fmt(r["ratio"], "%.2f"), "", peers_rss]
        else:
            best = "-" if r["best"] is None else "%s %s" % (
                r["best_label"], fmt(s.get(r["best"])))
            peers_rss = "/".join(fmt(r["rss"].get(c), "%.1f")
                                 for c in ("7zz", "bsdtar", "python"))
            cells = [r["archive"], "%.0f" % r["mb"], r["mode"], cell("qelvo"),
                     cell("7zz"), cell("bsdtar"),
                     cell("python") if r["mode"] != "pipe" else "",
                     best, fmt(r["ratio"], "%.2f"),
                     fmt(r["rss"].get("qelvo"), "%.1f"), peers_rss]
        print("| " + " | ".join(cells) + " |")
    print()
    print("MB/s of uncompressed output (MB = 10^6 bytes), medians over the "
          "rounds; ratio = median over the rounds of qelvo's time / the "
          "fastest peer's time in that round (below 1: qelvo is faster); "
          "ref: libdeflate raw inflate + CRC-32 against qelvo -t -qq, "
          "ratio = qelvo's time / libdeflate's; RSS = peak resident set, MiB.")
    print("Modes: test = qelvo -t -qq | 7zz t -mmt=1 | bsdtar -xOf >/dev/null "
          "| zipfile testzip();  pipe = qelvo -p | 7zz x -so -mmt=1 | "
          "bsdtar -xOf, all >/dev/null;  extract = qelvo -o -qq -d | "
          "7zz x -mmt=1 | bsdtar -xf | zipfile extractall(), on tmpfs.")


if __name__ == "__main__":
    main()
