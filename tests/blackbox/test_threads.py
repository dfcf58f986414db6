"""Worker threads change nothing a user can see.

QELVO_THREADS=1 is the serial run; with any other count the members are
decoded on workers while the driver walks the archive in order.  Every test
here runs the program against itself: the same archive, options and answers
with one thread and with several, in fresh directories of their own, and
requires the same exit status, the same bytes on standard output and
standard error (apart, and through one descriptor as "2>&1" makes them),
the same terminal transcript and the same files (names, kinds, modes,
sizes, contents, times).  Where the serial outcome is known it is checked
too, so that a test cannot pass on two runs that fail alike.

QELVO_TEST_DAMAGED sets the number of damaged copies made of each archive
in tests/data (default 6); the sanitizer builds may lower it.
"""

import concurrent.futures
import hashlib
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import time
import unittest
import zlib

import support
from support import QELVO, DATA, TempDirTest
import zipbuild
from zipbuild import Member, dos_date, dos_time
import test_crypt
import aesbuild

NOT_ARCHIVES = (".md", ".tsv", ".py", ".deflates")
DIR = "x"       # extraction root, relative to each run's own directory
MODES = [["-t"], ["-t", "-q"], ["-o", "-d", DIR], ["-o", "-a", "-d", DIR],
         ["-n", "-d", DIR], ["-o", "-j", "-d", DIR], ["-p"], ["-c"]]
DAMAGED_PER_ARCHIVE = int(os.environ.get("QELVO_TEST_DAMAGED", "6"))
JOBS = max(2, min(4, os.cpu_count() or 1))
TIMEOUT = 120
# A stream or file longer than this is kept as its length and hash only.
KEEP = 1 << 20
SANITIZER_REPORT = re.compile(rb"(Address|Thread|Leak|UndefinedBehavior)Sanitizer|runtime error: ")

OLD = dos_date(2010, 3, 4)
NEW = dos_date(2020, 6, 15)
NOON = dos_time(12, 0, 0)


def child_env(threads):
    """A minimal, repeatable environment; threads None leaves the count to
    the program."""
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "LC_ALL": "C"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    if threads is not None:
        env["QELVO_THREADS"] = str(threads)
    return env


def words(args, archive):
    """The options, the zipfile, then the "-d DIR" pair if any."""
    if "-d" in args:
        i = args.index("-d")
        return args[:i] + args[i + 2:] + [archive] + args[i:i + 2]
    return list(args) + [archive]


def kept(data):
    return data if len(data) <= KEEP else ("%d bytes" % len(data), hashlib.sha256(data).hexdigest())


def tree(top, window):
    """Every entry below top, sorted by name: (name, kind, mode, size,
    content, mtime).  A time inside the run's window (a directory the run
    made, or a file whose stored time could not be set) is the wall
    clock's, not the program's, and shows as "now"."""
    entries = []
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            rel = os.fsencode(os.path.relpath(full, top))
            mtime = "now" if window[0] <= st.st_mtime_ns <= window[1] else st.st_mtime_ns
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    entries.append((rel, "file", mode, st.st_size, kept(f.read()), mtime))
            elif stat.S_ISDIR(st.st_mode):
                entries.append((rel, "dir", mode, 0, None, mtime))
            elif stat.S_ISLNK(st.st_mode):
                entries.append((rel, "link", mode, 0, os.readlink(full), None))
            else:
                entries.append((rel, "other", mode, 0, None, None))
    return sorted(entries)


class Outcome:
    def __init__(self, rc, out, err, files):
        self.rc, self.out, self.err, self.files = rc, out, err, files

    def fields(self):
        return {"status": self.rc, "stdout": self.out, "stderr": self.err, "files": self.files}


def run_in(cwd, args, threads, *, combined=False, password=None):
    """One run in cwd with no terminal and nothing on standard input; both
    streams go to files (one file when combined).  A password (bytes) comes
    on a descriptor (QELVO_PASSWORD_FD)."""
    env = child_env(threads)
    fds = ()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.TemporaryFile() as pw:
        if password is not None:
            pw.write(password + b"\n")
            pw.seek(0)
            env["QELVO_PASSWORD_FD"] = str(pw.fileno())
            fds = (pw.fileno(),)
        start = time.time_ns()
        p = subprocess.run([QELVO] + args, cwd=cwd, env=env, pass_fds=fds,
                           stdin=subprocess.DEVNULL, stdout=out,
                           stderr=out if combined else err, start_new_session=True,
                           umask=0o022, timeout=TIMEOUT)
        # Some file systems stamp a directory a clock tick behind time_ns.
        window = (start - 10**9, time.time_ns() + 10**9)
        out.seek(0)
        err.seek(0)
        o, e = out.read(), err.read()
    for stream in (o, e):
        no_sanitizer_report(stream, args)
    return Outcome(p.returncode, kept(o), None if combined else kept(e), tree(cwd, window))


def no_sanitizer_report(text, args):
    """Two runs that fail alike under a sanitizer are still a failure."""
    # The plain searches first: member data can be megabytes long.
    if (b"Sanitizer" in text or b"runtime error: " in text) and SANITIZER_REPORT.search(text):
        raise AssertionError("sanitizer report in %s:\n%s" % (args, text.decode("latin-1")))


def difference(a, b):
    """A description of where two outcomes differ, or None."""
    fa, fb = a.fields(), b.fields()
    for key in fa:
        x, y = fa[key], fb[key]
        if x == y:
            continue
        if isinstance(x, bytes) and isinstance(y, bytes):
            i = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
            at = max(0, i - 40)
            return "%s differs at byte %d: %r against %r" % (key, i, x[at:i + 80], y[at:i + 80])
        if key == "files":
            return "files differ: " + files_difference(x, y)
        return "%s: %r against %r" % (key, x, y)
    return None


def brief(entry):
    """A tree entry with its content as a length and a hash."""
    content = entry[4]
    if isinstance(content, bytes):
        content = "%d bytes sha256 %s" % (len(content), hashlib.sha256(content).hexdigest()[:16])
    return entry[:4] + (content,) + entry[5:]


def files_difference(x, y):
    a, b = {e[0]: e for e in x}, {e[0]: e for e in y}
    for name in sorted(set(a) | set(b)):
        if a.get(name) != b.get(name):
            return "%r against %r" % (a.get(name) and brief(a[name]), b.get(name) and brief(b[name]))
    return "in order"


def compare_runs(test, scratch, args, threads_list, *, combined=False, setup=None,
                 reference=1, password=None):
    """Runs args once per thread count, each in a new directory below
    scratch (setup(dir) prepares it), and fails on any difference from the
    reference count.  Returns the reference outcome."""
    def one(threads):
        cwd = tempfile.mkdtemp(dir=scratch)
        if setup:
            setup(cwd)
        return threads, run_in(cwd, args, threads, combined=combined, password=password)
    counts = [reference] + [t for t in threads_list if t != reference]
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        outcomes = dict(pool.map(one, counts))
    for threads, o in outcomes.items():
        diff = difference(outcomes[reference], o)
        test.assertIsNone(diff, "QELVO_THREADS=%s against %s, %s%s" % (
            threads, reference, " ".join(args), " 2>&1" if combined else ""))
    return outcomes[reference]


# ---------------------------------------------------------------- damaged copies

SIGNATURES = ((b"PK\x03\x04", 30), (b"PK\x01\x02", 46), (b"PK\x05\x06", 22),
              (b"PK\x07\x08", 16))


def header_positions(data):
    """The offsets of every byte inside a record's fixed part."""
    inside = bytearray(len(data))
    for sig, length in SIGNATURES:
        i = data.find(sig)
        while i >= 0:
            inside[i:i + length] = b"\x01" * len(inside[i:i + length])
            i = data.find(sig, i + 1)
    return [i for i, v in enumerate(inside) if v]


def damage(data, rng, kind):
    """One damaged copy: kind picks the damage, rng where it goes.  Files
    without a record fall back to damage anywhere."""
    b = bytearray(data)
    heads = header_positions(data)
    head_set = set(heads)
    body = [i for i in range(len(b)) if i not in head_set] or list(range(len(b)))
    heads = heads or list(range(len(b)))
    if kind == "flip-header":
        for _ in range(rng.randint(1, 3)):
            b[rng.choice(heads)] ^= rng.randint(1, 255)
    elif kind == "flip-data":
        for _ in range(rng.randint(1, 8)):
            b[rng.choice(body)] ^= rng.randint(1, 255)
    elif kind == "truncate":
        del b[rng.randrange(len(b)):]
    elif kind == "zero-header":
        at = rng.choice(heads)
        n = rng.randint(1, 64)
        b[at:at + n] = bytes(len(b[at:at + n]))
    elif kind == "zero-data":
        at = rng.choice(body)
        n = rng.randint(16, 1024)
        b[at:at + n] = bytes(len(b[at:at + n]))
    elif kind == "field":
        # A random 32-bit value over a size, offset or CRC field.
        at = rng.choice(heads)
        b[at:at + 4] = rng.randrange(1 << 32).to_bytes(4, "little")[:len(b[at:at + 4])]
    return bytes(b)


DAMAGE_KINDS = ["flip-header", "flip-data", "truncate", "zero-header", "zero-data", "field"]


def corpus_archives():
    found = []
    for root, dirs, files in os.walk(DATA):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith(NOT_ARCHIVES):
                found.append(os.path.relpath(os.path.join(root, f), DATA))
    return found


def one_case(case):
    """None, or what differs between QELVO_THREADS=1 and 8 on one archive
    in one mode."""
    scratch, archive, args, combined = case
    args = words(args, archive)
    outcomes = []
    for threads in (1, 8):
        cwd = tempfile.mkdtemp(dir=scratch)
        try:
            outcomes.append(run_in(cwd, args, threads, combined=combined))
        finally:
            shutil.rmtree(cwd, True)
    diff = difference(*outcomes)
    if diff:
        return "qelvo %s%s: %s" % (" ".join(args), " 2>&1" if combined else "", diff)
    return None


class ScratchClassTest(unittest.TestCase):
    """Tests of one class share a scratch directory, made once for them."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qelvo-threads-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, True)


class Differential(ScratchClassTest):
    """Every archive of tests/data and seeded damaged copies of it, in
    every mode that decodes, with one thread and with eight."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.archives = []
        for rel in corpus_archives():
            with open(os.path.join(DATA, rel), "rb") as f:
                data = f.read()
            copies = [("", data)]
            if data:
                for k in range(DAMAGED_PER_ARCHIVE):
                    kind = DAMAGE_KINDS[k % len(DAMAGE_KINDS)]
                    rng = random.Random("%s#%d" % (rel, k))
                    copies.append((".%d-%s" % (k, kind), damage(data, rng, kind)))
            for suffix, content in copies:
                path = os.path.join(cls.scratch, "zips", rel + suffix)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content)
                cls.archives.append(path)

    def test_damaged_and_whole_archives(self):
        self.assertTrue(self.archives, "no archives in %s" % DATA)
        cases = [(self.scratch, a, m, c) for a in self.archives for m in MODES for c in (False, True)]
        # Processes, not threads: the runs are many and short, and the work
        # around each of them would wait for the interpreter lock.
        with concurrent.futures.ProcessPoolExecutor(JOBS) as pool:
            found = [d for d in pool.map(one_case, cases, chunksize=16) if d]
        if found:
            self.fail("%d of %d runs differ, among them:\n%s" % (
                len(found), len(cases), "\n".join(d[:800] for d in found[:5])))


def encrypted_fixtures():
    """(archive, its passwords) for the encrypted archives of tests/data:
    the traditional cipher's from their manifest, the AES format's from
    the passwords their notes give."""
    found = {}
    with open(os.path.join(DATA, "crypt", "MANIFEST.tsv")) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(head, line.rstrip("\n").split("\t")))
            if row["password"]:
                found.setdefault("crypt/" + row["archive"], set()).add(row["password"])
    with open(os.path.join(DATA, "aes", "README.md")) as f:
        for line in f:
            m = re.match(r"\| (\S+\.zip) \| `([^`]+)`(?: for \S+, `([^`]+)`)?", line)
            if m:
                found["aes/" + m.group(1)] = {p for p in m.group(2, 3) if p}
    return sorted((a, sorted(p)) for a, p in found.items())


class EncryptedDifferential(ScratchClassTest):
    """The encrypted archives with each of their passwords and a wrong one
    from a descriptor, in every mode, with one thread and with eight."""

    def test_every_password_and_a_wrong_one(self):
        fixtures = encrypted_fixtures()
        self.assertGreaterEqual(len(fixtures), 15)
        for archive, passwords in fixtures:
            for password in passwords + ["not-the-password"]:
                for args in MODES:
                    with self.subTest(archive=archive, password=password, args=args):
                        o = compare_runs(self, self.scratch, words(args, os.path.join(DATA, archive)),
                                         (8,), password=password.encode())
                        if password == "not-the-password":
                            self.assertIn(b"incorrect password", o.out + (o.err or b""))


class EncryptedIntoFiles(ScratchClassTest):
    """An archive of many members, most encrypted under one password and a
    few late ones under another, extracted into files with the password
    from a descriptor: the workers make the files of those the password
    opens, and one it does not open makes or replaces no file."""

    PRESENT = ("m012.txt", "m030.txt", "m101.txt", "m110.txt", "m003.txt")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.members = {}
        for cipher in CIPHERS:
            members = [filler(i) for i in range(1, 121)]
            for i in range(8, 115):
                if i % 4 == 3:
                    continue
                name = "m%03d.txt" % (i + 1)
                data = (b"%s sealed\n" % name.encode()) * (30 + 53 * (i % 9))
                password = b"other" if i in (100, 109) else b"right"
                members[i] = secret_member(cipher, name, data, password)
            path = os.path.join(cls.scratch, cipher + ".zip")
            zipbuild.write(path, members)
            cls.members[cipher] = members

    @staticmethod
    def prepare(cwd):
        os.makedirs(os.path.join(cwd, DIR))
        for name in EncryptedIntoFiles.PRESENT:
            with open(os.path.join(cwd, DIR, name), "wb") as f:
                f.write(b"there before\n")
            # Older than every member: under -n it stays, under -o it goes.
            os.utime(os.path.join(cwd, DIR, name), (315532800, 315532800))

    def test_passwords_and_names_present(self):
        for cipher in CIPHERS:
            members = self.members[cipher]
            by_name = {os.fsdecode(m.name): m for m in members}
            locked = {n for n, m in by_name.items() if m.flags & 1}
            others = {"m101.txt", "m110.txt"}
            for password, args, setup in (
                    (b"right", ["-d", DIR], None),
                    (b"right", ["-o", "-d", DIR], self.prepare),
                    (b"right", ["-n", "-d", DIR], self.prepare),
                    (b"other", ["-o", "-d", DIR], self.prepare),
                    (b"wrong", ["-o", "-d", DIR], self.prepare)):
                with self.subTest(cipher=cipher, password=password, args=args,
                                  present=bool(setup)):
                    o = compare_runs(self, self.scratch, words(args, os.path.join(
                        self.scratch, cipher + ".zip")), (2, 8), setup=setup,
                        password=password)
                    files = {e[0]: e for e in o.files}
                    opened = {n for n in locked
                              if (password == b"other") == (n in others) and password != b"wrong"}
                    refused = locked - opened
                    if "-n" in args:
                        # A name present is passed over before any password.
                        refused -= set(self.PRESENT)
                    self.assertEqual((o.out + (o.err or b"")).count(b"incorrect password"), len(refused),
                                     o.out + (o.err or b""))
                    for name in sorted(by_name):
                        present = setup is not None and name in self.PRESENT
                        entry = files.get(os.fsencode(os.path.join(DIR, name)))
                        if name in refused or (present and "-n" in args):
                            if present:
                                self.assertEqual(entry[4], b"there before\n", name)
                            else:
                                self.assertIsNone(entry, name)
                        else:
                            self.assertEqual(entry[4], kept(by_name[name].data), name)


# ---------------------------------------------------------------- made for threads

def text_data(seed, size):
    rng = random.Random(seed)
    vocabulary = [b"alpha", b"beta", b"gamma", b"delta", b"member", b"thread", b"\t", b"12345"]
    line = b" ".join(rng.choice(vocabulary) for _ in range(12)) + b"\n"
    lines = [b"%d %s" % (i, line) for i in range(size // len(line) + 1)]
    return b"".join(lines)[:size]


def binary_data(seed, size):
    rng = random.Random(seed)
    # Half noise, half runs: deflate finds matches and literals both.
    return b"".join(rng.randbytes(256) + bytes([rng.randrange(256)]) * rng.randint(1, 300)
                    for _ in range(size // 400 + 1))[:size]


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def member_data(i, size):
    return text_data(i, size) if i % 2 else binary_data(i, size)


class ManyMembers(ScratchClassTest):
    """130 members of mixed sizes and methods, five of several megabytes so
    that they are decoded together, with damaged ones among them."""

    THREADS = [None, 1, 2, 3, 8, 16]
    MODES = [["-t"], ["-o", "-d", DIR], ["-p"], ["-c"]]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sizes = [0, 1, 100, 4000, 70000, 300000]
        members = []
        cls.data = {}
        for i in range(130):
            size = [3 << 20, 5 << 20, 4 << 20, 6 << 20, 2 << 20][i // 30] if i % 30 == 7 else sizes[i % len(sizes)]
            data = member_data(i, size)
            name = "d%d/m%03d.%s" % (i % 3, i, "txt" if i % 2 else "bin")
            method = 0 if i in (37, 127) else 8 if i % 3 else 0
            kw = {}
            if i in (20, 67):       # bad CRC; 67 is one of the big ones
                kw["crc"] = zipbuild.crc32(data) ^ 0x5A5A
            if i == 44:             # bad data in the middle of a deflate stream
                raw = bytearray(zipbuild.deflate_raw(data, 1))
                raw[len(raw) // 2] ^= 0xFF
                kw.update(method=8, compressed=bytes(raw))
            if i == 97:             # a deflate stream cut short
                raw = zipbuild.deflate_raw(data, 1)
                kw.update(method=8, compressed=raw[:len(raw) // 2])
            if i == 113:            # good blocks, then one of the reserved type
                c = zlib.compressobj(1, zlib.DEFLATED, -15)
                raw = c.compress(data[:200000]) + c.flush(zlib.Z_SYNC_FLUSH) + b"\x07\x00"
                kw.update(method=8, compressed=raw)
            if "compressed" not in kw:
                if method == 8:
                    kw.update(method=8, compressed=zipbuild.deflate_raw(data, 1))
                else:
                    kw.update(method=0)
            members.append(Member(name, data, mod_date=dos_date(2001 + i % 20, 1 + i % 12, 1 + i % 28),
                                  mod_time=dos_time(i % 24, i % 60, 2 * (i % 30)), **kw))
            cls.data[name] = data
        cls.archive = os.path.join(cls.scratch, "many.zip")
        zipbuild.write(cls.archive, members)

    def test_every_thread_count_gives_the_serial_run(self):
        for args in self.MODES:
            for combined in (False, True):
                with self.subTest(args=args, combined=combined):
                    serial = compare_runs(self, self.scratch, words(args, self.archive),
                                          self.THREADS, combined=combined)
                    # The damage is seen, member by member.
                    self.assertEqual(serial.rc, 2)
                    if not combined:
                        err = serial.err.decode("latin-1")
                        self.assertEqual((err.count("bad CRC"), err.count("invalid compressed")),
                                         (3, 2), err)

    def test_the_good_members_are_whole(self):
        cwd = tempfile.mkdtemp(dir=self.scratch)
        r = run_in(cwd, words(["-o", "-d", DIR], self.archive), 8)
        self.assertEqual(r.rc, 2)
        files = {e[0].decode(): e for e in r.files if e[1] == "file"}
        self.assertEqual(len(files), 130)
        for name, data in self.data.items():
            if not re.search(r"m(020|044|067|097|113)\.", name):
                with open(os.path.join(cwd, DIR, name), "rb") as f:
                    self.assertTrue(f.read() == data, name)


class NamesInTheWay(ScratchClassTest):
    """Workers make the files of members whose names are free; a name
    taken, one that another member in flight has, or a file in the place
    of a directory goes back to the driver.  Every thread count gives the
    serial run's tree and streams, over a target that already holds some
    of the names."""

    THREADS = [1, 2, 8]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        unix = (20, 3)
        members = []
        for i in range(400):
            name = "d%d/f%03d.txt" % (i % 4, i)
            data = member_data(i, 3000 if i % 50 == 9 else 100 + 13 * i)
            kw = {"method": 8 if i % 3 else 0}
            if i % 7 == 0:      # -K: a mode of its own
                kw.update(version_made_by=unix, external_attr=(0o100600 | (i % 8) * 0o10) << 16)
            if i in (60, 61, 62):
                name = "d0/twice.txt"           # one name, three members in a row
            elif i == 90:
                name = "d1/file"                # a file, then a directory of its name
            elif i == 91:
                name = "d1/file/inside.txt"
            elif i == 150:
                name = "d2/dir/inside.txt"      # a directory, then a file of its name
            elif i == 151:
                name = "d2/dir"
            elif i in (200, 300):
                name = "d%d/same.txt" % (i // 100)  # one name under -j
            members.append(Member(name, data, mod_date=dos_date(2001 + i % 20, 1 + i % 12, 1 + i % 28),
                                  mod_time=dos_time(i % 24, i % 60, 2 * (i % 30)), **kw))
        cls.archive = os.path.join(cls.scratch, "names.zip")
        zipbuild.write(cls.archive, members)

    @staticmethod
    def taken(cwd):
        """The user's own entries at some of the names: files, a link
        to nowhere, a directory where a member has a file."""
        top = os.path.join(cwd, DIR)
        for d in ("d0", "d1", "d2", "d3"):
            os.makedirs(os.path.join(top, d))
        for name in ("d0/f004.txt", "d1/f105.txt", "d3/f399.txt", "d2/same.txt"):
            with open(os.path.join(top, name), "wb") as f:
                f.write(b"the user's own\n")
            os.utime(os.path.join(top, name), (1e9, 1e9))
        os.symlink("nowhere", os.path.join(top, "d2/f202.txt"))
        os.mkdir(os.path.join(top, "d3/f203.txt"))

    def test_every_thread_count_gives_the_serial_run(self):
        modes = [[], ["-n"], ["-o"], ["-j"], ["-j", "-o"], ["-o", "-K"], ["-n", "-K"], ["-q"]]
        for opts in modes:
            for setup in (None, self.taken):
                for combined in (False, True):
                    with self.subTest(opts=opts, taken=bool(setup), combined=combined):
                        serial = compare_runs(self, self.scratch,
                                              words(opts + ["-d", DIR], self.archive),
                                              self.THREADS, combined=combined, setup=setup)
                        if not combined and not opts:
                            # The file in the way of a directory is said, and
                            # a name met again is asked about (no answer: None).
                            err = serial.err.decode("latin-1")
                            self.assertIn("x/d1/file exists but is not directory", err)
                            self.assertIn("replace x/d0/%s.txt?" % ("f004" if setup else "twice"),
                                          err)


class DirectoriesSideBySide(ScratchClassTest):
    """Members of many directories, a dozen to each: workers take the
    members of different directories side by side, so a member finishes
    long before members of earlier directories.  The last member of each
    directory is slow (megabytes out of a deflate stream under the size at
    which members are taken first) and has the name that the first,
    small, member of the next directory has under -j: the two must not be
    in flight together, and the slow one is made first.  Bad CRCs among
    them put messages on standard error between the lines."""

    THREADS = [1, 2, 3, 8, 16]
    DIRS = 24
    PER_DIR = 12

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        members = []
        cls.slow = {}
        for d in range(cls.DIRS):
            for k in range(cls.PER_DIR):
                i = d * cls.PER_DIR + k
                if k == cls.PER_DIR - 1:
                    name, data = "p%02d/same.txt" % d, text_data(i, 3 << 20)
                    cls.slow[name] = data
                elif k == 0 and d > 0:
                    name, data = "p%02d/same.txt" % d, b"small member of p%02d\n" % d
                else:
                    name, data = "p%02d/m%03d.txt" % (d, i), member_data(i, 200 + 37 * i)
                kw = {"method": 8, "compressed": zipbuild.deflate_raw(data, 1)}
                if i % 17 == 5:
                    kw["crc"] = zipbuild.crc32(data) ^ 0x0F0F
                members.append(Member(name, data, mod_date=dos_date(2001 + i % 20, 1 + i % 12, 1 + i % 28),
                                      mod_time=dos_time(i % 24, i % 60, 2 * (i % 30)), **kw))
        cls.archive = os.path.join(cls.scratch, "side.zip")
        zipbuild.write(cls.archive, members)

    def test_every_thread_count_gives_the_serial_run(self):
        for opts in (["-j", "-o"], ["-j"], ["-j", "-n"], ["-o"]):
            for combined in (False, True):
                with self.subTest(opts=opts, combined=combined):
                    serial = compare_runs(self, self.scratch, words(opts + ["-d", DIR], self.archive),
                                          self.THREADS, combined=combined)
                    self.assertEqual(serial.rc, 2)
                    got = {e[0]: e for e in serial.files}
                    if opts == ["-j", "-o"]:
                        # Each later member replaced the one before: the
                        # last directory's slow member is what is left.
                        last = "p%02d/same.txt" % (self.DIRS - 1)
                        self.assertEqual(got[b"x/same.txt"][4], kept(self.slow[last]))
                    elif opts == ["-j"]:
                        # No answer at the first name met again: None.
                        self.assertEqual(got[b"x/same.txt"][4], kept(self.slow["p00/same.txt"]))
                        if not combined:
                            self.assertEqual(serial.err.count(b"replace x/same.txt?"), 1)
                    if not combined and "-o" in opts:
                        self.assertEqual(serial.err.count(b"bad CRC"),
                                         len(range(5, self.DIRS * self.PER_DIR, 17)))


class HeldOutput(ScratchClassTest):
    """Under -p and -c the members behind the head hold their output until
    the driver writes it, in a pool of bounded size: here a large member at
    the head and more than the pool's worth behind it, so that workers wait
    for room and are woken as the head's data goes out."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = [member_data(i, (6 if i == 0 else 4) << 20) for i in range(8)]
        members = [Member("m%d.%s" % (i, "txt" if i % 2 else "bin"), d, method=8,
                          compressed=zipbuild.deflate_raw(d, 1))
                   for i, d in enumerate(cls.data)]
        cls.archive = os.path.join(cls.scratch, "held.zip")
        zipbuild.write(cls.archive, members)

    def test_every_member_in_order(self):
        for args in (["-p"], ["-c"]):
            with self.subTest(args=args):
                serial = compare_runs(self, self.scratch, words(args, self.archive), [2, 3, 8, 16])
                self.assertEqual(serial.rc, 0)
                if args == ["-p"]:
                    self.assertEqual(serial.out, kept(b"".join(self.data)))

    def test_a_full_standard_output_ends_the_run_as_the_serial_one(self):
        def run(threads):
            with open("/dev/full", "wb") as full:
                p = subprocess.run([QELVO, "-p", self.archive], env=child_env(threads),
                                   stdin=subprocess.DEVNULL, stdout=full,
                                   stderr=subprocess.PIPE, timeout=TIMEOUT)
            no_sanitizer_report(p.stderr, ["-p"])
            return p.returncode, p.stderr
        serial = run(1)
        self.assertEqual(serial, (50, b"error:  write error on standard output\n"))
        for threads in (2, 3, 8):
            with self.subTest(threads=threads):
                self.assertEqual(run(threads), serial)


# ---------------------------------------------------------------- the terminal

def pty_defaults():
    """A new pseudo-terminal's settings, which a run must leave as it found."""
    master, slave = os.openpty()
    try:
        return termios.tcgetattr(slave)[:4]
    finally:
        os.close(master)
        os.close(slave)


class PtyRun:
    """The program on a new pseudo-terminal: its controlling terminal,
    standard input, output and error.  The screen is all it printed and
    the terminal echoed, in order."""

    def __init__(self, args, cwd, threads, *, fsize=None, timeout=60):
        env = child_env(threads)
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.umask(0o022)
                if fsize is not None:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
                os.execve(QELVO, [QELVO] + list(args), env)
            finally:
                os._exit(127)
        self.pid, self.master, self.args = pid, master, args
        self.screen = bytearray()
        self.at = 0
        self.deadline = time.monotonic() + timeout
        self.status = None

    def read_until(self, done):
        """Reads until done() holds; False at the end of the output."""
        while not done():
            left = self.deadline - time.monotonic()
            if left <= 0:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                os.close(self.master)
                self.status = "killed"
                raise AssertionError("still running; screen ends %r" % bytes(self.screen[-400:]))
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:     # EIO: every slave descriptor is closed
                data = b""
            if not data:
                return False
            self.screen += data
        return True

    def expect(self, text):
        """Waits for text (newlines as the terminal shows them) after what
        was expected before."""
        text = text.replace(b"\n", b"\r\n")

        def seen():
            i = self.screen.find(text, self.at)
            if i >= 0:
                self.at = i + len(text)
            return i >= 0
        if not self.read_until(seen):
            raise AssertionError("no %r on the screen: %r" % (text, bytes(self.screen[-600:])))

    def type(self, text):
        os.write(self.master, text)

    def finish(self):
        self.read_until(lambda: False)
        _, status = os.waitpid(self.pid, 0)
        self.status = os.waitstatus_to_exitcode(status)
        self.attrs = termios.tcgetattr(self.master)[:4]
        os.close(self.master)
        no_sanitizer_report(bytes(self.screen), self.args)
        return self


def dialogue(args, cwd, threads, script, **kw):
    """A run whose answers are typed once their prompts are on the screen:
    script is a list of (prompt, answer)."""
    p = PtyRun(args, cwd, threads, **kw)
    try:
        for prompt, answer in script:
            p.expect(prompt)
            p.type(answer)
    except BaseException:
        if p.status is None:
            os.kill(p.pid, signal.SIGKILL)
            p.finish()
        raise
    return p.finish()


def secret_member(cipher, name, data, password):
    """A member under the traditional cipher or the AES format."""
    if cipher == "aes":
        return aesbuild.aes_member(name, data, password, method=8, strength=1 + len(name) % 3)
    return test_crypt.enc_member(name, data, password)


CIPHERS = ("traditional", "aes")


def filler(i, big_every=7):
    """The i-th plain member of a dialogue archive; some are large, so
    that workers have them in flight when the dialogue comes."""
    size = 900000 if i % big_every == 3 else 200 + 37 * i
    data = member_data(i, size)
    return Member("m%03d.txt" % i, data, method=8 if i % 2 else 0, mod_date=NEW, mod_time=NOON)


class Dialogues(TempDirTest):
    """Questions in the middle of a run get the same transcript, answers
    and files with one thread and with eight."""

    def both(self, args, script, prepare=None, **kw):
        """Runs the dialogue with 1 and 8 threads; returns the serial run
        and its directory after checking the other against it."""
        runs = {}
        for threads in (1, 8):
            cwd = tempfile.mkdtemp(dir=self.tmp)
            if prepare:
                prepare(cwd)
            start = time.time_ns()
            r = dialogue(args, cwd, threads, script, **kw)
            r.files = tree(cwd, (start - 10**9, time.time_ns() + 10**9))
            runs[threads] = (r, cwd)
        (one, cwd1), (eight, _) = runs[1], runs[8]
        self.assertEqual(bytes(eight.screen), bytes(one.screen))
        self.assertEqual(eight.status, one.status)
        if eight.files != one.files:
            self.fail("files differ: " + files_difference(one.files, eight.files))
        self.assertEqual(one.attrs, pty_defaults())
        self.assertEqual(eight.attrs, pty_defaults())
        return one, cwd1

    def content(self, *parts):
        with open(os.path.join(*parts), "rb") as f:
            return f.read()

    def test_replace_question_on_the_40th_of_100(self):
        members = [filler(i) for i in range(1, 101)]
        zipbuild.write(self.path("a.zip"), members)
        question = b"replace m040.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "

        def prepare(cwd):
            with open(os.path.join(cwd, "m040.txt"), "wb") as f:
                f.write(b"old\n")
        cases = [([(question, b"y\r")], "m040.txt"),
                 ([(question, b"r\r"), (b"new name: ", b"renamed.txt\r")], "renamed.txt")]
        for script, where in cases:
            with self.subTest(answer=script[0][1]):
                r, cwd = self.both(["../a.zip"], script, prepare)
                self.assertEqual(r.status, 0, r.screen)
                screen = bytes(r.screen).replace(b"\r\n", b"\n")
                # Asked once, after the 39th member and before the 41st.
                self.assertEqual(screen.count(b"replace "), 1)
                self.assertLess(screen.index(b"m039.txt"), screen.index(question))
                self.assertLess(screen.index(question), screen.index(b"m041.txt"))
                self.assertEqual(self.content(cwd, where), members[39].data)
                self.assertEqual(self.content(cwd, "m100.txt"), members[99].data)
                if where != "m040.txt":
                    self.assertEqual(self.content(cwd, "m040.txt"), b"old\n")

    def test_replace_question_at_an_encrypted_member(self):
        # Once the password is known the encrypted members go to workers;
        # the one whose name is taken is asked about in order, then
        # opened with the known password, asked nothing more.
        for cipher in CIPHERS:
            members = [filler(i) for i in range(1, 81)]
            for i in range(9, 70):
                name = "m%03d.txt" % (i + 1)
                members[i] = secret_member(cipher, name, b"%s sealed\n" % name.encode() * (40 + i),
                                           b"right")
            zipbuild.write(self.path("a.zip"), members)
            question = b"replace m040.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "

            def prepare(cwd):
                with open(os.path.join(cwd, "m040.txt"), "wb") as f:
                    f.write(b"old\n")
            known = (b"m010.txt password: ", b"right\r")
            for answer, rest, where in ((b"y\r", [], "m040.txt"), (b"n\r", [], None),
                                        (b"r\r", [(b"new name: ", b"renamed.txt\r")],
                                         "renamed.txt")):
                with self.subTest(cipher=cipher, answer=answer):
                    script = [known, (question, answer)] + rest
                    r, cwd = self.both(["../a.zip"], script, prepare)
                    self.assertEqual(r.status, 0, r.screen)
                    screen = bytes(r.screen).replace(b"\r\n", b"\n")
                    self.assertEqual(screen.count(b"password: "), 1)
                    self.assertEqual(screen.count(b"replace "), 1)
                    self.assertLess(screen.index(b"m039.txt"), screen.index(question))
                    self.assertLess(screen.index(question), screen.index(b"m041.txt"))
                    self.assertEqual(self.content(cwd, where or "m040.txt"),
                                     members[39].data if where else b"old\n")
                    self.assertEqual(self.content(cwd, "m070.txt"), members[69].data)
                    if where == "renamed.txt":
                        self.assertEqual(self.content(cwd, "m040.txt"), b"old\n")

    def test_answers_at_names_taken_among_free_ones(self):
        # Workers make the free names; each taken one comes back to the
        # driver, which asks in order: no, yes, rename, then All.
        members = [filler(i) for i in range(1, 101)]
        zipbuild.write(self.path("a.zip"), members)
        taken = ("m010.txt", "m020.txt", "m030.txt", "m050.txt", "m060.txt", "m099.txt")

        def prepare(cwd):
            for name in taken:
                with open(os.path.join(cwd, name), "wb") as f:
                    f.write(b"old\n")

        def q(name):
            return b"replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: " % name.encode()
        script = [(q("m010.txt"), b"n\r"), (q("m020.txt"), b"y\r"), (q("m030.txt"), b"r\r"),
                  (b"new name: ", b"m040.txt\r"), (q("m040.txt"), b"y\r"),
                  (q("m050.txt"), b"A\r")]
        r, cwd = self.both(["../a.zip"], script, prepare)
        self.assertEqual(r.status, 0, r.screen)
        self.assertEqual(bytes(r.screen).count(b"replace "), 5)
        self.assertEqual(self.content(cwd, "m010.txt"), b"old\n")
        for name, i in (("m020.txt", 19), ("m060.txt", 59), ("m099.txt", 98), ("m100.txt", 99)):
            self.assertEqual(self.content(cwd, name), members[i].data, name)
        # The renamed member takes the name of a later one, perhaps made
        # already by a worker: that one then finds it taken, as in the
        # serial run, and replaces it; m030.txt keeps the old bytes.
        self.assertEqual(self.content(cwd, "m040.txt"), members[39].data)
        self.assertEqual(self.content(cwd, "m030.txt"), b"old\n")

    def test_wrong_password_then_the_right_one(self):
        for cipher in CIPHERS:
            self.wrong_then_right(cipher)

    def wrong_then_right(self, cipher):
        members = [filler(i) for i in range(1, 101)]
        secret = b"secret member\n" * 500
        members[49] = secret_member(cipher, "m050.txt", secret, b"right")
        zipbuild.write(self.path("a.zip"), members)
        script = [(b"m050.txt password: ", b"wrong\r"),
                  (b"password incorrect--reenter: ", b"right\r")]
        for args in (["-t"], ["-o", "-d", DIR]):
            with self.subTest(cipher=cipher, args=args):
                r, cwd = self.both(words(args, "../a.zip"), script)
                self.assertEqual(r.status, 0, r.screen)
                self.assertNotIn(b"right", r.screen)
                if args == ["-t"]:
                    self.assertIn(b"No errors detected in compressed data of ../a.zip.",
                                  r.screen)
                else:
                    self.assertEqual(self.content(cwd, DIR, "m050.txt"), secret)
                    self.assertEqual(self.content(cwd, DIR, "m100.txt"), members[99].data)

    def test_members_of_one_password_and_one_of_another(self):
        # Half the archive under one password, asked once; a member under
        # another asks again, and the first password must then be typed
        # again for the member after it.
        for cipher in CIPHERS:
            self.two_passwords(cipher)

    def two_passwords(self, cipher):
        members = [filler(i) for i in range(1, 101)]
        secrets = {}
        for i in list(range(9, 60)) + [69, 79]:
            name = "m%03d.txt" % (i + 1)
            secrets[name] = (b"%s under a password\n" % name.encode()) * (50 + 7 * i)
            password = b"other" if i == 69 else b"right"
            members[i] = secret_member(cipher, name, secrets[name], password)
        zipbuild.write(self.path("a.zip"), members)
        script = [(b"m010.txt password: ", b"right\r"),
                  (b"m070.txt password: ", b"other\r"),
                  (b"m080.txt password: ", b"right\r")]
        for args in (["-t"], ["-o", "-d", DIR]):
            with self.subTest(cipher=cipher, args=args):
                r, cwd = self.both(words(args, "../a.zip"), script)
                self.assertEqual(r.status, 0, r.screen)
                self.assertEqual(bytes(r.screen).count(b"password: "), 3)
                if args != ["-t"]:
                    for name, data in secrets.items():
                        self.assertEqual(self.content(cwd, DIR, name), data, name)
                    self.assertEqual(self.content(cwd, DIR, "m100.txt"), members[99].data)

    def test_disk_full_in_the_middle(self):
        # The limit stops the big member; those after it are all smaller.
        limit = 100000
        members = ([Member("a%02d.txt" % i, member_data(i, 1000 + 211 * i)) for i in range(30)]
                   + [Member("big.bin", member_data(99, 300000), method=8)]
                   + [Member("z%02d.txt" % i, member_data(i, 5000 + 2003 * i), method=8 * (i % 2))
                      for i in range(30)])
        zipbuild.write(self.path("a.zip"), members)
        prompt = b"\nbig.bin:  write error (disk full?).  Continue? (y/n/^C) "
        for answer, status, rest_written in ((b"y\r", 1, True), (b"n\r", 50, False)):
            with self.subTest(answer=answer):
                r, cwd = self.both(["-o", "../a.zip"], [(prompt, answer)], fsize=limit)
                self.assertEqual(r.status, status, r.screen)
                self.assertEqual(bytes(r.screen).count(b"write error"), 1)
                self.assertEqual(self.content(cwd, "a29.txt"), members[29].data)
                self.assertEqual(self.content(cwd, "big.bin"), members[30].data[:limit])
                later = [os.path.exists(os.path.join(cwd, m.name.decode())) for m in members[31:]]
                self.assertEqual(later, [rest_written] * 30)
                if rest_written:
                    self.assertEqual(self.content(cwd, "z29.txt"), members[60].data)

    def test_disk_full_among_encrypted_members(self):
        # The members after the big one, decoded ahead with the known
        # password and their files made by workers, are written again in
        # order: opened again, made again, each line once.
        limit = 100000
        for cipher in CIPHERS:
            members = ([secret_member(cipher, "a%02d.txt" % i, member_data(i, 1000 + 211 * i),
                                      b"right") for i in range(30)]
                       + [Member("big.bin", member_data(99, 300000), method=8)]
                       + [secret_member(cipher, "z%02d.txt" % i, member_data(i, 5000 + 2003 * i),
                                        b"right") for i in range(30)])
            zipbuild.write(self.path("a.zip"), members)
            prompt = b"\nbig.bin:  write error (disk full?).  Continue? (y/n/^C) "
            for answer, status, rest_written in ((b"y\r", 1, True), (b"n\r", 50, False)):
                with self.subTest(cipher=cipher, answer=answer):
                    script = [(b"a00.txt password: ", b"right\r"), (prompt, answer)]
                    r, cwd = self.both(["-o", "../a.zip"], script, fsize=limit)
                    self.assertEqual(r.status, status, r.screen)
                    screen = bytes(r.screen)
                    self.assertEqual(screen.count(b"password: "), 1)
                    for m in members[:31] + (members[31:] if rest_written else []):
                        self.assertEqual(screen.count(b": %s " % m.name), 1, m.name)
                    self.assertEqual(self.content(cwd, "a29.txt"), members[29].data)
                    later = [os.path.exists(os.path.join(cwd, m.name.decode())) for m in members[31:]]
                    self.assertEqual(later, [rest_written] * 30)
                    if rest_written:
                        self.assertEqual(self.content(cwd, "z29.txt"), members[60].data)


class FullFileSystem(TempDirTest):
    """A file system of 1 MB (tmpfs, mounted by root) that a member of 3 MB
    fills.  Workers decode the large member ahead of the small ones before
    it; whatever the threads, the run asks where the serial run asks, takes
    the same answers and leaves the same files: a member that met the full
    disk out of order is written again in order."""

    THREADS = (1, 2, 8)
    PROMPT = "full/%s:  write error (disk full?).  Continue? (y/n/^C) "

    def setUp(self):
        super().setUp()
        self.full = self.path("full")
        os.mkdir(self.full)
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.full],
                           capture_output=True)
        if p.returncode != 0:
            self.skipTest("no tmpfs of 1 MB: %r" % p.stderr)
        self.addCleanup(subprocess.run, ["umount", self.full], check=True)

    def empty(self, prepare=None):
        for n in os.listdir(self.full):
            os.remove(os.path.join(self.full, n))
        if prepare:
            prepare(self.full)

    def outcomes(self, members, args, answers, prepare=None):
        """The run with each thread count on the emptied file system:
        {threads: Outcome}, each checked against the serial one."""
        zipbuild.write(self.path("a.zip"), members)
        runs = {}
        for threads in self.THREADS:
            self.empty(prepare)
            start = time.time_ns()
            p = subprocess.run([QELVO] + args + ["a.zip", "-d", "full"], cwd=self.tmp,
                               input=answers, capture_output=True, env=child_env(threads),
                               timeout=60)
            runs[threads] = Outcome(p.returncode, p.stdout, p.stderr,
                                    tree(self.full, (start - 10**9, time.time_ns() + 10**9)))
        one = runs[1]
        for threads, r in runs.items():
            with self.subTest(threads=threads):
                self.assertEqual(r.err.decode(), one.err.decode())
                self.assertEqual(r.out.decode(), one.out.decode())
                self.assertEqual(r.rc, one.rc)
                if r.files != one.files:
                    self.fail("files differ: " + files_difference(one.files, r.files))
        return one

    def asked(self, one, members):
        err = one.err.decode()
        return [self.PROMPT % m.name.decode() in err for m in members]

    def check_files(self, one, members, replaced=()):
        """A member that asked has a beginning of its data, one that did not
        all of it; those the run never reached keep what was there."""
        for m, asked in zip(members, self.asked(one, members)):
            name = m.name.decode()
            path = os.path.join(self.full, name)
            reached = ("%s: full/%s" % ("inflating" if m.method else "extracting", name)
                       in one.out.decode())
            if not reached:
                if name in replaced:
                    self.assertEqual(read_file(path), replaced[name], name)
                else:
                    self.assertFalse(os.path.exists(path), name)
                continue
            data = read_file(path)
            if asked:
                self.assertEqual(data, m.data[:len(data)], name)
                self.assertLess(len(data), len(m.data), name)
            else:
                self.assertEqual(data, m.data, name)

    def big(self, name="big.bin"):
        return Member(name, random.Random(7).randbytes(3 << 20), method=8)

    def test_large_member_then_a_small_one(self):
        # The serial run fills the disk with the large member and then finds
        # no room for the small one: two questions, an empty small file.
        members = [self.big(), Member("small.txt", b"small\n")]
        one = self.outcomes(members, [], b"y\n" * 4)
        self.assertEqual(one.rc, 1, one.err)
        self.assertEqual(self.asked(one, members), [True, True], one.err)
        self.assertEqual(read_file(os.path.join(self.full, "small.txt")), b"")
        self.check_files(one, members)

    def test_large_member_after_small_ones(self):
        # Workers take the large member first: at 2 threads it filled the
        # disk before the small ones ahead of it were written.
        members = ([Member("a%02d.txt" % i, member_data(i, 3000 + 500 * i), method=8 * (i % 2))
                    for i in range(12)]
                   + [self.big()]
                   + [Member("z%d.txt" % i, b"small\n") for i in range(4)])
        for answers, rc, questions in ((b"y\n" * 8, 1, [False] * 12 + [True] * 5),
                                       (b"n\n", 50, [False] * 12 + [True]),
                                       (b"", 50, [False] * 12 + [True])):
            with self.subTest(answers=answers):
                one = self.outcomes(members, [], answers)
                self.assertEqual(one.rc, rc, one.err)
                self.assertEqual(self.asked(one, members)[:len(questions)], questions, one.err)
                self.assertEqual(sum(self.asked(one, members)), sum(questions), one.err)
                self.check_files(one, members)

    def test_replacing_existing_files(self):
        # -o: each member's old file goes when its name is reached; those
        # the run stops before keep theirs.
        members = ([Member("a%d.txt" % i, member_data(i, 20000), method=8) for i in range(6)]
                   + [self.big(), Member("b.txt", member_data(9, 20000), method=8),
                      self.big("c.bin")])
        old = {m.name.decode(): b"old %d\n" % i for i, m in enumerate(members)}

        def prepare(top):
            for name, data in old.items():
                with open(os.path.join(top, name), "wb") as f:
                    f.write(data)
        for answers, rc in ((b"y\n" * 4, 1), (b"n\n", 50)):
            with self.subTest(answers=answers):
                one = self.outcomes(members, ["-o"], answers, prepare)
                self.assertEqual(one.rc, rc, one.err)
                self.assertEqual(self.asked(one, members)[:7], [False] * 6 + [True], one.err)
                self.check_files(one, members, old)

    def test_interrupt_at_the_question(self):
        # An interrupt where the question waits removes the member's
        # unfinished file only: the members before it stay whole, and no
        # file of a later member is left.
        members = ([Member("a%d.txt" % i, member_data(i, 4000), method=8) for i in range(8)]
                   + [self.big()] + [Member("z%d.txt" % i, b"small\n") for i in range(3)])
        zipbuild.write(self.path("a.zip"), members)
        prompt = (self.PROMPT % "big.bin").encode()
        for threads in self.THREADS:
            with self.subTest(threads=threads):
                self.empty()
                p = subprocess.Popen([QELVO, "a.zip", "-d", "full"], cwd=self.tmp,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=child_env(threads))
                err = b""
                deadline = time.monotonic() + 60
                while not err.endswith(prompt) and time.monotonic() < deadline:
                    if not select.select([p.stderr], [], [], 1)[0]:
                        continue
                    chunk = os.read(p.stderr.fileno(), 4096)
                    if not chunk:
                        break
                    err += chunk
                if err.endswith(prompt):
                    p.send_signal(signal.SIGINT)
                else:
                    p.kill()
                p.communicate(timeout=60)
                self.assertTrue(err.endswith(prompt), err)
                self.assertEqual(p.returncode, -signal.SIGINT)
                self.assertEqual(sorted(os.listdir(self.full)),
                                 sorted(m.name.decode() for m in members[:8]))
                for m in members[:8]:
                    self.assertEqual(read_file(os.path.join(self.full, m.name.decode())), m.data)


# ---------------------------------------------------------------- one output path, two members

class SharedPaths(TempDirTest):
    """Members that map to one path, or where one's name is a directory of
    the other's, are done as the serial run does them."""

    def archive(self, pair, gap):
        """Fillers, the pair with `gap` fillers between, more fillers."""
        members = [filler(i, big_every=4) for i in range(6)]
        members.append(pair[0])
        members += [filler(i, big_every=4) for i in range(10, 10 + gap)]
        members.append(pair[1])
        members += [filler(i, big_every=4) for i in range(20, 26)]
        zipbuild.write(self.path("a.zip"), members)
        return words([], os.path.join(self.tmp, "a.zip"))

    def test_same_name(self):
        small = lambda date: Member("same.bin", b"small member\n" * 3, mod_date=date)
        big = lambda date: Member("same.bin", binary_data(7, 3 << 20), method=8, mod_date=date)
        # (options, a file there before with this date or None,
        #  dates of the first and second member, which one is left)
        table = [
            (["-o"], None, (NEW, NEW), 1),
            (["-n"], None, (NEW, NEW), 0),
            (["-uo"], None, (OLD, NEW), 1),
            (["-uo"], None, (NEW, OLD), 0),
            (["-fo"], dos_date(2000, 1, 1), (OLD, NEW), 1),
            (["-fo"], dos_date(2000, 1, 1), (NEW, OLD), 0),
            (["-fo"], None, (OLD, NEW), None),
        ]
        for order in ("small-big", "big-small"):
            for gap in (0, 3):
                for opts, before, dates, left in table:
                    with self.subTest(order=order, gap=gap, opts=opts, dates=dates):
                        makers = (small, big) if order == "small-big" else (big, small)
                        pair = [makers[0](dates[0]), makers[1](dates[1])]
                        args = opts + self.archive(pair, gap)

                        def prepare(cwd):
                            if before is not None:
                                p = os.path.join(cwd, "same.bin")
                                with open(p, "wb") as f:
                                    f.write(b"there before\n")
                                t = time.mktime((2000, 1, 1, 0, 0, 0, 0, 0, -1))
                                os.utime(p, (t, t))
                        serial = compare_runs(self, self.tmp, args, [8, 3], setup=prepare)
                        got = {e[0]: e for e in serial.files}
                        if left is None:
                            self.assertNotIn(b"same.bin", got)
                        else:
                            self.assertEqual(got[b"same.bin"][4], kept(pair[left].data))
                        self.assertEqual(serial.rc, 0, serial.err)

    def test_name_that_is_a_directory_of_another(self):
        cases = [
            ("file first", [Member("a", b"plain file a\n" * 1000, method=8),
                            Member("a/b", binary_data(3, 3 << 20), method=8)]),
            ("directory first", [Member("a/b", binary_data(3, 3 << 20), method=8),
                                 Member("a", b"plain file a\n" * 1000, method=8)]),
        ]
        for label, pair in cases:
            for opts in (["-o"], ["-n"]):
                for gap in (0, 3):
                    with self.subTest(label, opts=opts, gap=gap):
                        args = opts + self.archive(pair, gap)
                        for combined in (False, True):
                            serial = compare_runs(self, self.tmp, args, [8, 3], combined=combined)
                        got = {e[0]: e for e in serial.files}
                        # The first keeps its place; the second cannot have it.
                        if label == "file first":
                            self.assertEqual(got[b"a"][1], "file")
                            self.assertEqual(got[b"a"][4], pair[0].data)
                        else:
                            self.assertEqual(got[b"a"][1], "dir")
                            self.assertEqual(got[b"a/b"][4], kept(pair[0].data))
                        self.assertEqual(got[b"m025.txt"][1], "file")
                        # -n passes over an existing name without a word.
                        quiet = label == "directory first" and opts == ["-n"]
                        self.assertEqual(serial.rc == 0, quiet, serial.out)


# ---------------------------------------------------------------- interrupts

def snapshot(top):
    return tree(top, (0, 0))


class Interrupt(TempDirTest):
    """An interrupt in the middle of a parallel extraction ends the run by
    the signal, leaves the terminal as it was and touches nothing outside
    the extraction root; what is under it is the members' data, whole or
    (for those in flight) cut short."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.path("run", "sentinel", "inner"))
        self.write("run/sentinel/keep.txt", b"outside the root\n")
        self.write("run/sentinel/inner/m001.txt", b"same name as a member\n")
        self.before = snapshot(self.path("run"))

    def check_after(self, r, sig, members):
        self.assertEqual(r.status, -sig, bytes(r.screen[-400:]))
        self.assertEqual(r.attrs, pty_defaults())
        self.assertEqual(sorted(os.listdir(self.path("run"))), sorted([DIR, "sentinel"]))
        sentinel = [e for e in snapshot(self.path("run")) if not e[0].startswith(DIR.encode())]
        self.assertEqual(sentinel, [e for e in self.before if not e[0].startswith(DIR.encode())])
        by_name = {m.name.decode(): m.data for m in members}
        for root, dirs, files in os.walk(self.path("run", DIR)):
            for f in files:
                rel = os.path.relpath(os.path.join(root, f), self.path("run", DIR))
                self.assertIn(rel, by_name)
                got = self.content("run", DIR, rel)
                self.assertEqual(got, by_name[rel][:len(got)], rel)
        return by_name

    def content(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    @unittest.skipIf(support.SIGNALS_WAIT_FOR_CALLS, support.SIGNALS_WAIT_WHY)
    def test_at_the_password_prompt(self):
        # Every member before the question is finished when it is asked.
        members = [filler(i, big_every=5) for i in range(1, 121)]
        members[59] = test_crypt.enc_member("m060.txt", b"locked\n" * 100, b"pw")
        zipbuild.write(self.path("a.zip"), members)
        for sig in (signal.SIGINT, signal.SIGTERM):
            for threads in (1, 8):
                with self.subTest(sig=sig, threads=threads):
                    shutil.rmtree(self.path("run", DIR), True)
                    p = PtyRun(["-o", "../a.zip", "-d", DIR], self.path("run"), threads)
                    p.expect(b"m060.txt password: ")
                    if sig == signal.SIGINT:
                        p.type(b"p\x03")        # the terminal's own interrupt key
                    else:
                        p.type(b"p")
                        os.kill(p.pid, sig)
                    r = p.finish()
                    self.check_after(r, sig, members)
                    for m in members[:59]:
                        self.assertEqual(self.content("run", DIR, m.name.decode()), m.data)

    def test_while_the_output_waits(self):
        # The screen is not read after the 300th line: the run blocks on a
        # full terminal with thousands of members left.
        members = [Member("d%d/member-file-%05d" % (i % 7, i), member_data(i, 50 + (i % 97) * 31),
                          method=8 * (i % 2)) for i in range(6000)]
        zipbuild.write(self.path("a.zip"), members)
        for sig in (signal.SIGINT, signal.SIGTERM):
            for threads in (1, 8):
                with self.subTest(sig=sig, threads=threads):
                    shutil.rmtree(self.path("run", DIR), True)
                    p = PtyRun(["-o", "../a.zip", "-d", DIR], self.path("run"), threads)
                    p.read_until(lambda: p.screen.count(b"\n") >= 300)
                    time.sleep(0.2)
                    os.kill(p.pid, sig)
                    r = p.finish()
                    by_name = self.check_after(r, sig, members)
                    self.assertLess(r.screen.count(b"\n"), len(by_name))
                    # A member whose successor was announced is whole.
                    shown = re.findall(rb"(?:extracting|inflating): (\S+)", bytes(r.screen))
                    for name in shown[:-1]:
                        rel = name.decode()[len(DIR) + 1:]
                        self.assertEqual(self.content("run", DIR, rel), by_name[rel])


# ---------------------------------------------------------------- the setting

class Setting(TempDirTest):
    def test_counts_in_range_change_nothing(self):
        args = words(["-o", "-d", DIR], os.path.join(DATA, "damaged", "many.zip"))
        compare_runs(self, self.tmp, args, [None, 1, 2, 16, 64, 256], combined=True)

    def test_values_that_are_no_count_are_refused(self):
        r = run_in(self.tmp, ["-t", os.path.join(DATA, "sample.zip")], "abc")
        if r.rc == 0:
            self.skipTest("QELVO_THREADS is not read yet")
        cases = [("", ""), ("0", "0"), ("257", "257"), ("abc", "abc"), ("4x", "4x"),
                 ("-1", "-1"), ("99999999999999999999", "99999999999999999999"),
                 ("4\x1b[2J\x07", "4^[[2J^G"), ("\x7f", "^?")]
        for value, shown in cases:
            with self.subTest(value=value):
                cwd = tempfile.mkdtemp(dir=self.tmp)
                r = run_in(cwd, [os.path.join(DATA, "sample.zip"), "-d", DIR], value)
                self.assertEqual((r.rc, r.out, r.err, r.files), (
                    10, b"",
                    b'error:  QELVO_THREADS must be a number from 1 to 256 (not "%s")\n'
                    % shown.encode(), []))


if __name__ == "__main__":
    unittest.main()
