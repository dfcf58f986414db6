"""The short (-l) and verbose (-v) listings of the normal mode."""

import os
import unittest

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import DATA, TESQUIL, TempDirTest, run
from zipbuild import Member, dos_date, dos_time

UNIX = (20, 3)      # version made by: 2.0 on Unix, so names keep their case
FAT = (20, 0)

V_HEAD = (" Length  Method   Size  Ratio   Date    Time   CRC-32     Name (\"^\" ==> case\n"
          " ------  ------   ----  -----   ----    ----   ------     ----   conversion)\n")
V_HEAD_U = (" Length  Method   Size  Ratio   Date    Time   CRC-32     Name\n"
            " ------  ------   ----  -----   ----    ----   ------     ----\n")
L_HEAD = (" Length    Date    Time    Name (\"^\" ==> case\n"
          " ------    ----    ----    ----   conversion)\n")
L_HEAD_U = (" Length    Date    Time    Name\n"
            " ------    ----    ----    ----\n")
V_RULE = " ------          ------  ---                              -------\n"
L_RULE = " ------                    -------\n"
END_SIG_MSG = "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n"
REPORT = ("  (please check that you have transferred or created the zipfile in the\n"
          "  appropriate BINARY mode and that you have compiled qelvo properly)\n")


def raw(name, usize, csize, method=8, **kw):
    """A member with the given sizes and no real data (a listing reads none)."""
    kw.setdefault("version_made_by", UNIX)
    kw.setdefault("crc", 0x12345678)
    return Member(name, b"", method=method, compressed=b"", usize=usize, csize=csize, **kw)


class Listing(TempDirTest):
    def listing(self, members, args=("-v",), **kw):
        p = self.write("t.zip", zipbuild.build(members, **kw))
        r = run(list(args) + [p])
        return p, r

    def member_lines(self, members, args=("-v",)):
        p, r = self.listing(members, ["-qq"] + list(args))
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        return r.stdout.splitlines()

    def test_verbose_listing_whole_output(self):
        members = [
            Member("stored.txt", b"a" * 100, version_made_by=UNIX,
                   mod_date=dos_date(1995, 3, 15), mod_time=dos_time(13, 5, 42)),
            raw("fast.bin", 1000, 456, flags=0x0004, crc=0xDEADBEEF),
            raw("grown", 100, 150, method=10, crc=0),
            raw("secret", 100, 112, method=7, flags=0x0001, crc=0x1),
        ]
        p, r = self.listing(members)
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
            "Archive:  %s\n" % p + V_HEAD +
            "    100  Stored     100   0%  03-15-95  13:05  " +
            "%08x   stored.txt\n" % zipbuild.crc32(b"a" * 100) +
            "   1000  Defl:F     456  54%  06-15-20  12:00  deadbeef   fast.bin\n"
            "    100  Unk:010    150 -50%  06-15-20  12:00  00000000   grown\n"
            "    100  Token      100   0%  06-15-20  12:00  00000001   secret\n" +
            V_RULE +
            "   1300             806  38%                              4      \n")

    def test_short_listing_whole_output(self):
        members = [Member("a.txt", b"hello\n", version_made_by=UNIX),
                   Member("B.TXT", b"x" * 70, version_made_by=FAT,
                          mod_date=dos_date(2000, 1, 2), mod_time=dos_time(3, 4, 5))]
        p, r = self.listing(members, ["-l"])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
            "Archive:  %s\n" % p + L_HEAD +
            "      6  06-15-20  12:00   a.txt\n"
            "     70  01-02-00  03:04  ^b.txt\n" +
            L_RULE +
            "     76                    2      \n")

    def test_factor_texts(self):
        # (uncompressed, compressed as stored, flags, factor text)
        cases = [
            (100, 100, 0, "  0%"),
            (100, 0, 0, " 100%"),           # the field widens
            (100, 150, 0, "-50%"),
            (1000, 544, 0, " 46%"),          # r = 456
            (1000, 546, 0, " 45%"),          # r = 454
            (1000, 1455, 0, "-46%"),         # r = -455
            (3000000, 1000000, 0, " 67%"),   # the large-size branch, r = 667
            (0, 0, 0, "  0%"),
            (0, 5, 0, "  0%"),
            (100, 112, 1, "  0%"),           # encrypted: 12 bytes of header not counted
            (1, 4294967295, 0, "-200000000%"),
        ]
        lines = self.member_lines([raw("m%d" % i, u, c, method=0, flags=f)
                                   for i, (u, c, f, _) in enumerate(cases)])
        for i, (u, c, f, text) in enumerate(cases):
            shown = c - 12 if f & 1 else c
            self.assertEqual(lines[i], "%7d  %-7s%7d %4s  06-15-20  12:00  12345678   m%d"
                             % (u, "Stored", shown, text, i))

    def test_method_names(self):
        cases = [(0, 0, "Stored"), (1, 0, "Shrunk"), (2, 0, "Reduce1"), (3, 0, "Reduce2"),
                 (4, 0, "Reduce3"), (5, 0, "Reduce4"), (6, 6, "Implode"), (7, 0, "Token"),
                 (8, 0, "Defl:N"), (8, 2, "Defl:X"), (8, 4, "Defl:F"), (8, 6, "Defl:S"),
                 (8, 8, "Defl:N"), (9, 0, "Def64:N"), (9, 4, "Def64:F"),
                 (10, 0, "Unk:010"), (12, 0, "BZip2"), (14, 0, "LZMA"), (20, 0, "Zstd"),
                 (93, 0, "Zstd"), (95, 0, "XZ"), (98, 0, "PPMd"), (13, 0, "Unk:013"),
                 (65535, 0, "Unk:65535")]
        lines = self.member_lines([raw("m", 10, 10, method=m, flags=f) for m, f, _ in cases])
        for line, (m, f, name) in zip(lines, cases):
            self.assertTrue(line.startswith("     10  %-7s" % name), (m, f, line))

    def test_dates_are_shown_as_stored(self):
        cases = [
            (dos_date(2000, 1, 1), dos_time(0, 0, 0), "01-01-00  00:00"),   # year field 20
            (dos_date(1980, 12, 31), dos_time(23, 59, 59), "12-31-80  23:59"),
            (dos_date(2099, 7, 4), dos_time(9, 30, 0), "07-04-99  09:30"),
            ((15 << 9) | (13 << 5) | 0, (31 << 11) | (63 << 5), "13-00-95  31:63"),
            ((15 << 9) | (0 << 5) | 31, 0, "00-31-95  00:00"),
        ]
        lines = self.member_lines([raw("d", 1, 1, method=0, mod_date=d, mod_time=t)
                                   for d, t, _ in cases])
        for line, (d, t, text) in zip(lines, cases):
            self.assertEqual(line[30:45], text, line)
        lines = self.member_lines([raw("d", 1, 1, method=0, mod_date=d, mod_time=t)
                                   for d, t, _ in cases], ["-l"])
        for line, (d, t, text) in zip(lines, cases):
            self.assertEqual(line[9:24], text, line)

    def test_names_with_control_and_high_bytes(self):
        lines = self.member_lines([raw(b"a\tb", 1, 1, method=0),
                                   raw(b"caf\xe9\x7f", 1, 1, method=0),
                                   raw(b"\x1b[1m\x01", 1, 1, method=0)], ["-l"])
        self.assertEqual([line[27:] for line in lines], ["a^Ib", "caf\xe9^?", "^[[1m^A"])

    def test_case_mark_and_U(self):
        members = [raw("UPPER.TXT", 1, 1, method=0, version_made_by=FAT),
                   raw("Mixed.Txt", 1, 1, method=0, version_made_by=UNIX),
                   # A label from a FAT host keeps its case.
                   raw("LABEL", 0, 0, method=0, version_made_by=FAT, external_attr=0x08)]
        p, r = self.listing(members, ["-l"])
        self.assertEqual(r.stdout.splitlines()[3:6], [
            "      1  06-15-20  12:00  ^upper.txt",
            "      1  06-15-20  12:00   Mixed.Txt",
            "      0  06-15-20  12:00   LABEL"])
        p, r = self.listing(members, ["-lU"])
        self.assertEqual(r.stdout, "Archive:  %s\n" % p + L_HEAD_U +
                         "      1  06-15-20  12:00   UPPER.TXT\n"
                         "      1  06-15-20  12:00   Mixed.Txt\n"
                         "      0  06-15-20  12:00   LABEL\n" + L_RULE +
                         "      2                    3      \n")
        p, r = self.listing(members, ["-vU"])
        self.assertTrue(r.stdout.startswith("Archive:  %s\n" % p + V_HEAD_U), r)

    def test_member_comments_and_quiet_levels(self):
        members = [raw("a", 5, 5, method=0, comment=b"first\r\ncomment"),
                   raw("b", 7, 7, method=0)]
        p, r = self.listing(members, ["-l"])
        self.assertEqual(r.stdout, "Archive:  %s\n" % p + L_HEAD +
                         "      5  06-15-20  12:00   a\nfirst\ncomment\n"
                         "      7  06-15-20  12:00   b\n" + L_RULE +
                         "     12                    2      \n")
        # -q: no "Archive:" line and no comments; heading and totals stay.
        p, r = self.listing(members, ["-lq"])
        self.assertEqual(r.stdout, L_HEAD +
                         "      5  06-15-20  12:00   a\n"
                         "      7  06-15-20  12:00   b\n" + L_RULE +
                         "     12                    2      \n")
        # -qq: member lines only.
        p, r = self.listing(members, ["-vqq"])
        self.assertEqual(r.stdout,
                         "      5  Stored       5   0%  06-15-20  12:00  12345678   a\n"
                         "      7  Stored       7   0%  06-15-20  12:00  12345678   b\n")
        self.assertEqual(r.rc, 0)

    def test_zipfile_comment_comes_before_the_listing(self):
        p, r = self.listing([raw("a", 1, 1, method=0)], ["-l"], comment=b"zip note")
        self.assertEqual(r.stdout, "Archive:  %s\nzip note\n" % p + L_HEAD +
                         "      1  06-15-20  12:00   a\n" + L_RULE +
                         "      1                    1      \n")

    def test_patterns(self):
        members = [raw("doc/read.me", 10, 5, method=8),
                   raw("doc/big.txt", 1000, 10, method=8),
                   raw("src/main.c", 300, 100, method=8, comment=b"skipped comment"),
                   raw("LOUD.C", 20, 20, method=0, version_made_by=FAT)]
        cases = [
            # words after the zipfile name, names listed
            (["doc/*"], ["doc/read.me", "doc/big.txt"]),
            (["*", "-x", "*.txt"], ["doc/read.me", "src/main.c", "^loud.c"]),
            (["-x", "doc/*"], ["src/main.c", "^loud.c"]),
            (["doc/*", "-x", "doc/*"], []),
            (["nothing"], []),
            # A name converted to lower case also matches without regard to case.
            (["LOUD.c"], ["^loud.c"]),
            (["*.C"], ["^loud.c"]),
            (["src/MAIN.C"], []),
        ]
        p = self.write("t.zip", zipbuild.build(members))
        for words, names in cases:
            with self.subTest(words=words):
                r = run(["-lq", p] + words)
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                lines = r.stdout.splitlines()
                self.assertEqual([line[26:].lstrip(" ") for line in lines[2:-2]], names)
                total = sum(m.usize for m in members if
                            ("^" + m.name.decode().lower() if m.version_made_by == FAT
                             else m.name.decode()) in names)
                self.assertEqual(lines[-1], "%7d                    %-7d" % (total, len(names)))
        # The comment of a member that is not listed is skipped.
        r = run(["-l", p, "doc/*"])
        self.assertNotIn("skipped comment", r.stdout)
        r = run(["-l", p, "src/*"])
        self.assertIn("   src/main.c\nskipped comment\n", r.stdout)
        r = run(["-v", p, "nothing"])
        self.assertEqual(r.stdout.splitlines()[-1],
                         "      0               0   0%                              0      ")

    def test_end_signature_missing_after_the_last_entry(self):
        # The end record counts one entry fewer than the directory holds.
        members = [raw("a", 1, 1, method=0), raw("b", 2, 2, method=0)]
        p, r = self.listing(members, ["-l"], total_entries=1, entries_this_disk=1)
        self.assertEqual(r.rc, 1)
        self.assertEqual(r.stdout, "Archive:  %s\n" % p + L_HEAD +
                         "      1  06-15-20  12:00   a\n" + L_RULE +
                         "      1                    1      \n")
        self.assertTrue(r.stderr.startswith(END_SIG_MSG), r)

    def test_central_signature_missing_part_way(self):
        # The end record claims one entry more than there are.
        members = [raw("a", 1, 1, method=0), raw("b", 2, 2, method=0)]
        p, r = self.listing(members, ["-l"], total_entries=3, entries_this_disk=3)
        self.assertEqual(r.rc, 3)
        self.assertEqual(r.stdout, "Archive:  %s\n" % p + L_HEAD +
                         "      1  06-15-20  12:00   a\n"
                         "      2  06-15-20  12:00   b\n")
        self.assertTrue(r.stderr.startswith(
            "error:  expected central file header signature not found (file #2).\n" + REPORT), r)

    def test_central_directory_cut_short(self):
        # The directory ends inside the second header: the end of the file.
        members = [raw("a", 1, 1, method=0), raw("b" * 40, 2, 2, method=0)]
        data = zipbuild.build(members)
        start = data.index(b"PK\x01\x02")
        cut = data.rindex(b"b" * 40) + 10
        p = self.write("t.zip", data[:cut] + zipbuild.end_record(
            entries_this_disk=2, total_entries=2, cdir_size=cut - start, cdir_offset=start))
        r = run(["-l", p])
        self.assertEqual(r.rc, 51)
        self.assertIn("      1  06-15-20  12:00   a\n", r.stdout)
        # The end of the file is met at the final signature, after the totals.
        self.assertTrue(r.stdout.endswith(L_RULE + "      3                    2      \n"), r)

    def test_long_name_is_truncated_with_a_warning(self):
        name = "n" * 90
        p, r = self.listing([raw(name, 1, 1, method=0), raw("b", 2, 2, method=0)], ["-l"])
        self.assertEqual(r.rc, 1)
        self.assertEqual(r.stdout.splitlines()[3:5], [
            "      1  06-15-20  12:00   " + "n" * 80,
            "      2  06-15-20  12:00   b"])
        self.assertTrue(r.stderr.startswith("warning:  filename too long--truncating.\n"
                                            "[ %s ]\n" % ("n" * 80)), r)


class RealArchive(unittest.TestCase):
    """An archive written by 7-Zip: two encrypted members on a Unix host,
    with extra fields (sizes and CRCs as its maker recorded them)."""

    ZIP = os.path.join(DATA, "listing", "mixed-methods.zip")

    def test_both_listings(self):
        r = run(["-v", self.ZIP])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "Archive:  %s\n" % self.ZIP + V_HEAD +
                         "  20678  Defl:N    7615  63%  01-02-24  03:04  db8260c2   crlf.txt\n"
                         "   2385  Stored    2385   0%  01-02-24  03:04  e5962ec0   small.txt\n" +
                         V_RULE +
                         "  23063           10000  57%                              2      \n")
        # From its directory, so that the name is short enough for the
        # header line's long form.
        r = run(["-l", "mixed-methods.zip"], prog=TESQUIL, cwd=os.path.dirname(self.ZIP))
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
                         "Archive:  mixed-methods.zip   10304 bytes   2 files\n" +
                         "-rw-r--r--  6.3 unx   20678 Bx    7627 defN  2-Jan-124 03:04 crlf.txt\n"
                         "-rw-r--r--  6.3 unx    2385 Bx    2397 stor  2-Jan-124 03:04 small.txt\n"
                         "2 files, 23063 bytes uncompressed, 10000 bytes compressed:  56.6%\n")


if __name__ == "__main__":
    unittest.main()
