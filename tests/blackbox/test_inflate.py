"""Deflated members: archives from other encoders, every zlib level and
strategy, crafted invalid streams and damaged data."""

import glob
import os
import random
import unittest
import zipfile
import zlib

import support  # noqa: F401  (puts tests/ on the path)
from support import DATA, TempDirTest, run
from zipbuild import Member, build, deflate_raw

INVALID = "\n  error:  invalid compressed data for inflate format\n"
FATAL = "\n1 archive had fatal errors.\n"


def words(n, seed):
    rnd = random.Random(seed)
    vocab = ["qua", "lorem", "stendo", "vix", "parabola", "ostrum", "en", "tildak",
             "merovan", "sel", "ux", "bramble", "corvid", "ipsum", "zeta"]
    out = []
    size = 0
    while size < n:
        w = rnd.choice(vocab) + (".\n" if rnd.random() < 0.08 else " ")
        out.append(w)
        size += len(w)
    return "".join(out).encode()[:n]


def inputs():
    rnd = random.Random(5)
    return {
        "empty": b"",
        "one": b"A",
        "text.txt": words(150000, 1),
        "window.txt": words(32768, 2),
        "random.bin": bytes(rnd.getrandbits(8) for _ in range(40000)),
        "ramp.bin": bytes((i * 7 + (i >> 9)) & 0xFF for i in range(90000)),
        "runs.bin": b"".join(bytes([i & 0xFF]) * (1 + i % 700) for i in range(600)),
    }


class Bits:
    """Writes a deflate stream, bits least significant first."""

    def __init__(self):
        self.acc = 0
        self.n = 0
        self.out = bytearray()

    def put(self, v, n):
        self.acc |= v << self.n
        self.n += n
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def huff(self, code, n):
        self.put(int(format(code, "0%db" % n)[::-1], 2), n)

    def done(self):
        if self.n:
            self.put(0, 8 - self.n)
        return bytes(self.out)


def fixed_literal(b, c):
    if c < 144:
        b.huff(0x30 + c, 8)
    else:
        b.huff(0x190 + c - 144, 9)


def fixed_match(b, length_sym, length_extra, nbits, dist_sym, dist_extra, dbits):
    if length_sym < 280:
        b.huff(length_sym - 256, 7)
    else:
        b.huff(0xC0 + length_sym - 280, 8)
    b.put(length_extra, nbits)
    b.huff(dist_sym, 5)
    b.put(dist_extra, dbits)


class OtherEncoders(TempDirTest):
    """Deflated members made by independent encoders and zlib test clean and
    extract to the bytes Python's own decoder gives."""

    def archives(self):
        found = sorted(glob.glob(os.path.join(DATA, "deflate", "*.zip")))
        self.assertGreater(len(found), 5)
        return found

    def test_test_mode(self):
        for path in self.archives():
            r = run(["-t", path])
            self.assertEqual(r.rc, 0, r)
            self.assertIn("No errors detected in compressed data of %s.\n" % path, r.stdout)
            self.assertEqual(r.stdout.count(" OK\n"), len(zipfile.ZipFile(path).namelist()))
            self.assertEqual(r.stderr, "")

    def test_extraction(self):
        for path in self.archives():
            out = self.path(os.path.basename(path) + ".d")
            r = run(["-q", path, "-d", out])
            self.assertEqual((r.rc, r.stderr), (0, ""), (path, r))
            with zipfile.ZipFile(path) as z:
                for name in z.namelist():
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertEqual(f.read(), z.read(name), (path, name))


class ZlibLevelsAndStrategies(TempDirTest):
    """Every zlib level and the fixed, Huffman-only and run-length strategies."""

    def test_all(self):
        data = inputs()
        variants = [(level, zlib.Z_DEFAULT_STRATEGY) for level in range(10)]
        variants += [(6, zlib.Z_FIXED), (9, zlib.Z_HUFFMAN_ONLY), (6, zlib.Z_RLE)]
        for level, strategy in variants:
            members = [Member(name, d, compressed=deflate_raw(d, level, strategy))
                       for name, d in data.items()]
            zpath = self.write("l%d-s%d.zip" % (level, strategy), build(members))
            r = run(["-t", zpath])
            self.assertEqual(r.rc, 0, (level, strategy, r))
            self.assertEqual(r.stdout.count(" OK\n"), len(data))
            out = self.path("out-%d-%d" % (level, strategy))
            r = run(["-q", zpath, "-d", out])
            self.assertEqual((r.rc, r.stderr), (0, ""), (level, strategy, r))
            for name, d in data.items():
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(f.read(), d, (level, strategy, name))

    def test_pipe_of_many_members(self):
        # The fixed tables and the window serve member after member.
        data = inputs()
        members = []
        for k in range(2):
            for i, (name, d) in enumerate(data.items()):
                strategy = zlib.Z_FIXED if (i + k) % 2 else zlib.Z_DEFAULT_STRATEGY
                members.append(Member("%d-%s" % (k, name), d,
                                      compressed=deflate_raw(d, 9, strategy)))
        zpath = self.write("many.zip", build(members))
        r = run(["-p", zpath])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, b"".join(data.values()) * 2)


class InvalidStreams(TempDirTest):
    """Crafted invalid streams end with the invalid-data message."""

    def check(self, compressed, data=b"x", message=INVALID, extra_err=""):
        zpath = self.write("bad.zip", build([Member("m", data, compressed=compressed)]))
        r = run(["-t", zpath], timeout=30)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.stdout, "Archive:  %s\n    testing: m                       " % zpath
                         + "At least one error was detected in %s.\n" % zpath)
        self.assertEqual(r.stderr, extra_err + message + FATAL)
        return r

    def test_block_type_three(self):
        self.check(b"\x07")

    def test_stored_length_complement(self):
        self.check(b"\x01\x03\x00\xfc\xf0abc", b"abc")

    def test_incomplete_literal_code(self):
        b = Bits()
        b.put(1, 1)
        b.put(2, 2)
        b.put(0, 5)        # 257 literal/length codes
        b.put(0, 5)        # 1 distance code
        b.put(15, 4)       # 19 code-length codes
        order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
        clen = [4 if s < 13 else 5 for s in range(19)]
        for s in order:
            b.put(clen[s], 3)
        # Canonical code-length codes: symbols 0-12 get 0000-1100, 13-18 11010-11111.
        def send(length):
            if length < 13:
                b.huff(length, 4)
            else:
                b.huff(0x1A + length - 13, 5)
        lengths = [0] * 257 + [1]
        lengths[ord("a")] = 1
        lengths[256] = 2
        for length in lengths:
            send(length)
        b.put(0, 16)
        stream = b.done()
        self.check(stream, extra_err="(incomplete l-tree)  ")
        # Quiet: the message goes, the failure text names the member.
        zpath = self.write("q.zip", build([Member("m", b"x", compressed=stream)]))
        r = run(["-tq", zpath])
        self.assertEqual(r.rc, 2)
        self.assertEqual(r.stderr, "  error:  invalid compressed (deflated) data for m\n" + FATAL)

    def test_runaway_past_the_end(self):
        # A fixed block header and then nothing: the 1 bits read past the end
        # are the literal 255 for ever.
        self.check(b"\x03")

    def test_truncated_and_damaged_members(self):
        data = inputs()["text.txt"]
        full = deflate_raw(data, 9)
        rnd = random.Random(3)
        for cut in [1, 2, 100, len(full) // 2, len(full) - 1]:
            zpath = self.write("cut.zip", build([Member("m", data, compressed=full[:cut])]))
            r = run(["-t", zpath], timeout=30)
            self.assertEqual(r.rc, 2, (cut, r))
            self.assertTrue(r.stderr == INVALID + FATAL or " bad CRC " in r.stderr, (cut, r))
        for _ in range(20):
            damaged = bytearray(full)
            for _ in range(3):
                damaged[rnd.randrange(len(damaged))] ^= 1 << rnd.randrange(8)
            zpath = self.write("dmg.zip", build([Member("m", data, compressed=bytes(damaged))]))
            r = run(["-t", zpath], timeout=30)
            self.assertIn(r.rc, (0, 2), r)
            # A stream that decodes to more or fewer bytes than declared
            # fails on its length.
            self.assertTrue(r.rc == 0 or r.stderr == INVALID + FATAL or " bad CRC " in r.stderr
                            or " bad length" in r.stderr, r)


class Window(TempDirTest):
    """The window is defined before the first member of a run."""

    def test_distance_before_the_first_byte_reads_zeros(self):
        b = Bits()
        b.put(1, 1)
        b.put(1, 2)
        fixed_literal(b, ord("a"))
        # Length 10 (symbol 264), distance 100 (symbol 13: 97 + 3).
        fixed_match(b, 264, 0, 0, 13, 3, 5)
        b.huff(0, 7)
        want = b"a" + bytes(10)
        zpath = self.write("far.zip", build([Member("m", want, compressed=b.done())]))
        r = run(["-t", zpath])
        self.assertEqual(r.rc, 0, r)
        r = run(["-p", zpath])
        self.assertEqual((r.rc, r.out), (0, want))

    def test_length_258_at_distance_1_and_exact_window(self):
        b = Bits()
        b.put(1, 1)
        b.put(1, 2)
        fixed_literal(b, ord("z"))
        left = 32767
        while left:
            n = 258 if left > 261 else (left - 3 if left > 258 else left)
            if n == 258:
                fixed_match(b, 285, 0, 0, 0, 0, 0)
            else:
                # Symbols 257-264 are lengths 3-10; 265-284 carry extra bits.
                bases = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51,
                         59, 67, 83, 99, 115, 131, 163, 195, 227]
                extra = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4
                i = max(k for k in range(28) if bases[k] <= n)
                fixed_match(b, 257 + i, n - bases[i], extra[i], 0, 0, 0)
            left -= n
        b.huff(0, 7)
        want = b"z" * 32768
        zpath = self.write("w.zip", build([Member("m", want, compressed=b.done())]))
        r = run(["-p", zpath])
        self.assertEqual((r.rc, r.out), (0, want))


if __name__ == "__main__":
    unittest.main()
