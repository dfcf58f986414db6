"""Extracted files on disk: dates in two time zones, the read-only
attribute, and line-end conversion with -a and -aa."""

import calendar
import os
import stat
import unittest
import zipfile

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import TempDirTest, run
from zipbuild import Member


class Dates(TempDirTest):
    """The DOS date and time of a member, read as local time."""

    MOMENTS = [(1980, 1, 1, 0, 0, 0), (1995, 3, 15, 12, 0, 0), (2000, 2, 29, 23, 59, 58),
               (2020, 7, 4, 8, 30, 10), (2037, 12, 31, 23, 59, 58), (2099, 6, 1, 1, 2, 4)]

    def make(self):
        with zipfile.ZipFile(self.path("d.zip"), "w") as z:
            for i, moment in enumerate(self.MOMENTS):
                z.writestr(zipfile.ZipInfo("f%d" % i, moment), b"%d\n" % i)

    def check_zone(self, tz, west_seconds):
        self.make()
        r = run(["-q", "-o", "d.zip"], cwd=self.tmp, env={"TZ": tz})
        self.assertEqual((r.rc, r.stderr), (0, ""))
        for i, moment in enumerate(self.MOMENTS):
            with self.subTest(tz=tz, moment=moment):
                st = os.stat(self.path("f%d" % i))
                self.assertEqual(int(st.st_mtime), calendar.timegm(moment + (0, 0, 0)) + west_seconds)
                with open(self.path("f%d" % i), "rb") as f:
                    self.assertEqual(f.read(), b"%d\n" % i)

    def test_utc(self):
        self.check_zone("UTC", 0)

    def test_zone_east_of_utc(self):
        # A zone without daylight-saving time, three hours east.
        self.check_zone("XST-3", -3 * 3600)

    def test_update_compares_in_the_local_zone(self):
        self.make()
        run(["-q", "d.zip"], cwd=self.tmp, env={"TZ": "XST-3"})
        # Extracted with the same zone, the files are as new as the members.
        r = run(["-u", "d.zip"], cwd=self.tmp, env={"TZ": "XST-3"})
        self.assertEqual((r.rc, r.stdout, r.stderr), (0, "Archive:  d.zip\n", ""))


class Attributes(TempDirTest):

    def test_read_only_member(self):
        members = [Member("ro.txt", b"locked\n", version_made_by=(20, 0), external_attr=0x01),
                   Member("rw.txt", b"open\n", version_made_by=(20, 0), external_attr=0x20)]
        zipbuild.write(self.path("a.zip"), members)
        r = run(["-q", "a.zip"], cwd=self.tmp)
        self.assertEqual(r.rc, 0, r)
        self.assertFalse(os.stat(self.path("ro.txt")).st_mode & stat.S_IWUSR)
        self.assertTrue(os.stat(self.path("rw.txt")).st_mode & stat.S_IWUSR)
        # Extracting again over the read-only file replaces it.
        r = run(["-qo", "a.zip"], cwd=self.tmp)
        self.assertEqual(r.rc, 0, r)
        with open(self.path("ro.txt"), "rb") as f:
            self.assertEqual(f.read(), b"locked\n")


class LineEnds(TempDirTest):

    def test_text_members_with_a_and_every_member_with_aa(self):
        text = b"one\r\ntwo\nthree\rfour"
        members = [Member("t.txt", text, internal_attr=1), Member("b.bin", text)]
        zipbuild.write(self.path("a.zip"), members)
        converted = b"one\r\ntwo\r\nthree\r\nfour"
        for opts, t_want, b_want in ((["-a"], converted, text), (["-aa"], converted, converted),
                                     ([], text, text), (["-a", "-b"], text, text)):
            with self.subTest(opts=opts):
                r = run(["-qo"] + opts + ["a.zip"], cwd=self.tmp)
                # The CRC is of the stored bytes, so no message.
                self.assertEqual((r.rc, r.stderr), (0, ""))
                with open(self.path("t.txt"), "rb") as f:
                    self.assertEqual(f.read(), t_want)
                with open(self.path("b.bin"), "rb") as f:
                    self.assertEqual(f.read(), b_want)

    def test_announcement_tags_on_extraction(self):
        members = [Member("t.txt", b"x\n", internal_attr=1), Member("b.bin", b"x"),
                   Member("e.txt", b"")]
        zipbuild.write(self.path("a.zip"), members)
        r = run(["-a", "a.zip"], cwd=self.tmp)
        self.assertEqual(r.stdout, "Archive:  a.zip\n"
                         " extracting: t.txt                   [text]  \n"
                         " extracting: b.bin                   [binary]\n"
                         " extracting: e.txt                   [empty] \n")

    def test_cr_lf_pair_split_at_the_chunk_boundary(self):
        # The CR is the last byte of the first 32768-byte chunk.
        data = b"x" * 32767 + b"\r\n" + b"y\n" * 10
        zipbuild.write(self.path("a.zip"), [Member("s.txt", data)])
        r = run(["-qaa", "a.zip"], cwd=self.tmp)
        self.assertEqual(r.rc, 0)
        with open(self.path("s.txt"), "rb") as f:
            self.assertEqual(f.read(), b"x" * 32767 + b"\r\n" + b"y\r\n" * 10)

    def test_cr_ending_one_member_and_lf_starting_the_next(self):
        zipbuild.write(self.path("a.zip"), [Member("1", b"a\r"), Member("2", b"\nb")])
        r = run(["-c", "-q", "-aa", "a.zip"], cwd=self.tmp)
        self.assertEqual((r.rc, r.out), (0, b"a\r\n\r\nb"))


if __name__ == "__main__":
    unittest.main()
