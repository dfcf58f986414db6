"""Damaged archives: every archive under tests/data, with bytes flipped,
runs zeroed, sizes changed or the file cut short, must never crash or hang
the program, nor make it write outside its extraction directory.

The mutations come from a fixed seed, so a failure can be replayed; set
QELVO_FUZZ_ROUNDS for a longer run (the default keeps the test short, also
under the sanitizer build).
"""

import glob
import os
import random
import shutil
import struct
import subprocess
import unittest

import support  # noqa: F401  (puts tests/ on the path)
from support import DATA, QELVO, TESQUIL, TempDirTest

ROUNDS = int(os.environ.get("QELVO_FUZZ_ROUNDS", "6"))
TIMEOUT = 30

MODES = [
    ("qelvo", ["-tqq"]),
    ("qelvo", ["-v"]),
    ("tesquil", ["-v"]),
    ("extract", ["-o", "-qq"]),
]

BAD_SIGNS = ("AddressSanitizer", "runtime error:", "LeakSanitizer",
             "segmentation violation", "bus error")


def archives():
    found = sorted(set(glob.glob(os.path.join(DATA, "**", "*.zip"), recursive=True)))
    # Large members make each run slow without finding more.
    return [p for p in found if os.path.getsize(p) <= 400_000]


def mutate(data, rng):
    data = bytearray(data)
    kind = rng.randrange(6)
    if kind == 0 and data:
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif kind == 1 and data:
        del data[rng.randrange(len(data)):]
    elif kind == 2 and data:
        start = rng.randrange(len(data))
        for i in range(start, min(len(data), start + rng.randint(1, 64))):
            data[i] = 0
    elif kind == 3:
        # Change a size, offset or length field of a header.
        sigs = [i for i in range(len(data) - 4) if data[i:i + 2] == b"PK" and data[i + 2] in (1, 3, 5)]
        if sigs:
            at = rng.choice(sigs) + rng.randrange(4, 30)
            if at + 4 <= len(data):
                value = rng.choice([0, 1, 0xFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000,
                                    rng.randrange(1 << 32)])
                data[at:at + 4] = struct.pack("<I", value & 0xFFFFFFFF)
    elif kind == 4 and len(data) > 40:
        # Damage compressed data only: somewhere after the first local header.
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(30, len(data))] = rng.randrange(256)
    else:
        if data:
            start = rng.randrange(len(data))
            end = min(len(data), start + rng.randint(1, 200))
            data[start:end] = bytes(rng.randrange(256) for _ in range(end - start))
    return bytes(data)


class DamagedArchives(TempDirTest):
    def run_one(self, mode, args, path):
        root = self.path("root")
        if mode == "extract":
            shutil.rmtree(root, True)
            os.mkdir(root)
            cmd = [QELVO] + args + [path, "-d", root]
        else:
            cmd = [TESQUIL if mode == "tesquil" else QELVO] + args + [path]
        # A new session has no controlling terminal: password prompts get
        # an empty answer instead of waiting.
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=TIMEOUT, cwd=self.tmp, start_new_session=True,
                           env=dict(os.environ, TZ="UTC", QELVO="", TESQUIL=""))
        return p

    def test_damaged_archives_never_crash(self):
        sources = archives()
        self.assertTrue(sources)
        rng = random.Random(20261220)
        for src in sources:
            with open(src, "rb") as f:
                original = f.read()
            for round_no in range(ROUNDS):
                data = mutate(original, rng)
                path = self.write("case.zip", data)
                for mode, args in MODES:
                    where = "%s round %d mode %s %s" % (os.path.relpath(src, DATA), round_no, mode, args)
                    try:
                        p = self.run_one(mode, args, path)
                    except subprocess.TimeoutExpired:
                        self.keep(data, where)
                        self.fail("hang: " + where)
                    err = p.stderr.decode("latin-1")
                    if p.returncode < 0 or p.returncode >= 128 or any(s in err for s in BAD_SIGNS):
                        self.keep(data, where)
                        self.fail("crash (status %d): %s\n%s" % (p.returncode, where, err[-2000:]))
                    leftovers = sorted(set(os.listdir(self.tmp)) - {"root", "case.zip"})
                    if leftovers:
                        self.keep(data, where)
                        self.fail("wrote outside the extraction directory: %s %s" % (leftovers, where))

    def keep(self, data, where):
        """Leave the failing input where a developer can find it."""
        out = os.path.join(os.environ.get("TMPDIR", "/tmp"), "qelvo-crash.zip")
        with open(out, "wb") as f:
            f.write(data)
        print("failing input kept in %s (%s)" % (out, where))


if __name__ == "__main__":
    unittest.main()
