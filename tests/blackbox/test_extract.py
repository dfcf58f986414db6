"""The extraction pass: stored members to files, -t, -c, -p, block
boundaries, refused members, offsets and the test summary."""

import os
import pty
import random
import struct
import subprocess
import unittest
import zipfile
import zlib

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import TempDirTest, run
from zipbuild import Member

REPORT = ("  (please check that you have transferred or created the zipfile in the\n"
          "  appropriate BINARY mode and that you have compiled qelvo properly)\n")


def noise(n, seed=1):
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(n))


def announce(verb, name, tag="", end=""):
    return "%11s: %-22s  %s%s" % (verb, name, tag, end)


class StoredRoundTrip(TempDirTest):
    """Members stored by Python's zipfile come back byte for byte."""

    SIZES = {"empty": 0, "one": 1, "w-1": 32767, "w": 32768, "w+1": 32769,
             "two-w": 65536, "big": 200003}

    def make(self):
        contents = {name: noise(n, seed=n) for name, n in self.SIZES.items()}
        with zipfile.ZipFile(self.path("a.zip"), "w", zipfile.ZIP_STORED) as z:
            for name, data in contents.items():
                z.writestr(name, data)
        return contents

    def test_extract_files(self):
        contents = self.make()
        r = run(["a.zip"], cwd=self.tmp)
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        want = "Archive:  a.zip\n" + "".join(
            announce("extracting", n) + "\n" for n in contents)
        self.assertEqual(r.stdout, want)
        for name, data in contents.items():
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_pipe_gives_raw_data_only(self):
        contents = self.make()
        r = run(["-p", "a.zip"], cwd=self.tmp)
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertEqual(r.out, b"".join(contents.values()))

    def test_pipe_of_selected_member_without_conversion(self):
        p = self.write("t.zip", zipbuild.build([Member("t.txt", b"a\nb\r\n", internal_attr=1)]))
        r = run(["-a", "-p", p, "t.txt"])
        self.assertEqual((r.rc, r.out), (0, b"a\nb\r\n"))

    def test_console_output_with_announcements(self):
        p = self.write("c.zip", zipbuild.build([Member("x.txt", b"hello\n"),
                                                Member("y.bin", b"\x00\x01")]))
        r = run(["-c", p])
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.out, ("Archive:  %s\n" % p).encode() +
                         announce("extracting", "x.txt", end="\n").encode() + b"hello\n\n" +
                         announce("extracting", "y.bin", end="\n").encode() + b"\x00\x01\n")

    def test_console_text_tags(self):
        p = self.write("c.zip", zipbuild.build([
            Member("t.txt", b"a\nb", internal_attr=1),
            Member("b.bin", b"a\nb"),
            Member("e.txt", b"", internal_attr=1)]))
        r = run(["-c", "-a", p])
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.stdout, "Archive:  %s\n" % p +
                         announce("extracting", "t.txt", "[text]  ", "\n") + "a\r\nb\n" +
                         announce("extracting", "b.bin", "[binary]", "\n") + "a\nb\n" +
                         announce("extracting", "e.txt", "[empty] ", "\n") + "\n")

    def test_quiet_extraction_prints_nothing(self):
        self.make()
        r = run(["-qq", "a.zip"], cwd=self.tmp)
        self.assertEqual((r.rc, r.stdout, r.stderr), (0, "", ""))


def bad_crc_archive(path):
    good = Member("good.txt", b"fine\n")
    bad = Member("bad.txt", b"broken data\n", crc=0x12345678)
    return zipbuild.write(path, [good, bad])


class TestMode(TempDirTest):
    """-t: the testing lines, the CRC messages and the summary forms."""

    def test_intact_archive(self):
        p = self.write("a.zip", zipbuild.build([Member("a", b"x" * 70000), Member("b", b"")]))
        r = run(["-t", p])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "Archive:  %s\n" % p +
                         announce("testing", "a") + " OK\n" + announce("testing", "b") + " OK\n" +
                         "No errors detected in compressed data of %s.\n" % p)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a.zip"])

    def test_with_patterns_counts_files(self):
        p = self.write("a.zip", zipbuild.build([Member("a1", b"1"), Member("a2", b"2"),
                                                Member("b", b"3")]))
        for pattern, summary in (("a*", "the 2 files tested"), ("b", "the 1 file tested")):
            with self.subTest(pattern=pattern):
                r = run(["-t", p, pattern])
                self.assertEqual(r.rc, 0)
                self.assertTrue(r.stdout.endswith(
                    "No errors detected in %s for %s.\n" % (p, summary)), r)

    def test_bad_crc(self):
        p = self.path("bad.zip")
        bad_crc_archive(p)
        want_crc = zipbuild.crc32(b"broken data\n")
        r = run(["-t", p])
        self.assertEqual(r.rc, 2)
        self.assertEqual(r.stdout, "Archive:  %s\n" % p + announce("testing", "good.txt") +
                         " OK\n" + announce("testing", "bad.txt") +
                         "At least one error was detected in %s.\n" % p)
        self.assertEqual(r.stderr, " bad CRC %08x  (should be 12345678)\n" % want_crc +
                         "\n1 archive had fatal errors.\n")

    def test_bad_crc_quiet_forms(self):
        p = self.path("bad.zip")
        bad_crc_archive(p)
        want_crc = zipbuild.crc32(b"broken data\n")
        r = run(["-tq", p])
        self.assertEqual((r.rc, r.stdout), (2, "At least one error was detected in %s.\n" % p))
        self.assertEqual(r.stderr, "%-22s  bad CRC %08x  (should be 12345678)\n" % ("bad.txt", want_crc) +
                         "\n1 archive had fatal errors.\n")
        r = run(["-tqq", p])
        self.assertEqual((r.rc, r.stdout), (2, ""))

    def test_bad_crc_on_extraction_keeps_the_file(self):
        bad_crc_archive(self.path("bad.zip"))
        r = run(["bad.zip"], cwd=self.tmp)
        self.assertEqual(r.rc, 2)
        with open(self.path("bad.txt"), "rb") as f:
            self.assertEqual(f.read(), b"broken data\n")
        self.assertIn(announce("extracting", "bad.txt"), r.stdout)

    def test_unsupported_method_and_version(self):
        members = [Member("ok", b"1"),
                   Member("tok", b"2", method=7, compressed=b"2"),
                   Member("unknown", b"3", method=13, compressed=b"3"),
                   Member("new", b"4", version_needed=(46, 0)),
                   # 4.5 asks only for ZIP64 sizes and offsets, which are read.
                   Member("zip64", b"5", version_needed=(45, 0)),
                   # A later method known and not decoded is named whatever
                   # the version; one that is decoded may need 6.3 (here a
                   # stored block, which Deflate64 has as deflate does).
                   Member("ppmd", b"6", method=98, compressed=b"6", version_needed=(63, 0)),
                   Member("d64", b"7", method=9, compressed=b"\x01\x01\x00\xfe\xff7",
                          version_needed=(63, 0))]
        p = self.write("m.zip", zipbuild.build(members))
        r = run(["-t", p])
        self.assertEqual(r.rc, 1)
        self.assertEqual(r.stderr,
                         "   skipping: %-22s  compression method 7\n" % "tok" +
                         "   skipping: %-22s  compression method 13\n" % "unknown" +
                         "   skipping: %-22s  need PK compat. v4.6 (can do v2.0)\n" % "new" +
                         "   skipping: %-22s  compression method 98 (PPMd) is not supported\n"
                         % "ppmd" +
                         "\n1 archive had warnings but no fatal errors.\n")
        self.assertIn("testing: d64                      OK\n", r.stdout)
        self.assertTrue(r.stdout.endswith(
            "No errors detected in %s for the 3 files tested.\n" % p +
            "4 files skipped because of unsupported compression or encoding.\n"), r)

    def test_zero_files_tested(self):
        p = self.write("m.zip", zipbuild.build([Member("nine", b"3", method=13, compressed=b"3")]))
        r = run(["-t", p])
        self.assertEqual(r.rc, 1)
        self.assertTrue(r.stdout.endswith(
            "Caution:  zero files tested in %s.\n" % p +
            "1 file skipped because of unsupported compression or encoding.\n"), r)

    def test_vms_members(self):
        members = [Member("v42", b"1", version_needed=(42, 2)),
                   Member("v43", b"2", version_needed=(43, 2))]
        p = self.write("v.zip", zipbuild.build(members))
        r = run(["-t", p])
        self.assertTrue(r.stderr.startswith(
            "   skipping: %-22s  need VMS compat. v4.3 (can do v4.2)\n\n" % "v43"), r)
        self.assertIn(announce("testing", "v42") + " OK\n", r.stdout)
        # Extraction asks about the VMS member.
        for answer, written in ((b"y\n", True), (b"n\n", False), (b"", False)):
            with self.subTest(answer=answer):
                if os.path.exists(self.path("v42")):
                    os.remove(self.path("v42"))
                r = run(["v.zip"], cwd=self.tmp, stdin=answer)
                self.assertIn("\nv42:  stored in VMS format.  Extract anyway? (y/n) ", r.stderr)
                self.assertEqual(os.path.exists(self.path("v42")), written)
                self.assertEqual(r.rc, 1)

    def test_local_method_unknown(self):
        # The central header says stored, the local header says tokenized.
        p = self.write("u.zip", zipbuild.build([Member("u.txt", b"abc", local_method=7),
                                                Member("k.txt", b"kept")]))
        r = run(["-t", p])
        self.assertEqual(r.rc, 1)
        self.assertIn(announce("testing", "u.txt"), r.stdout)
        self.assertIn("u.txt:  unknown compression method\n", r.stderr)
        self.assertNotIn("bad CRC", r.stderr)
        r = run(["u.zip"], cwd=self.tmp)
        self.assertEqual(r.rc, 1)
        # The file created before the method was known does not stay behind.
        self.assertFalse(os.path.exists(self.path("u.txt")))
        self.assertTrue(os.path.exists(self.path("k.txt")))

    def test_data_descriptor(self):
        p = self.write("d.zip", zipbuild.build([Member("d.txt", b"described\n", descriptor=True)]))
        r = run(["-p", p])
        self.assertEqual((r.rc, r.out), (0, b"described\n"))


class Blocks(TempDirTest):
    """64 selected members per block; member numbers run on across blocks."""

    def build_n(self, n, **kw):
        members = [Member("m%03d" % i, ("member %d\n" % i).encode()) for i in range(n)]
        return members, self.write("n.zip", zipbuild.build(members, **kw))

    def test_65_and_129_members(self):
        for n in (64, 65, 129):
            with self.subTest(n=n):
                _, p = self.build_n(n)
                r = run(["-t", p])
                self.assertEqual(r.rc, 0)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[1:-1], [announce("testing", "m%03d" % i) + " OK"
                                               for i in range(n)])
                r = run(["-p", p])
                self.assertEqual(r.out, b"".join(b"member %d\n" % i for i in range(n)))

    def test_extraction_across_blocks(self):
        self.build_n(129)
        r = run(["-q", "n.zip"], cwd=self.tmp)
        self.assertEqual(r.rc, 0)
        for i in range(129):
            with open(self.path("m%03d" % i), "rb") as f:
                self.assertEqual(f.read(), b"member %d\n" % i)

    def test_refused_members_take_no_slot(self):
        members = [Member("m%03d" % i, b"x") for i in range(64)]
        members.insert(10, Member("skip", b"s", method=13, compressed=b"s"))
        # The 65th selected member has a wrong offset: it must be reported as
        # file #64, without a re-compensation attempt.
        members.append(Member("last", b"y", offset=3))
        p = self.write("s.zip", zipbuild.build(members))
        r = run(["-t", p])
        # The visit goes on after the wrong signature and meets garbage.
        self.assertGreaterEqual(r.rc, 2)
        self.assertIn("file #64:  bad zipfile offset (local header sig):  3\n", r.stderr)
        self.assertNotIn("re-compensate", r.stderr)
        self.assertEqual(r.stdout.count(" OK\n"), 64)


class Offsets(TempDirTest):
    """Finding the local headers."""

    def test_recompensation_of_the_first_member(self):
        # 500 bytes in front; the member offsets count them, the central
        # directory offset does not, so extra_bytes is 500 but wrong for
        # the members.
        prefix = b"S" * 500
        first = b"first\n" * 200
        second_at = len(Member("a", first).local_header()) + len(first)
        members = [Member("a", first, offset=500),
                   Member("b", b"second\n", offset=500 + second_at)]
        p = self.write("r.zip", prefix + zipbuild.build(members))
        r = run(["-t", p])
        self.assertEqual(r.rc, 2)
        self.assertEqual(r.stderr,
                         "warning [%s]:  extra 500 bytes at beginning or within zipfile\n"
                         "  (attempting to process anyway)\n" % p +
                         "file #0:  bad zipfile offset (local header sig):  1000\n"
                         "  (attempting to re-compensate)\n"
                         "\n1 archive had fatal errors.\n")
        self.assertIn(announce("testing", "a") + " OK\n" + announce("testing", "b") + " OK\n",
                      r.stdout)

    def test_offset_beyond_the_file(self):
        p = self.write("o.zip", zipbuild.build([Member("a", b"1", offset=10**6)]))
        r = run(["-t", p])
        self.assertEqual(r.rc, 3)
        self.assertIn("file #0:  bad zipfile offset (lseek):  999424\n", r.stderr)

    def test_offset_past_2_gib_is_no_negative_offset(self):
        # An offset with the top bit set lies 2 GiB into the file: here past
        # its end, and no seek before its start.
        p = self.write("o.zip", zipbuild.build([Member("a", b"1", offset=0x80000000)]))
        r = run(["-t", p])
        self.assertEqual(r.rc, 3)
        self.assertIn("file #0:  bad zipfile offset (lseek):  2147483648\n", r.stderr)
        self.assertNotIn("seek before", r.stderr)

    def test_local_header_cut_off(self):
        # The second member's local header would lie in the end record.
        size = len(zipbuild.build([Member("a", b"1"), Member("z", b"", offset=0)]))
        p = self.write("c.zip", zipbuild.build([Member("a", b"1"), Member("z", b"", offset=size - 10)]))
        r = run(["-t", p])
        self.assertGreaterEqual(r.rc, 2)
        self.assertIn("file #1:  bad zipfile offset", r.stderr)
        self.assertIn(announce("testing", "a") + " OK\n", r.stdout)


class Patterns(TempDirTest):
    """Selection and the unmatched-pattern cautions."""

    def setUp(self):
        super().setUp()
        self.zip = self.write("p.zip", zipbuild.build(
            [Member("a.txt", b"a"), Member("b.txt", b"b"), Member("README", b"r")]))

    def test_unmatched_include_pattern(self):
        r = run(["-t", self.zip, "a*", "zz*", "qq"])
        self.assertEqual(r.stderr, "caution: filename not matched:  zz*\n"
                                   "caution: filename not matched:  qq\n")
        self.assertTrue(r.stdout.endswith("for the 1 file tested.\n"), r)
        self.assertEqual(r.rc, 0)

    def test_only_excludes(self):
        r = run(["-p", self.zip, "-x", "*.txt", "nomatch"])
        self.assertEqual(r.out, b"r")
        self.assertEqual(r.stderr, "caution: excluded filename not matched:  nomatch\n")

    def test_includes_and_excludes(self):
        r = run(["-p", self.zip, "*.txt", "-x", "b*"])
        self.assertEqual((r.out, r.stderr), (b"a", ""))

    def test_case_rule_for_upper_case_hosts(self):
        p = self.write("u.zip", zipbuild.build([Member("UPPER.TXT", b"u", version_made_by=(20, 0)),
                                                Member("Unix.TXT", b"x", version_made_by=(20, 3))]))
        r = run(["-p", p, "upper.txt", "unix.txt"])
        self.assertEqual(r.out, b"u")
        self.assertIn("caution: filename not matched:  unix.txt\n", r.stderr)


class EndOfDirectory(TempDirTest):

    def test_missing_end_signature_after_central_directory(self):
        # The end record counts one entry fewer than the directory holds:
        # the walk ends on the second central header, not on the record.
        members = [Member("a", b"1"), Member("b", b"2")]
        data = bytearray(zipbuild.build(members, total_entries=1, entries_this_disk=1))
        p = self.write("e.zip", bytes(data))
        r = run(["-t", p])
        self.assertEqual(r.rc, 1)
        self.assertIn("\nnote:  didn't find end-of-central-dir signature at end of central dir.\n" +
                      REPORT, r.stderr)
        self.assertIn("At least one warning-error was detected in %s.\n" % p, r.stdout)

    def test_bad_central_signature(self):
        members = [Member("a", b"1"), Member("b", b"2")]
        data = bytearray(zipbuild.build(members))
        cdir = struct.unpack("<I", data[-6:-2])[0]
        second = cdir + 46 + 1
        data[second:second + 4] = b"XXXX"
        p = self.write("c.zip", bytes(data))
        r = run(["-t", p])
        self.assertEqual(r.rc, 3)
        self.assertIn("error:  expected central file header signature not found (file #1).\n" +
                      REPORT, r.stderr)
        # The member already gathered is still tested.
        self.assertIn(announce("testing", "a") + " OK\n", r.stdout)


def zipcrypto(data, password, check_byte):
    """The traditional ZIP encryption of data with its 12-byte header."""
    def crc_step(c, b):
        return ~zlib.crc32(bytes([b]), ~c & 0xFFFFFFFF) & 0xFFFFFFFF
    keys = [0x12345678, 0x23456789, 0x34567890]

    def update(b):
        keys[0] = crc_step(keys[0], b)
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = crc_step(keys[2], keys[1] >> 24)

    for b in password:
        update(b)
    out = bytearray()
    for p in bytes(range(1, 12)) + bytes([check_byte]) + data:
        t = (keys[2] | 2) & 0xFFFF
        out.append(p ^ (((t * (t ^ 1)) >> 8) & 0xFF))
        update(p)
    return bytes(out)


class Encrypted(TempDirTest):
    """The driver's side of encrypted members: the password outcome."""

    DATA = noise(5000, seed=7)     # spans several input blocks

    def make(self):
        crc = zipbuild.crc32(self.DATA)
        member = Member("s.bin", self.DATA, flags=1,
                        compressed=zipcrypto(self.DATA, b"secret", crc >> 24), method=0)
        return self.write("e.zip", zipbuild.build([member, Member("plain", b"p")]))

    def test_no_password_counts_as_incorrect(self):
        p = self.make()
        r = run_without_terminal(["-t", p, "s.bin"])
        self.assertEqual(r.rc, 1)
        self.assertIn("   skipping: %-22s  incorrect password\n" % "s.bin", r.stderr)
        self.assertTrue(r.stdout.endswith("Caution:  zero files tested in %s.\n" % p +
                                          "1 file skipped because of incorrect password.\n"), r)

    def test_right_password_from_the_terminal(self):
        p = self.make()
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(out)
            os.execv(support.QELVO, [support.QELVO, "-q", p])
        seen = b""
        try:
            while b"password: " not in seen:
                seen += os.read(fd, 1024)
            os.write(fd, b"secret\r")
            while True:
                try:
                    chunk = os.read(fd, 1024)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        with open(os.path.join(out, "s.bin"), "rb") as f:
            self.assertEqual(f.read(), self.DATA)


def run_without_terminal(args):
    env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
    env["TZ"] = "UTC"
    p = subprocess.run([support.QELVO] + args, stdin=subprocess.DEVNULL, capture_output=True,
                       env=env, timeout=60, start_new_session=True)
    return support.Result(p.returncode, p.stdout, p.stderr)


if __name__ == "__main__":
    unittest.main()
