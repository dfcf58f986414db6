#!/usr/bin/env python3
"""Build the benchmark corpus: five trees of real files and their zipfiles.

Usage: make_corpus.py OUTDIR [-j JOBS] [--sevenzip PATH] [--only LIST] [--compressible]
                        [--password PW] [--no-methods]

The files come from what every machine of this kind has: /usr/include,
/usr/share/doc, the shared libraries in /usr/lib/x86_64-linux-gnu and the
Python standard library.  Everything is deterministic on a given machine:
the pool is ordered by a hash of each path (which spreads a category's picks
over its whole tree instead of its first directories), members get fixed
short names (d012/01234.h: 100 files to a directory), every file and
directory gets the same time stamp and mode, and the archives list their
members in name order.  Two runs on the same machine give the same bytes
(see SHA256SUMS).

Trees (under OUTDIR/tree/) and archives (OUTDIR/NAME.zip by Python's zipfile
at level 6, OUTDIR/NAME-7z.zip by 7-Zip at -mx=5):
  mixed   ~200 MiB: headers, documentation, Python sources, shared libraries
  text    ~100 MiB: text files only (no NUL byte, nothing precompressed)
  small   20,000 files of 1-8 KiB
  stored  the mixed tree again, stored (method 0; 7-Zip at -mx=0)
  big     one member of 500 MiB

And archives of the other methods and of encryption, each from 7-Zip at -mx=5
unless said (left out with --no-methods; the zstd ones also when there is no
`zstd` command):
  mixed-crypt       mixed, deflate, the traditional cipher (-mem=ZipCrypto)
  mixed-aes         mixed, deflate, AES-256 (-mem=AES256, method 99)
  T-deflate64       T = mixed and text: -mm=Deflate64 (method 9)
  T-bzip2           -mm=BZip2 (method 12)
  T-lzma            -mm=LZMA (method 14, with the end-of-stream marker)
  T-xz              -mm=XZ (method 95)
  T-zstd            every file a frame of `zstd -3` (method 93; make_zstd_zip.py)
  big-deflate64     big, -mm=Deflate64: one member decoded in chunks
  big-bzip2         big, -mm=BZip2: one member of about 600 blocks of 900 kB
  big-xz            big, -mm=XZ with blocks of 4 MiB, their sizes in their
                    headers: the blocks decode apart from one another
With --compressible, instead, only members of generated data that
compresses 13 to 150 to 1, each one deflated member from Python's zlib at
level 6 (for the chunked decoding's memory bound; nothing read from the
machine):
  runs-30           300 MiB of runs of one byte, 40 to 200 long (38:1)
  runs-80           300 MiB of runs 100 to 600 long (107:1)
  repeat-20         200 MiB of a 16 KiB paragraph over and over, a byte in
                    150 changed (21:1)
  repeat-100        256 MiB of the same, a byte in 1500 changed (91:1)
  text-repeated     256 MiB of the paragraph unchanged (146:1)
  ratio-low-vocab   192 MiB of lines of four words, an 8 MiB block of them
                    over and over (13:1)
The encrypted ones take the password of --password (default PASSWORD below);
bench/run.sh gives it to every program.  --only builds just the archives it
names (and the trees they need).
"""

import argparse
import concurrent.futures
import glob
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_zstd_zip  # noqa: E402

MiB = 1 << 20
STAMP = 1577880000          # 2020-01-01 12:00:00 UTC
DATE_TIME = (2020, 1, 1, 12, 0, 0)
PER_DIR = 100
FILE_CAP = 8 * MiB          # no single file dominates a tree

MIXED_SHARES = [("include", 60 * MiB), ("doc", 45 * MiB),
                ("python", 25 * MiB), ("lib", 70 * MiB)]
TEXT_BUDGET = 100 * MiB
SMALL_COUNT = 20000
SMALL_MIN, SMALL_MAX = 1024, 8192
BIG_SIZE = 500 * MiB
PASSWORD = "qelvo-bench"
# The 7-Zip switches of each archive of another method or of encryption,
# against the same -mx=5 as NAME-7z.zip.
SEVENZIP_METHODS = {"deflate64": ["-mm=Deflate64"], "bzip2": ["-mm=BZip2"],
                    "lzma": ["-mm=LZMA"], "xz": ["-mm=XZ"]}
# The big member in the other methods decoded on several threads.
BIG_METHODS = {"deflate64": ["-mm=Deflate64"], "bzip2": ["-mm=BZip2"],
               "xz": ["-mm=XZ:c=4m"]}
SEVENZIP_CRYPT = {"crypt": ["-mem=ZipCrypto"], "aes": ["-mem=AES256"]}


def python_stdlib():
    """The system Python's standard library (the newest /usr/lib/python3.N),
    else the running interpreter's."""
    found = []
    for d in glob.glob("/usr/lib/python3.*"):
        m = re.fullmatch(r"/usr/lib/python3\.(\d+)", d)
        if m and os.path.isfile(os.path.join(d, "os.py")):
            found.append((int(m.group(1)), d))
    if found:
        return max(found)[1]
    import sysconfig
    return sysconfig.get_paths()["stdlib"]


def walk(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for f in sorted(filenames):
            out.append(os.path.join(dirpath, f))
    return out


def regular(paths):
    """(path, size) of the readable, nonempty regular files, links skipped
    so a file is not picked twice under two names."""
    out = []
    for p in paths:
        try:
            st = os.lstat(p)
        except OSError:
            continue
        if not (st.st_mode & 0o170000 == 0o100000) or st.st_size == 0:
            continue
        if not os.access(p, os.R_OK):
            continue
        out.append((p, st.st_size))
    return out


def hash_order(files):
    return sorted(files, key=lambda f: hashlib.sha1(f[0].encode()).digest())


def pool():
    libs = [p for p in sorted(glob.glob("/usr/lib/x86_64-linux-gnu/*.so*"))]
    cats = {
        "include": regular(walk("/usr/include")),
        "doc": regular(walk("/usr/share/doc")),
        "python": regular(walk(python_stdlib())),
        "lib": regular(libs),
    }
    return {k: hash_order(v) for k, v in cats.items()}


def extension(path):
    base = os.path.basename(path)
    if ".so" in base:
        return "so"
    ext = os.path.splitext(base)[1][1:].lower()
    return ext if re.fullmatch(r"[a-z0-9]{1,4}", ext) else "dat"


def member_name(i, src):
    return "d%03d/%05d.%s" % (i // PER_DIR, i, extension(src))


def take(files, budget, cap=FILE_CAP, accept=None):
    picked, total = [], 0
    for p, size in files:
        if size > cap or total + size > budget:
            continue
        if accept and not accept(p):
            continue
        picked.append((p, size))
        total += size
        if budget - total < 1024:
            break
    return picked


def is_text(path):
    if path.endswith((".gz", ".bz2", ".xz", ".zst", ".pyc", ".png", ".jpg")):
        return False
    with open(path, "rb") as f:
        return b"\0" not in f.read()


# A piece is (source path, offset, length); a whole file is offset 0 and its
# size.
def plan_mixed(cats):
    pieces = []
    for cat, budget in MIXED_SHARES:
        pieces += [(p, 0, s) for p, s in take(cats[cat], budget)]
    return pieces


def plan_text(cats):
    text_pool = hash_order(cats["include"] + cats["doc"] + cats["python"])
    return [(p, 0, s) for p, s in take(text_pool, TEXT_BUDGET, accept=is_text)]


def plan_small(cats):
    everything = hash_order(sum(cats.values(), []))
    pieces = [(p, 0, s) for p, s in everything if SMALL_MIN <= s <= SMALL_MAX]
    pieces = pieces[:SMALL_COUNT]
    # Not enough small files anywhere: the rest are cut from the larger
    # files in turn, with lengths spread evenly over the log scale as the
    # sizes of real small files are.
    rng = random.Random(13)
    larger = [(p, s) for p, s in everything if s > SMALL_MAX]
    fi, off = 0, 0
    while len(pieces) < SMALL_COUNT:
        length = int(SMALL_MIN * (SMALL_MAX / SMALL_MIN) ** rng.random())
        p, s = larger[fi]
        if off + length > s:
            fi, off = (fi + 1) % len(larger), 0
            continue
        pieces.append((p, off, length))
        off += length
    return pieces


def plan_big(cats):
    everything = hash_order(sum(cats.values(), []))
    pieces, total = [], 0
    for p, s in everything:
        n = min(s, BIG_SIZE - total)
        pieces.append((p, 0, n))
        total += n
        if total == BIG_SIZE:
            return pieces
    raise SystemExit("make_corpus: the pool holds less than 500 MiB")


def copy_piece(src, off, length, dst):
    with open(src, "rb") as f:
        f.seek(off)
        left = length
        while left:
            buf = f.read(min(left, MiB))
            if not buf:
                raise SystemExit("make_corpus: %s shrank while read" % src)
            dst.write(buf)
            left -= len(buf)


def build_tree(root, members):
    """members: [(name, [pieces])]; returns the sorted names."""
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    dirs = set()
    for name, pieces in members:
        d = os.path.dirname(name)
        if d and d not in dirs:
            os.makedirs(os.path.join(root, d), exist_ok=True)
            dirs.add(d)
        path = os.path.join(root, name)
        with open(path, "wb") as out:
            for src, off, length in pieces:
                copy_piece(src, off, length, out)
        os.chmod(path, 0o644)
        os.utime(path, (STAMP, STAMP))
    for d in dirs:
        os.chmod(os.path.join(root, d), 0o755)
        os.utime(os.path.join(root, d), (STAMP, STAMP))
    return sorted(name for name, _ in members)


def entries(names):
    """Directory entries ahead of their files, as 7-Zip writes them."""
    out, seen = [], set()
    for n in names:
        d = os.path.dirname(n)
        if d and d not in seen:
            seen.add(d)
            out.append(d + "/")
        out.append(n)
    return out


def zip_python(tree, names, archive, method):
    tmp = archive + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=method, compresslevel=6
                         if method == zipfile.ZIP_DEFLATED else None) as zf:
        for n in entries(names):
            info = zipfile.ZipInfo(n, DATE_TIME)
            info.create_system = 3
            if n.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
                zf.writestr(info, b"")
                continue
            info.external_attr = 0o100644 << 16
            info.compress_type = method
            # Through open() so the 500 MiB member streams instead of
            # sitting in memory whole.
            if method == zipfile.ZIP_DEFLATED:
                # zipfile's open() takes the level from the entry (the
                # attribute was renamed in Python 3.13)
                setattr(info, "compress_level" if hasattr(info,
                        "compress_level") else "_compresslevel", 6)
            with open(os.path.join(tree, n), "rb") as src, \
                    zf.open(info, "w") as dst:
                shutil.copyfileobj(src, dst, MiB)
    os.replace(tmp, archive)


def zip_7z(sevenzip, tree, names, archive, level, threads, extra=()):
    tmp = os.path.abspath(archive + ".tmp")
    if os.path.exists(tmp):
        os.unlink(tmp)
    tops = sorted({n.split("/")[0] for n in names})
    env = dict(os.environ, TZ="UTC")
    subprocess.run([sevenzip, "a", "-tzip", "-mx=%d" % level, "-mtc=off",
                    "-mta=off", "-mmt=%d" % threads, "-bd", "-bso0", "-bsp0"]
                   + list(extra) + [tmp, "--"] + tops, cwd=tree, env=env,
                   check=True)
    os.replace(tmp, archive)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(4 * MiB)
            if not b:
                return h.hexdigest()
            h.update(b)


def job(kind, out, tree_name, arch_name, names, sevenzip, threads, extra=()):
    t0 = time.time()
    tree = os.path.join(out, "tree", tree_name)
    archive = os.path.join(out, arch_name + ".zip")
    if kind == "7z-other":
        zip_7z(sevenzip, tree, names, archive, 5, threads, extra)
    elif kind == "zstd":
        make_zstd_zip.write(tree, archive, threads, 3, extra[0])
    elif kind == "python-deflate":
        zip_python(tree, names, archive, zipfile.ZIP_DEFLATED)
    elif kind == "python-stored":
        zip_python(tree, names, archive, zipfile.ZIP_STORED)
    elif kind == "7z-deflate":
        zip_7z(sevenzip, tree, names, archive, 5, threads)
    else:
        zip_7z(sevenzip, tree, names, archive, 0, threads)
    return arch_name, sha256(archive), time.time() - t0


def compressible(out):
    """The generated members (see --compressible), deterministic."""
    def make(name, data):
        path = os.path.join(out, name + ".zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            info = zipfile.ZipInfo("data.bin", DATE_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
        print("make_corpus: %-20s %8.1f MiB" % (name + ".zip", os.path.getsize(path) / MiB))

    def runs(rnd, total, lo, hi):
        parts, n = [], 0
        while n < total:
            k = rnd.randint(lo, hi)
            parts.append(bytes([rnd.randrange(256)]) * k)
            n += k
        return b"".join(parts)[:total]

    rnd = random.Random(11)
    make("runs-30", runs(rnd, 300 * MiB, 40, 200))
    make("runs-80", runs(rnd, 300 * MiB, 100, 600))
    rnd = random.Random(9)
    para = bytes(rnd.choice(b"abcdefghij klmnop\n") for _ in range(16384))

    def mutated(total, every):
        base = bytearray(para * (total // len(para) + 1))[:total]
        for i in range(0, total, every):
            j = i + rnd.randrange(every)
            if j < total:
                base[j] = rnd.randrange(256)
        return bytes(base)

    make("repeat-20", mutated(200 * MiB, 150))
    make("repeat-100", mutated(256 * MiB, 1500))
    make("text-repeated", para * (256 * MiB // len(para)))
    rnd = random.Random(7)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
             for _ in range(4)]
    lines, size = [], 0
    while size < 8 * MiB:
        line = b" ".join(rnd.choice(words) for _ in range(12)) + b"\n"
        lines.append(line)
        size += len(line)
    make("ratio-low-vocab", b"".join(lines)[:8 * MiB] * 24)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--sevenzip", default=shutil.which("7zz") or "7zz")
    ap.add_argument("--zstd", default=shutil.which("zstd"))
    ap.add_argument("--password", default=PASSWORD)
    ap.add_argument("--no-methods", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--compressible", action="store_true")
    args = ap.parse_args()
    os.environ["TZ"] = "UTC"
    time.tzset()
    out = os.path.abspath(args.out)
    if args.compressible:
        os.makedirs(out, exist_ok=True)
        compressible(out)
        return
    os.makedirs(os.path.join(out, "tree"), exist_ok=True)

    jobs = []
    for k in ("big", "mixed", "text", "small"):
        jobs.append(("python-deflate", k, k, ()))
        jobs.append(("7z-deflate", k, k + "-7z", ()))
    jobs.append(("python-stored", "mixed", "stored", ()))
    jobs.append(("7z-stored", "mixed", "stored-7z", ()))
    if not args.no_methods:
        for c, extra in SEVENZIP_CRYPT.items():
            jobs.append(("7z-other", "mixed", "mixed-" + c,
                         extra + ["-p" + args.password]))
        for m, extra in BIG_METHODS.items():
            jobs.append(("7z-other", "big", "big-" + m, extra))
        for k in ("mixed", "text"):
            for m, extra in SEVENZIP_METHODS.items():
                jobs.append(("7z-other", k, "%s-%s" % (k, m), extra))
            if args.zstd:
                jobs.append(("zstd", k, k + "-zstd", (args.zstd,)))
            else:
                print("make_corpus: no zstd command; %s-zstd.zip left out" % k)
    if args.only:
        wanted = set(x for x in args.only.split(",") if x)
        unknown = wanted - {j[2] for j in jobs}
        if unknown:
            raise SystemExit("make_corpus: unknown archive %s"
                             % ", ".join(sorted(unknown)))
        jobs = [j for j in jobs if j[2] in wanted]
    trees = {j[1] for j in jobs}

    t0 = time.time()
    cats = pool()
    plans = {
        "mixed": [(member_name(i, p[0]), [p]) for i, p in
                  enumerate(plan_mixed(cats))],
        "text": [(member_name(i, p[0]), [p]) for i, p in
                 enumerate(plan_text(cats))],
        "small": [(member_name(i, p[0]), [p]) for i, p in
                  enumerate(plan_small(cats))],
        "big": [("00000.bin", plan_big(cats))],
    }
    plans = {k: v for k, v in plans.items() if k in trees}
    print("make_corpus: pool scanned and planned in %.1f s" % (time.time() - t0))

    names = {}
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as ex:
        futs = {k: ex.submit(build_tree, os.path.join(out, "tree", k), v)
                for k, v in plans.items()}
        for k, f in futs.items():
            names[k] = f.result()
            size = sum(l for _, ps in plans[k] for _, _, l in ps)
            print("make_corpus: tree %-6s %6d files %8.1f MiB"
                  % (k, len(names[k]), size / MiB))

    sums = {}
    # the slow writers first, so the pool ends together
    slow = ("-lzma", "-xz", "-bzip2", "-zstd")
    jobs.sort(key=lambda j: not j[2].endswith(slow))
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as ex:
        futs = [ex.submit(job, kind, out, tree, arch, names[tree],
                          args.sevenzip, 2, extra)
                for kind, tree, arch, extra in jobs]
        for f in concurrent.futures.as_completed(futs):
            arch, digest, secs = f.result()
            sums[arch] = digest
            print("make_corpus: %-10s %8.1f MiB in %5.1f s"
                  % (arch + ".zip",
                     os.path.getsize(os.path.join(out, arch + ".zip")) / MiB,
                     secs))
    # an --only run keeps the sums of the archives it did not make
    path = os.path.join(out, "SHA256SUMS")
    if args.only and os.path.exists(path):
        with open(path) as f:
            for line in f:
                digest, _, name = line.strip().partition("  ")
                if name.endswith(".zip") and name[:-4] not in sums:
                    sums[name[:-4]] = digest
    with open(path, "w") as f:
        for arch in sorted(sums):
            f.write("%s  %s.zip\n" % (sums[arch], arch))
    print("make_corpus: done in %.1f s; %s" % (time.time() - t0,
                                              os.path.join(out, "SHA256SUMS")))


if __name__ == "__main__":
    main()
