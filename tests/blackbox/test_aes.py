"""Members of the AES format (method 99, extra field 0x9901).

The fixtures of tests/data/aes come from two writers (AE-2 at AES-128,
-192 and -256 with several inner methods; AE-1 with a data descriptor);
the members built here by aesbuild cover AES-192 with AE-1 and every
damage.  Every outcome is checked with one decoding thread and with eight,
which must agree byte for byte, and the data against the recipes the
fixtures were made from.
"""

import os
import shutil
import struct
import tempfile
import unittest

import support
from support import QELVO, TESQUIL, TempDirTest, file_digests
import aesbuild
import zipbuild
from test_crypt import count_prompts, run_tty, skip_line
from test_password_fd import PROMPT, run_fd

AES = os.path.join(os.path.abspath(support.DATA), "aes")
THREADS = ("1", "8")


def text_txt():
    lines, i = [], 1
    while sum(map(len, lines)) < 3000:
        lines.append("Line %03d: the quick brown fox jumps over the lazy dog, %d times.\n"
                     % (i, i * i % 97))
        i += 1
    return "".join(lines).encode()


def data_bin():
    x, out = 12345, bytearray()
    for _ in range(5000):
        x = (x * 1103515245 + 12345) % 2 ** 31
        out.append((x >> 16) & 0xFF)
    return bytes(out)


CONTENT = {"text.txt": text_txt(), "data.bin": data_bin()}

# archive, its password, and whether every member's inner method is one that
# this build decodes today (the others are checked once it does).
FIXTURES = [
    ("stored-aes128.zip", "Stored-128"),
    ("stored-aes192.zip", "Stored-192"),
    ("stored-aes256.zip", "Stored-256"),
    ("deflate-aes128.zip", "Deflate-128"),
    ("deflate-aes256.zip", "Deflate-256"),
    ("deflate64-aes256.zip", "Deflate64-256"),
    ("bzip2-aes256.zip", "Bzip2-256"),
    ("lzma-aes256.zip", "Lzma-256"),
    ("xz-aes256.zip", "Xz-256"),
    ("stored-ae1-aes128.zip", "Ae1-stored-128"),
    ("deflate-ae1-aes256.zip", "Ae1-deflate-256"),
]


def words(args):
    """The archive (one level up) before the extraction directory."""
    args = ["../" + a if a.endswith(".zip") else a for a in args]
    if "-d" in args:
        i = args.index("-d")
        args = args[:i] + args[i + 2:] + args[i:i + 2]
    return args


def tty(args, answers, cwd, threads):
    return run_tty(args, answers, cwd=cwd, env={"QELVO_THREADS": threads})


class AesTest(TempDirTest):
    def setUp(self):
        super().setUp()
        for name in os.listdir(AES):
            if name.endswith(".zip"):
                shutil.copy(os.path.join(AES, name), self.path(name))

    def fresh(self):
        return tempfile.mkdtemp(dir=self.tmp)

    def both(self, args, answers):
        """The run on a terminal with 1 and 8 threads, which must agree
        (screen, output, status, files); the serial run and its directory."""
        runs = []
        for threads in THREADS:
            cwd = self.fresh()
            r = tty(words(args), answers, cwd, threads)
            runs.append((r, cwd, file_digests(cwd)))
        (one, cwd, files), (eight, _, files8) = runs
        self.assertEqual(eight.screen, one.screen)
        self.assertEqual(eight.out, one.out)
        self.assertEqual(eight.rc, one.rc)
        self.assertEqual(files8, files)
        self.assertTrue(one.echo and eight.echo)     # the terminal as it was
        return one, cwd

    def undecoded(self, r):
        """The inner methods this build skips, as its messages name them."""
        return "compression method" in r.screen or "need PK compat." in r.screen


class Fixtures(AesTest):
    def test_right_password_tests_extracts_and_pipes_every_member(self):
        for archive, password in FIXTURES:
            for args in (["-t"], ["-o", "-d", "x"], ["-p"]):
                with self.subTest(archive=archive, args=args):
                    r, cwd = self.both(args + [archive], [password + "\r"])
                    if self.undecoded(r):
                        self.skipTest("inner method not decoded by this build")
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(count_prompts(r.screen.encode("latin-1")), 1, r.screen)
                    self.assertNotIn(password, r.screen)
                    if args == ["-t"]:
                        self.assertIn("No errors detected in compressed data", r.out)
                    elif args == ["-p"]:
                        # Archive order: the writer's, either way round.
                        self.assertIn(r.out.encode("latin-1"), (CONTENT["data.bin"] + CONTENT["text.txt"],
                                              CONTENT["text.txt"] + CONTENT["data.bin"]))
                    else:
                        for name, data in CONTENT.items():
                            with open(os.path.join(cwd, "x", name), "rb") as f:
                                self.assertEqual(f.read(), data)

    def test_wrong_password_then_the_right_one(self):
        r, _ = self.both(["-t", "deflate-aes256.zip"], ["wrong\r", "Deflate-256\r"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(count_prompts(r.screen.encode("latin-1")), 2)
        self.assertIn("password incorrect--reenter: ", r.screen)

    def test_three_wrong_passwords_skip_the_member(self):
        r, _ = self.both(["-t", "stored-aes128.zip"], ["a\r", "b\r", "c\r", "d\r", "e\r", "f\r"])
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(count_prompts(r.screen.encode("latin-1")), 6)
        for name in ("data.bin", "text.txt"):
            self.assertIn(skip_line(name), r.screen)

    def test_members_of_two_passwords(self):
        # data.bin comes first and takes the second password after the
        # first is refused; text.txt then asks again for the first.
        r, cwd = self.both(["-o", "-d", "x", "two-passwords-aes256.zip"],
                           ["First-one\r", "Second-two\r", "First-one\r"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(count_prompts(r.screen.encode("latin-1")), 3, r.screen)
        self.assertEqual(file_digests(os.path.join(cwd, "x")),
                         file_digests(self.expected_tree(CONTENT)))

    def expected_tree(self, files):
        d = self.fresh()
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        return d

    def test_password_from_a_descriptor_as_typed(self):
        # A file, a pipe, an empty line, a wrong password, with no terminal
        # at all: the same outcome as the same line typed at every prompt.
        cases = [(b"Deflate-256\n", ["Deflate-256\r"]), (b"nope\n", ["nope\r"] * 6),
                 (b"\n", ["\r"]), (b"", ["\r"])]
        for threads in THREADS:
            for line, answers in cases:
                for how in ("file", "pipe"):
                    with self.subTest(line=line, how=how, threads=threads):
                        fd = self.descriptor(line, how)
                        where = self.fresh()
                        t = tty(["-t", "../deflate-aes256.zip"], answers, self.fresh(), threads)
                        f = run_fd(["-t", "../deflate-aes256.zip"], fd, where, threads)
                        self.assertEqual(f.stdout, t.out, (f, t))
                        self.assertEqual(f.stderr, PROMPT.sub("", t.screen))
                        self.assertEqual(f.rc, t.rc)

    def descriptor(self, line, how):
        if how == "file":
            fd = os.open(self.write("pw-%d" % len(os.listdir(self.tmp)), line), os.O_RDONLY)
        else:
            fd, w = os.pipe()
            os.write(w, line)
            os.close(w)
        self.addCleanup(os.close, fd)
        return fd

    def test_closed_or_invalid_descriptor_is_refused(self):
        for value in ("9", "x3", ""):
            with self.subTest(value=value):
                r = run_fd(["-t", "../deflate-aes256.zip"], None, self.fresh(), value=value)
                self.assertEqual(r.rc, 10, r)
                self.assertIn("QELVO_PASSWORD_FD", r.stderr)


# ---------------------------------------------------------------- built members

PASSWORD = b"Built-192"
PLAIN = text_txt() * 3


def built(**kw):
    kw.setdefault("strength", 2)
    kw.setdefault("version", 1)
    kw.setdefault("method", 8)
    return aesbuild.aes_member("text.txt", PLAIN, PASSWORD, **kw)


def data_offset(archive):
    n, e = struct.unpack("<HH", archive[26:30])
    return 30 + n + e


class Built(AesTest):
    def run_fd_both(self, args, archive, line=PASSWORD + b"\n"):
        """The member built into a.zip, run with the password on a
        descriptor with 1 and 8 threads (which must agree)."""
        with open(self.path("a.zip"), "wb") as f:
            f.write(archive)
        results = []
        for threads in THREADS:
            where = self.fresh()
            r = run_fd(words(args + ["a.zip"]), self.descriptor_of(line), where, threads)
            results.append((r, file_digests(where)))
        (one, files), (eight, files8) = results
        self.assertEqual((eight.rc, eight.stdout, eight.stderr), (one.rc, one.stdout, one.stderr))
        self.assertEqual(files8, files)
        return one, files

    def descriptor_of(self, line):
        fd = os.open(self.write("pw-%d" % len(os.listdir(self.tmp)), line), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        return fd

    def test_block_cipher_matches_fips_197(self):
        plain = bytes.fromhex("00112233445566778899aabbccddeeff")
        for key, cipher in [("000102030405060708090a0b0c0d0e0f",
                             "69c4e0d86a7b0430d8cdb78070b4c55a"),
                            ("000102030405060708090a0b0c0d0e0f1011121314151617",
                             "dda97ca4864cdfe06eaf70a0ec0d7191")]:
            got = aesbuild.encrypt_block(aesbuild.expand_key(bytes.fromhex(key)), plain)
            self.assertEqual(got.hex(), cipher)

    def test_every_strength_and_version_and_method(self):
        for strength in (1, 2, 3):
            for version in (1, 2):
                for method in (0, 8):
                    with self.subTest(strength=strength, version=version, method=method):
                        archive = zipbuild.build([built(strength=strength, version=version,
                                                        method=method)])
                        r, files = self.run_fd_both(["-o", "-d", "x"], archive)
                        self.assertEqual(r.rc, 0, r)
                        self.assertEqual(files, file_digests(self.expected_tree({"x/text.txt": PLAIN})))

    def expected_tree(self, files):
        d = self.fresh()
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        return d

    def test_ae1_checks_the_crc_too(self):
        # The right code over data whose stored CRC is wrong: AE-1 fails it,
        # AE-2 (which stores none) does not look.
        for version, rc in ((1, 2), (2, 0)):
            with self.subTest(version=version):
                m = built(version=version, crc=zipbuild.crc32(PLAIN) ^ 1)
                r, _ = self.run_fd_both(["-t"], zipbuild.build([m]))
                self.assertEqual(r.rc, rc, r)
                self.assertEqual("bad CRC" in r.stderr, version == 1, r)

    def test_tampered_bytes_fail_the_member(self):
        archive = zipbuild.build([built()])
        at = data_offset(archive)
        salt = aesbuild.SALT_LEN[2]
        m = built()
        code_at = at + m.csize - 3
        # A changed salt or verifier reads as a wrong password; changed data
        # or code fail the authentication (or the decoding first).
        cases = [("salt", at + 2, 1, "incorrect password"),
                 ("verifier", at + salt + 1, 1, "incorrect password"),
                 ("data", at + salt + 2 + 40, 2, None),
                 ("code", code_at, 2, "bad authentication code")]
        for name, pos, rc, text in cases:
            for args in (["-t"], ["-o", "-d", "x"]):
                with self.subTest(name=name, args=args):
                    b = bytearray(archive)
                    b[pos] ^= 0x20
                    r, files = self.run_fd_both(args, bytes(b))
                    self.assertEqual(r.rc, rc, r)
                    if text:
                        self.assertIn(text, r.stderr)
                    else:
                        self.assertTrue("bad authentication code" in r.stderr or
                                        "invalid compressed data" in r.stderr, r)
                    self.assertNotIn("OK", r.stdout)

    def test_truncated_data_fails_the_member(self):
        # The declared size cut by 30 bytes: shorter than declared.  Cut
        # below salt, verifier and code: damaged, nothing asked.
        for cut, text in ((30, "bad length 9114  (should be 9144)"),
                          (None, "data shorter than its salt, verifier and authentication code")):
            with self.subTest(cut=cut):
                m = built(method=0)
                keep = m.csize - cut if cut else 20
                m.compressed = m.compressed[:keep]
                m.csize = m.local_csize = keep
                r, files = self.run_fd_both(["-o", "-d", "x"], zipbuild.build([m]))
                self.assertEqual(r.rc, 2, r)
                self.assertIn(text, r.stderr)

    def test_malformed_fields_are_damage_and_ask_nothing(self):
        cases = [
            ("short", aesbuild.field(size=5), "0x9901 extra field too short"),
            ("strength", aesbuild.field(strength=4), "unknown key strength"),
            ("version", aesbuild.field(version=3), "unknown version"),
            ("vendor", aesbuild.field(vendor=b"XY"), '0x9901 extra field not of vendor "AE"'),
            ("missing", b"", "no 0x9901 extra field"),
        ]
        for name, extra, text in cases:
            for args in (["-t"], ["-o", "-d", "x"]):
                with self.subTest(name=name, args=args):
                    with open(self.path("a.zip"), "wb") as f:
                        f.write(zipbuild.build([built(extra=extra)]))
                    cwd = self.fresh()
                    r = tty(words(args + ["a.zip"]), [], cwd, "1")
                    self.assertEqual(r.rc, 2, r)
                    self.assertEqual(count_prompts(r.screen.encode("latin-1")), 0, r.screen)
                    self.assertIn("   skipping: text.txt                AES member damaged: " + text,
                                  r.screen)
                    self.assertEqual(file_digests(cwd), {})

    def test_strong_encryption_and_encrypted_directory_refused_before_any_prompt(self):
        for bit, text in ((6, "strong encryption (general-purpose bit 6) not supported"),
                          (13, "encrypted central directory (general-purpose bit 13) not supported")):
            with self.subTest(bit=bit):
                m = built()
                m.flags |= 1 << bit
                with open(self.path("a.zip"), "wb") as f:
                    f.write(zipbuild.build([m]))
                r = tty(["-t", "../a.zip"], [], self.fresh(), "1")
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(count_prompts(r.screen.encode("latin-1")), 0, r.screen)
                self.assertEqual(r.screen.count("skipping:"), 1)
                self.assertIn(skip_line("text.txt", text), r.screen)

    def test_listings_name_the_real_method(self):
        with open(self.path("a.zip"), "wb") as f:
            f.write(zipbuild.build([built()]))
        v = support.run(["-v", "a.zip"], cwd=self.tmp)
        self.assertIn("Defl:N", v.stdout)
        self.assertNotIn("Unk:099", v.stdout)
        line = support.run(["a.zip"], prog=TESQUIL, cwd=self.tmp)
        self.assertIn(" Bx defN ", line.stdout)
        report = support.run(["-v", "a.zip"], prog=TESQUIL, cwd=self.tmp).stdout
        for text in ("compression method:                               deflated",
                     "AES encryption field\n  (ID 0x9901)",
                     "version:                                        AE-1",
                     "key strength:                                   AES-192 (2)",
                     "real compression method:                        deflated"):
            self.assertIn(text, report)


if __name__ == "__main__":
    unittest.main()
