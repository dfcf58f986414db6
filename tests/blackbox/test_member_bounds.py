"""What binds a member: its central-directory name names the output, its
declared (central) uncompressed size bounds it, a member may not reuse the
bytes of another, a ZIP64 archive is named as such, and a compressed size
that runs past the end of the file costs no more than the real bytes."""

import os
import random
import struct
import tempfile
import unittest
import zipfile
import zlib

import support  # noqa: F401  (puts tests/ on the path)
from support import DATA, TempDirTest, run
from zipbuild import Member, build, deflate_raw, end_record

FATAL = "\n1 archive had fatal errors.\n"
INVALID = "\n  error:  invalid compressed data for inflate format\n"
LEGACY = os.path.join(DATA, "legacy")


def text(n):
    line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
    return (line * (n // len(line) + 1))[:n]


def files_under(root):
    found = []
    for top, _, names in os.walk(root):
        for n in names:
            found.append(os.path.relpath(os.path.join(top, n), root))
    return sorted(found)


def with_central_usize(archive, new_size):
    """The archive with every central header's uncompressed size replaced by
    new_size(old size)."""
    data = bytearray(archive)
    end = data.rfind(b"PK\x05\x06")
    count, _, offset = struct.unpack("<HII", data[end + 10:end + 20])
    pos = offset
    for _ in range(count):
        assert data[pos:pos + 4] == b"PK\x01\x02"
        old = struct.unpack("<I", data[pos + 24:pos + 28])[0]
        data[pos + 24:pos + 28] = struct.pack("<I", new_size(old))
        n, x, c = struct.unpack("<HHH", data[pos + 28:pos + 34])
        pos += 46 + n + x + c
    return bytes(data)


def stored_block(payload, final=False):
    """A deflate stored block (starting on a byte boundary)."""
    n = len(payload)
    return bytes([1 if final else 0]) + struct.pack("<HH", n, n ^ 0xFFFF) + payload


class CentralNames(TempDirTest):
    """The local header's name never names the output."""

    def extract(self, archive, *args):
        """Extracts into a fresh directory; the result and the files made."""
        self.out = tempfile.mkdtemp(dir=self.tmp)
        r = run(["-o", self.write("n.zip", archive), *args, "-d", self.out])
        return r, files_under(self.out)

    def test_extraction_and_patterns_follow_the_listing(self):
        archive = build([Member("docs/readme.txt", b"read me\n", local_name="bin/ls"),
                         Member("good.txt", b"good\n", local_name="evil.sh")])
        listing = run(["-l", self.write("n.zip", archive)])
        self.assertIn("  ^docs/readme.txt\n", listing.stdout)   # lower-cased: a FAT host
        r, found = self.extract(archive)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(found, ["docs/readme.txt", "good.txt"])
        self.assertIn(" extracting: %s/good.txt  \n" % self.out, r.stdout)
        self.assertNotIn("evil.sh", r.stdout + r.stderr)
        with open(os.path.join(self.out, "docs", "readme.txt"), "rb") as f:
            self.assertEqual(f.read(), b"read me\n")
        # The exclusion matches the central name, and only that one.
        r, found = self.extract(archive, "-x", "good.txt")
        self.assertEqual(found, ["docs/readme.txt"], r)
        r, found = self.extract(archive, "-x", "evil.sh")
        self.assertEqual(found, ["docs/readme.txt", "good.txt"], r)
        self.assertIn("caution: excluded filename not matched:  evil.sh\n", r.stderr)

    def test_empty_local_name_writes_its_own_file(self):
        archive = build([Member("first.txt", b"first\n"),
                         Member("second.txt", b"second\n", local_name=b"")])
        r, found = self.extract(archive)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(found, ["first.txt", "second.txt"])
        with open(os.path.join(self.out, "first.txt"), "rb") as f:
            self.assertEqual(f.read(), b"first\n")

    def test_names_are_kept_per_member_across_blocks(self):
        # More members than one block of the central directory holds; each
        # member's central name is mapped as the listing maps it (a FAT host
        # lower-cases it) and names its output and its test line.
        members = [Member("C%03d.TXT" % i, b"%d\n" % i, local_name="L%03d.TXT" % i,
                       version_made_by=(20, 0)) for i in range(70)]
        archive = build(members)
        r, found = self.extract(archive)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(found, ["c%03d.txt" % i for i in range(70)])
        with open(os.path.join(self.out, "c069.txt"), "rb") as f:
            self.assertEqual(f.read(), b"69\n")
        r = run(["-t", self.write("n.zip", archive)])
        self.assertIn("    testing: c064.txt                 OK\n", r.stdout)
        self.assertNotIn("l064.txt", r.stdout.lower())

    def test_messages_name_the_central_name(self):
        archive = build([Member("right.txt", b"data\n", local_name="wrong.txt", crc=1)])
        r = run(["-tq", self.write("n.zip", archive)])
        self.assertEqual(r.rc, 2, r)
        self.assertTrue(r.stderr.startswith("right.txt               bad CRC "), r)

    def test_local_name_cut_off_by_the_end_of_the_file(self):
        # The name cannot be read at all: the end of the file, as before,
        # and the member is named by its central name.
        tail = b"PK\x03\x04" + struct.pack("<BBHHHHIIIHH", 20, 0, 0, 0, 0, 0, 0, 1, 1, 50, 0)
        first = build([Member("a", b"1"), Member("b", b"2", offset=0)], comment=tail)
        archive = build([Member("a", b"1"), Member("b", b"2", offset=len(first) - len(tail))],
                        comment=tail)
        r = run(["-t", self.write("n.zip", archive)])
        self.assertEqual(r.rc, 51, r)
        self.assertEqual(r.stderr, "b:  bad filename length (local)\n" + FATAL, r)


class DeclaredSize(TempDirTest):
    """Output stops at the central directory's uncompressed size, and a
    member that decodes to another length fails on it."""

    BIG = text(1 << 20)

    def members(self, usize):
        """The 1 MB member in every form, declaring usize in the central
        directory only."""
        n = len(self.BIG)
        yield "stored", Member("big.bin", self.BIG, usize=usize, local_usize=n)
        yield "deflated", Member("big.bin", self.BIG, method=8, usize=usize, local_usize=n)
        yield "descriptor", Member("big.bin", self.BIG, method=8, usize=usize,
                                   descriptor=True)

    def test_ten_declared_bytes_give_ten_bytes(self):
        for kind, m in self.members(10):
            with self.subTest(kind=kind):
                z = self.write("s.zip", build([m]))
                r = run(["-t", z])
                self.assertEqual(r.rc, 2, r)
                self.assertTrue(r.stdout.splitlines()[1].startswith(
                    "    testing: big.bin                 At least one error"), r)
                self.assertEqual(r.stderr, " bad length:  more than 10 bytes\n" + FATAL, r)
                r = run(["-tq", z])
                self.assertEqual(r.stderr, "big.bin                 bad length:  more than 10 bytes\n"
                                 + FATAL, r)
                r = run(["-p", z])
                self.assertEqual((r.rc, r.out), (2, self.BIG[:10]), r.stderr)
                out = self.path("out")
                r = run(["-o", z, "-d", out])
                self.assertEqual(r.rc, 2, r)
                self.assertIn(" bad length:  more than 10 bytes\n", r.stderr)
                with open(os.path.join(out, "big.bin"), "rb") as f:
                    self.assertEqual(f.read(), self.BIG[:10])

    def test_fewer_bytes_than_declared(self):
        n = len(self.BIG)
        for kind, m in self.members(n + 5):
            with self.subTest(kind=kind):
                r = run(["-t", self.write("s.zip", build([m]))])
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(r.stderr, " bad length %d  (should be %d)\n" % (n, n + 5) + FATAL)

    def test_the_true_size_passes(self):
        for kind, m in self.members(len(self.BIG)):
            with self.subTest(kind=kind):
                r = run(["-t", self.write("s.zip", build([m]))])
                self.assertEqual((r.rc, r.stderr), (0, ""), r)

    def test_decoding_stops_at_the_declared_size(self):
        # 16 stored blocks of 64 KB, then a block of the invalid type 3: a
        # decoder that went on past the first window would report it.
        payload = text(65535)
        stream = b"".join(stored_block(payload) for _ in range(16)) + b"\x07\x00"
        m = Member("big.bin", payload * 16, method=8, compressed=stream, usize=10,
                   local_usize=16 * 65535)
        r = run(["-t", self.write("s.zip", build([m]))])
        self.assertEqual(r.stderr, " bad length:  more than 10 bytes\n" + FATAL, r)
        m.usize = m.local_usize
        r = run(["-t", self.write("s.zip", build([m]))])
        self.assertEqual(r.stderr, INVALID + FATAL, r)

    def test_every_legacy_method(self):
        # Each fixture member, declared 10 bytes (or one byte more than it
        # has), fails on its length in -t; extraction writes at most 10 bytes.
        names = sorted(n for n in os.listdir(LEGACY) if n.endswith(".zip"))
        self.assertTrue(names)
        for name in names:
            with open(os.path.join(LEGACY, name), "rb") as f:
                original = f.read()
            with self.subTest(archive=name):
                with zipfile.ZipFile(os.path.join(LEGACY, name)) as zf:
                    sizes = {i.filename: i.file_size for i in zf.infolist()}
                z = self.write("l.zip", with_central_usize(original, lambda s: min(s, 10)))
                r = run(["-tq", z])
                # The cut is the member's one failure: no decoder's own
                # complaint about the sizes or the data comes with it.
                self.assertNotIn("required to uncompress", r.stderr)
                self.assertNotIn("invalid compressed", r.stderr)
                for member, size in sizes.items():
                    if size > 10:
                        self.assertIn("%-22s  bad length:  more than 10 bytes\n" % member,
                                      r.stderr)
                out = self.path("out-" + name)
                run(["-oq", z, "-d", out])
                for member in sizes:
                    self.assertLessEqual(os.path.getsize(os.path.join(out, member)), 10)
                z = self.write("l.zip", with_central_usize(original, lambda s: s + 1))
                r = run(["-tq", z])
                self.assertEqual(r.rc, 2, r)
                for member, size in sizes.items():
                    self.assertIn("%-22s  bad length %d  (should be %d)\n"
                                  % (member, size, size + 1), r.stderr)


    def test_legacy_members_with_a_data_descriptor(self):
        # Bit 3 leaves zero sizes in the local header: the legacy decoders
        # run to the central size, as inflate does, and every member is OK.
        names = sorted(n for n in os.listdir(LEGACY) if n.endswith(".zip"))
        for name in names:
            path = os.path.join(LEGACY, name)
            with open(path, "rb") as f:
                original = f.read()
            members = []
            with zipfile.ZipFile(path) as zf:
                for i in zf.infolist():
                    if i.compress_type not in (1, 2, 3, 4, 5, 6):
                        continue
                    h = i.header_offset
                    n, e = struct.unpack("<HH", original[h + 26:h + 30])
                    start = h + 30 + n + e
                    members.append(Member(i.filename, method=i.compress_type,
                                          compressed=original[start:start + i.compress_size],
                                          crc=i.CRC, usize=i.file_size, flags=i.flag_bits & 6,
                                          descriptor=True))
            if not members:
                continue
            with self.subTest(archive=name):
                r = run(["-t", self.write("d.zip", build(members))])
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                self.assertEqual(r.stdout.count(" OK\n"), len(members), r)


def one_header_many_entries(count, data):
    """One local header and its data, named by count central entries."""
    m = Member("k", data)
    body = m.local_header() + m.compressed
    cdir = b"".join(Member("c%02d" % i, data).central_header(0) for i in range(count))
    return body + cdir + end_record(entries_this_disk=count, total_entries=count,
                                    cdir_size=len(cdir), cdir_offset=len(body))


def quoting_members(count, kernel_data):
    """Overlapping members that quote one another's local headers: member i's
    data is a stored block holding member i+1's local header, then member
    i+1's data, and the last one's is the deflated kernel.  Each member
    decodes to all the headers after it and the kernel."""
    data = deflate_raw(kernel_data, 9)
    out = kernel_data
    members = [Member("m%d" % (count - 1), out, method=8, compressed=data)]
    for i in range(count - 2, -1, -1):
        header = members[0].local_header()
        data = stored_block(header) + data
        out = header + out
        members.insert(0, Member("m%d" % i, out, method=8, compressed=data))
    body = members[0].local_header() + members[0].compressed
    offsets = [0]
    for m in members[:-1]:
        offsets.append(offsets[-1] + len(m.local_header()) + 5)
    cdir = b"".join(m.central_header(o) for m, o in zip(members, offsets))
    archive = body + cdir + end_record(entries_this_disk=count, total_entries=count,
                                       cdir_size=len(cdir), cdir_offset=len(body))
    return archive, members


class Overlap(TempDirTest):
    """A member whose header and data meet those of a member before it is
    refused before anything of it is written."""

    def test_sixty_four_entries_on_one_local_header(self):
        z = self.write("o.zip", one_header_many_entries(64, text(5000)))
        out = self.path("out")
        r = run([z, "-d", out])
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(files_under(out), ["c00"])
        refused = ["   skipping: %-22s  overlaps another member's header or data" % ("c%02d" % i)
                   for i in range(1, 64)]
        self.assertEqual(r.stderr, "\n".join(refused) + "\n" + FATAL, r)
        r = run(["-t", z])
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.stdout.count(" OK\n"), 1, r)
        self.assertIn("At least one error was detected in", r.stdout)

    def test_members_quoting_each_others_headers(self):
        archive, members = quoting_members(12, bytes(200000))
        # Unchecked, the members would make this much output.
        self.assertGreater(sum(m.usize for m in members), 11 * 200000)
        out = self.path("out")
        r = run(["-q", self.write("q.zip", archive), "-d", out])
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(files_under(out), ["m0"])
        self.assertEqual(os.path.getsize(os.path.join(out, "m0")), members[0].usize)
        self.assertEqual(r.stderr.count("overlaps another member's header or data\n"), 11, r)
        r = run(["-tq", self.write("q.zip", archive)])
        self.assertEqual(r.rc, 2, r)

    def test_central_order_is_free_and_inner_entries_are_caught(self):
        # Members back to back, listed in the central directory out of file
        # order; then two entries that point into the middle of the run: at
        # the header of f2, and at a whole member stored as the data of f3.
        inner = Member("inner", text(1002))
        members = [Member("f%d" % i, text(1000 + i)) for i in range(5)]
        members[3] = Member("f3", inner.local_header() + inner.compressed)
        body = b""
        offsets = []
        for m in members:
            offsets.append(len(body))
            body += m.local_header() + m.compressed
        order = [2, 0, 4, 1, 3]
        entries = [members[i].central_header(offsets[i]) for i in order]
        entries.append(inner.central_header(offsets[2]))
        entries.append(inner.central_header(offsets[3] + 30 + 2))
        cdir = b"".join(entries)
        n = len(entries)
        archive = body + cdir + end_record(entries_this_disk=n, total_entries=n,
                                           cdir_size=len(cdir), cdir_offset=len(body))
        r = run(["-t", self.write("o.zip", archive)])
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.stdout.count(" OK\n"), 5, r)
        self.assertEqual(r.stderr.count("   skipping: inner "), 2, r)

    def test_neighbours_and_bytes_in_front_are_no_overlap(self):
        members = [Member("a%d" % i, text(3000 + i), method=8 if i % 2 else 0,
                          descriptor=i % 3 == 0) for i in range(6)]
        for kw in ({}, dict(prefix=b"\0" * 300), dict(prefix=b"\0" * 300, adjust_offsets=True)):
            with self.subTest(**{k: bool(v) for k, v in kw.items()}):
                r = run(["-tq", self.write("n.zip", build(members, **kw))])
                self.assertNotIn("overlaps", r.stderr)
                self.assertIn(r.rc, (0, 1), r)


def zip64_stand_in(members, record=None, locator=None, **saturate):
    """The archive with a ZIP64 end record and its locator in front of an end
    record whose fields `saturate` gives; `record` and `locator` change
    fields of those two (by the names below)."""
    plain = build(members)
    body = plain[:-22]
    n = len(members)
    size, offset = struct.unpack("<II", plain[-10:-2])
    r = dict(size=44, this_disk=0, cdir_disk=0, entries_here=n, entries=n,
             cdir_size=size, cdir_offset=offset)
    r.update(record or {})
    packed = struct.pack("<4sQHHIIQQQQ", b"PK\x06\x06", r["size"], 45, 45, r["this_disk"],
                         r["cdir_disk"], r["entries_here"], r["entries"], r["cdir_size"],
                         r["cdir_offset"])
    loc = dict(disk=0, offset=len(body), disks=1)
    loc.update(locator or {})
    packed_locator = struct.pack("<4sIQI", b"PK\x06\x07", loc["disk"], loc["offset"], loc["disks"])
    fields = dict(entries_this_disk=n, total_entries=n, cdir_size=size, cdir_offset=offset)
    fields.update(saturate)
    return body + packed + packed_locator + end_record(**fields)


class Zip64(TempDirTest):

    def test_more_than_65535_members(self):
        path = self.path("many.zip")
        with zipfile.ZipFile(path, "w") as zf:
            with zf.open("first.txt", "w", force_zip64=True) as f:
                f.write(b"first\n")
            for i in range(65536):
                zf.writestr("%d" % i, b"")
        r = run(["-tq", path])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        r = run(["-l", path])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertTrue(r.stdout.endswith("\n      6                    65537  \n"), r.stdout[-200:])
        r = run(["-Z", "-t", path])
        self.assertEqual(r.rc, 0)
        self.assertTrue(r.stdout.startswith("65537 files, 6 bytes uncompressed"), r.stdout[:200])

    def test_saturated_offsets(self):
        path = self.write("big.zip", zip64_stand_in([Member("a.txt", b"a\n")],
                                                    cdir_size=0xFFFFFFFF, cdir_offset=0xFFFFFFFF))
        r = run(["-t", path])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertIn(" OK\n", r.stdout)

    def test_force_zip64_member_without_zip64_end_record(self):
        # Python writes the ZIP64 end record only when it must: the member's
        # own ZIP64 fields and its version 4.5 are read all the same.
        path = self.path("f.zip")
        with zipfile.ZipFile(path, "w") as zf:
            with zf.open("a.txt", "w", force_zip64=True) as f:
                f.write(b"hello\n")
        r = run(["-t", path])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertIn(" OK\n", r.stdout)

    def test_damaged_zip64_end_records(self):
        # Each damage leaves the ZIP64 record the only way to the central
        # directory, which it no longer describes: one line says why, and
        # the archive is damaged (status 3); nothing is tested or made.
        members = [Member("a.txt", b"a\n" * 20), Member("b.txt", b"b\n" * 30, method=8)]
        end = len(build(members)) - 22
        saturated = dict(entries_this_disk=0xFFFF, total_entries=0xFFFF,
                         cdir_size=0xFFFFFFFF, cdir_offset=0xFFFFFFFF)
        cases = [
            ("no ZIP64 end record where its locator points",
             dict(locator=dict(offset=end + 10 ** 6))),
            ("no ZIP64 end record where its locator points", dict(locator=dict(offset=1 << 63))),
            ("no ZIP64 end record where its locator points", dict(record=dict(size=43))),
            ("no ZIP64 end record where its locator points", dict(record=dict(size=(1 << 64) - 1))),
            ("its locator names another disk", dict(locator=dict(disk=1))),
            ("its locator names another disk", dict(locator=dict(disks=2))),
            ("its counts of entries disagree", dict(record=dict(entries_here=1))),
            ("more entries than its central directory can hold",
             dict(record=dict(entries_here=1 << 40, entries=1 << 40))),
            ("its central directory does not end where the record begins",
             dict(record=dict(cdir_size=(1 << 64) - 1))),
            ("its central directory does not end where the record begins",
             dict(record=dict(cdir_offset=end + 1))),
        ]
        for why, kw in cases:
            with self.subTest(why=why, **{k: str(v) for k, v in kw.items()}):
                path = self.write("d.zip", zip64_stand_in(members, **kw, **saturated))
                for args in (["-t", path], ["-l", path], ["-Z", "-v", path],
                             ["-o", path, "-d", self.path("out")]):
                    r = run(args)
                    self.assertEqual(r.rc, 3, r)
                    self.assertIn("error [%s]:  ZIP64 end-of-central-directory record damaged:\n"
                                  "  %s\n" % (path, why), r.stderr)
                    self.assertNotIn(" OK\n", r.stdout)
                # The extraction directory is made at the start, and stays empty.
                self.assertEqual(os.listdir(self.path("out")), [])

    def test_zip64_record_on_another_disk_is_multi_disk(self):
        path = self.write("m.zip", zip64_stand_in([Member("a.txt", b"a\n")],
                                                  record=dict(this_disk=1),
                                                  cdir_offset=0xFFFFFFFF))
        r = run(["-t", path])
        self.assertEqual(r.rc, 11, r)
        self.assertIn("zipfile is part of multi-disk archive", r.stderr)

    def test_saturated_without_locator_is_as_before(self):
        path = self.write("s.zip", build([Member("a.txt", b"a\n")], cdir_offset=0xFFFFFFFF))
        r = run(["-t", path])
        self.assertEqual(r.rc, 3, r)
        self.assertNotIn("ZIP64", r.stderr)
        self.assertIn("bytes in zipfile\n  (attempting to process anyway)\n", r.stderr)


def endless_literals(payload):
    """A final dynamic block whose code has the 256 literals, each 8 bits
    long, and nothing else: every byte decodes as a literal, no end-of-block
    code can come, and past the end of the data the 1 bits are the literal
    255 for ever."""
    bits = []

    def put(value, n):
        bits.extend((value >> i) & 1 for i in range(n))

    put(1, 1)       # final block
    put(2, 2)       # dynamic codes
    put(0, 5)       # 257 literal/length codes
    put(0, 5)       # 1 distance code
    put(1, 4)       # 5 code-length codes, in the order 16, 17, 18, 0, 8
    for length in (0, 0, 0, 1, 1):
        put(length, 3)
    # Code-length symbols 0 and 8 have the 1-bit codes 0 and 1.
    bits.extend([1] * 256)      # the literals: length 8
    bits.extend([0, 0])         # end of block and the distance: no code
    while len(bits) % 8:
        bits.append(0)
    header = bytes(sum(b << i for i, b in enumerate(bits[k:k + 8]))
                   for k in range(0, len(bits), 8))
    return header + payload


def past_the_end_member():
    """A deflated member that declares 3 GB of compressed data over a
    hundred real bytes, which run into the central directory and the end
    record, the last bytes of the file."""
    stream = endless_literals(b"literal bytes ")
    stream += bytes(100 - len(stream))
    return Member("m", b"", method=8, compressed=stream, csize=3 * 10**9, crc=0, usize=4 * 10**9)


class PastTheEndOfTheFile(TempDirTest):
    """The hang guard of these runs is the timeout; no run is timed."""

    def test_three_gigabytes_declared_over_a_hundred_bytes(self):
        z = self.write("p.zip", build([past_the_end_member()]))
        r = run(["-t", z], timeout=20)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.stderr, INVALID + FATAL, r)
        out = self.path("out")
        r = run([z, "-d", out], timeout=20)
        self.assertEqual(r.rc, 2, r)
        self.assertLessEqual(os.path.getsize(os.path.join(out, "m")), 65536)

    def test_fuzz_reproducer(self):
        with open(os.path.join(DATA, "fuzz", "archive", "inflate-past-end-of-file"), "rb") as f:
            archive = f.read()[1:]      # the first byte selects the fuzz action
        z = self.write("f.zip", archive)
        for args in (["-t", z], ["-tq", z], ["-o", z, "-d", self.path("out")]):
            r = run(args, timeout=20)
            self.assertEqual(r.rc, 2, (args, r))
            self.assertIn("invalid compressed (deflated) data" if "-tq" in args else INVALID,
                          r.stderr)


if __name__ == "__main__":
    unittest.main()
