"""The data that the archives in tests/data/methods hold, rebuilt from
recipes so that the tests can compare with it byte for byte.

    text.txt   numbered lines with repeats (4,152 bytes)
    data.bin   fixed-size little-endian records, compressible (6,144 bytes)
    noise.bin  bytes of a linear congruential generator; no method shrinks
               them, so the writers store this member (3,000 bytes)
    big.txt    a 34 KiB run of words, then three changed copies of it: its
               matches lie more than 32 KiB back, the reach of Deflate64
               beyond deflate's window (139,264 bytes)
    tiny.txt   one short line
    empty.txt  no bytes
"""

import struct

WORDS = (b"alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima "
         b"mike november oscar papa quebec romeo sierra tango uniform victor whiskey "
         b"xray yankee zulu zero one two three four five six seven eight nine ten "
         b"red orange yellow green blue indigo violet black white grey north south "
         b"east west up down").split()


def lcg(seed, n):
    """n bytes: x = (x * 1103515245 + 12345) mod 2^31, byte (x >> 16) & 0xFF."""
    x = seed
    out = bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def text():
    return b"".join(b"Line %03d: the quick brown fox jumps over the lazy dog, %d times.\n"
                    % (i, i * i % 97) for i in range(1, 65))


def data():
    return b"".join(struct.pack("<IHHd", i, i * i % 65521 & 0xFFFF, i % 7, i / 8.0)
                    for i in range(384))


def noise():
    return lcg(12345, 3000)


def big():
    r = lcg(777, 20000)
    line = bytearray()
    block = bytearray()
    for i in range(0, len(r), 2):
        if len(block) >= 34816:
            break
        line += WORDS[r[i] % len(WORDS)] + (b"\n" if r[i + 1] % 9 == 0 else b" ")
        if line.endswith(b"\n"):
            block += line
            line = bytearray()
    block = bytes((block + line)[:34816])
    out = bytearray(block)
    for copy in range(1, 4):
        # Each copy differs from the first every 997 bytes, so that a match
        # stops there and the next one starts 40 KiB back again.
        changed = bytearray(block)
        for k in range(copy * 13, len(changed), 997):
            changed[k] = ord("A") + (k + copy) % 26
        out += changed
    return bytes(out)


def tiny():
    return b"a tiny member in a frame that declares a huge window\n"


INPUTS = {
    "text.txt": text,
    "data.bin": data,
    "noise.bin": noise,
    "big.txt": big,
    "tiny.txt": tiny,
    "empty.txt": lambda: b"",
}


def content(name):
    return INPUTS[name]()
