"""bzip2 and xz members decoded by blocks on several threads give the serial
run, byte for byte.

With QELVO_CHUNK_BYTES set, every bzip2 member and every xz member is taken
by blocks whatever its size: bzip2's blocks found by their magic and decoded
apart, xz's blocks apart from one another.  Each test runs the same archive
and options with QELVO_THREADS=1 (the serial decoder) and with 2, 3, 8 and
16 threads, and requires the same exit status, standard output, standard
error and extracted files.  The streams are built here: many small blocks,
blocks whose output is far larger than their data, a block magic planted
in a block's data, streams back to back and bytes after them; and damaged
copies, which must fail exactly as the serial run fails.
"""

import bz2
import concurrent.futures
import glob
import hashlib
import lzma
import os
import random
import unittest
import zipfile

import support
from support import DATA, TempDirTest, file_digests
import zipbuild
from zipbuild import Member
from xzbuild import pieces, xz_stream

THREADS = ("2", "3", "8", "16")
JOBS = max(2, min(4, os.cpu_count() or 1))

BLOCK_MAGIC = 0x314159265359
END_MAGIC = 0x177245385090


def text(rng, n):
    words = [bytes(rng.choice(b"etaoinshrdlucmfw") for _ in range(rng.randint(1, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + rng.choice([b" ", b" ", b"\n", b", "])
    return bytes(out[:n])


# ---------------------------------------------------------------- bzip2 at the bit level

def bit_string(stream):
    return bin(int.from_bytes(b"\x01" + stream, "big"))[3:]


def from_bits(bits):
    return int("1" + bits, 2).to_bytes(len(bits) // 8 + 1, "big")[1:]


def magics(stream, magic):
    """The bit positions of every occurrence of the 48-bit magic."""
    s, pat = bit_string(stream), format(magic, "048b")
    out, at = [], s.find(pat)
    while at >= 0:
        out.append(at)
        at = s.find(pat, at + 1)
    return out


def with_bits(stream, at, value, n):
    """The stream with the n bits at bit position at set to value."""
    s = bit_string(stream)
    return from_bits(s[:at] + format(value, "0%db" % n) + s[at + n:])


def flip_bit(stream, at):
    s = bit_string(stream)
    return from_bits(s[:at] + ("1" if s[at] == "0" else "0") + s[at + 1:])


# ---------------------------------------------------------------- the streams

def bzip2_streams():
    """(name, plain data, bzip2 stream) for every case."""
    rng = random.Random(32)
    out = []
    t = text(rng, 700000)
    out.append(("text-1", t, bz2.compress(t, 1)))
    out.append(("text-9", t, bz2.compress(t, 9)))
    noise = bytes(rng.randrange(256) for _ in range(300000))
    out.append(("noise-1", noise, bz2.compress(noise, 1)))
    # Runs: a block of 100 kB writes up to 5 MB, past what a worker keeps.
    runs = bytes(11 << 20)
    out.append(("zeros", runs, bz2.compress(runs, 1)))
    mixed = b"".join(text(rng, 20000) + bytes([rng.randrange(256)]) * rng.randint(1, 90000)
                     for _ in range(12))
    out.append(("runs-and-text", mixed, bz2.compress(mixed, 1)))
    out.append(("one-block", t[:50000], bz2.compress(t[:50000], 9)))
    out.append(("empty", b"", bz2.compress(b"", 1)))
    return out


def xz_streams():
    """(name, plain data, xz data) for every case."""
    rng = random.Random(95)
    out = []
    t = text(rng, 600000)
    for sized in (True, False):
        tag = "sized" if sized else "unsized"
        out.append(("blocks-%s" % tag, t, xz_stream(pieces(t, 40000), sized)))
        out.append(("tiny-blocks-%s" % tag, t[:30000], xz_stream(pieces(t[:30000], 700), sized)))
    out.append(("one-block", t, xz_stream([t], True)))
    out.append(("no-check", t, xz_stream(pieces(t, 50000), True, check=0)))
    out.append(("empty-block", t[:1000], xz_stream([t[:500], b"", t[500:1000]], True)))
    # Two streams, with stream padding between them.
    two = xz_stream(pieces(t[:200000], 30000), True) + bytes(8) + \
        xz_stream(pieces(t[200000:400000], 30000), False)
    out.append(("two-streams", t[:400000], two))
    out.append(("library", t, lzma.compress(t, format=lzma.FORMAT_XZ)))
    return out


def member(name, method, data, stream, **fields):
    return zipbuild.build([Member(name + ".bin", data, method=method, compressed=stream,
                                  **fields)])


def bzip2_damaged(name, data, stream, rng):
    """Damaged copies of a bzip2 stream of several blocks."""
    out = []
    blocks = magics(stream, BLOCK_MAGIC)
    ends = magics(stream, END_MAGIC)
    end = ends[-1] if ends else len(stream) * 8 - 80
    # A bit flipped in a block: the first, one in the middle, the last.
    for label, k in (("first", 0), ("middle", len(blocks) // 2), ("last", len(blocks) - 1)):
        lo = blocks[k] + 48 + 32 + 40
        hi = blocks[k + 1] if k + 1 < len(blocks) else end
        if hi > lo:
            at = rng.randrange(lo, hi)
            out.append(("%s-flip-%s" % (name, label), member(name, 12, data, flip_bit(stream, at))))
    # A block's stored CRC, the stream's combined CRC.
    out.append((name + "-block-crc", member(name, 12, data, flip_bit(stream, blocks[-1] + 48 + 7))))
    out.append((name + "-stream-crc", member(name, 12, data, flip_bit(stream, end + 48 + 30))))
    # The magics planted in a block's data, at a bit that is no byte's first.
    if len(blocks) > 1:
        at = (blocks[0] + blocks[1]) // 2 | 3
        out.append((name + "-planted", member(name, 12, data,
                                              with_bits(stream, at, BLOCK_MAGIC, 48))))
        out.append((name + "-planted-end", member(name, 12, data,
                                                  with_bits(stream, at, END_MAGIC, 48))))
    # The data cut short: inside a block, inside the end, before the end.
    for label, cut in (("block", (blocks[-1] + end) // 16), ("end", (end + 60) // 8),
                       ("crc", len(stream) - 2)):
        out.append(("%s-cut-%s" % (name, label), member(name, 12, data, stream[:cut])))
    out.append((name + "-short-size", member(name, 12, data, stream, usize=len(data) // 3)))
    out.append((name + "-long-size", member(name, 12, data, stream, usize=len(data) + 5)))
    return out


def xz_damaged(name, data, stream, rng):
    out = []
    for i in range(3):
        b = bytearray(stream)
        b[rng.randrange(12, len(b))] ^= 1 << rng.randrange(8)
        out.append(("%s-flip%d" % (name, i), member(name, 95, data, bytes(b))))
    # The index, and the footer.
    b = bytearray(stream)
    b[-20] ^= 0x10
    out.append((name + "-index", member(name, 95, data, bytes(b))))
    b = bytearray(stream)
    b[-7] ^= 1
    out.append((name + "-footer", member(name, 95, data, bytes(b))))
    for frac in (3, 2):
        cut = len(stream) * (frac - 1) // frac
        out.append(("%s-cut%d" % (name, frac), member(name, 95, data, stream[:cut])))
    out.append((name + "-short-size", member(name, 95, data, stream, usize=len(data) // 3)))
    out.append((name + "-trailing", member(name, 95, data, stream + b"\x00\x00\x01\x02")))
    return out


def xz_wrong_fields():
    """Streams whose every part is sound but one field of one block: its
    sizes in the index or its header, its check, its padding."""
    rng = random.Random(59)
    t = text(rng, 200000)
    parts = pieces(t, 20001)
    out = []
    for wrong in ("index-size", "header-size", "check", "padding"):
        for sized in (True, False):
            for k in (0, 4, len(parts) - 1):
                label = "%s-%s-%d" % (wrong, "sized" if sized else "unsized", k)
                stream = xz_stream(parts, sized, wrong=wrong, block=k)
                out.append((label, member(label, 95, t, stream)))
    return out


# ---------------------------------------------------------------- the runs

def one_run(path, opts, threads, where):
    env = {"QELVO_THREADS": threads}
    if threads != "1":
        env["QELVO_CHUNK_BYTES"] = "61"
    if opts == "extract":
        os.makedirs(where)
        r = support.run(["-o", path, "-d", where], env=env, timeout=300)
        return (r.rc, r.out.replace(where.encode(), b"DIR"), r.err.replace(where.encode(), b"DIR"),
                file_digests(where))
    r = support.run(opts.split() + [path], env=env, timeout=300)
    return r.rc, hashlib.sha256(r.out).hexdigest(), r.err, None


class BlockMembers(TempDirTest):
    def same_as_serial(self, archives, modes=("-t", "-p", "extract")):
        """archives: (label, path).  Every run against the serial one."""
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            for label, path in archives:
                for mode in modes:
                    runs = ("1",) + THREADS
                    futures = [pool.submit(one_run, path, mode, t,
                                           self.path("x", label, mode, "t%02d" % int(t)))
                               for t in runs]
                    jobs.append((label, mode, runs, futures))
            for label, mode, runs, futures in jobs:
                serial = futures[0].result()
                for t, f in zip(runs[1:], futures[1:]):
                    with self.subTest(archive=label, mode=mode, threads=t):
                        got = f.result()
                        self.assertEqual(serial[0], got[0], "status")
                        self.assertEqual(serial[2].decode("latin-1"), got[2].decode("latin-1"))
                        self.assertEqual(serial[1], got[1], "standard output")
                        self.assertEqual(serial[3], got[3], "extracted files")

    def made(self, cases, method):
        out = []
        for name, data, stream in cases:
            out.append((name, self.write(name + ".zip", member(name, method, data, stream))))
        return out

    def test_bzip2_streams(self):
        cases = bzip2_streams()
        for name, data, stream in cases:
            self.assertEqual(bz2.decompress(stream), data, name)
        made = self.made(cases, 12)
        self.same_as_serial(made)
        # And the serial run is right: every member tests OK.
        for name, path in made:
            r = support.run(["-tq", path], env={"QELVO_THREADS": "8", "QELVO_CHUNK_BYTES": "61"})
            self.assertEqual(r.rc, 0, (name, r))

    def test_bzip2_streams_back_to_back(self):
        rng = random.Random(12)
        a, b = text(rng, 300000), text(rng, 250000)
        sa, sb = bz2.compress(a, 1), bz2.compress(b, 1)
        made = [
            # The member's data is both streams; its size that of one or both.
            ("two-streams-first-size", member("two", 12, a, sa + sb)),
            ("two-streams-whole-size", member("two", 12, a + b, sa + sb)),
            ("trailing-bytes", member("trail", 12, a, sa + b"BZh9 not a stream")),
            ("trailing-magic", member("trail", 12, a, sa + from_bits(
                format(BLOCK_MAGIC, "048b") + "0" * 16))),
        ]
        made = [(label, self.write(label + ".zip", blob)) for label, blob in made]
        self.same_as_serial(made)

    def test_bzip2_damaged(self):
        rng = random.Random(2027)
        made = []
        for name, data, stream in bzip2_streams():
            if len(magics(stream, BLOCK_MAGIC)) < 2 or len(data) > 4 << 20:
                continue
            for label, blob in bzip2_damaged(name, data, stream, rng):
                made.append((label, self.write(label + ".zip", blob)))
        self.assertGreater(len(made), 20)
        self.same_as_serial(made)

    def test_xz_streams(self):
        cases = xz_streams()
        for name, data, stream in cases:
            # (The library's decompress stops at stream padding.)
            if name != "two-streams":
                self.assertEqual(lzma.decompress(stream), data, name)
        made = self.made(cases, 95)
        self.same_as_serial(made)
        for name, path in made:
            r = support.run(["-tq", path], env={"QELVO_THREADS": "8", "QELVO_CHUNK_BYTES": "61"})
            self.assertEqual(r.rc, 0, (name, r))

    def test_xz_damaged(self):
        rng = random.Random(95)
        made = []
        for name, data, stream in xz_streams():
            for label, blob in xz_damaged(name, data, stream, rng):
                made.append((label, self.write(label + ".zip", blob)))
        self.same_as_serial(made)

    def test_xz_wrong_fields(self):
        made = [(label, self.write(label + ".zip", blob)) for label, blob in xz_wrong_fields()]
        self.same_as_serial(made)
        for label, path in made:
            r = support.run(["-tq", path], env={"QELVO_THREADS": "1"})
            self.assertNotEqual(r.rc, 0, label)

    def test_archives_of_the_tests(self):
        # Every archive in tests/data with a bzip2 or xz member.
        made = []
        for path in sorted(glob.glob(os.path.join(DATA, "**", "*.zip"), recursive=True)):
            try:
                with zipfile.ZipFile(path) as z:
                    if not any(i.compress_type in (12, 95) for i in z.infolist()):
                        continue
            except Exception:
                continue
            made.append((os.path.relpath(path, DATA), path))
        self.assertGreater(len(made), 5)
        self.same_as_serial(made, modes=("-t", "-p"))

    def test_one_thread_never_takes_blocks(self):
        # QELVO_THREADS=1 is the serial run whatever the chunk size says.
        name, data, stream = bzip2_streams()[0]
        path = self.write("cut.zip", member(name, 12, data, stream[: len(stream) // 2]))
        plain = support.run(["-p", path], env={"QELVO_THREADS": "1"})
        forced = support.run(["-p", path], env={"QELVO_THREADS": "1", "QELVO_CHUNK_BYTES": "61"})
        self.assertEqual((plain.rc, plain.out, plain.err), (forced.rc, forced.out, forced.err))
        self.assertNotEqual(plain.rc, 0)


if __name__ == "__main__":
    unittest.main()
