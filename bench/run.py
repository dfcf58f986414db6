#!/usr/bin/env python3
"""Time qelvo against single-threaded peers on the corpus of make_corpus.sh.

Started by bench/run.sh (see there for the options).  Every program runs as
a whole process, its output to /dev/null (extraction into an emptied
directory on tmpfs).  The peers and qelvo's one-core runs are pinned, with
this driver, to one core; qelvo's threaded runs (the default thread count,
and the scaling table's QELVO_THREADS=N) run on a set of cores, by default
every core the driver was started on.  In each round all of qelvo's runs
and the peers of a mode run one after the other, the order reversed in
every other round, so that each of them sees the same state of the machine;
the figures are medians over the rounds, and every ratio or speedup is the
median of the rounds' own ratios of two times.
"""

import argparse
import contextlib
import datetime
import hashlib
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
# one: qelvo on one core against the peers; ref: libdeflate against qelvo's
# one-core -t; threads: qelvo with its default thread count against the same
# peers; scale: qelvo at QELVO_THREADS=1, 2, 4, ... and the default.
ROWS = ["one", "ref", "threads", "scale"]
SCALE_ARCHIVES = ["mixed", "mixed-7z", "text", "text-7z", "small", "small-7z"]
SCALE_MODES = ["test", "extract"]
# 16: the thread count the memory target is set at.
SCALE_THREADS = [1, 2, 4, 8, 16]
PEERS = ("7zz", "bsdtar", "python")
# Without QELVO_THREADS the program takes the CPUs it may run on, at most
# this many (--thread-cap for a binary with another bound): the thread count
# its default rows are labelled with.
THREAD_CAP = 8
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


def base_name(archive):
    """The tree an archive holds: mixed-7z.zip holds the mixed tree."""
    return archive[:-3] if archive.endswith("-7z") else archive


def ratio_target(mode, archive, cores):
    """The ratio to the fastest single-threaded peer that qelvo with its
    default threads is to reach on `cores` cores, or None where none is set."""
    base = base_name(archive)
    if base not in ("mixed", "text", "small"):
        return None
    if mode == "test":
        return 0.125 if cores >= 8 else 0.5 / (0.7 * cores)
    if cores < 8:
        return None
    if mode == "extract":
        return 0.35 if base == "small" else 0.25
    if mode == "pipe" and base != "small":
        return 0.25
    return None


def rss_limit(threads):
    """Peak RSS allowed (MiB) with this many threads: 16 for one, 64 up to
    sixteen."""
    if threads == 1:
        return 16
    return 64 if threads <= 16 else None


def parse_cpus(text):
    """A CPU list as taskset takes it ("0-7,10,12-13") as a set."""
    cpus = set()
    for part in text.split(","):
        if not part:
            continue
        lo, dash, hi = part.partition("-")
        try:
            first, last = int(lo), int(hi) if dash else int(lo)
        except ValueError:
            raise SystemExit("run: bad CPU list %r" % text)
        if first < 0 or last < first:
            raise SystemExit("run: bad CPU list %r" % text)
        cpus.update(range(first, last + 1))
    if not cpus:
        raise SystemExit("run: empty CPU list %r" % text)
    return cpus


def cpus_text(cpus):
    """The shortest CPU list for a set: {0,1,2,5} is "0-2,5"."""
    parts = []
    for c in sorted(cpus):
        if parts and parts[-1][1] == c - 1:
            parts[-1][1] = c
        else:
            parts.append([c, c])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in parts)


def parse_list(text, known, what):
    items = [x for x in text.split(",") if x]
    for x in items:
        if x not in known:
            raise SystemExit("run: unknown %s %s (%s)" % (what, x, ", ".join(known)))
    return items


class Failed(Exception):
    pass


class Runner:
    """Spawns every program: pinned to the driver's core, or with `cpus`
    given, on that set (the child inherits the driver's affinity at the
    spawn, which is then set back)."""

    def __init__(self, core):
        self.core = core

    @contextlib.contextmanager
    def on(self, cpus):
        if cpus is None:
            yield
            return
        os.sched_setaffinity(0, cpus)
        try:
            yield
        finally:
            os.sched_setaffinity(0, {self.core})

    def timed(self, argv, env, cpus=None):
        """Wall seconds, peak RSS (KiB) and CPU seconds of one run of argv,
        stdin and stdout on /dev/null.  The peak RSS comes from
        /usr/bin/time, which forks the program from its own small process: a
        child spawned from this driver would inherit the driver's high-water
        mark."""
        with tempfile.TemporaryFile() as err, \
                tempfile.NamedTemporaryFile("r") as peak:
            actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                       (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                       (os.POSIX_SPAWN_DUP2, err.fileno(), 2)]
            full = [TIME, "-f", "%M", "-o", peak.name] + argv
            with self.on(cpus):
                t0 = time.perf_counter()
                pid = os.posix_spawn(TIME, full, env, file_actions=actions)
            _, status, ru = os.wait4(pid, 0)
            secs = time.perf_counter() - t0
            if status != 0:
                err.seek(0)
                raise Failed("%s: status %d\n%s"
                             % (" ".join(argv), os.waitstatus_to_exitcode(status),
                                err.read(2000).decode(errors="replace")))
            kib = int(peak.read().split()[-1])
        return secs, kib, ru.ru_utime + ru.ru_stime

    def digest(self, argv, env, cpus=None):
        """Length and SHA-256 of what argv writes to standard output."""
        h = hashlib.sha256()
        n = 0
        with self.on(cpus):
            p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with p:
            while True:
                b = p.stdout.read(1 << 20)
                if not b:
                    break
                n += len(b)
                h.update(b)
            err = p.stderr.read(2000)
        if p.returncode != 0:
            raise Failed("%s: status %d\n%s" % (" ".join(argv), p.returncode,
                                                err.decode(errors="replace")))
        return n, h.hexdigest()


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
    xs = list(xs)
    return statistics.median(xs) if xs else None


def paired(a, b):
    """Median over the rounds both ran of a's time / b's time ({round:
    seconds} each)."""
    return median(a[r] / b[r] for r in sorted(set(a) & set(b)))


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


class Result:
    """Every run of one archive in one mode, by column: {round: value}."""

    def __init__(self, archive, mode, mb):
        self.archive, self.mode, self.mb = archive, mode, mb
        self.times, self.rss, self.cpu = {}, {}, {}
        self.labels, self.fails = {}, set()

    def add(self, col, r, secs, kib, cpu):
        self.times.setdefault(col, {})[r] = secs
        self.rss.setdefault(col, {})[r] = kib
        self.cpu.setdefault(col, {})[r] = cpu

    def ok(self, col):
        return col in self.times and col not in self.fails

    def speed(self, col):
        return self.mb / median(self.times[col].values()) if self.ok(col) else None

    def peak(self, col):
        """Highest peak RSS over the rounds, MiB."""
        return max(self.rss[col].values()) / 1024 if self.ok(col) else None

    def busy(self, col):
        """Median CPU time / wall time: how many cores the run kept busy."""
        if not self.ok(col):
            return None
        t = self.times[col]
        return median(self.cpu[col][r] / t[r] for r in t)

    def best_peer(self):
        cols = [c for c in PEERS if self.ok(c)]
        return min(cols, key=lambda c: median(self.times[c].values()),
                   default=None)

    def ratio(self, a, b):
        if a is None or b is None or not (self.ok(a) and self.ok(b)):
            return None
        return paired(self.times[a], self.times[b])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-a", "--archives")
    ap.add_argument("-m", "--modes", default=",".join(MODES))
    ap.add_argument("-R", "--rows")
    ap.add_argument("-n", "--pairs", type=int)
    ap.add_argument("-q", "--qelvo", required=True)
    ap.add_argument("-C", "--corpus", required=True)
    ap.add_argument("-c", "--core", type=int)
    ap.add_argument("-P", "--cpus")
    ap.add_argument("-s", "--scale-archives", default=",".join(SCALE_ARCHIVES))
    ap.add_argument("-t", "--threads", default=",".join(map(str, SCALE_THREADS)))
    ap.add_argument("-d", "--tmpdir", default="/dev/shm")
    ap.add_argument("-r", "--ref", default="")
    ap.add_argument("--thread-cap", type=int, default=THREAD_CAP)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--csv", default="")
    args = ap.parse_args()

    if args.quick:
        args.archives = args.archives or "mixed,small"
        args.rows = args.rows or "one,threads,scale"
        args.pairs = args.pairs or 1
    archives = parse_list(args.archives or ",".join(ARCHIVES), ARCHIVES, "archive")
    modes = parse_list(args.modes, MODES, "mode")
    rows_on = set(parse_list(args.rows or ",".join(ROWS), ROWS, "row kind"))
    scale_archives = set(parse_list(args.scale_archives, ARCHIVES, "archive"))
    pairs = args.pairs or 5
    try:
        scale_threads = sorted({1} | {int(x) for x in args.threads.split(",") if x})
    except ValueError:
        raise SystemExit("run: bad thread list %r" % args.threads)
    if not all(1 <= n <= 256 for n in scale_threads):
        raise SystemExit("run: thread counts are 1 to 256")
    if not args.ref:
        rows_on.discard("ref")

    allowed = os.sched_getaffinity(0)
    core = max(allowed) if args.core is None else args.core
    cpus = allowed if args.cpus is None else parse_cpus(args.cpus)
    if core not in allowed or not cpus <= allowed:
        raise SystemExit("run: this process may only run on CPUs %s"
                         % cpus_text(allowed))
    os.sched_setaffinity(0, {core})
    runner = Runner(core)
    default_threads = min(len(cpus), args.thread_cap)

    env_one = dict(os.environ, QELVO_THREADS="1", LC_ALL="C")
    env_all = dict(env_one)
    del env_all["QELVO_THREADS"]

    def commands(mode, path, outdir, name):
        """(column, label, argv, env, cpus) of every run of a round."""
        argv = qelvo_argv(args.qelvo, mode, path, outdir)
        threaded = "threads" in rows_on
        scaled = ("scale" in rows_on and mode in SCALE_MODES
                  and name in scale_archives)
        cmds = []
        if "one" in rows_on or ("ref" in rows_on and mode == "test"):
            cmds.append(("qelvo", "qelvo", argv, env_one, None))
        if threaded or scaled:
            cmds.append(("qelvo-all", "qelvo T=default", argv, env_all, cpus))
        if scaled:
            for n in scale_threads:
                cmds.append(("qelvo-t%d" % n, "qelvo T=%d" % n, argv,
                             dict(env_all, QELVO_THREADS=str(n)), cpus))
        if "one" in rows_on or threaded:
            cmds += [(c, l, a, env_one, None) for c, l, a in peers(mode, path, outdir)]
        if mode == "test" and "ref" in rows_on:
            cmds.append(("ref", "libdeflate", [args.ref, path], env_one, None))
        return cmds

    work = tempfile.mkdtemp(prefix="qelvo-bench-", dir=args.tmpdir)
    outdir = os.path.join(work, "x")

    print("date:  %s" % datetime.datetime.now(datetime.timezone.utc)
          .strftime("%Y-%m-%d %H:%M UTC"))
    print("CPU:   %s, %d cores (%s); one-core runs on core %d; threaded runs "
          "on cores %s (%d; default threads %d)"
          % (cpu_model(), os.cpu_count(), platform.machine(), core,
             cpus_text(cpus), len(cpus), default_threads))
    print("load:  %.1f %.1f %.1f (1, 5, 15 min) at the start"
          % os.getloadavg())
    print("qelvo: %s (%s)" % (args.qelvo, build_type(args.qelvo)))
    print("peers: %s; %s; Python %s zlib %s"
          % (version(["7zz"]), version(["bsdtar", "--version"]),
             platform.python_version(), zlib.ZLIB_RUNTIME_VERSION))
    print("pairs: %d; rows %s; extraction into %s"
          % (pairs, ",".join(r for r in ROWS if r in rows_on), work))
    sys.stdout.flush()

    results = []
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
            # Into the page cache, the same way for every archive: pages
            # left there by the many small writes that made the file are
            # small ones, which cost the kernel twice as much to read from
            # as those of one sequential read (seen on the stored archives:
            # 44 against 32 ms for the same work).
            with open(path, "rb") as f:
                with contextlib.suppress(AttributeError, OSError):
                    os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
                while f.read(1 << 22):
                    pass

            res = {m: Result(name, m, usize / 1e6) for m in modes}
            if "pipe" in modes and "threads" in rows_on:
                serial = ("qelvo", "qelvo",
                          qelvo_argv(args.qelvo, "pipe", path, outdir), env_one, None)
                check_pipe(runner, res["pipe"], path, usize, [serial] + [
                    c for c in commands("pipe", path, outdir, name)
                    if c[0].startswith("qelvo-")])
            for r in range(pairs):
                print("run: %s round %d/%d (%.0f s so far)"
                      % (name, r + 1, pairs, time.time() - t_start),
                      file=sys.stderr, flush=True)
                for m in modes:
                    cmds = commands(m, path, outdir, name)
                    if r % 2:
                        cmds.reverse()
                    for col, label, argv, env, on in cmds:
                        res[m].labels[col] = label
                        if col in res[m].fails:
                            continue
                        if m == "extract":
                            empty(outdir)
                        try:
                            secs, kib, cpu = runner.timed(argv, env, on)
                        except Failed as e:
                            print("run: %s" % e, file=sys.stderr)
                            res[m].fails.add(col)
                            continue
                        if m == "extract" and r == 0:
                            got = tree_size(outdir)
                            if got != (len(files), usize):
                                print("run: %s extracted %d files, %d bytes; "
                                      "expected %d, %d" % (label, got[0], got[1],
                                                          len(files), usize),
                                      file=sys.stderr)
                                res[m].fails.add(col)
                        raw.append((name, m, label, r, secs, kib, cpu))
                        res[m].add(col, r, secs, kib, cpu)
            empty(outdir)
            results += [res[m] for m in modes]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("load:  %.1f %.1f %.1f at the end; %.0f s in all"
          % (os.getloadavg() + (time.time() - t_start,)))
    print()
    if "one" in rows_on or "ref" in rows_on:
        print_table(results, rows_on)
    if "threads" in rows_on:
        print_threads(results, len(cpus), default_threads)
    if "scale" in rows_on:
        print_scaling(results, scale_threads, default_threads, len(cpus))
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("archive,mode,program,round,seconds,peak_rss_kib,cpu_seconds\n")
            for rec in raw:
                f.write("%s,%s,%s,%d,%.4f,%d,%.4f\n" % rec)


def check_pipe(runner, res, path, usize, cmds):
    """Once per archive, untimed: every qelvo run of the pipe mode writes the
    bytes of the one-thread run (the first of cmds), as many as the members
    hold.  A run that does not is marked failed and left out of the rounds."""
    seen = {}
    for col, label, argv, env, on in cmds:
        res.labels[col] = label
        try:
            n, digest = runner.digest(argv, env, on)
        except Failed as e:
            print("run: %s" % e, file=sys.stderr)
            res.fails.add(col)
            continue
        seen[col] = digest
        if n != usize:
            print("run: %s -p %s wrote %d bytes; expected %d"
                  % (label, path, n, usize), file=sys.stderr)
            res.fails.add(col)
    first = cmds[0][0]
    for col, digest in seen.items():
        if first in seen and digest != seen[first]:
            print("run: %s -p %s wrote other bytes than %s"
                  % (res.labels[col], path, res.labels[first]), file=sys.stderr)
            res.fails.add(col)


def fmt(x, form="%.0f"):
    return "-" if x is None else form % x


def verdict(value, limit, below=True):
    """"met" or "missed" for a figure against its target."""
    if value is None or limit is None:
        return "-"
    return "met" if (value <= limit if below else value >= limit) else "missed"


def print_markdown(head, body):
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for cells in body:
        print("| " + " | ".join(cells) + " |")
    print()


def print_table(results, rows_on):
    head = ["archive", "MB", "mode", "qelvo", "7zz", "bsdtar", "python",
            "fastest peer", "ratio", "RSS qelvo", "RSS 7zz/bsdtar/py"]
    body = []
    for res in results:
        def cell(c):
            return "fail" if c in res.fails else fmt(res.speed(c))
        best = res.best_peer()
        if "one" in rows_on:
            best_cell = "-" if best is None else "%s %s" % (
                res.labels[best], fmt(res.speed(best)))
            peers_rss = "/".join(fmt(res.peak(c), "%.1f") for c in PEERS)
            body.append([res.archive, "%.0f" % res.mb, res.mode, cell("qelvo"),
                         cell("7zz"), cell("bsdtar"),
                         cell("python") if res.mode != "pipe" else "",
                         best_cell, fmt(res.ratio("qelvo", best), "%.2f"),
                         fmt(res.peak("qelvo"), "%.1f"), peers_rss])
        # each ref run pairs with qelvo's test run of its round
        if res.mode == "test" and "ref" in rows_on and "ref" in res.times:
            body.append([res.archive, "%.0f" % res.mb, "ref", cell("qelvo"),
                         "", "", "", "libdeflate %s" % cell("ref"),
                         fmt(res.ratio("qelvo", "ref"), "%.2f"), "",
                         "%s (libdeflate)" % fmt(res.peak("ref"), "%.1f")])
    print("One core (QELVO_THREADS=1, everything pinned to one core):")
    print()
    print_markdown(head, body)
    print("MB/s of uncompressed output (MB = 10^6 bytes), medians over the "
          "rounds; ratio = median over the rounds of qelvo's time / the "
          "fastest peer's time in that round (below 1: qelvo is faster); "
          "ref: libdeflate raw inflate + CRC-32 against qelvo -t -qq, "
          "ratio = qelvo's time / libdeflate's; RSS = peak resident set, MiB.")
    print("Modes: test = qelvo -t -qq | 7zz t -mmt=1 | bsdtar -xOf >/dev/null "
          "| zipfile testzip();  pipe = qelvo -p | 7zz x -so -mmt=1 | "
          "bsdtar -xOf, all >/dev/null;  extract = qelvo -o -qq -d | "
          "7zz x -mmt=1 | bsdtar -xf | zipfile extractall(), on tmpfs.")
    print()


def print_threads(results, cores, threads):
    head = ["archive", "MB", "mode", "threads", "qelvo", "fastest peer",
            "ratio", "target", "1 thread", "speedup", "CPU/wall",
            "RSS 1 thread/default", "RSS target 16/64"]
    body = []
    for res in results:
        best = res.best_peer()
        ratio = res.ratio("qelvo-all", best)
        speedup = res.ratio("qelvo", "qelvo-all")
        if base_name(res.archive) == "big":
            # one large member: no slower than on one thread
            one = "qelvo" if res.ok("qelvo") else "qelvo-t1"
            target = "speedup >= 1 %s" % verdict(res.ratio(one, "qelvo-all"),
                                                 1, below=False)
        else:
            limit = ratio_target(res.mode, res.archive, cores)
            target = "-" if limit is None else "<= %.3g %s" % (
                limit, verdict(ratio, limit))
        body.append([res.archive, "%.0f" % res.mb, res.mode, str(threads),
                     "fail" if "qelvo-all" in res.fails
                     else fmt(res.speed("qelvo-all")),
                     "-" if best is None else "%s %s" % (
                         res.labels[best], fmt(res.speed(best))),
                     fmt(ratio, "%.3f"), target,
                     fmt(res.speed("qelvo")), fmt(speedup, "%.2f"),
                     fmt(res.busy("qelvo-all"), "%.1f"),
                     "%s/%s" % (fmt(res.peak("qelvo"), "%.1f"),
                                fmt(res.peak("qelvo-all"), "%.1f")),
                     "%s/%s" % (verdict(res.peak("qelvo"), rss_limit(1)),
                                verdict(res.peak("qelvo-all"),
                                        rss_limit(threads)))])
    print("Default threads (QELVO_THREADS unset, %d cores; the peers on one "
          "core):" % cores)
    print()
    print_markdown(head, body)
    print("qelvo = MB/s with the default threads; ratio = median over the "
          "rounds of its time / the fastest single-threaded peer's time in "
          "that round; target: the ratio to reach (on the big archives: no "
          "slower than one thread); 1 thread = MB/s of the one-core run, "
          "speedup = its time / the default run's; CPU/wall = user+system "
          "time / wall time of the default run; RSS in MiB, the one-core run "
          "and the default run, targets 16 MiB with one thread, 64 MiB up to "
          "16 threads.")
    print()


def print_scaling(results, counts, default_threads, cores):
    head = ["archive", "MB", "mode", "threads", "MB/s", "speedup",
            "speedup/threads", "target", "CPU/wall", "RSS", "RSS target"]
    body = []
    for res in results:
        if "qelvo-t1" not in res.times and "qelvo-t1" not in res.fails:
            continue
        cols = [("qelvo-t%d" % n, str(n), n) for n in counts]
        cols.append(("qelvo-all", "all (%d)" % default_threads, default_threads))
        for col, label, n in cols:
            speedup = res.ratio("qelvo-t1", col)
            per = None if speedup is None else speedup / n
            target = "-"
            if base_name(res.archive) == "mixed" and 1 < n <= 8:
                target = ">= 0.7 %s" % verdict(per, 0.7, below=False)
            body.append([res.archive, "%.0f" % res.mb, res.mode, label,
                         "fail" if col in res.fails else fmt(res.speed(col)),
                         fmt(speedup, "%.2f"), fmt(per, "%.2f"), target,
                         fmt(res.busy(col), "%.1f"), fmt(res.peak(col), "%.1f"),
                         "-" if rss_limit(n) is None else "<= %d %s" % (
                             rss_limit(n), verdict(res.peak(col), rss_limit(n)))])
    print("Scaling (QELVO_THREADS=N, all on cores of the same %d-core set):"
          % cores)
    print()
    print_markdown(head, body)
    print("MB/s from the median time; speedup = median over the rounds of "
          "the 1-thread time / the N-thread time; target: speedup/threads at "
          "least 0.7 up to 8 threads on mixed; CPU/wall = user+system time / "
          "wall time; RSS = peak resident set, MiB, target 16 MiB with one "
          "thread, 64 MiB up to 16.")
    print()


if __name__ == "__main__":
    main()
