"""Writes the benchmark's deflate streams and times Python's zlib on them.

    python3 make_streams.py OUTDIR [--time]

For each input it writes NAME.deflate (a raw deflate stream) and NAME.info
(uncompressed size and CRC-32); with --time it prints how fast zlib
decompresses the same stream, for comparison with bench_inflate.
"""

import os
import random
import sys
import time
import zlib


def text(n, seed=1):
    rnd = random.Random(seed)
    vocab = [w for w in ("the of and to in is was that for on are with as his they be at one have "
                         "this from or had by hot word but what some we can out other were all "
                         "there when up use your how said an each she which do their time if will "
                         "way about many then them write would like so these her long make thing "
                         "see him two has look more day could go come did number sound no most "
                         "people my over know water than call first who may down side been now "
                         "find any new work part take get place made live where after back little "
                         "only round man year came show every good me give our under name very "
                         "through just form sentence great think say help low line differ turn "
                         "cause much mean before move right boy old too same tell does set three "
                         "want air well also play small end put home read hand port large spell "
                         "add even land here must big high such follow act why ask men change went "
                         "light kind off need house picture try us again animal point mother world").split()]
    out, size = [], 0
    while size < n:
        line = " ".join(rnd.choice(vocab) for _ in range(rnd.randint(4, 14)))
        line = line.capitalize() + ".\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def binary(n, seed=2):
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        rec = bytes([rnd.randrange(4), 0, 0, rnd.randrange(256)]) + \
            (len(out) & 0xFFFFFF).to_bytes(4, "little") + bytes(rnd.randrange(3) for _ in range(8))
        out += rec
    return bytes(out[:n])


INPUTS = {
    "text": lambda: text(32 << 20),
    "binary": lambda: binary(32 << 20),
}


def main():
    outdir = sys.argv[1]
    timing = "--time" in sys.argv
    os.makedirs(outdir, exist_ok=True)
    for name, make in INPUTS.items():
        path = os.path.join(outdir, name + ".deflate")
        if os.path.exists(path) and not timing:
            continue
        data = make()
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        stream = c.compress(data) + c.flush()
        with open(path, "wb") as f:
            f.write(stream)
        with open(os.path.join(outdir, name + ".info"), "w") as f:
            f.write("%d %08x\n" % (len(data), zlib.crc32(data)))
        if timing:
            # Streamed in 16 KB pieces of input, as a member is decoded, so
            # that no 32 MB output buffer is grown along the way.
            best = None
            for _ in range(5):
                t = time.perf_counter()
                d = zlib.decompressobj(-15)
                crc = 0
                for p in range(0, len(stream), 16384):
                    crc = zlib.crc32(d.decompress(stream[p:p + 16384]), crc)
                crc = zlib.crc32(d.flush(), crc)
                t = time.perf_counter() - t
                assert crc == zlib.crc32(data)
                best = t if best is None else min(best, t)
            print("%-8s zlib (with CRC-32): %7.1f MB/s  (%d -> %d bytes)"
                  % (name, len(data) / best / 1e6, len(stream), len(data)))


if __name__ == "__main__":
    main()
