#!/usr/bin/env python3
"""Writes zlib-streams.deflates: raw deflate streams made by Python's zlib at
every level and strategy over a few kinds of data, then the deflated members
of the sample archives here (other encoders), each as a 4-byte little-endian
length and the stream.  Deterministic for a given zlib."""
import random
import struct
import sys
import zipfile
import zlib

rng = random.Random(13)
words = [''.join(rng.choice('etaoinshrdlucmfw') for _ in range(rng.randint(1, 9)))
         for _ in range(400)]
text = ' '.join(rng.choice(words) for _ in range(1200)).encode()[:4000]
noise = bytes(rng.getrandbits(8) for _ in range(1500))
# Short periods: every distance from 1 to 32 in runs of varied lengths.
periods = b''.join(bytes(rng.getrandbits(8) for _ in range(d)) * rng.randint(2, 40)
                   for d in range(1, 33))
# 32 KB of text repeated, lightly changed: distances of exactly 32768 and
# matches across the window's end.
block = ' '.join(rng.choice(words) for _ in range(7000)).encode()[:32768]
far = bytearray(block * 2 + block[:3000])
for i in range(0, len(far), 997):
    far[i] ^= 0x5a
far = bytes(far)

strategies = [zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY,
              zlib.Z_RLE, zlib.Z_FIXED]
out = bytearray()
for data, levels, kinds in ((text, range(10), strategies),
                            (noise, range(10), strategies),
                            (periods, range(10), strategies),
                            (far, (1, 9), strategies[:1] + strategies[4:])):
    for level in levels:
        for strategy in kinds:
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
            s = c.compress(data) + c.flush()
            out += struct.pack('<I', len(s)) + s
# The deflated members of the other encoders' sample archives beside this
# script, as they are stored.
import glob
import os
here = os.path.dirname(os.path.abspath(__file__))
for path in sorted(glob.glob(os.path.join(here, '*.zip'))):
    with zipfile.ZipFile(path) as z, open(path, 'rb') as f:
        for i in z.infolist():
            if i.compress_type != zipfile.ZIP_DEFLATED:
                continue
            f.seek(i.header_offset)
            h = f.read(30)
            n, m = struct.unpack('<HH', h[26:30])
            f.seek(i.header_offset + 30 + n + m)
            s = f.read(i.compress_size)
            out += struct.pack('<I', len(s)) + s
with open(sys.argv[1] if len(sys.argv) > 1 else 'zlib-streams.deflates', 'wb') as f:
    f.write(out)
