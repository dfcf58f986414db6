#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from the test archives.

    python3 tests/fuzz/make_corpus.py OUTDIR

writes OUTDIR/fuzz_archive, fuzz_decoders, fuzz_extract, fuzz_options and
fuzz_crypt, one file per seed, each laid out as its target reads it (see the
head of each target's source).  The members are the small ones of
tests/data (every method, a few of each encoder), repacked into small
zipfiles so that the fuzzer works on short inputs, and the raw streams of
tests/data/streams for the library decoders; the encrypted seeds are
encrypted here with the format's own stream cipher, so that every method
has a seed that decrypts with the right password.  Nothing is random: the
same tree gives the same seeds.
"""

import bz2
import os
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from zipbuild import Member, build, dos_time, encrypt as encrypt_with_head  # noqa: E402
import aesbuild  # noqa: E402
import xzbuild  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data")
MAX_CSIZE = 4096        # the compressed size of a member taken as a seed


# ---------------------------------------------------------------- members of the test archives

class Raw:
    """One member as stored: its header fields and its compressed bytes."""

    def __init__(self, info, compressed):
        self.name = info.filename
        self.method = info.compress_type
        self.flags = info.flag_bits
        self.crc = info.CRC
        self.usize = info.file_size
        self.compressed = compressed
        self.date_time = info.date_time


def raw_members(path):
    with open(path, "rb") as f:
        blob = f.read()
    out = []
    for info in zipfile.ZipFile(path).infolist():
        off = info.header_offset
        n, m = struct.unpack_from("<HH", blob, off + 26)
        start = off + 30 + n + m
        out.append(Raw(info, blob[start:start + info.compress_size]))
    return out


def small_members():
    """(source name, member) for the small plain members of tests/data."""
    found = []
    for sub in ("deflate", "legacy", "methods"):
        for name in sorted(os.listdir(os.path.join(DATA, sub))):
            if not name.endswith(".zip"):
                continue
            for r in raw_members(os.path.join(DATA, sub, name)):
                if r.flags & 1 or len(r.compressed) > MAX_CSIZE:
                    continue
                found.append((name[:-4], r))
    return found


class Stream:
    """A raw stream of tests/data with what a decoder seed needs of a member."""

    def __init__(self, name, method, usize, compressed):
        self.name = name
        self.method = method
        self.flags = 0
        self.usize = usize
        self.compressed = compressed


def deflate64_streams():
    """The Deflate64 test streams, the longer ones cut to MAX_CSIZE bytes."""
    d = os.path.join(DATA, "deflate64")
    with open(os.path.join(d, "deflate64-streams.deflates"), "rb") as f:
        blob = f.read()
    with open(os.path.join(d, "deflate64-streams.tsv")) as f:
        rows = [line.split("\t") for line in f.read().splitlines()]
    out, at = [], 0
    for name, usize, _crc in rows:
        (n,) = struct.unpack_from("<I", blob, at)
        out.append(Stream(name, 9, int(usize), blob[at + 4:at + 4 + min(n, MAX_CSIZE)]))
        at += 4 + n
    return out


def as_member(r, name=None, **kw):
    args = dict(method=r.method, compressed=r.compressed, crc=r.crc,
                usize=r.usize, flags=r.flags & ~0x0008 & 0xFFFF)
    args.update(kw)
    return Member(r.name if name is None else name, **args)


# ---------------------------------------------------------------- the stream cipher

def encrypt(data, password, check):
    """The 12-byte header (its last plain byte being check) and data, encrypted."""
    head = bytes((i * 37 + len(password)) & 0xFF for i in range(11))
    return encrypt_with_head(password, data, check, head)


def encrypted_member(r, password, descriptor=False):
    mod_time = dos_time(12, 34, 56)
    check = (mod_time >> 8) & 0xFF if descriptor else r.crc >> 24
    return as_member(r, compressed=encrypt(r.compressed, password, check),
                     flags=(r.flags & 0x0006) | 1, descriptor=descriptor,
                     mod_time=mod_time)


# ---------------------------------------------------------------- hostile names

def hostile_archives():
    """Names that aim outside the root or at what may already lie in it."""
    def stored(name, data=b"payload\n", **kw):
        return Member(name, data, **kw)

    traps = build([stored("d/x"), stored("l"), stored("n"), stored("h"),
                   stored("p"), stored("d/"), stored("D/Y", version_made_by=(20, 0)),
                   stored("l", b"second\n")])
    escapes = build([stored("../x"), stored("../../y"), stored("/abs"),
                     stored("a/../../b"), stored("..\\c"), stored("\x16../e"),
                     stored("./../f"), stored("a//b"), stored(".profile"),
                     stored("x;1"), stored("c:/g"), stored("dir/sub/")])
    long_names = build([stored("q" * 79), stored("r/" * 45 + "s"),
                        stored("t" * 120), stored("u/" + "v" * 90)])
    label = build([stored("LABEL", b"", version_made_by=(20, 0), external_attr=8),
                   stored("ro.txt", external_attr=1), stored("ro.txt", b"again\n")])
    return {"traps": traps, "escapes": escapes, "long": long_names, "label": label}


def zip64_archive(prefix=b"", descriptor=False):
    """Members whose sizes and offsets all stand in for their ZIP64 fields,
    behind a ZIP64 end record and its locator and a saturated end record;
    the offsets do not count the prefix."""
    sat32, sat16 = 0xFFFFFFFF, 0xFFFF
    parts = [("z64/stored.txt", b"stored with ZIP64 sizes\n", 0),
             ("z64/deflated.txt", b"deflated with ZIP64 sizes, " * 40, 8),
             ("z64/empty", b"", 0)]
    body = bytearray()
    central = bytearray()
    for k, (name, data, method) in enumerate(parts):
        m = Member(name, data, method=method, version_needed=(45, 0), descriptor=descriptor)
        offset = len(body)
        local64 = struct.pack("<HHQQ", 1, 16, m.usize, m.csize)
        local = Member(name, data, method=method, version_needed=(45, 0),
                       usize=sat32, csize=sat32, extra_local=local64,
                       descriptor=descriptor)
        local.local_usize = 0 if descriptor else sat32
        local.local_csize = 0 if descriptor else sat32
        desc = b""
        if descriptor:
            desc = b"PK\x07\x08" + struct.pack("<IQQ", m.crc, m.csize, m.usize)
        body += local.local_header() + m.compressed + desc
        # The last member stands in for its disk number too.
        fields = struct.pack("<QQQ", m.usize, m.csize, offset)
        disk = 0
        if k == len(parts) - 1:
            fields += struct.pack("<I", 0)
            disk = sat16
        c = Member(name, data, method=method, version_needed=(45, 0), descriptor=descriptor,
                   usize=sat32, csize=sat32, disk_start=disk,
                   extra_central=struct.pack("<HH", 1, len(fields)) + fields)
        central += c.central_header(sat32)
    cdir_offset = len(body)
    record_offset = cdir_offset + len(central)
    n = len(parts)
    record = struct.pack("<4sQHHIIQQQQ", b"PK\x06\x06", 44, 45, 45, 0, 0, n, n,
                         len(central), cdir_offset)
    locator = struct.pack("<4sIQI", b"PK\x06\x07", 0, record_offset, 1)
    end = struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, sat16, sat16, sat32, sat32, 0)
    return prefix + bytes(body) + bytes(central) + record + locator + end


def zip64_archives():
    return {"zip64": zip64_archive(),
            "zip64-prefix": zip64_archive(prefix=b"#!/bin/sh\nexit 0\n" + bytes(40)),
            "zip64-descriptor": zip64_archive(descriptor=True)}


# ---------------------------------------------------------------- the corpora

def repacked_archives(members):
    """One small zipfile per source archive, of its small members."""
    by_source = {}
    for source, r in members:
        by_source.setdefault(source, []).append(as_member(r))
    out = {k: build(v) for k, v in by_source.items()}
    with open(os.path.join(DATA, "sample.zip"), "rb") as f:
        out["sample"] = f.read()
    out.update(hostile_archives())
    out.update(zip64_archives())
    out["blocks"] = block_archive()
    return out


def block_archive():
    """Members of several blocks in few bytes, which the runs on threads
    take by blocks: bzip2 blocks of 100 kB of a short pattern, xz blocks
    with their sizes in their headers and without."""
    unit = bytes(97 + (i * 7) % 26 for i in range(53))
    data = (unit * 7000)[:350000]
    text = b"".join(b"line %d of the blocks\n" % i for i in range(600))
    return build([
        Member("bzip2.txt", data, method=12, compressed=bz2.compress(data, 1)),
        Member("xz-sized.txt", text, method=95,
               compressed=xzbuild.xz_stream(xzbuild.pieces(text, 2000), True)),
        Member("xz-unsized.txt", text, method=95,
               compressed=xzbuild.xz_stream(xzbuild.pieces(text, 3000), False)),
    ])


def decoder_seed(r):
    method_bits = {8: 0, 9: 0, 6: 1, 2: 2, 3: 2, 4: 2, 5: 2, 1: 3}
    if r.method not in method_bits or r.usize >= 1 << 18:
        return None
    select = method_bits[r.method]
    if r.method in (2, 3, 4, 5):
        select |= (r.method - 2) << 2
    if r.method == 9:
        select |= 4
    select |= ((r.usize >> 16) & 3) << 4
    return bytes([select, r.flags & 0xFF, r.usize & 0xFF, (r.usize >> 8) & 0xFF]) + r.compressed


# The library decoders' streams (tests/data/streams): the decoder each goes
# to (bits 0-1 of the first byte, with bit 6 set) and its flag bits.
STREAM_FILES = {
    ".bz2": (0, 0),
    "-marker.lzma": (1, 2), "-sized.lzma": (1, 0),
    ".xz": (2, 0),
    ".zst": (3, 0),
}
# Each is fed whole into 4 KiB, in pieces its bytes choose, and in pieces
# of 7 into one byte.
STREAM_FEEDINGS = [0x00, 0x08, 0x8c]


def stream_seeds():
    d = os.path.join(DATA, "streams")
    with open(os.path.join(d, "text.txt"), "rb") as f:
        usize = len(f.read())
    seeds = {}
    for name in sorted(os.listdir(d)):
        kind = next((v for k, v in STREAM_FILES.items() if name.endswith(k)), None)
        if kind is None:
            continue
        with open(os.path.join(d, name), "rb") as f:
            data = f.read()
        select, flags = kind
        for feeding in STREAM_FEEDINGS:
            b0 = 0x40 | select | feeding | ((usize >> 16) & 3) << 4
            seeds["stream-%s-%02x" % (name, b0)] = (
                bytes([b0, flags, usize & 0xFF, (usize >> 8) & 0xFF]) + data)
    return seeds


OPTION_SEEDS = [
    b"\x00\n-o\n",
    b"\x04-q\n-j -a\nREADME docs/* -x *.c\n*.txt\tdocs/a.txt\n[a-c]?\tb1\n",
    b"\x00 -o\n-n\n\n[!x]*\tabc\n\\*\t*\n",
    b"\x00-aa -qq\n-o -U\ndocs/[ab].txt -x dir/*\n*/*\tdocs/B.TXT\n",
    b"\x01-h -t\n-l\n*\n[0-9a-f]*\t7e\n",
    b"\x02\n-1 -z\nsrc/*\n?*?\tab\n",
    b"\x03\n-v -t -h\n\n[^-a]\t-\n[]a]\t]\n",
    b"\x00-$ -f\n-u -x\ndir/ LABEL\n*[\tx[\n",
    b"\x04-c -p\n--q -j\n\n**\t\n",
    b"\x00-t\n-qq\n-x README\n\\\t\\\n",
    b"\x00-v -z\n-l --z\n\n",
]

# The extraction target's first two bytes: the options of a run.
EXTRACT_OPTIONS = [
    (0x00, 0x00), (0x01, 0x40), (0x02, 0x40), (0x84, 0x41), (0x21, 0x00),
    (0x41, 0x44), (0x6b, 0x12), (0x93, 0x68), (0x80, 0x00), (0x81, 0x40),
]

ARCHIVE_SELECTS = [0x00, 0x03, 0x14, 0x05, 0x4e, 0xaf]


def pattern_prefix(b0, b1, words):
    text = b"\0".join(words)
    return bytes([b0, b1 | 0x80, len(text)]) + text


def corpora():
    members = small_members()
    archives = repacked_archives(members)
    seeds = {t: {} for t in ("fuzz_archive", "fuzz_decoders", "fuzz_extract",
                             "fuzz_options", "fuzz_crypt")}

    for k, (name, data) in enumerate(sorted(archives.items())):
        for j, sel in enumerate(ARCHIVE_SELECTS):
            if (k + j) % 2 == 0 or name in ("sample", "escapes") or name.startswith("zip64"):
                seeds["fuzz_archive"]["%s-%02x" % (name, sel)] = bytes([sel]) + data
        for j, (b0, b1) in enumerate(EXTRACT_OPTIONS):
            if (k + j) % 3 == 0 or name in ("traps", "escapes"):
                seeds["fuzz_extract"]["%s-%02x%02x" % (name, b0, b1)] = bytes([b0, b1]) + data
    seeds["fuzz_extract"]["sample-patterns"] = pattern_prefix(
        0x01, 0x00, [b"*.txt", b"-x", b"docs/*"]) + archives["sample"]
    seeds["fuzz_extract"]["traps-patterns"] = pattern_prefix(
        0x81, 0x40, [b"[dl]*", b"h", b"-x", b"p"]) + archives["traps"]

    for source, r in members:
        s = decoder_seed(r)
        if s is not None:
            seeds["fuzz_decoders"]["%s-%s" % (source, r.name)] = s
            if r.method == 8:
                # The same stream as Deflate64: mostly the same meaning.
                r64 = Stream(r.name, 9, r.usize, r.compressed)
                seeds["fuzz_decoders"]["%s-%s-as-deflate64" % (source, r.name)] = decoder_seed(r64)
    for r in deflate64_streams():
        seeds["fuzz_decoders"]["deflate64-" + r.name] = decoder_seed(r)

    seeds["fuzz_decoders"].update(stream_seeds())

    for i, text in enumerate(OPTION_SEEDS):
        seeds["fuzz_options"]["words-%02d" % i] = text

    # Encrypted: every source's members under one password, one member with
    # a data descriptor (whose check byte is the time), and a wrong password.
    passwords = [b"Secret1", b"bsd-pass", b"a", b"x" * 80, b"\xe9t\xe9 2!"]
    by_source = {}
    for source, r in members:
        by_source.setdefault(source, []).append(r)
    for k, (source, rs) in enumerate(sorted(by_source.items())):
        pw = passwords[k % len(passwords)]
        ms = [encrypted_member(r, pw, descriptor=(i == 1)) for i, r in enumerate(rs)]
        ms.append(as_member(rs[0], name="plain-" + rs[0].name))
        zipdata = build(ms)
        select = (k * 3) & 0x1F
        seeds["fuzz_crypt"][source] = bytes([select, len(pw)]) + pw + zipdata
        if k % 4 == 0:
            seeds["fuzz_crypt"][source + "-wrong"] = bytes([select, 5]) + b"wrong" + zipdata
        # The same password from a descriptor, as one line with its line end.
        if k % 3 == 0:
            line = pw + (b"\r\n" if k % 2 else b"\n")
            seeds["fuzz_crypt"][source + "-fd"] = bytes([select | 0x20, len(line)]) + line + zipdata
    with open(os.path.join(DATA, "crypt", "mixed-methods.zip"), "rb") as f:
        seeds["fuzz_crypt"]["mixed-methods"] = bytes([0, 5]) + b"alpha" + f.read()
    # The AES format: the fixtures with their passwords, and members built
    # here at every strength, AE-1 and AE-2, stored and deflated.
    for name, pw in AES_FIXTURES:
        with open(os.path.join(DATA, "aes", name), "rb") as f:
            seeds["fuzz_crypt"]["aes-" + name] = bytes([len(pw) & 0x1F, len(pw)]) + pw + f.read()
    for strength in (1, 2, 3):
        for version in (1, 2):
            pw = b"aes-%d%d" % (strength, version)
            ms = [aesbuild.aes_member("a.txt", b"AES seed text\n" * (40 * strength), pw,
                                      strength=strength, version=version, method=8),
                  aesbuild.aes_member("b.bin", bytes(range(256)) * 3, pw, strength=strength,
                                      version=version, method=0)]
            seeds["fuzz_crypt"]["aes-built-%d%d" % (strength, version)] = (
                bytes([strength * 6 + version, len(pw)]) + pw + build(ms))
    return seeds


AES_FIXTURES = [("stored-aes128.zip", b"Stored-128"), ("stored-aes192.zip", b"Stored-192"),
                ("deflate-aes256.zip", b"Deflate-256"), ("stored-ae1-aes128.zip", b"Ae1-stored-128"),
                ("deflate-ae1-aes256.zip", b"Ae1-deflate-256"),
                ("two-passwords-aes256.zip", b"First-one")]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py OUTDIR")
    out = sys.argv[1]
    for target, files in corpora().items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in name)
            with open(os.path.join(d, safe), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (d, len(files)))


if __name__ == "__main__":
    main()
