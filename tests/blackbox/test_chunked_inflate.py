"""A deflated member decoded in chunks gives the serial run, byte for byte.

With QELVO_CHUNK_BYTES set, every deflated member of at least two chunks is
cut into chunks of that many compressed bytes, decoded on the threads from
guessed block starts and put together by the driver.  Each test runs the
same archive and options with QELVO_THREADS=1 (the serial decoder) and with
2, 3, 8 and 16 threads at small chunk sizes, and requires the same exit
status, standard output, standard error and extracted files.  The streams
are built here to make the search for block starts go wrong: data that
looks like block headers, stored blocks holding deflate streams, blocks of
a few bytes, one block over many chunks, matches at the longest distance
across every chunk boundary; damaged copies of them must fail exactly as
the serial run fails.
"""

import concurrent.futures
import glob
import hashlib
import os
import random
import resource
import subprocess
import sys
import unittest
import zipfile
import zlib

import support
from support import DATA, TempDirTest, file_digests
import zipbuild
from zipbuild import Member

# Thread counts, each with the chunk size (compressed bytes) it runs at.
CHUNKED = (("2", "61"), ("3", "997"), ("8", "61"), ("16", "4099"))
JOBS = max(2, min(4, os.cpu_count() or 1))


# ---------------------------------------------------------------- a fixed-code encoder

LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
               35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
             257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
             8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [i // 2 for i in range(2, 28)]
# Deflate64: two more distance codes reach 64 KiB back, and length symbol
# 285 takes 16 extra bits over a base of 3 instead of standing for 258.
LENGTH_BASE64 = LENGTH_BASE[:28] + [3]
LENGTH_EXTRA64 = LENGTH_EXTRA[:28] + [16]
DIST_BASE64 = DIST_BASE + [32769, 49153]
DIST_EXTRA64 = DIST_EXTRA + [14, 14]


class BitWriter:
    def __init__(self):
        self.value = 0
        self.count = 0

    def bits(self, v, n):
        self.value |= v << self.count
        self.count += n

    def code(self, code, n):
        # Prefix codes go most significant bit first.
        self.bits(int(format(code, "0%db" % n)[::-1], 2) if n else 0, n)

    def data(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def fixed_symbol(w, sym):
    if sym < 144:
        w.code(0x30 + sym, 8)
    elif sym < 256:
        w.code(0x190 + sym - 144, 9)
    elif sym < 280:
        w.code(sym - 256, 7)
    else:
        w.code(0xC0 + sym - 280, 8)


def fixed_block(tokens, final=True, w=None):
    """One fixed-code block of tokens: a byte (int) or (length, distance)."""
    w = w or BitWriter()
    w.bits(1 if final else 0, 1)
    w.bits(1, 2)
    for t in tokens:
        if isinstance(t, int):
            fixed_symbol(w, t)
            continue
        length, dist = t
        i = max(j for j in range(29) if LENGTH_BASE[j] <= length)
        fixed_symbol(w, 257 + i)
        w.bits(length - LENGTH_BASE[i], LENGTH_EXTRA[i])
        j = max(j for j in range(30) if DIST_BASE[j] <= dist)
        w.code(j, 5)
        w.bits(dist - DIST_BASE[j], DIST_EXTRA[j])
    fixed_symbol(w, 256)
    return w


def code_lengths(freq, limit):
    """Prefix code lengths (at most limit) for the counts freq; every
    symbol with a count gets a length, and at least two symbols have one."""
    import heapq
    freq = list(freq)
    used = [i for i, f in enumerate(freq) if f]
    while len(used) < 2:
        i = next(j for j in range(len(freq)) if j not in used)
        freq[i] = 1
        used.append(i)
    while True:
        heap = [(f, i, (i,)) for i, f in enumerate(freq) if f]
        heapq.heapify(heap)
        lengths = [0] * len(freq)
        n = len(freq)
        while len(heap) > 1:
            fa, _, a = heapq.heappop(heap)
            fb, _, b = heapq.heappop(heap)
            for s in a + b:
                lengths[s] += 1
            n += 1
            heapq.heappush(heap, (fa + fb, n, a + b))
        if max(lengths) <= limit:
            return lengths
        freq = [(f + 1) // 2 if f else 0 for f in freq]


def canonical(lengths):
    codes = [0] * len(lengths)
    code = 0
    for n in range(1, 16):
        for s, L in enumerate(lengths):
            if L == n:
                codes[s] = code
                code += 1
        code <<= 1
    return codes


def token_symbols(t, deflate64=False):
    """(literal/length symbol, extra, bits), (distance symbol, extra, bits) or None."""
    if isinstance(t, int):
        return (t, 0, 0), None
    length, dist = t
    if deflate64:
        lb, le, db, de = LENGTH_BASE64, LENGTH_EXTRA64, DIST_BASE64, DIST_EXTRA64
        # Symbol 285 from 259 on: shorter lengths have codes of their own.
        i = 28 if length > 258 else max(j for j in range(28) if lb[j] <= length)
    else:
        lb, le, db, de = LENGTH_BASE, LENGTH_EXTRA, DIST_BASE, DIST_EXTRA
        i = max(j for j in range(29) if lb[j] <= length)
    j = max(j for j in range(len(db)) if db[j] <= dist)
    return ((257 + i, length - lb[i], le[i]), (j, dist - db[j], de[j]))


BORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


def dynamic_block(tokens, final, w, deflate64=False):
    """One block of tokens with its own codes (their lengths sent plainly,
    without the repeat symbols); in Deflate64 with all 32 distance codes."""
    lit = [0] * 286
    dist = [0] * (32 if deflate64 else 30)
    for t in tokens:
        a, b = token_symbols(t, deflate64)
        lit[a[0]] += 1
        if b:
            dist[b[0]] += 1
    lit[256] += 1
    ll = code_lengths(lit, 15)
    dl = code_lengths(dist, 15)
    lc, dc = canonical(ll), canonical(dl)
    clen = code_lengths([ll.count(n) + dl.count(n) for n in range(16)] + [0, 0, 0], 7)
    cc = canonical(clen)
    w.bits(1 if final else 0, 1)
    w.bits(2, 2)
    w.bits(286 - 257, 5)
    w.bits(len(dist) - 1, 5)
    w.bits(19 - 4, 4)
    for s in BORDER:
        w.bits(clen[s], 3)
    for L in ll + dl:
        w.code(cc[L], clen[L])
    for t in tokens:
        a, b = token_symbols(t, deflate64)
        w.code(lc[a[0]], ll[a[0]])
        w.bits(a[1], a[2])
        if b:
            w.code(dc[b[0]], dl[b[0]])
            w.bits(b[1], b[2])
    w.code(lc[256], ll[256])
    return w


def expand(tokens):
    out = bytearray()
    for t in tokens:
        if isinstance(t, int):
            out.append(t)
        else:
            length, dist = t
            for _ in range(length):
                out.append(out[-dist] if dist <= len(out) else 0)
    return bytes(out)


# ---------------------------------------------------------------- the streams

def flushed(data, mode, every, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    out = b""
    for i in range(0, len(data), every):
        out += c.compress(data[i:i + every]) + c.flush(mode)
    return out + c.flush()


def text(rng, n):
    words = [bytes(rng.choice(b"etaoinshrdlucmfw") for _ in range(rng.randint(1, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + rng.choice([b" ", b" ", b"\n", b", "])
    return bytes(out[:n])


def streams():
    """(name, plain data, raw deflate stream) for every case."""
    rng = random.Random(27)
    out = []
    t = text(rng, 120000)
    out.append(("text", t, zipbuild.deflate_raw(t, 6)))
    out.append(("text-level1", t, zipbuild.deflate_raw(t, 1)))
    # Bytes whose bits read as block headers: a clear final bit and the
    # dynamic or stored type, the counts in range; lengths with their
    # complement after them.
    looks = bytes(rng.choice([0x04, 0x0C, 0x14, 0xEC, 0x00, 0xFF, 0xFB, 0x05]) for _ in range(60000))
    out.append(("header-bytes", looks, zipbuild.deflate_raw(looks, 6)))
    out.append(("header-bytes-stored", looks, zipbuild.deflate_raw(looks, 0)))
    # Deflate streams stored in stored blocks, and compressed again.
    nested = b"".join(zipbuild.deflate_raw(text(rng, 9000), lv) for lv in (1, 6, 9, 1, 6))
    out.append(("stored-deflate", nested, zipbuild.deflate_raw(nested, 0)))
    out.append(("deflate-in-deflate", nested, zipbuild.deflate_raw(nested, 9)))
    # Many tiny blocks: a flush every few bytes writes a block or two each.
    small = t[:20000]
    out.append(("sync-flush", small, flushed(small, zlib.Z_SYNC_FLUSH, 7)))
    out.append(("full-flush", small, flushed(small, zlib.Z_FULL_FLUSH, 13)))
    out.append(("partial-flush", small, flushed(small, zlib.Z_PARTIAL_FLUSH, 5)))
    # One fixed block over the whole member, its matches all at the
    # longest distance: every chunk boundary has them on both sides.  It
    # starts with one that reaches before the member (zeros).
    first = [rng.randrange(256) for _ in range(32768)]
    tokens = [(258, 32768)] + first
    for _ in range(400):
        tokens += [rng.randrange(256) for _ in range(rng.randint(1, 40))]
        tokens.append((rng.randint(3, 258), 32768))
    out.append(("far-one-block", expand(tokens), fixed_block(tokens).data()))
    # The same in dynamic blocks of a few hundred symbols, which the
    # chunks' search finds: the stand-ins for the window before a chunk
    # are used at once and all the way through.
    w = BitWriter()
    for i in range(0, len(tokens), 700):
        dynamic_block(tokens[i:i + 700], i + 700 >= len(tokens), w)
    out.append(("far-dynamic", expand(tokens), w.data()))
    # Short fixed blocks, which the search passes over, each just before a
    # dynamic one that it finds.
    w = BitWriter()
    alt = []
    for i in range(300):
        f = list(text(rng, rng.randint(1, 30)))
        d = list(text(rng, rng.randint(20, 200))) + [(rng.randint(3, 40), rng.randint(1, 20))]
        fixed_block(f, False, w)
        dynamic_block(d, i == 299, w)
        alt += f + d
    out.append(("fixed-before-dynamic", expand(alt), w.data()))
    # Dynamic blocks and a stored one between fixed ones at the far
    # distance: the block types in turn.
    w = BitWriter()
    mix = []
    for i in range(6):
        part = [rng.randrange(256) for _ in range(5000)] + [(258, 32768)] * 20
        fixed_block(part, final=False, w=w)
        mix += part
    seg = text(rng, 30000)
    w.bits(0, 3)
    w.count = (w.count + 7) // 8 * 8
    w.bits(len(seg[:4000]) | ((~len(seg[:4000]) & 0xFFFF) << 16), 32)
    for byte in seg[:4000]:
        w.bits(byte, 8)
    tail = [(258, 32768), (258, 32000)] + list(seg[4000:9000])
    fixed_block(tail, final=True, w=w)
    plain = expand(mix + list(seg[:4000]) + tail)
    out.append(("block-types", plain, w.data()))
    # Output far beyond a chunk's bound: long runs in few bytes.
    zeros = bytes(9 << 20)
    out.append(("zeros", zeros, zipbuild.deflate_raw(zeros, 9)))
    return out


def streams64():
    """(name, plain data, raw Deflate64 stream): dynamic blocks of a few
    hundred symbols, each with 32 distance codes as Deflate64's encoders
    write them, whose matches reach 64 KiB back across every chunk
    boundary, some of them longer than 258."""
    rng = random.Random(64)
    tokens = [rng.randrange(256) for _ in range(65536)]
    for _ in range(400):
        tokens += [rng.randrange(256) for _ in range(rng.randint(1, 40))]
        tokens.append((rng.choice([rng.randint(3, 258), rng.randint(259, 3000)]),
                       rng.choice([65536, rng.randint(32769, 65536)])))
    w = BitWriter()
    for i in range(0, len(tokens), 700):
        dynamic_block(tokens[i:i + 700], i + 700 >= len(tokens), w, deflate64=True)
    return [("far-dynamic64", expand(tokens), w.data())]


def archive(name, data, stream, method=8, **fields):
    return zipbuild.build([Member(name + ".bin", data, method=method, compressed=stream,
                                  **fields)])


def damaged_copies(name, data, stream, rng):
    """Damaged archives of one stream: flipped bits in the data, the data
    cut short, a wrong declared size; each damage in a fresh place."""
    out = []
    for i in range(3):
        b = bytearray(stream)
        for _ in range(rng.randint(1, 3)):
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        out.append(("%s-flip%d" % (name, i), archive(name, data, bytes(b))))
    cut = stream[:rng.randrange(len(stream) // 4, len(stream))]
    out.append((name + "-cut", archive(name, data, cut)))
    out.append((name + "-short-size", archive(name, data, stream, usize=len(data) // 2)))
    return out


# ---------------------------------------------------------------- the runs

def one_run(path, opts, threads, chunk, where, limit=None, stdin=b""):
    """limit: the most bytes a file may take (a write past it fails as on
    a full disk); stdin: the answers to the questions."""
    env = {"QELVO_THREADS": threads}
    if chunk:
        env["QELVO_CHUNK_BYTES"] = chunk
    setup = None
    if limit is not None:
        def setup():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    if opts.startswith("extract"):
        os.makedirs(where)
        r = support.run(opts.split()[1:] + ["-o", path, "-d", where], env=env, timeout=300,
                        stdin=stdin, preexec_fn=setup)
        return (r.rc, r.out.replace(where.encode(), b"DIR"), r.err.replace(where.encode(), b"DIR"),
                file_digests(where))
    r = support.run(opts.split() + [path], env=env, timeout=300, stdin=stdin, preexec_fn=setup)
    return r.rc, hashlib.sha256(r.out).hexdigest(), r.err, None


class ChunkedInflate(TempDirTest):
    def same_as_serial(self, archives, modes=("-t", "-p", "extract"), limit=None, stdin=b""):
        """archives: (label, path).  Every run against the serial one."""
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            for label, path in archives:
                for mode in modes:
                    runs = [("1", None)] + list(CHUNKED)
                    # Directories of one length: the names' column is as wide.
                    futures = [pool.submit(one_run, path, mode, t, c,
                                           self.path("x", label, mode.replace(" ", ""),
                                                     "t%02d" % int(t)), limit, stdin)
                               for t, c in runs]
                    jobs.append((label, mode, runs, futures))
            for label, mode, runs, futures in jobs:
                serial = futures[0].result()
                for (t, c), f in zip(runs[1:], futures[1:]):
                    with self.subTest(archive=label, mode=mode, threads=t, chunk=c, limit=limit,
                                      stdin=stdin):
                        got = f.result()
                        self.assertEqual(serial[0], got[0], "status")
                        self.assertEqual(serial[2].decode("latin-1"), got[2].decode("latin-1"))
                        self.assertEqual(serial[1], got[1], "standard output")
                        self.assertEqual(serial[3], got[3], "extracted files")

    def test_generated_streams(self):
        made = []
        for name, data, stream in streams():
            # The stream itself decodes to the data: the test's own check
            # (zlib refuses a distance before the stream's start, which
            # the format's decoders here take as reaching zeros).
            if name not in ("far-one-block", "far-dynamic", "block-types"):
                self.assertEqual(zlib.decompress(stream, -15), data, name)
            made.append((name, self.write(name + ".zip", archive(name, data, stream))))
        self.same_as_serial(made)
        # And the serial run is right: every member tests OK.
        for name, path in made:
            r = support.run(["-tq", path], env={"QELVO_THREADS": "8", "QELVO_CHUNK_BYTES": "61"})
            self.assertEqual(r.rc, 0, (name, r))

    def test_generated_deflate64_streams(self):
        made = [(name, self.write(name + ".zip", archive(name, data, stream, method=9)))
                for name, data, stream in streams64()]
        self.same_as_serial(made)
        for name, path in made:
            r = support.run(["-tq", path], env={"QELVO_THREADS": "8", "QELVO_CHUNK_BYTES": "61"})
            self.assertEqual(r.rc, 0, (name, r))

    def test_damaged_streams(self):
        rng = random.Random(2027)
        made = []
        for name, data, stream in streams():
            if len(data) > 1 << 20:
                continue
            for label, blob in damaged_copies(name, data, stream, rng):
                made.append((label, self.write(label + ".zip", blob)))
        self.same_as_serial(made)

    def test_archives_of_the_tests(self):
        # Every archive in tests/data with a deflated or Deflate64 member.
        made = []
        for path in sorted(glob.glob(os.path.join(DATA, "**", "*.zip"), recursive=True)):
            try:
                with zipfile.ZipFile(path) as z:
                    if not any(i.compress_type in (8, 9) for i in z.infolist()):
                        continue
            except Exception:
                pass    # damaged ones are taken as they are
            made.append((os.path.relpath(path, DATA), path))
        self.assertGreater(len(made), 20)
        self.same_as_serial(made, modes=("-t", "-p"))

    def full_disk_archive(self):
        """A large member over many chunks, then a small one: whether the
        small one is made shows the answer taken."""
        name, data, stream = streams()[0]
        blob = zipbuild.build([Member("big.bin", data, method=8, compressed=stream),
                               Member("small.txt", b"small\n")])
        return data, self.write("full.zip", blob)

    def test_full_disk(self):
        # The file may not grow past the limit: a write there fails as on a
        # full disk.  The question comes once, where the serial run asks it,
        # and the file holds what the serial run's holds: up to the limit
        # after "y" and after "n" alike, the small member made after "y"
        # only.  Limits within the first piece, at a piece's end, between
        # the chunks' writes and a few bytes before the end.
        data, path = self.full_disk_archive()
        limits = (1000, 32768, 40000, 65536 + 17, len(data) // 2, len(data) - 5)
        for limit in limits:
            for answer in (b"y\n", b"n\n"):
                self.same_as_serial([("full-%d-%c" % (limit, answer[0]), path)], modes=("extract",),
                                    limit=limit, stdin=answer)
        # The serial run itself: the question once, the file cut at the limit.
        r = one_run(path, "extract", "1", None, self.path("serial"), limits[2], b"y\n")
        self.assertEqual(r[0], 1, r)
        self.assertEqual(r[2].count(b"write error (disk full?)"), 1, r)
        with open(self.path("serial", "big.bin"), "rb") as f:
            self.assertEqual(f.read(), data[:limits[2]])
        self.assertIn("small.txt", r[3])

    def test_full_disk_damaged(self):
        # A member whose data is damaged after the limit: the write fails
        # first and is asked about, then the data's error is said, as in
        # the serial run; damaged before the limit: the error alone.
        data, path = self.full_disk_archive()
        with open(path, "rb") as f:
            blob = bytearray(f.read())
        stream_at = blob.index(b"big.bin") + len(b"big.bin")
        for where in (0.25, 0.75):
            b = bytearray(blob)
            b[stream_at + int((len(blob) - stream_at) * where * 0.9)] ^= 0x10
            damaged = self.write("damaged-%d.zip" % (where * 100), bytes(b))
            for answer in (b"y\n", b"n\n"):
                self.same_as_serial([("damaged-%d-%c" % (where * 100, answer[0]), damaged)],
                                    modes=("extract",), limit=len(data) // 2, stdin=answer)

    def test_text_conversion(self):
        # -a and -aa change the lengths: the output goes in order, each
        # member's line ends converted as in the serial run, also across
        # the chunks' boundaries (lone CRs, CR LF pairs cut between pieces).
        rng = random.Random(3)
        crlf = bytearray(rng.choice(b"ab\r\n") for _ in range(150000))
        # A CR LF pair across each end of the 32 KiB pieces the output goes
        # out in: where the serial decoder takes over, the LF is not doubled.
        for end in range(32768, len(crlf), 32768):
            crlf[end - 1:end + 1] = b"\r\n"
        crlf = bytes(crlf)
        # Long stretches of output in few bytes, a CR LF pair across every
        # piece's end: the serial decoder, taking over far into a damaged
        # member, writes pieces after the one it starts in.
        ends = (b"\n" + bytes(rng.choice(b"xy") for _ in range(32766)) + b"\r") * 160
        made = []
        for name, data in (("text", text(rng, 120000)), ("crlf", crlf), ("piece-ends", ends)):
            stream = zipbuild.deflate_raw(data, 6)
            made.append((name, self.write(name + ".zip", zipbuild.build([
                Member(name + ".txt", data, method=8, compressed=stream, internal_attr=1)]))))
            # Damaged, and cut short (the serial decoder takes over, its
            # line-end state as it was where it takes over).
            blob = zipbuild.build([Member(name + ".txt", data, method=8, compressed=stream,
                                          internal_attr=1)])
            for i, where in enumerate((0.3, 0.6, 0.9)):
                b = bytearray(blob)
                b[int(len(b) * where * 0.9)] ^= 0x08
                made.append(("%s-flip%d" % (name, i), self.write("%s-%d.zip" % (name, i), bytes(b))))
                cut = zipbuild.build([Member(name + ".txt", data, method=8, internal_attr=1,
                                             compressed=stream[:int(len(stream) * where)])])
                made.append(("%s-cut%d" % (name, i), self.write("%s-cut%d.zip" % (name, i), cut)))
        self.same_as_serial(made, modes=("extract -a", "extract -aa", "-p -a"))

    def test_declared_size_longer(self):
        # The data ends before the declared size: the serial run's message
        # (under -c after the member's line, in order with the data).
        name, data, stream = streams()[0]
        path = self.write("long.zip", archive(name, data, stream, usize=len(data) + 4099))
        self.same_as_serial([("long-size", path)], modes=("extract", "-p", "-c"))

    def test_compressible_data_past_the_memory_bound(self):
        # Data compressed 20 to 1 and more, over chunks whose outputs
        # together pass what the chunks may hold (runs of a byte clear the
        # stand-ins at once, so every chunk goes on in bytes; a short
        # paragraph repeated keeps them): the chunks that find the memory
        # spent, or their own room too small, are decoded in order, and the
        # output is the serial run's, damaged or not.
        rng = random.Random(96)

        def runs(total, lo, hi):
            parts, n = [], 0
            while n < total:
                k = rng.randint(lo, hi)
                parts.append(bytes([rng.randrange(256)]) * k)
                n += k
            return b"".join(parts)[:total]

        para = bytes(rng.choice(b"abcdefgh \n") for _ in range(9000))
        members = (("runs-40", runs(120 << 20, 40, 200), "131072"),
                   ("runs-100", runs(120 << 20, 100, 600), "65536"),
                   ("repeated", para * ((64 << 20) // len(para)), "16411"))
        made = []
        for name, data, chunk in members:
            stream = zipbuild.deflate_raw(data, 6)
            self.assertGreater(len(data) // len(stream), 20, name)
            path = self.write(name + ".zip", archive(name, data, stream))
            made.append((name, path, chunk))
            bad = bytearray(stream)
            bad[len(bad) * 4 // 5] ^= 0x20
            made.append((name + "-flip", self.write(name + "-flip.zip", archive(name, data, bytes(bad))),
                         chunk))
        for label, path, chunk in made:
            for mode in ("-t", "-p"):
                serial = one_run(path, mode, "1", None, None)
                for threads in ("3", "16"):
                    with self.subTest(archive=label, mode=mode, threads=threads):
                        got = one_run(path, mode, threads, chunk, None)
                        self.assertEqual(serial[:3], got[:3])
        # The peak memory of a run at 16 threads, taken in a process of its
        # own: the chunks' 96 MiB and the rest stay well under this limit,
        # which a window of chunks holding 10 to 12 MiB each would pass on
        # a longer member.
        if os.environ.get("QELVO_SANITIZER", "none") == "none":
            probe = ("import resource, subprocess, sys\n"
                     "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=False)\n"
                     "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
            env = dict(os.environ, QELVO_THREADS="16", QELVO_CHUNK_BYTES="262144")
            r = subprocess.run([sys.executable, "-c", probe, support.QELVO, "-t", made[0][1]],
                               env=env, stdout=subprocess.PIPE, check=True)
            self.assertLess(int(r.stdout) * 1024, 176 << 20)

    def test_one_thread_never_chunks(self):
        # QELVO_THREADS=1 is the serial run whatever the chunk size says: a
        # member cut short reports the same bytes with the setting and
        # without it.
        name, data, stream = streams()[0]
        path = self.write("cut.zip", archive(name, data, stream[: len(stream) // 2]))
        plain = support.run(["-p", path], env={"QELVO_THREADS": "1"})
        forced = support.run(["-p", path], env={"QELVO_THREADS": "1", "QELVO_CHUNK_BYTES": "61"})
        self.assertEqual((plain.rc, plain.out, plain.err), (forced.rc, forced.out, forced.err))
        self.assertNotEqual(plain.rc, 0)


if __name__ == "__main__":
    unittest.main()
