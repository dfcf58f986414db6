"""Writes the benchmark's inputs as deflate and as Deflate64, both from 7-Zip.

    python3 make_deflate64_streams.py OUTDIR

For each input of make_streams.py it writes NAME-7z.deflate and
NAME-7z.deflate64 (the raw data of one member zipped by 7zz with
-mm=Deflate and with -mm=Deflate64, both at -mx=5) and NAME-7z.info, so that
bench_inflate decodes the same data in both formats from the same encoder.
"""

import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

from make_streams import INPUTS


def member_data(path):
    with open(path, "rb") as f:
        blob = f.read()
    (info,) = zipfile.ZipFile(path).infolist()
    n, m = struct.unpack_from("<HH", blob, info.header_offset + 26)
    start = info.header_offset + 30 + n + m
    return blob[start:start + info.compress_size]


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, make in INPUTS.items():
        data = make()
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, name)
            with open(src, "wb") as f:
                f.write(data)
            for method, ext in (("Deflate", "deflate"), ("Deflate64", "deflate64")):
                zpath = os.path.join(tmp, ext + ".zip")
                subprocess.run(["7zz", "a", "-tzip", "-mm=" + method, "-mx=5", "-mmt=1",
                                zpath, src], check=True, stdout=subprocess.DEVNULL)
                with open(os.path.join(outdir, "%s-7z.%s" % (name, ext)), "wb") as f:
                    f.write(member_data(zpath))
        with open(os.path.join(outdir, name + "-7z.info"), "w") as f:
            f.write("%d %08x\n" % (len(data), zlib.crc32(data)))


if __name__ == "__main__":
    main()
