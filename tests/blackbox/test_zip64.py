"""ZIP64 archives, and archives whose members start past 2 GiB and 4 GiB.

Every archive here is read back by Python's zipfile first, so that a test
cannot pass on an archive that only this program takes.  The archives of
gigabytes are sparse (zip64build): their members are zeros around a hole,
with a few bytes at each end that a read from the wrong place would miss.
A run of one of them reads gigabytes of the page cache's zeros, so each big
archive is tested whole once per thread count where it matters, and its
small members are reached by name elsewhere; nothing of gigabytes is ever
extracted (extraction writes every byte): the big members go through -t,
and through -p into a reader that only counts and sums them.

Where every value of an archive fits in 32 bits, the listings must be
today's to the byte; where one does not, the column widths are free and
the tests read the values.
"""

import fnmatch
import io
import os
import re
import resource
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

import support
from support import QELVO, TESQUIL, TempDirTest, run
from zip64build import GiB, SAT16, SAT32, Archive, Member64, Zeros

THREADS = (1, 8)
WARNED = "\n1 archive had warnings but no fatal errors.\n"
SANITIZER = os.environ.get("QELVO_SANITIZER", "none") or "none"
TIMEOUT = 300
SANITIZER_SIGNS = ("Sanitizer", "runtime error:", "segmentation violation", "bus error")

UNIX_FILE = 0o100644 << 16
AFTER = b"after the large member\n" * 40
HEAD, TAIL = b"first bytes of the member\n", b"last bytes of the member\n"


def threads_env(threads):
    return None if threads is None else {"QELVO_THREADS": str(threads)}


def ok_line(name):
    return "%11s: %-22s   OK\n" % ("testing", name)


def ratio(uc, c):
    """The compression factor in tenths of a percent, as the listings
    compute it."""
    if uc == 0:
        return 0
    if uc <= 2000000:
        if uc >= c:
            return (1000 * (uc - c) + uc // 2) // uc
        return -((1000 * (c - uc) + uc // 2) // uc)
    d = uc // 1000
    return ((uc - c) + d // 2) // d if uc >= c else -(((c - uc) + d // 2) // d)


def factor_text(r):
    return "-%d%%" % ((5 - r) // 10) if r < 0 else " %d%%" % ((r + 5) // 10)


def entries(path, offsets=None):
    """What zipfile reads of the archive: one dict per member, in the order
    of the central directory.  offsets: the stored local-header offsets,
    when they differ from the file positions (bytes in front)."""
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        out = []
        for i, info in enumerate(infos):
            out.append(dict(name=info.filename, usize=info.file_size, csize=info.compress_size,
                            crc=info.CRC, method=info.compress_type,
                            offset=info.header_offset if offsets is None else offsets[i],
                            descriptor=bool(info.flag_bits & 8)))
    return out


def small_contents(path, limit=1 << 20):
    """name -> data of every member up to limit bytes, read (and
    CRC-checked) by zipfile."""
    with zipfile.ZipFile(path) as zf:
        return {i.filename: zf.read(i) for i in zf.infolist() if i.file_size <= limit}


# ---------------------------------------------------------------- reading the listings

def between(lines, start_prefix, end_prefix):
    """The lines after the first that starts with start_prefix, up to the
    first after it that starts with end_prefix, and that one's follower."""
    i = next(k for k, l in enumerate(lines) if l.startswith(start_prefix))
    j = next(k for k in range(i + 1, len(lines)) if lines[k].startswith(end_prefix))
    return lines[i + 1:j], lines[j + 1] if j + 1 < len(lines) else None


def read_verbose(stdout):
    """The members of a -v listing, {name: (usize, method, csize, factor,
    crc)}, and its totals (usize, csize, factor, count)."""
    body, total = between(stdout.splitlines(), " ------  ------", " ------          ------")
    members = {}
    for line in body:
        usize, method, csize, factor, _date, _time, crc, name = line.split(None, 7)
        members[name] = (int(usize), method, int(csize), factor, int(crc, 16))
    u, c, factor, count = total.split()
    return members, (int(u), int(c), factor, int(count))


def read_short(stdout):
    """The members of a -l listing, {name: usize}, and its totals (usize,
    count)."""
    body, total = between(stdout.splitlines(), " ------    ----", " ------                    ---")
    members = {}
    for line in body:
        usize, _date, _time, name = line.split(None, 3)
        members[name] = int(usize)
    u, count = total.split()
    return members, (int(u), int(count))


TQ_TOTALS = re.compile(r"^(\d+) files?, (\d+) bytes uncompressed, (\d+) bytes compressed:  "
                       r"(-?\d+\.\d)%$", re.M)


def read_tesquil_long_lines(stdout):
    """The member lines of tesquil -l, {name: (usize, csize, method)}."""
    members = {}
    for line in stdout.splitlines():
        if line.startswith("Archive:  ") or TQ_TOTALS.match(line):
            continue
        _attr, _version, _os, usize, _flags, csize, method, _date, _time, name = line.split(None, 9)
        members[name] = (int(usize), int(csize), method)
    return members


def entry_reports(stdout):
    """The archive part and the entry reports of tesquil -v, {name: text}."""
    parts = stdout.split("\x0c\nCentral directory entry #")
    reports = {}
    for part in parts[1:]:
        lines = part.split("\n")
        reports[lines[3].strip()] = part
    return parts[0], reports


def report_value(report, label):
    m = re.search(r"^  %s:\s+(\d+)" % re.escape(label), report, re.M)
    return int(m.group(1)) if m else None


# ---------------------------------------------------------------- runs

class Counted(support.Result):
    """A run whose standard output was counted and summed; only its first
    `keep` bytes are kept."""

    def __init__(self, rc, length, crc, out, err, maxrss_kb):
        super().__init__(rc, out, err)
        self.length, self.crc, self.maxrss_kb = length, crc, maxrss_kb

    def __repr__(self):
        return "Counted(rc=%r, length=%r, crc=%08x, stdout=%r, stderr=%r, maxrss=%d KiB)" % (
            self.rc, self.length, self.crc, self.stdout[-2000:], self.stderr[-2000:],
            self.maxrss_kb)


def counted_run(args, cwd, threads=None, prog=QELVO, keep=1 << 16):
    """Runs the program with its standard output read through in chunks
    (its length and CRC kept) and returns those with the status, standard
    error and the peak resident size of this one child (which starts as a
    copy of this process, so the peak is at least this process's size)."""
    env = dict(os.environ, TZ="UTC", QELVO="", TESQUIL="")
    if threads is not None:
        env["QELVO_THREADS"] = str(threads)
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen([prog] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err, env=env)
        length, crc, kept = 0, 0, b""
        while True:
            chunk = p.stdout.read(1 << 20)
            if not chunk:
                break
            if length < keep:
                kept += chunk[:keep - length]
            length += len(chunk)
            crc = zlib.crc32(chunk, crc)
        p.stdout.close()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return Counted(p.returncode, length, crc, kept, err.read(), usage.ru_maxrss)


def no_crash(test, r, what):
    err = r.stderr
    test.assertTrue(0 <= r.rc < 128, "%s: status %d\n%s" % (what, r.rc, err[-2000:]))
    for sign in SANITIZER_SIGNS:
        test.assertNotIn(sign, err, what)


class Zip64Checks(TempDirTest):
    """Runs in the archive's directory, with the archive named relative to
    it, so that the names in the output are short and known."""

    where = None

    def here(self):
        return self.where or self.tmp

    def qelvo(self, args, threads=None, prog=QELVO, cwd=None):
        r = run(args, prog=prog, cwd=cwd or self.here(), env=threads_env(threads), timeout=TIMEOUT)
        no_crash(self, r, " ".join(args))
        return r

    def check_listings(self, archive, expected, *, size=None, exact=False):
        """-l, -v, tesquil -l and -v against the values zipfile read.
        exact: every value fits in 32 bits, so the lines are today's."""
        total_u = sum(e["usize"] for e in expected)
        total_c = sum(e["csize"] for e in expected)
        n = len(expected)
        r = self.qelvo(["-v", archive])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        members, totals = read_verbose(r.stdout)
        self.assertEqual(list(members), [e["name"] for e in expected])
        for e in expected:
            method = "Stored" if e["method"] == 0 else "Defl:N"
            self.assertEqual(members[e["name"]],
                             (e["usize"], method, e["csize"],
                              factor_text(ratio(e["usize"], e["csize"])).strip(), e["crc"]),
                             e["name"])
        self.assertEqual(totals, (total_u, total_c, factor_text(ratio(total_u, total_c)).strip(), n))
        if exact:
            lines = ["%7d  %-7s%7d %4s  06-15-20  12:00  %08x   %s" % (
                e["usize"], "Stored" if e["method"] == 0 else "Defl:N", e["csize"],
                factor_text(ratio(e["usize"], e["csize"])), e["crc"], e["name"]) for e in expected]
            tail = "%7d         %7d %4s                              %-7d" % (
                total_u, total_c, factor_text(ratio(total_u, total_c)), n)
            self.assertEqual(r.stdout.splitlines()[3:], lines + [
                " ------          ------  ---                              -------", tail])

        r = self.qelvo(["-l", archive])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        members, totals = read_short(r.stdout)
        self.assertEqual(members, {e["name"]: e["usize"] for e in expected})
        self.assertEqual(totals, (total_u, n))
        if exact:
            lines = ["%7d  06-15-20  12:00   %s" % (e["usize"], e["name"]) for e in expected]
            self.assertEqual(r.stdout.splitlines()[3:], lines + [
                " ------                    -------", "%7d                    %-7d" % (total_u, n)])

        r = self.qelvo(["-Z", "-l", archive])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        lines = r.stdout.splitlines()
        if size is not None:
            self.assertEqual(lines[0], "Archive:  %s   %d bytes   %d file%s" % (
                archive, size, n, "" if n == 1 else "s"))
        self.assertEqual(read_tesquil_long_lines(r.stdout),
                         {e["name"]: (e["usize"], e["csize"], "stor" if e["method"] == 0 else "defN")
                          for e in expected})
        m = TQ_TOTALS.search(r.stdout)
        self.assertIsNotNone(m, r)
        r_total = ratio(total_u, total_c)
        self.assertEqual(m.groups(), (str(n), str(total_u), str(total_c), "%s%d.%d" % (
            "-" if r_total < 0 else "", abs(r_total) // 10, abs(r_total) % 10)))

        r = self.qelvo(["-Z", "-v", archive])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        head, reports = entry_reports(r.stdout)
        self.assertRegex(head, r"\b%d entr(y|ies)\b" % n)
        self.assertEqual(list(reports), [e["name"] for e in expected])
        for e in expected:
            report = reports[e["name"]]
            self.assertEqual(report_value(report, "compressed size"), e["csize"], e["name"])
            self.assertEqual(report_value(report, "uncompressed size"), e["usize"], e["name"])
            self.assertEqual(report_value(report, "offset of local header from start of archive"),
                             e["offset"], e["name"])
            self.assertIn("  32-bit CRC value (hex):                           %08x\n" % e["crc"],
                          report)
            offset_line = "  offset of local header from start of archive:     %d (%08Xh) bytes\n" % (
                e["offset"], e["offset"])
            if e["offset"] <= SAT32:
                self.assertIn(offset_line, report, e["name"])
            else:
                self.assertRegex(report, r"offset of local header from start of archive: +%d "
                                 r"\(0*%Xh\) bytes\n" % (e["offset"], e["offset"]))
        return reports

    def check_zip64_fields_named(self, reports, expected, fields):
        """The entry report of each member in fields, which has a central
        ZIP64 field, names it rather than calling it unknown, and shows
        the values fields[name] names (usize, csize, offset) after it."""
        for e in expected:
            if e["name"] not in fields:
                continue
            report = reports[e["name"]]
            self.assertNotIn("unknown extra field", report, e["name"])
            at = report.lower().find("zip64")
            self.assertGreaterEqual(at, 0, e["name"])
            for field in fields[e["name"]]:
                if field != "disk":
                    self.assertIn(str(e[field]), report[at:], (e["name"], field))

    def check_test(self, archive, names, threads, *args, status=0):
        r = self.qelvo(["-t", archive] + list(args), threads)
        self.assertEqual(r.rc, status, r)
        for name in names:
            self.assertIn(ok_line(name), r.stdout, r)
        self.assertEqual(r.stdout.count(" OK\n"), len(names), r)
        if status == 0:
            self.assertEqual(r.stderr, "", r)
            self.assertTrue(r.stdout.endswith(
                "No errors detected in compressed data of %s.\n" % archive if not args else
                "No errors detected in %s for the %d file%s tested.\n" % (
                    archive, len(names), "" if len(names) == 1 else "s")), r)
        return r

    def check_extract(self, archive, contents, threads, *patterns, status=0):
        """Extraction into a new directory gives exactly contents."""
        out = tempfile.mkdtemp(dir=self.tmp)
        r = self.qelvo(["-o", archive] + list(patterns) + ["-d", out], threads)
        self.assertEqual(r.rc, status, r)
        found = {}
        for top, _, files in os.walk(out):
            for f in files:
                full = os.path.join(top, f)
                with open(full, "rb") as fh:
                    found[os.path.relpath(full, out)] = fh.read()
        self.assertEqual(sorted(found), sorted(contents), r)
        for name in contents:
            self.assertEqual(found[name], contents[name], name)
        shutil.rmtree(out)
        return r

    def check_pipe(self, archive, data, threads, *patterns):
        r = self.qelvo(["-p", archive] + list(patterns), threads)
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(r.out, data)


# ---------------------------------------------------------------- Python's archives

class PythonWritten(Zip64Checks):
    """Archives as Python's zipfile writes them."""

    CONTENTS = [("stored.txt", b"stored with ZIP64 sizes\n", zipfile.ZIP_STORED),
                ("deflated.txt", b"deflated with ZIP64 sizes, " * 200, zipfile.ZIP_DEFLATED),
                ("empty", b"", zipfile.ZIP_STORED),
                ("dir/inner.bin", bytes(range(256)) * 9, zipfile.ZIP_DEFLATED)]

    def forced(self, name, seekable=True):
        path = self.path(name)
        with open(path, "wb") as raw:
            target = raw if seekable else Unseekable(raw)
            with zipfile.ZipFile(target, "w") as zf:
                for member, data, method in self.CONTENTS:
                    info = zipfile.ZipInfo(member, (2020, 6, 15, 12, 0, 0))
                    info.compress_type = method
                    info.external_attr = UNIX_FILE
                    with zf.open(info, "w", force_zip64=True) as f:
                        f.write(data)
        return name

    def all_checks(self, name):
        path = self.path(name)
        expected = entries(path)
        contents = {m: d for m, d, _ in self.CONTENTS}
        self.check_listings(name, expected, size=os.path.getsize(path))
        for threads in THREADS:
            with self.subTest(threads=threads):
                self.check_test(name, list(contents), threads)
                self.check_extract(name, contents, threads)
                self.check_pipe(name, b"".join(contents.values()), threads)
                self.check_test(name, ["dir/inner.bin"], threads, "dir/*")

    def test_force_zip64_on_small_members(self):
        name = self.forced("forced.zip")
        with open(self.path(name), "rb") as f:
            data = f.read()
        # Every local header carries the ZIP64 sizes and asks for 4.5.
        self.assertEqual(data.count(b"PK\x03\x04\x2d\x00"), len(self.CONTENTS))
        self.assertEqual(data.count(b"\x01\x00\x10\x00"), len(self.CONTENTS))
        self.all_checks(name)

    def test_descriptors_with_8_byte_sizes(self):
        # Written to a stream that cannot seek back, every member's sizes
        # follow its data, 8 bytes each beside the local ZIP64 field.
        name = self.forced("streamed.zip", seekable=False)
        path = self.path(name)
        self.assertTrue(all(e["descriptor"] for e in entries(path)))
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data.count(b"PK\x07\x08"), len(self.CONTENTS))
        for e in entries(path):
            self.assertIn(struct.pack("<4sIQQ", b"PK\x07\x08", e["crc"], e["csize"], e["usize"]),
                          data, e["name"])
        self.all_checks(name)

    def many(self, n):
        """An archive of n members, each holding its own number."""
        name = "many%d.zip" % n
        with zipfile.ZipFile(self.path(name), "w") as zf:
            for i in range(n):
                zf.writestr(zipfile.ZipInfo("m%05d" % i, (2020, 6, 15, 12, 0, 0)), b"%d\n" % i)
        return name

    def check_many(self, n):
        name = self.many(n)
        path = self.path(name)
        with zipfile.ZipFile(path) as zf:
            self.assertEqual(len(zf.infolist()), n)
        with open(path, "rb") as f:
            f.seek(-22, 2)
            end = f.read()
        self.assertEqual(struct.unpack("<H", end[10:12])[0], SAT16)   # the count needs ZIP64
        total = sum(len(b"%d\n" % i) for i in range(n))
        last = "m%05d" % (n - 1)

        r = self.qelvo(["-l", name])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        members, totals = read_short(r.stdout)
        self.assertEqual(len(members), n)
        self.assertEqual(members[last], len(b"%d\n" % (n - 1)))
        self.assertEqual(totals, (total, n))
        r = self.qelvo(["-v", name])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        members, totals = read_verbose(r.stdout)
        self.assertEqual(len(members), n)
        self.assertEqual(totals[0], total)
        self.assertEqual(totals[3], n)
        r = self.qelvo(["-Z", "-1", name], prog=QELVO)
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(r.stdout.splitlines(), ["m%05d" % i for i in range(n)])
        r = self.qelvo(["-Z", "-h", "-t", name])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(r.stdout.splitlines(), [
            "Archive:  %s   %d bytes   %d files" % (name, os.path.getsize(path), n),
            "%d files, %d bytes uncompressed, %d bytes compressed:  0.0%%" % (n, total, total)])
        r = self.qelvo(["-Z", "-v", name, last])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        head, reports = entry_reports(r.stdout)
        self.assertRegex(head, r"\b%d entries" % n)
        self.assertEqual(list(reports), [last])
        self.assertIn("Central directory entry #%d:" % (n - 1), r.stdout)
        for threads in THREADS:
            with self.subTest(threads=threads):
                r = self.qelvo(["-t", name], threads)
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                self.assertEqual(r.stdout.count(" OK\n"), n)
                self.assertIn(ok_line(last), r.stdout)
                # The members from the 65,531st on, by patterns that each
                # select some of them.
                patterns = [p for p in ["m6553?", "m655[4-9]?", "m65[6-9]??", "m6[6-9]*"]
                            if any(fnmatch.fnmatchcase("m%05d" % i, p) for i in range(65530, n))]
                self.check_pipe(name, b"".join(b"%d\n" % i for i in range(65530, n)), threads,
                                *patterns)
                # Every member, past the 65,536th too.
                contents = {"m%05d" % i: b"%d\n" % i for i in range(n)}
                self.check_extract(name, contents, threads)

    def test_65536_members(self):
        self.check_many(65536)

    def test_70000_members(self):
        self.check_many(70000)


class Unseekable(io.RawIOBase):
    """A write-only stream without seek or tell, as a pipe is."""

    def __init__(self, raw):
        self.raw = raw

    def writable(self):
        return True

    def write(self, b):
        return self.raw.write(b)


# ---------------------------------------------------------------- built here

def small_members():
    return [Member64("a.txt", b"alpha\n" * 30),
            Member64("b.bin", bytes(range(200))),
            Member64("c.txt", b"gamma " * 500, method=8)]


class Built(Zip64Checks):
    """Small archives with every ZIP64 structure, built byte by byte."""

    def build(self, name, members, **kw):
        layout = Archive(members, **kw).write(self.path(name))
        return name, layout

    def test_each_combination_of_saturated_fields(self):
        # The central ZIP64 field holds only the values whose 32-bit field
        # is saturated, in a fixed order: each member here saturates a
        # different set, so that a reader which takes a value from the
        # wrong place reads another member's size or offset.
        combos = [(), ("usize",), ("csize",), ("offset",), ("usize", "csize"),
                  ("usize", "offset"), ("csize", "offset"), ("usize", "csize", "offset"),
                  ("usize", "csize", "offset", "disk"), ("disk",)]
        members, contents = [], {}
        for i, combo in enumerate(combos):
            data = (b"member %d of the table, " % i) * (10 + 7 * i)
            nm = "m%d-%s.txt" % (i, "-".join(combo) or "none")
            members.append(Member64(nm, data, method=8 if i % 2 else 0, zip64=combo,
                                    local_zip64=bool(combo)))
            contents[nm] = data
        name, layout = self.build("combos.zip", members, zip64_end=True, saturate_end=True)
        expected = entries(self.path(name))
        self.assertEqual([e["offset"] for e in expected], layout.offsets)
        reports = self.check_listings(name, expected, size=layout.size)
        self.check_zip64_fields_named(reports, expected, {nm: m.zip64 for nm, m in
                                                          zip(contents, members) if m.zip64})
        for nm, m in zip(contents, members):
            if not m.zip64:
                self.assertNotIn("zip64", reports[nm].lower(), nm)
        for threads in THREADS:
            with self.subTest(threads=threads):
                self.check_test(name, list(contents), threads)
                self.check_extract(name, contents, threads)
                self.check_pipe(name, b"".join(contents.values()), threads)

    def test_descriptors_with_8_and_4_byte_sizes(self):
        # Packed without a gap: a reader that takes a descriptor of the
        # wrong length, or sizes from a local ZIP64 field of zeros, meets
        # the next member in the wrong place.
        members = [Member64("wide-stored", b"stored, sizes in 8 bytes\n" * 20, method=0,
                            descriptor=True, local_zip64=True),
                   Member64("wide-deflated", b"deflated, sizes in 8 bytes\n" * 90, method=8,
                            descriptor=True, local_zip64=True),
                   Member64("narrow-deflated", b"deflated, sizes in 4 bytes\n" * 90, method=8,
                            descriptor=True, local_zip64=False),
                   Member64("wide-central", b"all of it in ZIP64 fields\n" * 50, method=8,
                            descriptor=True, local_zip64=True, zip64=("usize", "csize", "offset")),
                   Member64("plain", b"no descriptor\n")]
        contents = {m.name.decode(): m.data for m in members}
        name, layout = self.build("descriptors.zip", members, zip64_end=True, saturate_end=True)
        expected = entries(self.path(name))
        self.assertEqual([e["descriptor"] for e in expected], [True] * 4 + [False])
        self.check_listings(name, expected, size=layout.size)
        for threads in THREADS:
            with self.subTest(threads=threads):
                r = self.check_test(name, list(contents), threads)
                self.assertNotIn("overlaps", r.stderr)
                self.check_extract(name, contents, threads)
                self.check_pipe(name, b"".join(contents.values()), threads)

    def test_prefix_before_zip64_archive(self):
        # Bytes in front that the offsets do not count, the ZIP64 locator's
        # included: found and allowed for as in a 32-bit archive.
        members = [Member64(m.name.decode(), m.data, method=m.method,
                            zip64=("usize", "csize", "offset"), local_zip64=True)
                   for m in small_members()]
        contents = {m.name.decode(): m.data for m in members}
        prefix = b"#!/bin/sh\necho self-extracting\nexit 0\n" + bytes(3000)
        for adjust in (False, True):
            with self.subTest(adjust_offsets=adjust):
                name, layout = self.build("prefixed%d.zip" % adjust, members, prefix=prefix,
                                          adjust_offsets=adjust, zip64_end=True,
                                          saturate_end=True)
                path = self.path(name)
                offsets = [o for o in layout.offsets]
                self.assertEqual(small_contents(path), contents)
                if adjust:
                    self.check_listings(name, entries(path, offsets), size=layout.size)
                warning = ("warning [%s]:  extra %d bytes at beginning or within zipfile\n"
                           "  (attempting to process anyway)\n" % (name, len(prefix)) + WARNED)
                for threads in THREADS:
                    with self.subTest(threads=threads):
                        r = self.check_test(name, list(contents), threads,
                                            status=0 if adjust else 1)
                        self.assertEqual(r.stderr, "" if adjust else warning, r)
                        r = self.check_extract(name, contents, threads, status=0 if adjust else 1)
                        self.assertEqual(r.stderr, "" if adjust else warning, r)
                r = self.qelvo(["-v", name])
                self.assertEqual(r.rc, 0 if adjust else 1, r)
                self.assertEqual(r.stderr, "" if adjust else warning, r)
                self.assertEqual(read_verbose(r.stdout)[1][3], 3)
                r = self.qelvo(["-Z", "-l", name])
                self.assertEqual(r.rc, 0 if adjust else 1, r)
                self.assertEqual(sorted(read_tesquil_long_lines(r.stdout)), sorted(contents))

    def test_zip64_end_record_variants(self):
        # A writer may leave the values that fit in the 32-bit end record
        # and still write the ZIP64 one; the ZIP64 record may carry an
        # extensible data sector; a zipfile comment follows the 32-bit end
        # record, not the locator.  All are read alike.
        members = small_members()
        contents = {m.name.decode(): m.data for m in members}
        # The members and the central directory are the same in every
        # variant; zipfile reads them from the plain one (it does not take
        # an extensible data sector).
        name, _ = self.build("plain.zip", members, zip64_end=True)
        expected = entries(self.path(name))
        comment = b"archive comment\n"
        variants = [dict(saturate_end=False), dict(saturate_end=True),
                    dict(saturate_end=True, record=dict(extensible=b"\x99\x99\x04\x00abcd")),
                    dict(saturate_end=False, comment=comment),
                    dict(saturate_end=True,
                         comment=b"PK\x06\x07\0\0\0\0: a locator's signature in the comment\n")]
        for i, kw in enumerate(variants):
            with self.subTest(**kw):
                name, layout = self.build("variant%d.zip" % i, members, zip64_end=True, **kw)
                self.check_listings(name, expected, size=layout.size)
                r = self.check_test(name, list(contents), None)
                if kw.get("comment") == comment:
                    self.assertEqual(r.stdout.splitlines()[1], "archive comment", r)

    def test_65535_members_without_zip64(self):
        # 0xFFFF is a real count when no ZIP64 locator says otherwise.
        members = [Member64("n%05d" % i, b"", version_needed=(20, 0)) for i in range(SAT16)]
        name, layout = self.build("full.zip", members, zip64_end=False)
        with zipfile.ZipFile(self.path(name)) as zf:
            self.assertEqual(len(zf.infolist()), SAT16)
        r = self.qelvo(["-l", name])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(read_short(r.stdout)[1], (0, SAT16))
        r = self.qelvo(["-t", name])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(r.stdout.count(" OK\n"), SAT16)


# ---------------------------------------------------------------- damaged ZIP64 records

# Each case damages one field of the locator or of the ZIP64 end record of
# an archive whose 32-bit end record is saturated throughout, so that the
# ZIP64 record is the only way to the central directory.  (record or
# locator, field, value or a function of the archive's layout.)
DAMAGE = [
    ("locator", "signature", b"PK\x06\x08"),
    ("locator", "record_disk", 1),
    ("locator", "record_disk", SAT32),
    ("locator", "record_offset", lambda lay: lay.size),
    ("locator", "record_offset", lambda lay: lay.size + 10 ** 6),
    ("locator", "record_offset", lambda lay: lay.size - 30),
    ("locator", "record_offset", lambda lay: lay.cdir_offset + 10),
    ("locator", "record_offset", lambda lay: lay.cdir_offset),
    ("locator", "record_offset", 1 << 63),
    ("locator", "record_offset", (1 << 64) - 1),
    ("locator", "record_offset", (1 << 64) - 56),
    ("locator", "total_disks", 2),
    ("locator", "total_disks", SAT32),
    ("record", "signature", b"PK\x06\x05"),
    ("record", "size", 0),
    ("record", "size", 43),
    ("record", "size", (1 << 64) - 1),
    ("record", "size", 1 << 40),
    ("record", "this_disk", 1),
    ("record", "this_disk", SAT32),
    ("record", "cdir_disk", 1),
    ("record", "cdir_disk", SAT32),
    ("record", "entries_this_disk", (1 << 64) - 1),
    ("record", "total_entries", (1 << 64) - 1),
    ("record", "total_entries", 1 << 32),
    ("record", "total_entries", 1 << 16),
    ("record", "total_entries", lambda lay: lay.cdir_size // 46 + 1),
    ("record", "cdir_size", (1 << 64) - 1),
    ("record", "cdir_size", 1 << 63),
    ("record", "cdir_size", lambda lay: lay.cdir_offset + lay.cdir_size + 1),
    ("record", "cdir_size", lambda lay: lay.size),
    ("record", "cdir_offset", (1 << 64) - 1),
    ("record", "cdir_offset", 1 << 63),
    ("record", "cdir_offset", lambda lay: lay.size),
    ("record", "cdir_offset", lambda lay: lay.record_offset + 1),
]

# A disk number out of range, or a count on this disk that is not the
# total, may also be reported as a multi-disk archive.
DISK_FIELDS = ("record_disk", "total_disks", "this_disk", "cdir_disk", "entries_this_disk")
ST_FIND = 11
DAMAGED_STATUS = (2, 3)
DAMAGE_RUNS = [(QELVO, ["-t"], []), (QELVO, ["-l"], []), (QELVO, ["-v"], []),
               (TESQUIL, [], []), (TESQUIL, ["-v"], []), (QELVO, ["-o"], ["-d", "out"])]


def limit_memory():
    """A huge allocation fails at once instead of being granted lazily
    (not under the sanitizers, whose shadow memory needs the address space)."""
    if SANITIZER == "none":
        resource.setrlimit(resource.RLIMIT_AS, (4 * GiB, 4 * GiB))


class DamagedRecords(Zip64Checks):

    def members(self):
        return [Member64("one.txt", b"first member\n" * 10),
                Member64("two.txt", b"second member\n" * 40, method=8)]

    def base(self):
        return Archive(self.members(), zip64_end=True, saturate_end=True)

    def test_undamaged_base_is_read(self):
        path = self.path("base.zip")
        self.base().write(path)
        self.assertEqual(len(entries(path)), 2)
        self.check_test("base.zip", ["one.txt", "two.txt"], None)

    def test_each_field_out_of_range(self):
        layout = self.base().layout()
        for part, field, value in DAMAGE:
            if callable(value):
                value = value(layout)
            shown = value if isinstance(value, bytes) else hex(value)
            archive = Archive(self.members(), zip64_end=True, saturate_end=True,
                              **{part: {field: value}})
            path = self.path("damaged.zip")
            archive.write(path)
            allowed = DAMAGED_STATUS + ((ST_FIND,) if field in DISK_FIELDS else ())
            for prog, args, after in DAMAGE_RUNS:
                with self.subTest(part=part, field=field, value=shown, args=args,
                                  prog=os.path.basename(prog)):
                    try:
                        p = subprocess.run([prog] + args + ["damaged.zip"] + after, cwd=self.tmp,
                                           stdin=subprocess.DEVNULL, capture_output=True,
                                           timeout=30, preexec_fn=limit_memory,
                                           env=dict(os.environ, TZ="UTC", QELVO="", TESQUIL=""))
                    except subprocess.TimeoutExpired:
                        self.fail("no answer in 30 s")
                    r = support.Result(p.returncode, p.stdout, p.stderr)
                    no_crash(self, r, "%s %s" % (part, field))
                    self.assertIn(r.rc, allowed, r)
                    self.assertNotEqual(r.stderr, "", r)
                    shutil.rmtree(self.path("out"), True)


# ---------------------------------------------------------------- sparse archives of gigabytes

class Sparse(Zip64Checks):
    """One scratch directory of sparse archives for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.where = tempfile.mkdtemp(prefix="qelvo-zip64-")
        cls.layouts = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.where, True)

    def archive(self, name, members, **kw):
        if name not in self.layouts:
            self.layouts[name] = Archive(members, **kw).write(os.path.join(self.where, name))
        return name, self.layouts[name]

    def full(self, name):
        return os.path.join(self.where, name)

    def test_stored_member_of_5_gib_and_one_past_4_gib(self):
        size = 5 * GiB
        name, layout = self.archive("big5.zip", [
            Member64("zeros.bin", Zeros(size, HEAD, TAIL)),
            Member64("after.txt", AFTER, method=8)])
        self.assertGreater(layout.offsets[1], 4 * GiB)
        self.assertIsNotNone(layout.record_offset)
        expected = entries(self.full(name))
        self.assertEqual([e["offset"] for e in expected], layout.offsets)
        reports = self.check_listings(name, expected, size=layout.size)
        self.check_zip64_fields_named(reports, expected, {"zeros.bin": ("usize", "csize"),
                                                          "after.txt": ("offset",)})
        head, _ = entry_reports(self.qelvo(["-Z", "-v", name]).stdout)
        self.assertIn(str(layout.cdir_offset), head)
        # The same archive with a member of 1 MiB: what a test of a small
        # member costs in memory.
        small, _ = self.archive("small.zip", [
            Member64("zeros.bin", Zeros(1 << 20, HEAD, TAIL)),
            Member64("after.txt", AFTER, method=8)])
        for threads in THREADS:
            with self.subTest(threads=threads):
                base = counted_run(["-t", small], self.where, threads)
                self.assertEqual((base.rc, base.err), (0, b""), base)
                r = counted_run(["-t", name], self.where, threads)
                self.assertEqual((r.rc, r.err), (0, b""), r)
                self.assertEqual(r.stdout, "Archive:  big5.zip\n" + ok_line("zeros.bin") +
                                 ok_line("after.txt") +
                                 "No errors detected in compressed data of big5.zip.\n")
                # Generous: the buffers may differ, a member's worth may not.
                # A child's peak counts this process's size at the fork
                # too, alike in both runs.
                self.assertLess(r.maxrss_kb, base.maxrss_kb * 2 + 64 * 1024, (base, r))
                self.check_test(name, ["after.txt"], threads, "after.txt")
                self.check_extract(name, {"after.txt": AFTER}, threads, "after.txt")
                self.check_pipe(name, AFTER, threads, "after.txt")
        r = counted_run(["-p", name, "zeros.bin"], self.where)
        self.assertEqual((r.rc, r.length, r.crc, r.err), (0, size, expected[0]["crc"], b""), r)
        self.assertEqual(r.out[:len(HEAD)], HEAD)

    def test_member_past_2_gib_without_zip64(self):
        # Every value fits in 32 bits: no ZIP64 anywhere, and the listings
        # are today's to the byte, however the program holds the values.
        first = 2 * GiB + 4096
        name, layout = self.archive("past2g.zip", [
            Member64("zeros.bin", Zeros(first, HEAD, TAIL), version_made_by=(20, 3)),
            Member64("after.txt", AFTER, method=8, version_made_by=(20, 3))])
        self.assertTrue(2 * GiB < layout.offsets[1] < layout.cdir_offset < 4 * GiB)
        self.assertIsNone(layout.record_offset)
        expected = entries(self.full(name))
        self.assertEqual([e["offset"] for e in expected], layout.offsets)
        reports = self.check_listings(name, expected, size=layout.size, exact=True)
        for report in reports.values():
            self.assertNotIn("zip64", report.lower())
        r = self.qelvo(["-Z", name])
        self.assertEqual(r.stdout,
                         "Archive:  past2g.zip   %d bytes   2 files\n" % layout.size +
                         "-rw-r--r--  2.0 unx %7d b- stor 15-Jun-120 12:00 zeros.bin\n" % first +
                         "-rw-r--r--  2.0 unx %7d b- defN 15-Jun-120 12:00 after.txt\n" % len(AFTER) +
                         "2 files, %d bytes uncompressed, %d bytes compressed:  %.1f%%\n" % (
                             first + len(AFTER), first + expected[1]["csize"],
                             ratio(first + len(AFTER), first + expected[1]["csize"]) / 10))
        for threads in THREADS:
            with self.subTest(threads=threads):
                self.check_test(name, ["after.txt"], threads, "after.txt")
                self.check_extract(name, {"after.txt": AFTER}, threads, "after.txt")
                self.check_pipe(name, AFTER, threads, "after.txt")
        self.check_test(name, ["zeros.bin", "after.txt"], None)

    def test_member_past_2_gib_in_zip64_archive(self):
        # As Python writes past 2 GiB: ZIP64 fields for values that would
        # fit in 32 bits, and the 32-bit end record left unsaturated.
        first = 2 * GiB + 4096
        name, layout = self.archive("past2g64.zip", [
            Member64("zeros.bin", Zeros(first, HEAD, TAIL), zip64=("usize", "csize"),
                     local_zip64=True),
            Member64("after.txt", AFTER, method=8, zip64=("offset",))],
            zip64_end=True)
        self.assertTrue(2 * GiB < layout.offsets[1] < 4 * GiB)
        expected = entries(self.full(name))
        reports = self.check_listings(name, expected, size=layout.size)
        self.check_zip64_fields_named(reports, expected, {"zeros.bin": ("usize", "csize"),
                                                          "after.txt": ("offset",)})
        for threads in THREADS:
            with self.subTest(threads=threads):
                self.check_test(name, ["after.txt"], threads, "after.txt")
                self.check_extract(name, {"after.txt": AFTER}, threads, "after.txt")
                self.check_pipe(name, AFTER, threads, "after.txt")

    def test_members_of_4_gib_less_1_4_gib_and_4_gib_and_1(self):
        # 4 GiB - 1 is the saturated value itself, so it too goes in the
        # ZIP64 field; the last of the three has its sizes after its data.
        sizes = [SAT32, SAT32 + 1, SAT32 + 2]
        members = [Member64("edge-%d" % s, Zeros(s, HEAD, TAIL), descriptor=(s == SAT32 + 2))
                   for s in sizes]
        members.append(Member64("after.txt", AFTER, method=8))
        name, layout = self.archive("edges.zip", members)
        expected = entries(self.full(name))
        self.assertEqual([e["usize"] for e in expected], sizes + [len(AFTER)])
        reports = self.check_listings(name, expected, size=layout.size)
        self.check_zip64_fields_named(reports, expected, {
            e["name"]: (("usize", "csize") if e["usize"] >= SAT32 else ()) +
                       (("offset",) if e["offset"] >= SAT32 else ()) for e in expected})
        r = self.check_test(name, [e["name"] for e in expected], None)
        self.assertNotIn("overlaps", r.stderr)
        for threads in THREADS:
            with self.subTest(threads=threads):
                self.check_extract(name, {"after.txt": AFTER}, threads, "after.txt")
                self.check_pipe(name, AFTER, threads, "after.txt")
        r = counted_run(["-p", name, "edge-%d" % SAT32], self.where)
        self.assertEqual((r.rc, r.length, r.crc, r.err), (0, SAT32, expected[0]["crc"], b""), r)


if __name__ == "__main__":
    unittest.main()
