"""The legacy methods through the program: shrunk, reduced (factors 1-4) and
imploded members made by an independent encoder extract byte for byte and
test clean; crafted imploded members show the size report; damaged members
never crash or hang."""

import hashlib
import os
import random
import struct
import unittest

import support
from support import DATA, TempDirTest, run
from zipbuild import Member, build

LEGACY = os.path.join(DATA, "legacy")


def manifest():
    rows = {}
    with open(os.path.join(LEGACY, "MANIFEST.tsv")) as f:
        next(f)
        for line in f:
            archive, member, method, crc, sha = line.rstrip("\n").split("\t")
            rows.setdefault(archive, {})[member] = (int(method), sha)
    return rows


class BitWriter:
    """Bits least significant first."""

    def __init__(self):
        self.out = bytearray()
        self.n = 0

    def put(self, value, bits):
        for i in range(bits):
            if self.n % 8 == 0:
                self.out.append(0)
            if (value >> i) & 1:
                self.out[-1] |= 1 << (self.n % 8)
            self.n += 1


def implode(tokens, lit_tree, big):
    """A small imploder with flat trees (literals 8 bits, lengths and
    distances 6 bits each).  tokens: bytes for literals or (distance,
    length) pairs."""
    def tree(count, length):
        runs = [(min(16, count - i), length) for i in range(0, count, 16)]
        return bytes([len(runs) - 1]) + bytes(((r - 1) << 4) | (l - 1) for r, l in runs)

    def code(bw, c, length):
        for i in reversed(range(length)):
            bw.put(((c >> i) & 1) ^ 1, 1)

    head = (tree(256, 8) if lit_tree else b"") + tree(64, 6) + tree(64, 6)
    bw = BitWriter()
    dbits = 7 if big else 6
    minimum = 3 if lit_tree else 2
    for t in tokens:
        if isinstance(t, int):
            bw.put(1, 1)
            if lit_tree:
                code(bw, t, 8)
            else:
                bw.put(t, 8)
        else:
            dist, length = t
            bw.put(0, 1)
            bw.put((dist - 1) & ((1 << dbits) - 1), dbits)
            code(bw, (dist - 1) >> dbits, 6)
            sym = min(length - minimum, 63)
            code(bw, sym, 6)
            if sym == 63:
                bw.put(length - minimum - 63, 8)
    return head + bytes(bw.out)


def flags_of(lit_tree, big):
    return (4 if lit_tree else 0) | (2 if big else 0)


class LegacyFixtures(TempDirTest):
    def test_every_member_extracts_byte_for_byte(self):
        rows = manifest()
        self.assertEqual(len(rows), 9)
        for archive, members in sorted(rows.items()):
            root = self.path(archive)
            os.mkdir(root)
            r = run(["-o", os.path.join(LEGACY, archive), "-d", root])
            self.assertEqual(r.rc, 0, "%s: %r" % (archive, r))
            self.assertEqual(r.stderr, "")
            self.assertEqual(sorted(os.listdir(root)), sorted(members))
            for name, (method, sha) in members.items():
                with open(os.path.join(root, name), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), sha, archive + " " + name)
                verb = {1: "unshrinking", 6: "exploding"}.get(method, "unreducing" if 2 <= method <= 5 else "extracting")
                self.assertIn("%11s: %s" % (verb, os.path.join(root, name)), r.stdout)

    def test_every_member_tests_clean(self):
        for archive, members in sorted(manifest().items()):
            r = run(["-t", os.path.join(LEGACY, archive)])
            self.assertEqual(r.rc, 0, "%s: %r" % (archive, r))
            self.assertEqual(r.stdout.count(" OK\n"), len(members), archive)
            self.assertIn("No errors detected in compressed data of ", r.stdout)

    def test_text_conversion_of_a_shrunk_member(self):
        # Conversion of unshrink's output goes through the second buffer;
        # x65536.txt is exactly one 65536-byte hand-out.
        plain = self.path("plain")
        text = self.path("text")
        os.mkdir(plain)
        os.mkdir(text)
        archive = os.path.join(LEGACY, "shrink.zip")
        self.assertEqual(run(["-o", archive, "x65536.txt", "small.txt", "-d", plain]).rc, 0)
        r = run(["-o", "-aa", archive, "x65536.txt", "small.txt", "-d", text])
        self.assertEqual(r.rc, 0, r)
        for name in ("x65536.txt", "small.txt"):
            with open(os.path.join(plain, name), "rb") as f:
                raw = f.read()
            with open(os.path.join(text, name), "rb") as f:
                self.assertEqual(f.read(), raw.replace(b"\n", b"\r\n"), name)


class CraftedImplode(TempDirTest):
    @staticmethod
    def tokens(lit_tree):
        # The last match is the longest: symbol 63 with the addition 255.
        longest = (3 if lit_tree else 2) + 63 + 255
        return [ord("a"), ord("b"), ord("c"), (3, 9), (200, 4), ord("z"), (1, longest)]

    def plain(self, lit_tree):
        out = bytearray()
        for t in self.tokens(lit_tree):
            if isinstance(t, int):
                out.append(t)
            else:
                dist, length = t
                for _ in range(length):
                    out.append(out[-dist] if dist <= len(out) else 0)
        return bytes(out)

    def member(self, lit_tree=True, big=True, trailing=b"", cut=0, **kw):
        data = self.plain(lit_tree)
        stream = implode(self.tokens(lit_tree), lit_tree, big) + trailing
        if cut:
            stream = stream[:-cut]
        return data, stream, Member("m.bin", data, method=6, compressed=stream,
                                    flags=flags_of(lit_tree, big), **kw)

    def test_all_variants_round_trip(self):
        for lit_tree in (True, False):
            for big in (True, False):
                data, _, m = self.member(lit_tree, big)
                self.assertEqual(data[3:12], b"abcabcabc")
                self.assertEqual(data[12:16], b"\0\0\0\0")
                self.assertEqual(len(data), 17 + (321 if lit_tree else 320))
                z = self.write("v.zip", build([m]))
                r = run(["-p", z])
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, data)

    def test_trailing_bytes_warn_and_the_crc_is_still_checked(self):
        data, stream, m = self.member(trailing=b"\x55\xaa")
        z = self.write("t.zip", build([m]))
        r = run(["-t", z])
        self.assertEqual(r.rc, 1, r)
        self.assertTrue(r.stderr.startswith(
            "\n  warning:  %d bytes required to uncompress to %d bytes;\n"
            "%ssupposed to require %d bytes.\n" % (len(stream) - 2, len(data), " " * 12, len(stream))),
            r.stderr)
        self.assertIn(" OK\n", r.stdout)
        # Quiet form names the member.
        r = run(["-tq", z])
        self.assertEqual(r.rc, 1, r)
        self.assertTrue(r.stderr.startswith(
            "  warning:  %d bytes required to uncompress to %d bytes;\n"
            "%ssupposed to require %d bytes [m.bin]\n" % (len(stream) - 2, len(data), " " * 12, len(stream))),
            r.stderr)
        # A wrong CRC is still found after the warning.
        data, stream, m = self.member(trailing=b"\x55", crc=0x12345678)
        r = run(["-t", self.write("c.zip", build([m]))])
        self.assertEqual(r.rc, 2, r)
        self.assertIn("warning:  ", r.stderr)
        self.assertIn(" bad CRC ", r.stderr)
        self.assertIn("(should be 12345678)", r.stderr)

    def test_data_cut_short_is_an_error(self):
        data, stream, m = self.member(cut=3)
        r = run(["-t", self.write("s.zip", build([m]))])
        self.assertEqual(r.rc, 2, r)
        self.assertRegex(
            r.stderr,
            r"^\n  error:  (\d+) bytes required to uncompress to %d bytes;\n"
            r" {10}supposed to require %d bytes\.\n" % (len(data), len(stream)))
        used = int(r.stderr.split()[1])
        self.assertGreater(used, len(stream))
        self.assertNotIn("bad CRC", r.stderr)

    def test_bad_tree_is_invalid_data(self):
        # A count byte of 4 asks for five runs of 16 lengths: more than 64.
        m = Member("m.bin", b"0123456789", method=6, compressed=b"\x04" + b"\xf5" * 5 + b"\0" * 20, flags=2)
        r = run(["-t", self.write("b.zip", build([m]))])
        self.assertEqual(r.rc, 2, r)
        self.assertIn("\n  error:  invalid compressed data for explode format\n", r.stderr)
        r = run(["-tq", self.write("b.zip", build([m]))])
        self.assertIn("  error:  invalid compressed (imploded) data for m.bin\n", r.stderr)

    def test_damaged_size_field_ends_soon(self):
        # A local header claiming 4 GB of output on a few bytes of data.
        data, stream, m = self.member(local_usize=0xFFFFFFFF)
        r = run(["-t", self.write("h.zip", build([m]))], timeout=60)
        self.assertEqual(r.rc, 2, r)
        # The central directory's size binds the output and the cut is the
        # member's one failure.
        self.assertIn(" bad length:  more than %d bytes\n" % len(data), r.stderr)
        self.assertNotIn("required to uncompress", r.stderr)


class DamagedLegacyMembers(TempDirTest):
    """Flipped or cut compressed data of every legacy member: each run ends
    by itself with a status, never a crash."""

    BAD = ("AddressSanitizer", "runtime error:", "LeakSanitizer",
           "segmentation violation", "bus error")

    def members(self, archive):
        with open(os.path.join(LEGACY, archive), "rb") as f:
            data = f.read()
        pos = 0
        while data[pos:pos + 4] == b"PK\x03\x04":
            method, csize = struct.unpack("<H8xI", data[pos + 8:pos + 22])
            nlen, xlen = struct.unpack("<HH", data[pos + 26:pos + 30])
            start = pos + 30 + nlen + xlen
            if method:
                yield start, csize
            pos = start + csize

    def test_damage_never_crashes(self):
        rng = random.Random(6)
        for archive in sorted(manifest()):
            with open(os.path.join(LEGACY, archive), "rb") as f:
                original = f.read()
            for start, csize in self.members(archive):
                for round_no in range(3):
                    data = bytearray(original)
                    for _ in range(1 + round_no * 3):
                        data[start + rng.randrange(csize)] ^= 1 << rng.randrange(8)
                    if round_no == 2:
                        # Cut the member's data short: what follows it is
                        # read as its last bytes.
                        cut = start + rng.randrange(csize)
                        data[cut:start + csize] = b""
                    path = self.write("d.zip", bytes(data))
                    r = run(["-tqq", path], timeout=60)
                    where = "%s at %d round %d" % (archive, start, round_no)
                    self.assertTrue(0 <= r.rc < 128, where)
                    self.assertFalse(any(s in r.stderr for s in self.BAD), where + r.stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
