""".xz streams of several blocks for the tests, written from the format's
definition (stream header, blocks with their headers and checks, index,
stream footer), each block's data LZMA2 from Python's lzma module.

    from xzbuild import xz_stream
    s = xz_stream([b"first block", b"second"], sizes_in_headers=True)

Writers that encode blocks on several threads put each block's sizes in
its header; one that encodes a block at a time cannot, and leaves them to
the index.  Both kinds are made here.
"""

import lzma
import struct
import zlib


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def pad4(b):
    return b + bytes(-len(b) % 4)


def lzma2_property(dict_size):
    """LZMA2's one property byte: the dictionary (2 or 3) << (11 + b / 2)."""
    return next(b for b in range(40) if (2 | (b & 1)) << (b // 2 + 11) >= dict_size)


def xz_stream(parts, sizes_in_headers, dict_size=1 << 20, check=1, wrong=None, block=0):
    """An .xz stream of one block for each part, with a CRC-32 (check 1) or
    no check (0); the blocks' headers carry their sizes or not.  wrong names
    a field of block number `block` made wrong, each else as the format has
    it: "index-size" (its uncompressed size in the index one more),
    "header-size" (the same in its header), "check", "padding" (a padding
    byte not zero)."""
    flags = bytes([0, check])
    out = bytearray(b"\xfd7zXZ\x00" + flags + struct.pack("<I", zlib.crc32(flags)))
    filters = [{"id": lzma.FILTER_LZMA2, "dict_size": dict_size}]
    props = bytes([lzma2_property(dict_size)])
    records = []
    for k, part in enumerate(parts):
        here = wrong if k == block else None
        data = lzma.compress(part, format=lzma.FORMAT_RAW, filters=filters)
        fl = 0
        sizes = b""
        if sizes_in_headers or here == "header-size":
            fl |= 0x40 | 0x80
            sizes = varint(len(data)) + varint(len(part) + (here == "header-size"))
        body = bytes([fl]) + sizes + varint(0x21) + varint(len(props)) + props
        size = (len(body) + 1 + 4 + 3) // 4 * 4
        header = bytes([size // 4 - 1]) + body
        header += bytes(size - 4 - len(header))
        header += struct.pack("<I", zlib.crc32(header))
        checkfield = struct.pack("<I", zlib.crc32(part) ^ (here == "check")) if check == 1 else b""
        padded = pad4(data)
        if here == "padding":
            padded = data + b"\x01" + bytes(-(len(data) + 1) % 4) if len(data) % 4 else data
        out += header + padded + checkfield
        records.append((len(header) + len(data) + len(checkfield),
                        len(part) + (here == "index-size")))
    index = bytearray(b"\x00" + varint(len(records)))
    for unpadded, usize in records:
        index += varint(unpadded) + varint(usize)
    index = pad4(bytes(index))
    index += struct.pack("<I", zlib.crc32(index))
    out += index
    back = struct.pack("<I", len(index) // 4 - 1) + flags
    out += struct.pack("<I", zlib.crc32(back)) + back + b"YZ"
    return bytes(out)


def pieces(data, size):
    """data cut into parts of size bytes (one empty part for no data)."""
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]
