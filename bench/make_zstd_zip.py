#!/usr/bin/env python3
"""Write a zipfile whose members are zstd frames made by the `zstd` command.

    make_zstd_zip.py TREE ARCHIVE [-j JOBS] [--level N] [--zstd PATH]

Every regular file under TREE becomes one member of method 93 (zstd), its
data the frame that `zstd -N -c` writes for it (content size and checksum in
the frame, as the command writes them by default); every directory becomes a
stored directory entry ahead of its files.  Members are in name order, with
the corpus's one time stamp (2020-01-01 12:00) and modes 0644 and 0755, so two
runs give the same bytes.  No member or archive reaches 4 GiB: there is no
ZIP64 here.  Python's zipfile cannot write method 93, hence the headers by
hand.
"""

import argparse
import concurrent.futures
import os
import shutil
import struct
import subprocess
import zlib

DOS_TIME = (12 << 11) | (0 << 5) | 0
DOS_DATE = ((2020 - 1980) << 9) | (1 << 5) | 1
ZSTD = 93
# 6.3 is the version that defines method 93; made by Unix (3) at 6.3.
NEEDED = 63
MADE_BY = (3 << 8) | 63


def local_header(name, method, needed, crc, csize, usize):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, needed, 0, method, DOS_TIME,
                       DOS_DATE, crc, csize, usize, len(name), 0) + name


def central_header(name, method, needed, crc, csize, usize, attr, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, MADE_BY, needed, 0,
                       method, DOS_TIME, DOS_DATE, crc, csize, usize,
                       len(name), 0, 0, 0, 0, attr, offset) + name


def frame(args):
    """(CRC-32, size, zstd frame) of one file."""
    path, zstd, level = args
    with open(path, "rb") as f:
        data = f.read()
    out = subprocess.run([zstd, "-q", "-%d" % level, "-c", path],
                         stdout=subprocess.PIPE, check=True).stdout
    return zlib.crc32(data), len(data), out


def names(tree):
    """Directory entries ahead of their files, all in name order."""
    files = []
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames.sort()
        rel = os.path.relpath(dirpath, tree)
        for f in filenames:
            files.append(f if rel == "." else rel + "/" + f)
    out, seen = [], set()
    for n in sorted(files):
        d = os.path.dirname(n)
        if d and d not in seen:
            seen.add(d)
            out.append(d + "/")
        out.append(n)
    return out


def write(tree, archive, jobs, level, zstd):
    entries = names(tree)
    files = [n for n in entries if not n.endswith("/")]
    tmp = archive + ".tmp"
    central = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as ex, open(tmp, "wb") as out:
        frames = ex.map(frame, [(os.path.join(tree, n), zstd, level) for n in files])
        for n in entries:
            name = n.encode()
            offset = out.tell()
            if n.endswith("/"):
                out.write(local_header(name, 0, 20, 0, 0, 0))
                central.append(central_header(name, 0, 20, 0, 0, 0,
                                              (0o40755 << 16) | 0x10, offset))
                continue
            crc, usize, data = next(frames)
            out.write(local_header(name, ZSTD, NEEDED, crc, len(data), usize))
            out.write(data)
            central.append(central_header(name, ZSTD, NEEDED, crc, len(data),
                                          usize, 0o100644 << 16, offset))
        start = out.tell()
        for c in central:
            out.write(c)
        size = out.tell() - start
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central),
                              len(central), size, start, 0))
    os.replace(tmp, archive)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("tree")
    ap.add_argument("archive")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--level", type=int, default=3)
    ap.add_argument("--zstd", default=shutil.which("zstd") or "zstd")
    args = ap.parse_args()
    write(args.tree, args.archive, args.jobs, args.level, args.zstd)


if __name__ == "__main__":
    main()
