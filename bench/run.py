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
import pty
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import member_streams  # noqa: E402

ARCHIVES = ["mixed", "mixed-7z", "text", "text-7z", "small", "small-7z",
            "big", "big-7z", "stored", "stored-7z"]
# The archives of make_corpus.sh's other methods and of encryption: asked
# for by name (-a), never part of the default run.
METHODS = ["deflate64", "bzip2", "lzma", "xz", "zstd"]
CRYPT_ARCHIVES = ["mixed-crypt", "mixed-aes"]
METHOD_ARCHIVES = ["%s-%s" % (t, m) for t in ("mixed", "text") for m in METHODS]
# The big member in the other methods decoded on several threads.
BIG_METHOD_ARCHIVES = ["big-deflate64", "big-bzip2", "big-xz"]
KNOWN = ARCHIVES + CRYPT_ARCHIVES + METHOD_ARCHIVES + BIG_METHOD_ARCHIVES
# How qelvo is given the password of an encrypted archive: at the prompt,
# through a pseudo-terminal (what a person does), or from a descriptor
# (QELVO_PASSWORD_FD, which costs nothing to answer); --password-by sets one
# for all.  Each encrypted archive is paired, round by round, with the same
# tree and deflate level unencrypted (its twin).
PASSWORD = "qelvo-bench"
PASSWORD_BY = {"mixed-crypt": "pty", "mixed-aes": "fd"}
TWIN = {"mixed-crypt": "mixed-7z", "mixed-aes": "mixed-7z"}
# qelvo's one-thread time on the encrypted archive over the twin's that each
# cipher aims at.
CRYPT_TARGET = {"mixed-crypt": 1.15, "mixed-aes": 1.3}
# The methods that Python's zipfile reads (it is left out elsewhere, and on
# encrypted archives, whose traditional cipher it runs in pure Python).
PYTHON_READS = {"deflate", "bzip2", "lzma"}
MODES = ["test", "pipe", "extract"]
# one: qelvo on one core against the peers; ref: libdeflate against qelvo's
# one-core -t; threads: qelvo with its default thread count against the same
# peers; scale: qelvo at QELVO_THREADS=1, 2, 4, ... and the default.
# lib: the method's own command-line decoder (bzip2 -dc, xz -dc, zstd -dc)
# on the members' data, against qelvo's one-core -t.
ROWS = ["one", "ref", "lib", "threads", "scale"]
SCALE_ARCHIVES = ["mixed", "mixed-7z", "text", "text-7z", "small", "small-7z",
                  "mixed-crypt", "mixed-aes", "big", "big-7z"] + METHOD_ARCHIVES + \
    BIG_METHOD_ARCHIVES
SCALE_MODES = ["test", "extract"]
# One large member is decoded in chunks on the threads: its scaling table
# has standard output too.
BIG_SCALE_MODES = ["test", "pipe", "extract"]
# Such a member takes the CPUs up to this many by default.
BIG_THREAD_CAP = 16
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


def method_name(name):
    """The method of a corpus archive by its name: mixed-bzip2 is bzip2."""
    tail = name.rpartition("-")[2]
    return tail if tail in METHODS else "deflate"


def peers(mode, archive, outdir, name="", password=None):
    """(column, label, argv) of each peer of a mode."""
    pw7 = ["-p" + password] if password else []
    pwtar = ["--passphrase", password] if password else []
    python = password is None and method_name(name) in PYTHON_READS
    if mode == "test":
        out = [("7zz", "7zz t", ["7zz", "t", "-mmt=1", "-bd"] + pw7 + [archive]),
               ("bsdtar", "bsdtar -xOf", ["bsdtar"] + pwtar + ["-xOf", archive])]
        if python:
            out.append(("python", "testzip", [PY, "-c", TESTZIP, archive]))
        return out
    if mode == "pipe":
        return [("7zz", "7zz x -so", ["7zz", "x", "-so", "-mmt=1", "-bd"] + pw7
                 + [archive]),
                ("bsdtar", "bsdtar -xOf", ["bsdtar"] + pwtar + ["-xOf", archive])]
    out = [("7zz", "7zz x", ["7zz", "x", "-mmt=1", "-bd", "-y", "-o" + outdir]
            + pw7 + [archive]),
           ("bsdtar", "bsdtar -xf", ["bsdtar"] + pwtar + ["-xf", archive, "-C",
                                                          outdir])]
    if python:
        out.append(("python", "extractall", [PY, "-c", EXTRACTALL, archive,
                                             outdir]))
    return out


def qelvo_argv(qelvo, mode, archive, outdir):
    if mode == "test":
        return [qelvo, "-t", "-qq", archive]
    if mode == "pipe":
        return [qelvo, "-p", archive]
    return [qelvo, "-o", "-qq", archive, "-d", outdir]


def base_name(archive):
    """The tree an archive holds: mixed-7z.zip and mixed-crypt.zip hold the
    mixed tree."""
    return archive.partition("-")[0]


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
        return 0.15 if base == "small" else 0.10
    if mode == "pipe" and base != "small":
        return 0.25
    return None


def write_gzip(archive, out):
    """The archive's one deflated member as a gzip file at out."""
    with zipfile.ZipFile(archive) as zf, open(archive, "rb") as f:
        info = [i for i in zf.infolist() if not i.is_dir()][0]
        f.seek(info.header_offset)
        head = f.read(30)
        nlen, xlen = struct.unpack("<HH", head[26:30])
        f.seek(info.header_offset + 30 + nlen + xlen)
        with open(out, "wb") as o:
            o.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")
            left = info.compress_size
            while left:
                piece = f.read(min(left, 1 << 22))
                o.write(piece)
                left -= len(piece)
            o.write(struct.pack("<II", info.CRC, info.file_size & 0xFFFFFFFF))
    return out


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


class Skipped(Exception):
    """qelvo ran to its end but skipped members (a method or cipher it does
    not decode): its time is not that of the work."""

    def __init__(self, count):
        super().__init__("%d members skipped" % count)
        self.count = count


def check_status(argv, code, err):
    """Raise Failed or Skipped for a run whose exit status (negative: the
    signal that ended it) is not 0; err is its standard error."""
    if code == 0:
        return
    skips = err.count(b"   skipping: ")
    # status 1 is a warning: with skipped members and nothing worse
    if code == 1 and skips:
        raise Skipped(skips)
    raise Failed("%s: status %d\n%s" % (" ".join(argv), code,
                                        err[:2000].decode(errors="replace")))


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

    def timed(self, argv, env, cpus=None, password=None):
        """Wall seconds, peak RSS (KiB) and CPU seconds of one run of argv,
        stdin and stdout on /dev/null.  The peak RSS comes from
        /usr/bin/time, which forks the program from its own small process: a
        child spawned from this driver would inherit the driver's high-water
        mark.  password: (how, text) for qelvo on an encrypted archive, how
        being "pty" (the driver answers the prompt on a pseudo-terminal, the
        program's controlling terminal) or "fd" (QELVO_PASSWORD_FD=3, a file
        open on descriptor 3)."""
        if password and password[0] == "pty":
            return self.timed_pty(argv, env, cpus, password[1])
        with tempfile.TemporaryFile() as err, \
                tempfile.NamedTemporaryFile("r") as peak, \
                tempfile.NamedTemporaryFile("w") as pw:
            actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                       (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                       (os.POSIX_SPAWN_DUP2, err.fileno(), 2)]
            if password:
                pw.write(password[1] + "\n")
                pw.flush()
                actions.append((os.POSIX_SPAWN_OPEN, 3, pw.name, os.O_RDONLY, 0))
                env = dict(env, QELVO_PASSWORD_FD="3")
            full = [TIME, "-f", "%M", "-o", peak.name] + argv
            with self.on(cpus):
                t0 = time.perf_counter()
                pid = os.posix_spawn(TIME, full, env, file_actions=actions)
            _, status, ru = os.wait4(pid, 0)
            secs = time.perf_counter() - t0
            err.seek(0)
            check_status(argv, os.waitstatus_to_exitcode(status),
                         err.read(1 << 20))
            kib = int(peak.read().split()[-1])
        return secs, kib, ru.ru_utime + ru.ru_stime

    def timed_pty(self, argv, env, cpus, password):
        """timed() with a pseudo-terminal as the controlling terminal and
        standard error, where the prompt shows: the driver types the
        password at the first prompt, as a person would, and a second prompt
        (a wrong password) fails the run."""
        with tempfile.NamedTemporaryFile("r") as peak:
            full = [TIME, "-f", "%M", "-o", peak.name] + argv
            with self.on(cpus):
                t0 = time.perf_counter()
                pid, master = pty.fork()
                if pid == 0:
                    try:
                        null = os.open(os.devnull, os.O_RDWR)
                        os.dup2(null, 0)
                        os.dup2(null, 1)
                        os.execve(TIME, full, env)
                    finally:
                        os._exit(127)
            seen, prompts = b"", 0
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:     # EIO: the last holder of the terminal ended
                    break
                if not chunk:
                    break
                seen += chunk
                if seen.count(b"password: ") > prompts:
                    prompts += 1
                    os.write(master, (password if prompts == 1 else "") .encode()
                             + b"\r")
            _, status, ru = os.wait4(pid, 0)
            secs = time.perf_counter() - t0
            os.close(master)
            check_status(argv, os.waitstatus_to_exitcode(status), seen)
            if prompts != 1:
                raise Failed("%s: %d password prompts" % (" ".join(argv), prompts))
            kib = int(peak.read().split()[-1])
        return secs, kib, ru.ru_utime + ru.ru_stime

    def digest(self, argv, env, cpus=None, password=None):
        """Length and SHA-256 of what argv writes to standard output (the
        password, if any, from a descriptor)."""
        h = hashlib.sha256()
        n = 0
        with tempfile.TemporaryFile() as err, \
                tempfile.TemporaryFile("w+") as pw:
            fds = ()
            if password:
                pw.write(password[1] + "\n")
                pw.flush()
                pw.seek(0)
                env = dict(env, QELVO_PASSWORD_FD=str(pw.fileno()))
                fds = (pw.fileno(),)
            with self.on(cpus):
                p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=err,
                                     pass_fds=fds)
            with p:
                while True:
                    b = p.stdout.read(1 << 20)
                    if not b:
                        break
                    n += len(b)
                    h.update(b)
            err.seek(0)
            check_status(argv, p.returncode, err.read(1 << 20))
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
        self.labels, self.fails, self.skipped = {}, set(), {}
        # the bytes the method decoder's files hold (stored members left out)
        self.lib_mb = mb

    def add(self, col, r, secs, kib, cpu):
        self.times.setdefault(col, {})[r] = secs
        self.rss.setdefault(col, {})[r] = kib
        self.cpu.setdefault(col, {})[r] = cpu

    def ok(self, col):
        return (col in self.times and col not in self.fails
                and col not in self.skipped)

    def cell(self, col, form="%.0f"):
        """MB/s of a column, or what kept it from having one."""
        if col in self.fails:
            return "fail"
        if col in self.skipped:
            return "skipped %d" % self.skipped[col]
        return fmt(self.speed(col), form)

    def speed(self, col):
        mb = self.lib_mb if col == "lib" else self.mb
        return mb / median(self.times[col].values()) if self.ok(col) else None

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
    ap.add_argument("--password", default=PASSWORD)
    ap.add_argument("--password-by", choices=("pty", "fd"))
    args = ap.parse_args()

    if args.quick:
        args.archives = args.archives or "mixed,small"
        args.rows = args.rows or "one,threads,scale"
        args.pairs = args.pairs or 1
    archives = parse_list(args.archives or ",".join(ARCHIVES), KNOWN, "archive")
    modes = parse_list(args.modes, MODES, "mode")
    rows_on = set(parse_list(args.rows or ",".join(ROWS), ROWS, "row kind"))
    scale_archives = set(parse_list(args.scale_archives, KNOWN, "archive"))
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

    # The big archives' member as a gzip file, for igzip's rows.
    gzip_of = {}

    def password_of(name):
        """(how, text) for qelvo on an encrypted archive, else None."""
        if name not in PASSWORD_BY:
            return None
        return (args.password_by or PASSWORD_BY[name], args.password)

    def commands(mode, path, outdir, name, lib=None):
        """(column, label, argv, env, cpus, password) of every run of a
        round; lib: the method decoder's command line, if it has one."""
        argv = qelvo_argv(args.qelvo, mode, path, outdir)
        pw = password_of(name)
        threaded = "threads" in rows_on
        scaled = ("scale" in rows_on and name in scale_archives and mode in (
            BIG_SCALE_MODES if base_name(name) == "big" else SCALE_MODES))
        cmds = []
        if "one" in rows_on or (mode == "test" and (
                "ref" in rows_on or ("lib" in rows_on and lib))):
            cmds.append(("qelvo", "qelvo", argv, env_one, None, pw))
        if threaded or scaled:
            cmds.append(("qelvo-all", "qelvo T=default", argv, env_all, cpus, pw))
        if scaled:
            for n in scale_threads:
                cmds.append(("qelvo-t%d" % n, "qelvo T=%d" % n, argv,
                             dict(env_all, QELVO_THREADS=str(n)), cpus, pw))
        if name in TWIN and ("one" in rows_on or threaded):
            # the unencrypted twin in the same rounds, for the paired ratio
            plain = qelvo_argv(args.qelvo, mode, os.path.join(
                args.corpus, TWIN[name] + ".zip"), outdir)
            if "one" in rows_on:
                cmds.append(("plain", "qelvo " + TWIN[name], plain, env_one,
                             None, None))
            if threaded:
                cmds.append(("plain-all", "qelvo T=default " + TWIN[name],
                             plain, env_all, cpus, None))
        if "one" in rows_on or threaded:
            cmds += [(c, l, a, env_one, None, None) for c, l, a in
                     peers(mode, path, outdir, name, pw and pw[1])]
        if scaled and mode == "test" and name in gzip_of:
            cmds.append(("igzip", "igzip -d", ["igzip", "-d", "-c", gzip_of[name]],
                         env_one, None, None))
        if mode == "test" and "ref" in rows_on and method_name(name) == "deflate":
            cmds.append(("ref", "libdeflate", [args.ref, path], env_one, None,
                         None))
        if mode == "test" and "lib" in rows_on and lib:
            cmds.append(("lib", lib_label(lib), lib, env_one, None, None))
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

            if name in TWIN and not os.path.isfile(
                    os.path.join(args.corpus, TWIN[name] + ".zip")):
                raise SystemExit("run: no %s.zip, the twin of %s (run "
                                 "bench/make_corpus.sh)" % (TWIN[name], name))
            # the method decoder's files, on tmpfs beside the extraction
            lib = None
            method = member_streams.method_of(path)
            if "lib" in rows_on and method in member_streams.EXTENSION:
                streams = os.path.join(work, "streams")
                empty(streams)
                paths, lib_bytes = member_streams.write(path, streams)
                lib = member_streams.argv(paths)
                if not check_lib(runner, lib, env_one, lib_bytes):
                    lib = None

            if (base_name(name) == "big" and "scale" in rows_on and name in scale_archives
                    and "test" in modes and shutil.which("igzip")
                    and method_name(name) == "deflate"):
                gzip_of[name] = write_gzip(path, os.path.join(work, name + ".gz"))
            res = {m: Result(name, m, usize / 1e6) for m in modes}
            if lib:
                res["test"].lib_mb = lib_bytes / 1e6
            if password_of(name):
                for m in modes:
                    res[m].labels["password"] = password_of(name)[0]
            if "pipe" in modes and "threads" in rows_on:
                serial = ("qelvo", "qelvo",
                          qelvo_argv(args.qelvo, "pipe", path, outdir), env_one,
                          None, password_of(name))
                check_pipe(runner, res["pipe"], path, usize, [serial] + [
                    c for c in commands("pipe", path, outdir, name)
                    if c[0].startswith("qelvo-")])
            for r in range(pairs):
                print("run: %s round %d/%d (%.0f s so far)"
                      % (name, r + 1, pairs, time.time() - t_start),
                      file=sys.stderr, flush=True)
                for m in modes:
                    cmds = commands(m, path, outdir, name, lib)
                    if r % 2:
                        cmds.reverse()
                    for col, label, argv, env, on, pw in cmds:
                        res[m].labels[col] = label
                        if col in res[m].fails or col in res[m].skipped:
                            continue
                        if m == "extract":
                            empty(outdir)
                        try:
                            secs, kib, cpu = runner.timed(argv, env, on, pw)
                        except Skipped as e:
                            print("run: %s on %s: %s; not timed"
                                  % (label, name, e), file=sys.stderr)
                            res[m].skipped[col] = e.count
                            continue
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
    if "one" in rows_on or "ref" in rows_on or "lib" in rows_on:
        print_table(results, rows_on)
    if any(r.archive in TWIN for r in results) and (
            "one" in rows_on or "threads" in rows_on):
        print_crypt(results, default_threads)
    if "threads" in rows_on:
        print_threads(results, len(cpus), default_threads)
    if "scale" in rows_on:
        print_scaling(results, scale_threads, default_threads, len(cpus))
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("archive,mode,program,round,seconds,peak_rss_kib,cpu_seconds\n")
            for rec in raw:
                f.write("%s,%s,%s,%d,%.4f,%d,%.4f\n" % rec)


def lib_label(argv):
    """The decoder's command without its files: "xz --format=lzma -dc"."""
    return " ".join(a for a in argv if not os.path.isabs(a))


def check_lib(runner, argv, env, usize):
    """Once per archive, untimed: whether the method decoder writes as many
    bytes as the members hold."""
    try:
        n, _ = runner.digest(argv, env)
    except (Failed, Skipped) as e:
        print("run: %s" % str(e)[:300], file=sys.stderr)
        return False
    if n != usize:
        print("run: %s wrote %d bytes; expected %d" % (lib_label(argv), n, usize),
              file=sys.stderr)
        return False
    return True


def check_pipe(runner, res, path, usize, cmds):
    """Once per archive, untimed: every qelvo run of the pipe mode writes the
    bytes of the one-thread run (the first of cmds), as many as the members
    hold.  A run that does not is marked failed and left out of the rounds;
    one that skips members is marked skipped."""
    seen = {}
    for col, label, argv, env, on, pw in cmds:
        res.labels[col] = label
        try:
            n, digest = runner.digest(argv, env, on, pw)
        except Skipped as e:
            res.skipped[col] = e.count
            continue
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
        cell = res.cell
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
        # and each run of the method's own decoder
        if res.mode == "test" and "lib" in rows_on and "lib" in res.labels:
            # per byte: qelvo's time also covers the stored members
            per_byte = res.ratio("qelvo", "lib")
            if per_byte is not None:
                per_byte *= res.lib_mb / res.mb
            body.append([res.archive, "%.0f" % res.mb, "lib", cell("qelvo"),
                         "", "", "", "%s %s (%.0f MB)" % (
                             res.labels["lib"], cell("lib"), res.lib_mb),
                         fmt(per_byte, "%.2f"), "",
                         "%s (%s)" % (fmt(res.peak("lib"), "%.1f"),
                                      res.labels["lib"].split()[0])])
    print("One core (QELVO_THREADS=1, everything pinned to one core):")
    print()
    print_markdown(head, body)
    print("MB/s of uncompressed output (MB = 10^6 bytes), medians over the "
          "rounds; ratio = median over the rounds of qelvo's time / the "
          "fastest peer's time in that round (below 1: qelvo is faster); "
          "ref: libdeflate raw inflate + CRC-32 against qelvo -t -qq, "
          "ratio = qelvo's time / libdeflate's; lib: the method's own "
          "command-line decoder on the data of the members of that method "
          "(stored ones left out), one file each, in one process, against "
          "qelvo -t -qq, ratio per byte; RSS = peak resident set, MiB; "
          "skipped N: qelvo skipped N members (a method or cipher it does not "
          "decode), so its time is not shown; fail: the program failed (a "
          "peer that does not read the method).")
    print("Modes: test = qelvo -t -qq | 7zz t -mmt=1 | bsdtar -xOf >/dev/null "
          "| zipfile testzip();  pipe = qelvo -p | 7zz x -so -mmt=1 | "
          "bsdtar -xOf, all >/dev/null;  extract = qelvo -o -qq -d | "
          "7zz x -mmt=1 | bsdtar -xf | zipfile extractall(), on tmpfs.")
    print()


def print_crypt(results, threads):
    head = ["archive", "MB", "mode", "password by", "threads", "qelvo",
            "unencrypted", "twin", "ratio", "target"]
    body = []
    for res in results:
        if res.archive not in TWIN:
            continue
        for enc, plain, n in (("qelvo", "plain", 1),
                              ("qelvo-all", "plain-all", threads)):
            if enc not in res.labels:
                continue
            ratio = res.ratio(enc, plain)
            target = "-"
            if n == 1 and res.mode == "test":
                limit = CRYPT_TARGET[res.archive]
                target = "<= %.2f %s" % (limit, verdict(ratio, limit))
            body.append([res.archive, "%.0f" % res.mb, res.mode,
                         res.labels.get("password", "-"), str(n),
                         res.cell(enc), res.cell(plain), TWIN[res.archive],
                         fmt(ratio, "%.3f"), target])
    print("Encrypted against unencrypted (the same tree and deflate level, "
          "run in the same rounds):")
    print()
    print_markdown(head, body)
    print("qelvo = MB/s on the encrypted archive, unencrypted = on its twin; "
          "ratio = median over the rounds of the encrypted time / the twin's "
          "(1 thread: both QELVO_THREADS=1 on one core; default: both with "
          "the default threads on the cores of -P); target: the one-thread "
          "ratio of -t each cipher aims at.")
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
                     res.cell("qelvo-all"),
                     "-" if best is None else "%s %s" % (
                         res.labels[best], fmt(res.speed(best))),
                     fmt(ratio, "%.3f"), target,
                     res.cell("qelvo"), fmt(speedup, "%.2f"),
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


def big_scale_target(mode, n, default_n, cores):
    """The speedup over one thread that a large member is to reach."""
    if n == 8:
        return 5 if mode == "test" else 4
    if mode == "test" and n == default_n and cores >= 15:
        return 8
    return None


def print_scaling(results, counts, default_threads, cores):
    head = ["archive", "MB", "mode", "threads", "MB/s", "speedup",
            "speedup/threads", "target", "CPU/wall", "RSS", "RSS target"]
    body = []
    notes = []
    for res in results:
        if "qelvo-t1" not in res.labels:
            continue
        big = base_name(res.archive) == "big"
        all_n = min(cores, BIG_THREAD_CAP) if big else default_threads
        cols = [("qelvo-t%d" % n, str(n), n) for n in counts]
        cols.append(("qelvo-all", "all (%d)" % all_n, all_n))
        for col, label, n in cols:
            speedup = res.ratio("qelvo-t1", col)
            per = None if speedup is None else speedup / n
            target = "-"
            base = base_name(res.archive)
            if (base == "mixed" or (base == "small" and res.mode == "extract")) and 1 < n <= 8:
                target = ">= 0.7 %s" % verdict(per, 0.7, below=False)
            if big and big_scale_target(res.mode, n, all_n, cores):
                want = big_scale_target(res.mode, n, all_n, cores)
                target = ">= %dx %s" % (want, verdict(speedup, want, below=False))
            limit = (128 if n <= 16 else None) if big else rss_limit(n)
            body.append([res.archive, "%.0f" % res.mb, res.mode, label,
                         res.cell(col),
                         fmt(speedup, "%.2f"), fmt(per, "%.2f"), target,
                         fmt(res.busy(col), "%.1f"), fmt(res.peak(col), "%.1f"),
                         "-" if limit is None else "<= %d %s" % (
                             limit, verdict(res.peak(col), limit))])
        if big and res.mode == "test" and res.ok("igzip"):
            ratio = res.ratio("igzip", "qelvo-all")
            share = None if ratio is None else 1 / ratio
            notes.append("%s: igzip -d %s MB/s, qelvo -t with the default "
                         "threads takes %s of its time (target <= 0.2 %s)%s"
                         % (res.archive, res.cell("igzip"), fmt(share, "%.2f"),
                            verdict(share, 0.2),
                            "; libdeflate %s MB/s" % res.cell("ref")
                            if res.ok("ref") else ""))
    print("Scaling (QELVO_THREADS=N, all on cores of the same %d-core set):"
          % cores)
    print()
    print_markdown(head, body)
    print("MB/s from the median time; speedup = median over the rounds of "
          "the 1-thread time / the N-thread time; target: speedup/threads at "
          "least 0.7 up to 8 threads on mixed, and in extraction on small; "
          "on the big archives (one member decoded in chunks) -t at least 5x "
          "at 8 threads and 8x with the default threads on 15 cores or more, "
          "-p and extraction 4x at 8; CPU/wall = user+system time / wall "
          "time; RSS = peak resident set, MiB, target 16 MiB with one thread, "
          "64 MiB up to 16 (128 MiB for the big member).")
    print()
    for n in notes:
        print(n)
    if notes:
        print()


if __name__ == "__main__":
    main()
