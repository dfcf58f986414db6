#!/usr/bin/env python3
"""Write the compressed data of every member of a zipfile as a file of its
own, in the form the method's own command-line decoder reads.

    member_streams.py ARCHIVE OUTDIR

Members of bzip2 (12), xz (95) and zstd (93) are written as they are: their
data is a whole .bz2 stream, .xz stream or run of zstd frames.  An LZMA (14)
member's data is a 4-byte header (version, size of the properties), the 5
property bytes and the raw stream; it becomes an .lzma file (the properties,
the size as 8 bytes little-endian or all ones when general-purpose bit 1 says
an end marker closes the stream, then the raw stream).  Stored members
(method 0: the writer found them incompressible) are left out.  The files
are numbered in archive order (00000.bz2, ...), so that a decoder given them
in order writes what those members hold, one after the other.  The methods'
command lines are in DECODERS; argv() gives the command line for the files.
"""

import os
import struct
import sys
import zipfile

EXTENSION = {12: "bz2", 14: "lzma", 93: "zst", 95: "xz"}
# What decodes all of a directory's files in one process, to standard
# output, in the order given.
DECODERS = {"bz2": ["bzip2", "-dc"], "lzma": ["xz", "--format=lzma", "-dc"],
            "xz": ["xz", "-dc"], "zst": ["zstd", "-q", "-dc"]}


def method_of(archive):
    """The one method of the archive's compressed files (directory entries
    and stored files aside), or None when they have several or none."""
    with zipfile.ZipFile(archive) as zf:
        methods = {i.compress_type for i in zf.infolist() if not i.is_dir()}
    methods.discard(0)
    return methods.pop() if len(methods) == 1 else None


def write(archive, outdir):
    """The files written, in archive order, and the bytes their members
    hold."""
    os.makedirs(outdir, exist_ok=True)
    out, usize = [], 0
    with zipfile.ZipFile(archive) as zf, open(archive, "rb") as f:
        for k, info in enumerate(i for i in zf.infolist() if not i.is_dir()):
            if info.compress_type == 0:
                continue
            ext = EXTENSION.get(info.compress_type)
            if ext is None:
                raise SystemExit("member_streams: %s: %s has method %d"
                                 % (archive, info.filename, info.compress_type))
            f.seek(info.header_offset)
            head = f.read(30)
            if head[:4] != b"PK\x03\x04":
                raise SystemExit("member_streams: %s: no local header for %s"
                                 % (archive, info.filename))
            nlen, xlen = struct.unpack("<HH", head[26:30])
            f.seek(info.header_offset + 30 + nlen + xlen)
            data = f.read(info.compress_size)
            if ext == "lzma":
                psize = struct.unpack("<H", data[2:4])[0]
                props = data[4:4 + psize]
                size = (0xFFFFFFFFFFFFFFFF if info.flag_bits & 2
                        else info.file_size)
                data = props + struct.pack("<Q", size) + data[4 + psize:]
            path = os.path.join(outdir, "%05d.%s" % (k, ext))
            with open(path, "wb") as o:
                o.write(data)
            out.append(path)
            usize += info.file_size
    return out, usize


def argv(paths):
    """The decoder's command line for these files (all of one method)."""
    ext = os.path.splitext(paths[0])[1][1:]
    return DECODERS[ext] + paths


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    paths, usize = write(sys.argv[1], sys.argv[2])
    print("%d files, %d bytes; %s ..." % (len(paths), usize,
                                         " ".join(argv(paths)[:4])))


if __name__ == "__main__":
    main()
