#!/usr/bin/env python3
"""Writes the small crafted archives of this directory (see README.md).

Run from anywhere: python3 tests/data/damaged/make_archives.py
The archives are checked in; this script records how they were made.  The
deflated members depend on the zlib that runs it, so a rerun may give other
bytes with the same meaning.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))  # tests/, for zipbuild

import zipbuild  # noqa: E402
from zipbuild import Member, build, crc32  # noqa: E402

UNIX = (20, 3)
TEXT = b"".join(b"line %04d of a text member, long enough to fill a block\r\n" % i for i in range(90))


class BitWriter:
    """Deflate bit order: fields least significant bit first, Huffman codes
    most significant bit first."""

    def __init__(self):
        self.bits = []

    def field(self, value, n):
        self.bits += [(value >> i) & 1 for i in range(n)]

    def code(self, value, n):
        self.bits += [(value >> (n - 1 - i)) & 1 for i in range(n)]

    def literal(self, c):      # fixed literal/length code
        if c < 144:
            self.code(0x30 + c, 8)
        elif c < 256:
            self.code(0x190 + c - 144, 9)
        elif c < 280:
            self.code(c - 256, 7)
        else:
            self.code(0xC0 + c - 280, 8)

    def bytes(self):
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            chunk = self.bits[i:i + 8]
            out.append(sum(b << k for k, b in enumerate(chunk)))
        return bytes(out)


def far_distance_stream():
    """One fixed block: the literal "x", then a match of length 10 at
    distance 50, which reaches 49 bytes before the member's first byte."""
    w = BitWriter()
    w.field(1, 1)       # last block
    w.field(1, 2)       # fixed codes
    w.literal(ord("x"))
    w.literal(264)      # length 10, no extra bits
    w.code(11, 5)       # distance code 11: 49 + 4 extra bits
    w.field(50 - 49, 4)
    w.literal(256)
    return w.bytes()


def invalid_block_type_stream():
    w = BitWriter()
    w.field(1, 1)
    w.field(3, 2)       # block type 3 is reserved
    w.field(0, 5)
    return w.bytes()


def archives():
    a = {}

    # More than one block of 64 central entries and a central directory
    # longer than one 2048-byte input block; names that the mapping must
    # change; a directory entry, a read-only member, a text member for -a,
    # a name given twice (so -n and -o differ), Unix modes, a data
    # descriptor, an unsupported method and a version too new.
    m = [Member("d/f%03d.txt" % i, b"member %d\n" % i * (i % 7), version_made_by=UNIX,
                external_attr=(0o100644 << 16), comment=b"c%d" % i if i % 10 == 0 else b"")
         for i in range(70)]
    m += [
        Member("d/sub/", b"", external_attr=0x10),
        Member("ro.txt", b"read only\n", external_attr=0x01),
        Member("crlf.txt", TEXT, method=8, internal_attr=1),
        Member("dup.txt", b"first\n"),
        Member("dup.txt", b"second, longer\n"),
        Member("UPPER.TXT", b"from a FAT host\n"),
        Member("ctl\x07name.txt", b"bell\n", version_made_by=UNIX, external_attr=(0o100600 << 16)),
        Member("../up.txt", b"up\n"),
        Member("/abs/root.txt", b"abs\n"),
        Member("exec.sh", b"#!/bin/sh\n", version_made_by=UNIX, external_attr=(0o100755 << 16)),
        Member("desc.txt", b"with a descriptor\n" * 20, method=8, descriptor=True),
        Member("method99.bin", b"", method=99, compressed=b"\x00" * 8, usize=8),
        Member("newer.bin", b"needs 6.3\n", version_needed=(63, 0)),
        Member("last.txt", b"the last one\n"),
    ]
    a["many.zip"] = build(m, comment=b"archive comment\r\nsecond line\n")

    # Bad CRC between good members; members large enough that -c output is
    # shown by hash, with the message placed between them.
    a["bad-crc.zip"] = build([
        Member("good1.txt", TEXT),
        Member("bad.txt", TEXT, crc=crc32(TEXT) ^ 1),
        Member("good2.txt", TEXT, method=8),
    ])

    a["bad-deflate.zip"] = build([
        Member("good.txt", b"fine\n", method=8),
        Member("bad.bin", b"?" * 20, method=8, compressed=invalid_block_type_stream()),
        Member("after.txt", b"after\n", method=8),
    ])

    # A deflate match that reaches back before the member's first byte,
    # after a member that filled the whole 32 KB window.
    filler = b"SECRET! " * 5000
    a["far-distance.zip"] = build([
        Member("filler.txt", filler, method=8),
        Member("far.bin", b"x" * 11, method=8, compressed=far_distance_stream()),
    ])

    # Bytes in front: not counted by the offsets, and counted (as a
    # self-extractor's are).
    two = [Member("a.txt", b"alpha\n"), Member("b.txt", b"beta\n", method=8)]
    a["prefix.zip"] = build(two, prefix=b"#" * 37)
    a["prefix-counted.zip"] = build(two, prefix=b"#" * 37, adjust_offsets=True)

    # End record faults.
    body = build(two)
    cdir_offset = struct.unpack("<I", body[-6:-2])[0]
    a["cdir-offset-off.zip"] = build(two, cdir_offset=cdir_offset + 5)
    a["cdir-offset-zero.zip"] = build(two, cdir_offset=0)
    a["cdir-size-short.zip"] = build(two, cdir_size=10)
    a["empty.zip"] = build([])
    a["multi-disk.zip"] = build(two, this_disk=1, cdir_start_disk=1)
    a["comment-length-long.zip"] = build(two, comment=b"short", comment_length=40)

    # Local header faults.
    a["local-name-differs.zip"] = build([Member("central.txt", b"x\n", local_name="local.txt"),
                                         Member("b.txt", b"beta\n")])
    a["local-offset-past-end.zip"] = build([Member("a.txt", b"alpha\n"),
                                            Member("gone.txt", b"gone\n", offset=100000)])
    a["local-offset-bad-sig.zip"] = build([Member("a.txt", b"alpha\n"),
                                           Member("mid.txt", b"mid\n", offset=3)])
    a["same-local-twice.zip"] = build([Member("a.txt", b"alpha\n"),
                                       Member("a-again.txt", b"alpha\n", offset=0)])
    a["size-past-data.zip"] = build([Member("a.txt", b"alpha\n"),
                                     Member("long.txt", b"long\n", csize=5000, usize=5000)])

    # A local header offset that points at the last two bytes of the file,
    # after a member was read, with and without "PK" just before them in
    # the file (the comment ends "PK" and then the two bytes 3, 4).
    def last_two(comment):
        probe = build(two + [Member("end.txt", b"end\n")], comment=comment)
        return build(two + [Member("end.txt", b"end\n", offset=len(probe) - 2)], comment=comment)
    a["offset-last-two.zip"] = last_two(b"")
    a["offset-last-two-pk.zip"] = last_two(b"PK\x03\x04")
    return a


def main():
    for name, data in sorted(archives().items()):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        print("%-28s %6d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
