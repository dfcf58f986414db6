"""Rebuilds the archives of this directory from the full legacy fixture
archives: each keeps only some members, copied byte for byte (local header,
name, extra field and compressed data), with a new central directory.

    python3 subset.py FIXTURE_DIR
"""

import os
import struct
import sys

PICK = {
    "shrink.zip": ["small.txt", "crlf.txt", "run7.bin", "x65536.txt", "x32768.csv",
                   "one.dat", "empty.dat"],
    "reduce1.zip": ["small.txt", "run7.bin", "x32768.csv"],
    "reduce2.zip": ["small.txt", "run7.bin", "x32768.csv"],
    "reduce3.zip": ["small.txt", "run7.bin", "x32768.csv"],
    "reduce4.zip": ["small.txt", "run7.bin", "x32768.csv", "far.bin"],
    "implode-8k-lit.zip": ["small.txt", "run7.bin", "x32768.csv", "far.bin"],
    "implode-8k-nolit.zip": ["small.txt", "run7.bin", "x32768.csv"],
    "implode-4k-lit.zip": ["small.txt", "run7.bin", "x32768.csv"],
    "implode-4k-nolit.zip": ["small.txt", "run7.bin", "x32768.csv"],
}


def central_entries(data):
    end = data.rfind(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[end + 10:end + 20])
    pos = offset
    for _ in range(count):
        fixed = data[pos:pos + 46]
        nlen, xlen, clen = struct.unpack("<HHH", fixed[28:34])
        name = data[pos + 46:pos + 46 + nlen]
        yield fixed, name, data[pos + 46 + nlen:pos + 46 + nlen + xlen + clen]
        pos += 46 + nlen + xlen + clen


def subset(data, names):
    out = bytearray()
    central = bytearray()
    kept = 0
    for fixed, name, rest in central_entries(data):
        if name.decode() not in names:
            continue
        csize = struct.unpack("<I", fixed[20:24])[0]
        local = struct.unpack("<I", fixed[42:46])[0]
        nlen, xlen = struct.unpack("<HH", data[local + 26:local + 30])
        length = 30 + nlen + xlen + csize
        new_offset = len(out)
        out += data[local:local + length]
        central += fixed[:42] + struct.pack("<I", new_offset) + name + rest
        kept += 1
    cd_offset = len(out)
    out += central
    out += b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, kept, kept, len(central), cd_offset, 0)
    return bytes(out)


def main():
    src = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    for archive, names in PICK.items():
        with open(os.path.join(src, archive), "rb") as f:
            data = f.read()
        with open(os.path.join(here, archive), "wb") as f:
            f.write(subset(data, set(names)))


if __name__ == "__main__":
    main()
