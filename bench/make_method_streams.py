"""Writes the library methods' benchmark streams and times the methods' own
command-line decoders on them.

    python3 make_method_streams.py OUTDIR [--time [CPU]]

For the text and binary data of make_streams.py (32 MiB each) it writes
NAME.info (size and CRC-32) and NAME.bz2 (bzip2 -9), NAME.xz (xz -6),
NAME.zst (zstd -3) and NAME.lzma (xz's raw LZMA1 at preset 6, after a ZIP
member's 9-byte LZMA header; the bare stream is kept as NAME.lzma1 for the
command-line decoder).  With --time it prints the best of five runs of
`bzip2 -dc`, `xz -dc` and `zstd -dc` on each, to /dev/null, on one core
(CPU, default 1, through taskset), for comparison with bench_streams.
"""

import os
import shutil
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_streams import INPUTS  # noqa: E402

LZMA1_PRESET = 6
# lc=3 lp=0 pb=2 and the 8 MiB dictionary of preset 6.
LZMA_HEADER = bytes([9, 20, 5, 0, (2 * 5 + 0) * 9 + 3]) + (8 << 20).to_bytes(4, "little")

COMPRESS = {
    "bz2": ["bzip2", "-9", "-c"],
    "xz": ["xz", "--format=xz", "-6", "-c"],
    "zst": ["zstd", "-q", "-3", "-c"],
    "lzma1": ["xz", "--format=raw", "--lzma1=preset=%d" % LZMA1_PRESET, "-c"],
}
DECOMPRESS = {
    "bz2": ["bzip2", "-dc"],
    "xz": ["xz", "-dc"],
    "zst": ["zstd", "-q", "-dc"],
    "lzma1": ["xz", "--format=raw", "--lzma1=preset=%d" % LZMA1_PRESET, "-dc"],
}


def make(outdir):
    os.makedirs(outdir, exist_ok=True)
    for name, produce in INPUTS.items():
        raw = os.path.join(outdir, name + ".raw")
        if all(os.path.exists(os.path.join(outdir, name + "." + k)) for k in ("bz2", "xz", "zst", "lzma")):
            continue
        data = produce()
        with open(raw, "wb") as f:
            f.write(data)
        with open(os.path.join(outdir, name + ".info"), "w") as f:
            f.write("%d %08x\n" % (len(data), zlib.crc32(data)))
        for ext, cmd in COMPRESS.items():
            with open(raw, "rb") as src, open(os.path.join(outdir, name + "." + ext), "wb") as dst:
                subprocess.run(cmd, stdin=src, stdout=dst, check=True)
        with open(os.path.join(outdir, name + ".lzma1"), "rb") as f:
            bare = f.read()
        with open(os.path.join(outdir, name + ".lzma"), "wb") as f:
            f.write(LZMA_HEADER + bare)
        os.remove(raw)


def time_tools(outdir, cpu):
    pin = ["taskset", "-c", cpu] if shutil.which("taskset") else []
    for name in INPUTS:
        usize = int(open(os.path.join(outdir, name + ".info")).read().split()[0])
        for ext, cmd in DECOMPRESS.items():
            path = os.path.join(outdir, name + "." + ext)
            best = None
            for _ in range(5):
                with open(os.devnull, "wb") as null:
                    t = time.perf_counter()
                    subprocess.run(pin + cmd + [path], stdout=null, check=True)
                    t = time.perf_counter() - t
                best = t if best is None else min(best, t)
            print("%-14s %-40s %8.1f MB/s  %6.2f ns/byte"
                  % (name + "." + ext, " ".join(cmd), usize / best / 1e6, best * 1e9 / usize))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    outdir = sys.argv[1]
    make(outdir)
    if "--time" in sys.argv:
        i = sys.argv.index("--time")
        time_tools(outdir, sys.argv[i + 1] if len(sys.argv) > i + 1 else "1")


if __name__ == "__main__":
    main()
