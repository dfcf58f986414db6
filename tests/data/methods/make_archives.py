#!/usr/bin/env python3
"""Writes the archives of this directory (see README.md): members of
Deflate64 (method 9), bzip2 (12), LZMA (14), xz (95) and zstd (93, and its
older number 20), good ones and damaged copies of them.

Run from anywhere: python3 tests/data/methods/make_archives.py
It needs on PATH: `7zz` (the archives of methods 9, 12, 14 and 95, plain
and with the traditional cipher) and `zstd` (the frames of the zstd
members, which this script puts into archives itself); Python's zipfile
writes the bzip2 and LZMA archives named "-multiblock" and "-empty".  The
damaged archives (in damaged/) are derived from the good ones by
rewriting one member.
The archives are checked in; this script records how they were made.  The
encrypted archives hold random headers, so a rerun gives other bytes with
the same meaning.
"""

import calendar
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))  # tests/, for zipbuild

from zipbuild import Member, build, dos_date, dos_time, crc32  # noqa: E402
from methods_inputs import content  # noqa: E402

ARCHIVER = "7zz"
# Every input file gets this modification time, so that the archives made
# from the files carry the same times on every run.
MTIME = calendar.timegm((2024, 5, 1, 12, 0, 0))
DATE = dos_date(2024, 5, 1)
TIME = dos_time(12, 0, 0)
ZSTD_VERSION = (63, 0)   # version needed for methods 93 and 20
# Made on Unix, mode 644, as the archives of the writers above are.
UNIX = dict(version_made_by=(63, 3), external_attr=0o100644 << 16)

# name: (method option, members, password or None)
WRITER_ARCHIVES = {
    "deflate64-text.zip": ("Deflate64", ["big.txt", "text.txt", "data.bin", "noise.bin"], None),
    "bzip2-text.zip": ("BZip2", ["text.txt", "data.bin", "noise.bin"], None),
    "lzma-eos-text.zip": ("LZMA", ["text.txt", "data.bin", "noise.bin"], None),
    "lzma-text.zip": ("LZMA:eos=off", ["text.txt", "data.bin", "noise.bin"], None),
    "xz-text.zip": ("XZ", ["text.txt", "data.bin", "noise.bin"], None),
    "deflate64-encrypted.zip": ("Deflate64", ["big.txt", "noise.bin"], "Deflate64-pw"),
    "bzip2-encrypted.zip": ("BZip2", ["text.txt", "noise.bin"], "Bzip2-pw"),
    "lzma-eos-encrypted.zip": ("LZMA", ["text.txt", "noise.bin"], "Lzma-eos-pw"),
    "lzma-encrypted.zip": ("LZMA:eos=off", ["text.txt", "noise.bin"], "Lzma-pw"),
    "xz-encrypted.zip": ("XZ", ["text.txt", "noise.bin"], "Xz-pw"),
}


def inputs_dir(tmp, names):
    d = tempfile.mkdtemp(dir=tmp)
    for n in names:
        p = os.path.join(d, n)
        with open(p, "wb") as f:
            f.write(content(n))
        os.chmod(p, 0o644)
        os.utime(p, (MTIME, MTIME))
    return d


def writer_archive(tmp, option, names, password):
    """The archive the archiver makes of names, one thread, creation and
    access times left out."""
    d = inputs_dir(tmp, names)
    out = os.path.join(tmp, "out.zip")
    if os.path.exists(out):
        os.remove(out)
    cmd = [ARCHIVER, "a", "-tzip", "-mm=" + option, "-mmt=1", "-mtc=off", "-mta=off"]
    if password:
        cmd += ["-mem=ZipCrypto", "-p" + password]
    subprocess.run(cmd + [out] + names, cwd=d, check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def library_archive(tmp, compression, names, level=None):
    out = os.path.join(tmp, "lib.zip")
    with zipfile.ZipFile(out, "w", compression, compresslevel=level) as z:
        for n in names:
            info = zipfile.ZipInfo(n, date_time=(2024, 5, 1, 12, 0, 0))
            info.compress_type = compression
            info.external_attr = 0o100644 << 16
            z.writestr(info, content(n), compresslevel=level)
    with open(out, "rb") as f:
        return f.read()


def zstd(data, *options):
    """Frames of the zstd command for data, given on standard input (so the
    frame header has no content size unless --stream-size gives it)."""
    return subprocess.run(["zstd", "-q", "-c"] + list(options), input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def skippable(magic_low, payload):
    return struct.pack("<II", 0x184D2A50 | magic_low, len(payload)) + payload


def zstd_member(name, compressed, method=93):
    return Member(name, content(name), method=method, compressed=compressed,
                  version_needed=ZSTD_VERSION, mod_date=DATE, mod_time=TIME, **UNIX)


def stored(name, data=None):
    return Member(name, content(name) if data is None else data, mod_date=DATE, mod_time=TIME,
                  **UNIX)


def zstd_archives():
    a = {}
    t, d = content("text.txt"), content("data.bin")
    a["zstd-one-frame.zip"] = build([
        zstd_member("text.txt", zstd(t, "--no-check", "--stream-size=%d" % len(t))),
        zstd_member("data.bin", zstd(d, "--no-check", "-19")),
        stored("noise.bin"),
    ])
    # Frames cut at places that fall inside a line and inside a record.
    a["zstd-frames.zip"] = build([
        zstd_member("text.txt", b"".join(zstd(t[i:i + 1500], "--no-check")
                                         for i in range(0, len(t), 1500))),
        zstd_member("data.bin", zstd(d[:2500], "--no-check") + zstd(d[2500:], "--no-check")),
    ])
    a["zstd-method20.zip"] = build([
        zstd_member("text.txt", zstd(t, "--no-check"), method=20),
        zstd_member("data.bin", zstd(d, "--no-check"), method=20),
    ])
    a["zstd-skippable.zip"] = build([
        zstd_member("text.txt", skippable(0, b"before the first frame")
                    + zstd(t[:2000], "--no-check") + skippable(0xF, b"")
                    + skippable(7, b"\x00" * 40) + zstd(t[2000:], "--no-check")),
        zstd_member("data.bin", zstd(d, "--no-check") + skippable(1, b"after the last frame")),
    ])
    a["zstd-checksum.zip"] = build([
        zstd_member("text.txt", zstd(t, "--check")),
        zstd_member("data.bin", zstd(d[:3000], "--check") + zstd(d[3000:], "--check")),
    ])
    # A 2 GiB window (window log 31) declared for 53 bytes of data.
    a["zstd-big-window.zip"] = build([
        zstd_member("tiny.txt", zstd(content("tiny.txt"), "--no-check", "--long=31")),
        stored("text.txt"),
    ])
    return a


def library_archives(tmp):
    return {
        # Blocks of 100,000 bytes: big.txt takes two.
        "bzip2-multiblock.zip": library_archive(tmp, zipfile.ZIP_BZIP2,
                                                ["big.txt", "empty.txt", "text.txt"], level=1),
        "lzma-eos-empty.zip": library_archive(tmp, zipfile.ZIP_LZMA,
                                              ["empty.txt", "text.txt", "big.txt"]),
    }


# ---------------------------------------------------------------- damaged copies

def raw_member(archive, name):
    """The member's central fields and its compressed bytes."""
    z = zipfile.ZipFile(io.BytesIO(archive))
    info = z.getinfo(name)
    off = info.header_offset
    n, m = struct.unpack("<HH", archive[off + 26:off + 30])
    start = off + 30 + n + m
    return info, archive[start:start + info.compress_size]


def damaged_archive(info, compressed, *, usize=None):
    data = content(info.filename)
    return build([
        Member(info.filename, data, method=info.compress_type, compressed=compressed,
               flags=info.flag_bits, crc=crc32(data), usize=len(data) if usize is None else usize,
               version_needed=(info.extract_version, 0), mod_date=DATE, mod_time=TIME, **UNIX),
        stored("after.txt", b"the member after the damaged one\n"),
    ])


def flip(compressed, positions):
    b = bytearray(compressed)
    for p, bit in positions:
        b[p] ^= 1 << bit
    return bytes(b)


def damaged_archives(good):
    a = {}
    sources = {
        "deflate64": "deflate64-text.zip",
        "bzip2": "bzip2-text.zip",
        "lzma": "lzma-text.zip",
        "lzma-eos": "lzma-eos-text.zip",
        "xz": "xz-text.zip",
        "zstd": "zstd-one-frame.zip",
    }
    for method, source in sources.items():
        info, c = raw_member(good[source], "text.txt")
        half = len(c) // 2
        a[method + "-truncated.zip"] = damaged_archive(info, c[:half])
        a[method + "-bit-flips.zip"] = damaged_archive(
            info, flip(c, [(half, 3), (half + 5, 0), (half + 11, 6)]))
        a[method + "-size-short.zip"] = damaged_archive(info, c, usize=info.file_size - 100)
        a[method + "-size-long.zip"] = damaged_archive(info, c, usize=info.file_size + 100)
        if method.startswith("lzma"):
            # The member's LZMA header: version (2 bytes), properties size
            # (2 bytes), then lc/lp/pb (1 byte) and the dictionary size.
            big_dict = c[:5] + struct.pack("<I", 0xC0000000) + c[9:]
            a[method + "-dict-3gib.zip"] = damaged_archive(info, big_dict)
    return a


def main():
    tmp = tempfile.mkdtemp(prefix="methods-")
    try:
        good = {name: writer_archive(tmp, *recipe) for name, recipe in WRITER_ARCHIVES.items()}
        good.update(library_archives(tmp))
        good.update(zstd_archives())
    finally:
        shutil.rmtree(tmp)
    damaged = os.path.join(HERE, "damaged")
    os.makedirs(damaged, exist_ok=True)
    for folder, made in ((HERE, good), (damaged, damaged_archives(good))):
        for name, data in sorted(made.items()):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            print("%-36s %6d bytes" % (os.path.relpath(os.path.join(folder, name), HERE), len(data)))


if __name__ == "__main__":
    main()
