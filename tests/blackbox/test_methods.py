"""Members of Deflate64 (9), bzip2 (12), LZMA (14), xz (95) and zstd (93
and 20): the archives of tests/data/methods (see its README), good ones
extracted, tested, piped and listed in every format against the data they
were made from (rebuilt from tests/methods_inputs.py), and damaged ones,
each with one thread and with eight, which must give the same status, the
same standard output and standard error and the same files.
"""

import hashlib
import lzma
import os
import re
import resource
import subprocess
import unittest
import zipfile
import zlib

import support
from support import QELVO, TempDirTest
import methods_inputs
from zipbuild import Member, build
from test_crypt import run_tty

# The members of these methods are skipped until the method table decodes
# them; set this once it does.
METHODS_WIRED = True
NOT_WIRED = "members of methods 9, 12, 14, 95, 93 and 20 are not decoded yet"

METHODS = os.path.join(os.path.abspath(support.DATA), "methods")
DAMAGED = os.path.join(METHODS, "damaged")
THREADS = ("1", "8")
TIMEOUT = 60
AFTER = b"the member after the damaged one\n"

PLAIN = ["deflate64-text.zip", "bzip2-text.zip", "lzma-eos-text.zip", "lzma-text.zip",
         "xz-text.zip", "bzip2-multiblock.zip", "lzma-eos-empty.zip", "zstd-one-frame.zip",
         "zstd-frames.zip", "zstd-method20.zip", "zstd-skippable.zip", "zstd-checksum.zip"]
ENCRYPTED = {
    "deflate64-encrypted.zip": "Deflate64-pw",
    "bzip2-encrypted.zip": "Bzip2-pw",
    "lzma-eos-encrypted.zip": "Lzma-eos-pw",
    "lzma-encrypted.zip": "Lzma-pw",
    "xz-encrypted.zip": "Xz-pw",
}
# A dictionary or window past the memory bound, and its size in bytes.
PAST_BOUND = {
    os.path.join(METHODS, "zstd-big-window.zip"): ("tiny.txt", 1 << 31),
    os.path.join(DAMAGED, "lzma-eos-dict-3gib.zip"): ("text.txt", 0xC0000000),
}
# A size-ended LZMA member reaches no further back than its declared size:
# the dictionary its header names past the bound is never needed.
WITHIN_DECLARED = os.path.join(DAMAGED, "lzma-dict-3gib.zip")
DAMAGE = ("truncated", "bit-flips", "size-short", "size-long")
DAMAGED_METHODS = ("deflate64", "bzip2", "lzma", "lzma-eos", "xz", "zstd")
# The memory a run may map where no sanitizer reserves its shadow: half
# the smallest dictionary or window above, room enough for eight threads.
ADDRESS_LIMIT = 1 << 30


def expected(name):
    return AFTER if name == "after.txt" else methods_inputs.content(name)


def members(path):
    """The central directory's entries, in archive order."""
    with zipfile.ZipFile(path) as z:
        return z.infolist()


def env(threads, extra=None):
    e = {"QELVO_THREADS": threads, "LC_ALL": "C"}
    e.update(extra or {})
    return e


def tree(top):
    """{relative path: (size, sha256)} of the files under top."""
    out = {}
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            with open(p, "rb") as h:
                data = h.read()
            out[os.path.relpath(p, top)] = (len(data), hashlib.sha256(data).hexdigest())
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def bounded():
    if os.environ.get("QELVO_SANITIZER", "none") == "none":
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))


def method_field(line, index):
    """The field at index of a listing row, or None for a short row."""
    f = line.split()
    return f[index] if len(f) > index else None


def names_size(text, n):
    """Whether text gives the size n in bytes, KiB, MiB or GiB."""
    forms = {str(n)}
    for shift, units in ((10, ("K", "KB", "KiB")), (20, ("M", "MB", "MiB")), (30, ("G", "GB", "GiB"))):
        if n % (1 << shift) == 0:
            forms |= {"%d%s" % (n >> shift, u) for u in units}
            forms |= {"%d %s" % (n >> shift, u) for u in units}
    return any(re.search(r"(?<![\d.])%s(?![\d])" % re.escape(f), text) for f in forms)


class Runs(TempDirTest):
    def run_both(self, args, cwd=None, extra_env=None, preexec_fn=None):
        """The run with one thread and with eight, which must agree; the
        one-thread run is returned."""
        results = []
        for t in THREADS:
            r = support.run(args, env=env(t, extra_env), cwd=cwd, timeout=TIMEOUT,
                            preexec_fn=preexec_fn)
            self.assertNotIn(b"Sanitizer", r.err, r)
            results.append(r)
        one, eight = results
        self.assertEqual((one.rc, one.out, one.err), (eight.rc, eight.out, eight.err),
                         "%s: one thread and eight differ" % " ".join(args))
        return one

    def extract_both(self, archive, extra_args=(), preexec_fn=None):
        """Extraction into a fresh directory per thread count; the trees
        must agree.  Returns the run and the directory of one thread."""
        results, trees = [], []
        # A directory of its own for each archive: the subtests of one test
        # share the temporary directory.
        base = os.path.basename(archive)
        for t in THREADS:
            out = self.path("out-%s-%s" % (base, t))
            r = support.run(["-o"] + list(extra_args) + [archive, "-d", out], env=env(t),
                            timeout=TIMEOUT, preexec_fn=preexec_fn)
            # The messages name the directory, which differs by design.
            results.append((r.rc, r.out.replace(out.encode(), b"OUT"),
                            r.err.replace(out.encode(), b"OUT")))
            trees.append(tree(out))
        self.assertEqual(results[0], results[1], "%s: one thread and eight differ" % archive)
        self.assertEqual(trees[0], trees[1], "%s: one thread and eight wrote different files"
                         % archive)
        rc, out, err = results[0]
        return support.Result(rc, out, err), self.path("out-%s-1" % base)


@unittest.skipUnless(METHODS_WIRED, NOT_WIRED)
class GoodArchives(Runs):
    def check_files(self, archive, top):
        infos = members(archive)
        self.assertEqual(sorted(tree(top)), sorted(i.filename for i in infos))
        for i in infos:
            self.assertEqual(read(os.path.join(top, i.filename)), expected(i.filename),
                             "%s: %s" % (archive, i.filename))

    def test_extract(self):
        for name in PLAIN:
            with self.subTest(name):
                a = os.path.join(METHODS, name)
                r, top = self.extract_both(a)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.err, b"")
                self.check_files(a, top)

    def test_test(self):
        for name in PLAIN:
            with self.subTest(name):
                a = os.path.join(METHODS, name)
                r = self.run_both(["-t", a])
                self.assertEqual(r.rc, 0, r)
                for i in members(a):
                    self.assertRegex(r.stdout, r"testing: %s +OK\n" % re.escape(i.filename))
                self.assertIn("No errors detected", r.stdout)

    def test_pipe(self):
        for name in PLAIN:
            with self.subTest(name):
                a = os.path.join(METHODS, name)
                r = self.run_both(["-p", a])
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, b"".join(expected(i.filename) for i in members(a)))

    def rows(self, stdout, infos):
        """{member name: its row} of a listing whose rows end in the name."""
        found = {}
        for line in stdout.splitlines():
            for i in infos:
                if line.endswith(" " + i.filename):
                    found[i.filename] = line
        self.assertEqual(sorted(found), sorted(i.filename for i in infos), stdout)
        return found

    def test_listings_name_the_method(self):
        # (options, index of the method field in a row, the stored name);
        # a compressed member's name is the table's to choose, but it is
        # neither the unknown method's nor stored.
        formats = [(["-v"], 1, "Stored"), (["-Z", "-l"], 6, "stor")]
        for name in PLAIN + sorted(ENCRYPTED):
            a = os.path.join(METHODS, name)
            infos = members(a)
            for args, index, stored in formats:
                with self.subTest(name, args=args):
                    r = self.run_both(args + [a])
                    self.assertEqual(r.rc, 0, r)
                    for member, row in self.rows(r.stdout, infos).items():
                        m = method_field(row, index)
                        info = next(i for i in infos if i.filename == member)
                        if info.compress_type == 0:
                            self.assertEqual(m, stored, row)
                        else:
                            self.assertIsNotNone(m, row)
                            self.assertNotRegex(m, r"^(Unk:|u\d{3}$)", row)
                            self.assertNotEqual(m, stored, row)
                    if args == ["-v"]:
                        for i in infos:
                            self.assertIn("%d" % i.file_size, self.rows(r.stdout, infos)[i.filename])

    def test_verbose_report_names_the_method(self):
        for name in PLAIN + sorted(ENCRYPTED):
            with self.subTest(name):
                a = os.path.join(METHODS, name)
                r = self.run_both(["-Z", "-v", a])
                self.assertEqual(r.rc, 0, r)
                said = re.findall(r"^  compression method: +(.*)$", r.stdout, re.M)
                infos = members(a)
                self.assertEqual(len(said), len(infos), r.stdout)
                for info, m in zip(infos, said):
                    if info.compress_type == 0:
                        self.assertEqual(m, "none (stored)")
                    else:
                        self.assertNotRegex(m.lower(), r"unknown", info.filename)

    def test_short_listing(self):
        for name in PLAIN:
            with self.subTest(name):
                a = os.path.join(METHODS, name)
                r = self.run_both(["-l", a])
                self.assertEqual(r.rc, 0, r)
                rows = self.rows(r.stdout, members(a))
                for i in members(a):
                    self.assertEqual(method_field(rows[i.filename], 0), "%d" % i.file_size)

    def test_deflate64_reaches_past_32k(self):
        # big.txt repeats itself 34 KiB back: a decoder with deflate's
        # window would get its copies wrong, which the CRC then shows.
        a = os.path.join(METHODS, "deflate64-text.zip")
        r = self.run_both(["-p", a, "big.txt"])
        self.assertEqual((r.rc, r.out), (0, methods_inputs.content("big.txt")))


@unittest.skipUnless(METHODS_WIRED, NOT_WIRED)
class EncryptedArchives(Runs):
    def password_fd(self, password):
        path = self.write("pw", password.encode() + b"\n")
        fd = os.open(path, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        return fd

    def run_fd(self, args, password, threads):
        """A run given the password on a descriptor, in a new session
        without a controlling terminal."""
        fd = self.password_fd(password)
        e = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
        e.update(TZ="UTC", QELVO_THREADS=threads, QELVO_PASSWORD_FD=str(fd))
        p = subprocess.run([QELVO] + args, stdin=subprocess.DEVNULL, capture_output=True, env=e,
                           timeout=TIMEOUT, start_new_session=True, pass_fds=(fd,))
        return support.Result(p.returncode, p.stdout, p.stderr)

    def test_with_the_password_on_a_descriptor(self):
        for name, password in sorted(ENCRYPTED.items()):
            a = os.path.join(METHODS, name)
            infos = members(a)
            want = b"".join(expected(i.filename) for i in infos)
            for args in (["-t"], ["-p"]):
                with self.subTest(name, args=args):
                    one, eight = (self.run_fd(args + [a], password, t) for t in THREADS)
                    self.assertEqual((one.rc, one.out, one.err), (eight.rc, eight.out, eight.err))
                    self.assertEqual(one.rc, 0, one)
                    if args == ["-p"]:
                        self.assertEqual(one.out, want)
                    else:
                        for i in infos:
                            self.assertRegex(one.stdout, r"testing: %s +OK\n" % re.escape(i.filename))

    def test_extract_at_the_prompt(self):
        for name, password in sorted(ENCRYPTED.items()):
            with self.subTest(name):
                a = os.path.join(METHODS, name)
                runs = []
                for t in THREADS:
                    out = self.path(name + "-" + t)
                    r = run_tty(["-o", a, "-d", out], answers=[password + "\n"], timeout=20,
                                env={"QELVO_THREADS": t})
                    runs.append((r.rc, r.screen.replace(out, "OUT"), r.out.replace(out, "OUT"),
                                 tree(out)))
                self.assertEqual(runs[0], runs[1])
                self.assertEqual(runs[0][0], 0, runs[0])
                for i in members(a):
                    self.assertEqual(read(os.path.join(self.path(name + "-1"), i.filename)),
                                     expected(i.filename))


@unittest.skipUnless(METHODS_WIRED, NOT_WIRED)
class DamagedArchives(Runs):
    def damaged(self):
        for method in DAMAGED_METHODS:
            for kind in DAMAGE:
                yield os.path.join(DAMAGED, "%s-%s.zip" % (method, kind))

    def test_test(self):
        for a in self.damaged():
            with self.subTest(os.path.basename(a)):
                r = self.run_both(["-t", a])
                self.assertEqual(r.rc, 2, r)
                self.assertNotRegex(r.stdout, r"testing: text\.txt +OK")
                self.assertRegex(r.stdout, r"testing: after\.txt +OK")
                self.assertRegex(r.stdout + r.stderr, r"error|CRC")
                self.assertIn("At least one error was detected", r.stdout)

    def test_extract_writes_no_more_than_declared(self):
        for a in self.damaged():
            with self.subTest(os.path.basename(a)):
                declared = {i.filename: i.file_size for i in members(a)}
                r, top = self.extract_both(a)
                self.assertEqual(r.rc, 2, r)
                self.assertRegex(r.stdout + r.stderr, r"error|CRC")
                self.assertEqual(read(os.path.join(top, "after.txt")), AFTER)
                p = os.path.join(top, "text.txt")
                if os.path.exists(p):
                    self.assertLessEqual(os.path.getsize(p), declared["text.txt"])

    def test_pipe_writes_no_more_than_declared(self):
        for a in self.damaged():
            with self.subTest(os.path.basename(a)):
                declared = {i.filename: i.file_size for i in members(a)}
                r = self.run_both(["-p", a])
                self.assertEqual(r.rc, 2, r)
                self.assertTrue(r.out.endswith(AFTER), r)
                self.assertLessEqual(len(r.out) - len(AFTER), declared["text.txt"])

    def test_past_the_memory_bound(self):
        # Refused with the size it asks for, never allocated: the runs may
        # not map even half of the smallest of these sizes.
        for a, (member, size) in sorted(PAST_BOUND.items()):
            with self.subTest(os.path.basename(a)):
                declared = {i.filename: i.file_size for i in members(a)}
                r = self.run_both(["-t", a], preexec_fn=bounded)
                self.assertNotEqual(r.rc, 0, r)
                self.assertNotRegex(r.stdout, r"testing: %s +OK" % re.escape(member))
                self.assertTrue(names_size(r.stdout + r.stderr, size), r)
                x, top = self.extract_both(a, preexec_fn=bounded)
                self.assertEqual(x.rc, r.rc, x)
                other = [n for n in declared if n != member]
                for n in other:
                    self.assertEqual(read(os.path.join(top, n)), expected(n))
                p = os.path.join(top, member)
                if os.path.exists(p):
                    self.assertLessEqual(os.path.getsize(p), declared[member])


    def test_lzma_dictionary_at_the_bound_costs_no_more_than_the_size(self):
        # text.txt of lzma-eos-text.zip with its header's dictionary raised
        # to 1 GiB, the bound itself: accepted, and no output past the
        # declared size is taken, so no more dictionary than that is made
        # (the runs may not map 1 GiB).
        data = bytearray(read(os.path.join(METHODS, "lzma-eos-text.zip")))
        info = next(i for i in members(os.path.join(METHODS, "lzma-eos-text.zip"))
                    if i.filename == "text.txt")
        at = info.header_offset
        name_len = int.from_bytes(data[at + 26:at + 28], "little")
        extra_len = int.from_bytes(data[at + 28:at + 30], "little")
        start = at + 30 + name_len + extra_len
        data[start + 5:start + 9] = (1 << 30).to_bytes(4, "little")
        a = self.write("lzma-eos-1gib.zip", bytes(data))
        r = self.run_both(["-p", a, "text.txt"], preexec_fn=bounded)
        self.assertEqual((r.rc, r.out), (0, methods_inputs.content("text.txt")), r)

    def test_size_ended_lzma_needs_no_more_than_its_size(self):
        r = self.run_both(["-p", WITHIN_DECLARED], preexec_fn=bounded)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, methods_inputs.content("text.txt") + AFTER)


@unittest.skipUnless(METHODS_WIRED, NOT_WIRED)
class LargeDictionaries(Runs):
    """A member whose dictionary is past a thread's part of the memory the
    threads share (512 MiB over eight threads), among small ones that the
    workers decode: the driver decodes it alone, and the run is the serial
    one's."""

    def test_large_dictionary_among_small_members(self):
        big = b"\0" * (80 << 20)
        filters = [{"id": lzma.FILTER_LZMA2, "dict_size": 96 << 20}]
        small = [Member("s%02d.txt" % i, methods_inputs.content("text.txt"), method=95,
                        compressed=lzma.compress(methods_inputs.content("text.txt"),
                                                 format=lzma.FORMAT_XZ), version_needed=(63, 0))
                 for i in range(12)]
        members = small[:6] + [Member("big.bin", big, method=95, version_needed=(63, 0),
                                      compressed=lzma.compress(big, format=lzma.FORMAT_XZ,
                                                               filters=filters))] + small[6:]
        a = self.write("large.zip", build(members))
        r = self.run_both(["-t", a])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.stdout.count(" OK\n"), 13, r)
        r = self.run_both(["-p", a, "s05.txt", "big.bin", "s06.txt"])
        self.assertEqual(r.rc, 0)
        text = methods_inputs.content("text.txt")
        self.assertTrue(r.out == text + big + text)


# A binary built without some libraries names their methods' numbers here
# (comma-separated), as .ci/run does for its build without libbz2 and
# liblzma; the test of their message runs only then.
LEFT_OUT = {int(m) for m in os.environ.get("QELVO_METHODS_LEFT_OUT", "").split(",") if m}
METHOD_NAMES = {9: "Deflate64", 12: "bzip2", 14: "LZMA", 95: "xz", 93: "zstd", 20: "zstd"}


@unittest.skipUnless(LEFT_OUT, "the binary has every library")
class NotBuiltIn(Runs):
    def test_left_out_methods_are_named(self):
        for name in PLAIN:
            a = os.path.join(METHODS, name)
            infos = members(a)
            left = [i for i in infos if i.compress_type in LEFT_OUT]
            with self.subTest(name):
                r = self.run_both(["-t", a])
                want = "".join("   skipping: %-22s  compression method %d (%s) is not built into "
                               "this program\n" % (i.filename, i.compress_type,
                                                   METHOD_NAMES[i.compress_type]) for i in left)
                self.assertTrue(r.stderr.startswith(want), r)
                for i in infos:
                    if i not in left:
                        self.assertRegex(r.stdout, r"testing: %s +OK\n" % re.escape(i.filename))
                self.assertEqual(r.rc, 1 if left else 0, r)


class Fixtures(unittest.TestCase):
    """What the wired tests rely on, true of the archives today."""

    def test_every_archive_has_its_table_row(self):
        listed = set(PLAIN) | set(ENCRYPTED) | {"zstd-big-window.zip"}
        self.assertEqual(listed, {f for f in os.listdir(METHODS) if f.endswith(".zip")})
        wanted = {"%s-%s.zip" % (m, k) for m in DAMAGED_METHODS for k in DAMAGE}
        wanted |= {os.path.basename(p) for p in PAST_BOUND if p.startswith(DAMAGED)}
        wanted.add(os.path.basename(WITHIN_DECLARED))
        self.assertEqual(wanted, {f for f in os.listdir(DAMAGED) if f.endswith(".zip")})

    def test_members_are_the_recipes(self):
        # Sizes and CRCs of the central directory against the recipes: the
        # comparison the wired tests make with the decoded data.
        for name in PLAIN + sorted(ENCRYPTED) + ["zstd-big-window.zip"]:
            for i in members(os.path.join(METHODS, name)):
                with self.subTest(name, member=i.filename):
                    data = expected(i.filename)
                    self.assertEqual((i.file_size, i.CRC), (len(data), zlib.crc32(data)))

    def test_lzma_end_marker_flag(self):
        # General-purpose bit 1 of an LZMA member: its stream ends in the
        # end-of-stream marker; clear, the declared size ends it.
        for name, marker in (("lzma-eos-text.zip", True), ("lzma-text.zip", False),
                             ("lzma-eos-encrypted.zip", True), ("lzma-encrypted.zip", False),
                             ("lzma-eos-empty.zip", True)):
            for i in members(os.path.join(METHODS, name)):
                if i.compress_type == 14:
                    self.assertEqual(bool(i.flag_bits & 2), marker, (name, i.filename))

    def test_methods_and_ciphers(self):
        want = {"deflate64": {9}, "bzip2": {12}, "lzma": {14}, "xz": {95}, "zstd": {93, 20}}
        for name in PLAIN + sorted(ENCRYPTED) + ["zstd-big-window.zip"]:
            infos = members(os.path.join(METHODS, name))
            methods = {i.compress_type for i in infos} - {0}
            self.assertTrue(methods and methods <= want[name.split("-")[0]], (name, methods))
            encrypted = {bool(i.flag_bits & 1) for i in infos}
            self.assertEqual(encrypted, {name in ENCRYPTED}, name)
        self.assertEqual({i.compress_type for i in members(os.path.join(METHODS, "zstd-method20.zip"))},
                         {20})

    def test_python_reads_what_it_can(self):
        # bzip2 and LZMA (with the end marker) the standard library decodes.
        for name in ("bzip2-text.zip", "bzip2-multiblock.zip", "lzma-eos-text.zip",
                     "lzma-eos-empty.zip", "lzma-text.zip"):
            with zipfile.ZipFile(os.path.join(METHODS, name)) as z:
                for i in z.infolist():
                    self.assertEqual(z.read(i), expected(i.filename), (name, i.filename))


if __name__ == "__main__":
    unittest.main()
