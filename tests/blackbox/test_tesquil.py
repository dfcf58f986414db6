"""Tesquil mode: the formats, the header and totals lines, the zipfile
report, the verbose entry reports and the pattern cautions."""

import os
import re
import unittest

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import QELVO, TESQUIL, TempDirTest, run
from zipbuild import Member, dos_date, dos_time

END_SIG_MSG = "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n"
OS2_EA = bytes([0x09, 0x00, 0x0C, 0x00, 0x34, 0x12, 0x00, 0x00]) + b"e" * 12


def unix(name, data=b"", mode=0o100644, **kw):
    kw.setdefault("version_made_by", (23, 3))
    return Member(name, data, external_attr=mode << 16, **kw)


def raw(name, usize, csize, method=0, **kw):
    kw.setdefault("version_made_by", (20, 3))
    kw.setdefault("external_attr", 0o100644 << 16)
    return Member(name, b"", method=method, compressed=b"", usize=usize, csize=csize,
                  crc=0x12345678, **kw)


def sample_members():
    return [
        unix("a.txt", b"hello hello hello\n" * 5, method=8, internal_attr=1,
             comment=b"member\r\nnote"),
        Member("B.EXE", b"MZ" * 40, version_made_by=(20, 0), external_attr=0x21,
               extra_central=OS2_EA),
    ]


class Tesquil(TempDirTest):
    def archive(self, members, name="t.zip", **kw):
        data = zipbuild.build(members, **kw)
        self.write(name, data)
        return name, len(data)

    def tq(self, args, **kw):
        """Run tesquil in the scratch directory, so that zipfile names are short."""
        return run(args, prog=TESQUIL, cwd=self.tmp, **kw)

    def test_default_is_short_format_with_header_and_totals(self):
        name, size = self.archive(sample_members())
        r = self.tq([name])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
            "Archive:  t.zip   %d bytes   2 files\n" % size +
            "-rw-r--r--  2.3 unx      90 t- defN 15-Jun-120 12:00 a.txt\n"
            "-r-xa--     2.0 fat      80 bx stor 15-Jun-120 12:00 B.EXE\n"
            "2 files, 170 bytes uncompressed, 95 bytes compressed:  44.1%\n")

    def test_medium_and_long_formats(self):
        name, size = self.archive(sample_members())
        r = self.tq(["-m", name])
        self.assertEqual(r.stdout.splitlines()[1:3], [
            "-rw-r--r--  2.3 unx      90 t- 83% defN 15-Jun-120 12:00 a.txt",
            "-r-xa--     2.0 fat      80 bx  0% stor 15-Jun-120 12:00 B.EXE"])
        r = self.tq(["-l", name])
        self.assertEqual(r.stdout.splitlines()[1:3], [
            "-rw-r--r--  2.3 unx      90 t-      15 defN 15-Jun-120 12:00 a.txt",
            "-r-xa--     2.0 fat      80 bx      80 stor 15-Jun-120 12:00 B.EXE"])

    def test_flag_letters(self):
        cases = [
            # (flags, internal text bit, extra field, letters)
            (0x0009, 1, b"", "Tl"),
            (0x0001, 0, b"", "B-"),
            (0x0000, 1, b"", "t-"),
            (0x0000, 0, b"\x01\x00\x00\x00", "bx"),
            (0x0008, 0, b"\x01\x00\x00\x00", "bX"),
            (0x0009, 0, b"\x01\x00\x00\x00", "BX"),
        ]
        members = [raw("m%d" % i, 100, 112, flags=f, internal_attr=t, extra_central=x,
                       comment=b"c" * i)
                   for i, (f, t, x, _) in enumerate(cases)]
        name, _ = self.archive(members)
        r = self.tq(["-s", name])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        lines = r.stdout.splitlines()[1:-1]
        self.assertEqual([line[28:30] for line in lines], [c[3] for c in cases])
        # The names after the extra fields and comments that were stepped over.
        self.assertEqual([line.split()[-1] for line in lines], ["m%d" % i for i in range(6)])

    def test_encrypted_sizes(self):
        name, _ = self.archive([raw("e", 100, 150, flags=1), raw("p", 100, 150)])
        r = self.tq(["-m", name])
        self.assertEqual(r.stdout.splitlines()[1:], [
            "-rw-r--r--  2.0 unx     100 B--37% stor 15-Jun-120 12:00 e",
            "-rw-r--r--  2.0 unx     100 b--49% stor 15-Jun-120 12:00 p",
            "2 files, 200 bytes uncompressed, 288 bytes compressed:  -44.0%"])
        r = self.tq(["-l", name])
        self.assertEqual(r.stdout.splitlines()[1],
                         "-rw-r--r--  2.0 unx     100 B-     150 stor 15-Jun-120 12:00 e")

    def test_totals_lines(self):
        cases = [
            ([raw("a", 1000, 456)], "1 file, 1000 bytes uncompressed, 456 bytes compressed:  54.4%"),
            ([raw("a", 100, 150)], "1 file, 100 bytes uncompressed, 150 bytes compressed:  -50.0%"),
            ([raw("a", 0, 0), raw("b", 0, 0)],
             "2 files, 0 bytes uncompressed, 0 bytes compressed:  0.0%"),
            ([raw("a", 3000000, 1000000), raw("b", 1, 1)],
             "2 files, 3000001 bytes uncompressed, 1000001 bytes compressed:  66.7%"),
        ]
        for members, line in cases:
            with self.subTest(line=line):
                name, _ = self.archive(members)
                r = self.tq(["-t", name])
                self.assertEqual(r.stdout, line + "\n")

    def test_header_line_forms(self):
        cases = [
            ("a" * 34 + ".zip", [raw("x", 1, 1)], "Archive:  %s   %d bytes   1 file"),
            ("a" * 34 + ".zip", [raw("x", 1, 1), raw("y", 1, 1)],
             "Archive:  %s   %d bytes   2 files"),
            ("a" * 35 + ".zip", [raw("x", 1, 1)], "Archive:  %s   %d   1"),
            ("a" * 35 + ".zip", [raw("x", 1, 1), raw("y", 1, 1)], "Archive:  %s   %d   2"),
        ]
        for zname, members, form in cases:
            with self.subTest(length=len(zname), members=len(members)):
                _, size = self.archive(members, name=zname)
                r = self.tq(["-h", zname])
                self.assertEqual(r.stdout, form % (zname, size) + "\n")

    def test_option_combinations(self):
        name, size = self.archive(sample_members(), comment=b"the comment")
        header = "Archive:  t.zip   %d bytes   2 files\n" % size
        short = ("-rw-r--r--  2.3 unx      90 t- defN 15-Jun-120 12:00 a.txt\n"
                 "-r-xa--     2.0 fat      80 bx stor 15-Jun-120 12:00 B.EXE\n")
        totals = "2 files, 170 bytes uncompressed, 95 bytes compressed:  44.1%\n"
        cases = [
            ([name], header + short + totals),
            (["-s", name, "*.txt"], short.splitlines(True)[0]),
            (["-s", "-h", "-t", name, "*.txt"],
             header + short.splitlines(True)[0] +
             "1 file, 90 bytes uncompressed, 15 bytes compressed:  83.3%\n"),
            (["-1", "-h", "-t", "-z", name], "a.txt\nB.EXE\n"),
            (["-2", "-h", name], header + "a.txt\nB.EXE\n"),
            (["-2", "-z", "-t", name], "the comment\na.txt\nB.EXE\n" + totals),
            (["-h", name], header),
            (["-t", name], totals),
            (["-hz", name], header + "the comment\n"),
            (["-z", name], header + "the comment\n" + short + totals),
            (["--v", name], header + short + totals),
            (["-s-h", name], short + totals),
            (["-s-", "-h", name], short + totals),
            (["-m-t", name, "B*"],
             "-r-xa--     2.0 fat      80 bx  0% stor 15-Jun-120 12:00 B.EXE\n"),
            (["-Z", "-1", name], "a.txt\nB.EXE\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                prog = QELVO if args[0] == "-Z" else TESQUIL
                r = run(args, prog=prog, cwd=self.tmp)
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                self.assertEqual(r.stdout, out)
        # The environment's words come first.
        r = self.tq([name], env={"TESQUIL": "-1"})
        self.assertEqual(r.stdout, "a.txt\nB.EXE\n")

    def test_verbose_report(self):
        name, size = self.archive(sample_members(), comment=b"zip comment")
        r = self.tq(["-v", name])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
            "Archive:  t.zip   332 bytes   2 files\n"
            "\n"
            "End-of-central-directory record:\n"
            "-------------------------------\n"
            "\n"
            "  Actual offset of end-of-central-dir record:         299 (0000012Bh)\n"
            "  Expected offset of end-of-central-dir record:       299 (0000012Bh)\n"
            "  (based on the length of the central directory and its expected offset)\n"
            "\n"
            "  This zipfile constitutes the sole disk of a single-part archive; its\n"
            "  central directory contains 2 entries.  The central directory is 134\n"
            "  (00000086h) bytes long, and its (expected) offset in bytes from the\n"
            "  beginning of the zipfile is 165 (000000A5h).\n"
            "\n"
            "  The zipfile comment is 11 bytes long and contains the following text:\n"
            "\n"
            "======================== zipfile comment begins ==========================\n"
            "zip comment\n"
            "========================= zipfile comment ends ===========================\n"
            "\f\n"
            "Central directory entry #0:\n"
            "---------------------------\n"
            "\n"
            "  a.txt\n"
            "\n"
            "  host operating system (created on):               Unix\n"
            "  version of encoding software:                     2.3\n"
            "  minimum operating system compatibility required:  MS-DOS, OS/2 or NT FAT\n"
            "  minimum software version required to extract:     2.0\n"
            "  compression method:                               deflated\n"
            "  compression sub-type (deflation):                 normal\n"
            "  file security status:                             not encrypted\n"
            "  extended local header:                            no\n"
            "  file last modified on:                            2020 Jun 15 12:00:00\n"
            "  32-bit CRC value (hex):                           ddf8098b\n"
            "  compressed size:                                  15 bytes\n"
            "  uncompressed size:                                90 bytes\n"
            "  length of filename:                               5 characters\n"
            "  length of extra field:                            0 bytes\n"
            "  length of file comment:                           12 characters\n"
            "  disk number on which file begins:                 disk 0\n"
            "  apparent file type:                               text\n"
            "  Unix file attributes (100644 octal):              -rw-r--r--\n"
            "  MS-DOS file attributes (00 hex):                  none\n"
            "  offset of local header from start of archive:     0 (00000000h) bytes\n"
            "\n"
            "------------------------- file comment begins ----------------------------\n"
            "member\n"
            "note\n"
            "-------------------------- file comment ends -----------------------------\n"
            "\f\n"
            "Central directory entry #1:\n"
            "---------------------------\n"
            "\n"
            "  B.EXE\n"
            "\n"
            "  host operating system (created on):               MS-DOS, OS/2 or NT FAT\n"
            "  version of encoding software:                     2.0\n"
            "  minimum operating system compatibility required:  MS-DOS, OS/2 or NT FAT\n"
            "  minimum software version required to extract:     2.0\n"
            "  compression method:                               none (stored)\n"
            "  file security status:                             not encrypted\n"
            "  extended local header:                            no\n"
            "  file last modified on:                            2020 Jun 15 12:00:00\n"
            "  32-bit CRC value (hex):                           295c4fb7\n"
            "  compressed size:                                  80 bytes\n"
            "  uncompressed size:                                80 bytes\n"
            "  length of filename:                               5 characters\n"
            "  length of extra field:                            20 bytes\n"
            "  length of file comment:                           0 characters\n"
            "  disk number on which file begins:                 disk 0\n"
            "  apparent file type:                               binary\n"
            "  non-MSDOS external file attributes:               000000 hex\n"
            "  MS-DOS file attributes (21 hex):                  rdo arc\n"
            "  offset of local header from start of archive:     50 (00000032h) bytes\n"
            "\n"
            "  This file has 4660 bytes of OS/2 EA's in the local extra field.\n"
            "  (May not match OS/2 \"dir\" amount due to storage method.)\n"
            "\n"
            "  There is no file comment.\n"
            "\n")
        # With -t the totals follow the last entry.
        r = self.tq(["-vt", name])
        self.assertTrue(r.stdout.endswith(
            "  There is no file comment.\n"
            "2 files, 170 bytes uncompressed, 95 bytes compressed:  44.1%\n\n"), r)

    def test_verbose_extra_fields_and_missing_comment(self):
        cases = [
            (OS2_EA[:8], "\n  This file has 4660 bytes of OS/2 EA's in the local extra field.\n"
                         "  (May not match OS/2 \"dir\" amount due to storage method.)\n\n"),
            (OS2_EA[:7], "\n  There is an unknown extra field (skipping).\n"),
            (b"\x0a\x00\x04\x00abcd", "\n  There is an unknown extra field (skipping).\n"),
            (b"", "\n"),
        ]
        for extra, text in cases:
            with self.subTest(extra=extra):
                name, _ = self.archive([raw("a", 1, 1, extra_central=extra), raw("b", 1, 1)])
                r = self.tq(["-v", name])
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                first = r.stdout.split("\f\n")[1]
                self.assertTrue(first.endswith(
                    "  offset of local header from start of archive:     0 (00000000h) bytes\n"
                    + text + "  There is no file comment.\n"), first)

    def test_verbose_report_of_a_multi_part_archive_and_no_comment(self):
        name, size = self.archive([raw("a", 1, 1)], this_disk=1, cdir_start_disk=1)
        r = self.tq(["-v", name])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertIn(
            "  This zipfile constitutes disk 1 of a multi-part archive.  The central\n"
            "  directory starts on disk 1; 1 of its entries is contained within\n"
            "  this zipfile, out of a total of 1 entry.  The entire central\n"
            "  directory is 47 (0000002Fh) bytes long, and its offset in bytes from\n"
            "  the beginning of the zipfile in which it begins is 31 (0000001Fh).\n\n"
            "  There is no zipfile comment.\n\f\n", r.stdout)
        name, size = self.archive([raw("a", 1, 1), raw("b", 1, 1)], this_disk=3,
                                  cdir_start_disk=3, entries_this_disk=2, total_entries=2)
        r = self.tq(["-v", name])
        self.assertIn("  directory starts on disk 3; 2 of its entries are contained within\n"
                      "  this zipfile, out of a total of 2 entries.  The entire central\n",
                      r.stdout)

    def test_verbose_extra_bytes_in_front(self):
        name, size = self.archive([raw("a", 1, 1)], prefix=b"S" * 1000)
        r = self.tq(["-v", name])
        self.assertEqual(r.rc, 1)
        self.assertIn("  Actual offset of end-of-central-dir record:        1078 (00000436h)\n"
                      "  Expected offset of end-of-central-dir record:        78 (0000004Eh)\n",
                      r.stdout)
        self.assertIn("  offset of local header from start of archive:     0 (00000000h) bytes\n",
                      r.stdout)
        self.assertTrue(r.stderr.startswith("warning [t.zip]:  extra 1000 bytes"), r)

    def test_truncated_zipfile_comment(self):
        data = zipbuild.build([raw("a", 1, 1)], comment=b"short", comment_length=50)
        self.write("t.zip", data)
        r = self.tq(["-v", "t.zip"])
        self.assertIn("  The zipfile comment is 50 bytes long and contains the following text:\n\n"
                      "======================== zipfile comment begins ==========================\n"
                      "short"
                      "========================= zipfile comment ends ===========================\n"
                      "\n  The zipfile comment is truncated.\n", r.stdout)
        r = self.tq(["-z", "t.zip"])
        self.assertIn("\ncaution:  zipfile comment truncated\n", r.stderr)

    def test_unmatched_pattern_cautions(self):
        members = [raw("a.txt", 1, 1), raw("b.txt", 1, 1), raw("c.dat", 1, 1)]
        name, _ = self.archive(members)
        cases = [
            (["*.txt", "a*"], ["a.txt", "b.txt"], "caution: filename not matched:  a*\n"),
            (["a*", "*.txt"], ["a.txt", "b.txt"], ""),
            (["nothing", "c*"], ["c.dat"], "caution: filename not matched:  nothing\n"),
            (["*.txt", "-x", "c*", "b*"], ["a.txt"],
             "caution: excluded filename not matched:  c*\n"),
            (["-x", "*.dat", "z*"], ["a.txt", "b.txt"],
             "caution: excluded filename not matched:  z*\n"),
            (["A.TXT", "-x", "B*"], [],
             "caution: filename not matched:  A.TXT\n"
             "caution: excluded filename not matched:  B*\n"),
        ]
        for words, names, cautions in cases:
            with self.subTest(words=words):
                r = self.tq(["-1", name] + words)
                self.assertEqual(r.stdout.splitlines(), names)
                self.assertEqual(r.stderr, cautions)
                self.assertEqual(r.rc, 0)

    def test_end_signature_missing(self):
        name, _ = self.archive([raw("a", 10, 5), raw("b", 2, 2)], total_entries=1,
                               entries_this_disk=1)
        r = self.tq(["-t", name, "zz"])
        self.assertEqual(r.rc, 1)
        self.assertEqual(r.stdout, "0 files, 0 bytes uncompressed, 0 bytes compressed:  0.0%\n")
        self.assertTrue(r.stderr.startswith(END_SIG_MSG + "caution: filename not matched:  zz\n"),
                        r)

    def test_central_signature_missing(self):
        name, _ = self.archive([raw("a", 10, 5)], total_entries=2, entries_this_disk=2)
        r = self.tq(["-1", name])
        self.assertEqual(r.rc, 3)
        self.assertEqual(r.stdout, "a\n")
        self.assertTrue(r.stderr.startswith(
            "error:  expected central file header signature not found (file #1).\n\n"), r)

    def test_names_are_shown_as_stored_and_labels(self):
        members = [
            raw("UPPER.TXT", 1, 1, version_made_by=(20, 0), external_attr=0x20),
            raw("DISK0001.LBL", 0, 0, version_made_by=(20, 0), external_attr=0x08),
            raw("UNIX0001.LBL", 0, 0, version_made_by=(20, 3), external_attr=0x08),
            raw("tab\there", 1, 1),
        ]
        name, _ = self.archive(members)
        r = self.tq(["-1", name])
        self.assertEqual(r.stdout, "UPPER.TXT\nDISK0001LBL\nUNIX0001.LBL\ntab^Ihere\n")
        # Matching is always with case.
        r = self.tq(["-1", name, "upper*"])
        self.assertEqual(r.stdout, "")
        r = self.tq(["-s", name, "DISK*"])
        self.assertEqual(r.stdout,
                         "Vrw----     2.0 fat       0 b- stor 15-Jun-120 12:00 DISK0001LBL\n")

    def test_what_the_zipfile_handling_prints_around_the_report(self):
        # An empty archive in the verbose format: the indented note after the
        # end-record report, and no blank line of a member report after it.
        name, _ = self.archive([])
        r = self.tq(["-v", name])
        self.assertEqual(r.rc, 1)
        self.assertTrue(r.stdout.endswith(
            "  There is no zipfile comment.\n\n  Empty zipfile.\n"), r)
        # A file without an end record is named on its own line only when
        # the header line, which would name it, is off.
        self.write("junk.zip", b"x" * 3000)
        not_found = "  End-of-central-directory signature not found.  Either this file is not\n"
        for args, prefix in [(["junk.zip"], ""), (["-1", "junk.zip"], "[junk.zip]\n"),
                             (["-h", "junk.zip"], ""), (["-2", "junk.zip"], "[junk.zip]\n")]:
            with self.subTest(args=args):
                r = self.tq(args)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(prefix + not_found), r)
                self.assertEqual(r.rc, 9)

    def test_only_header_and_totals_for_lflag_zero_read_every_entry(self):
        members = [raw("a", 10, 5, extra_central=b"\x01\x00\x02\x00xy", comment=b"c1"),
                   raw("b", 20, 5, comment=b"c2")]
        name, size = self.archive(members)
        r = self.tq(["-ht", name])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(r.stdout, "Archive:  t.zip   %d bytes   2 files\n" % size +
                         "2 files, 30 bytes uncompressed, 10 bytes compressed:  66.7%\n")


class Agreement(TempDirTest):
    """`qelvo -v` and `tesquil -v` of one archive show the same numbers."""

    def test_verbose_listings_agree(self):
        members = [
            unix("text.txt", b"to be or not to be\n" * 40, method=8, level=9,
                 mod_date=dos_date(1999, 12, 31), mod_time=dos_time(23, 58, 30)),
            Member("STORED.BIN", bytes(range(256)), version_made_by=(20, 0),
                   mod_date=dos_date(2004, 2, 29), mod_time=dos_time(7, 1, 0)),
            raw("fast", 3000000, 1000000, method=8, flags=0x0004,
                mod_date=dos_date(1980, 1, 1), mod_time=0),
            raw("secret", 500, 300, method=8, flags=0x0001),
            raw("weird", 10, 10, method=10, mod_date=dos_date(2107, 11, 30)),
            raw("imploded", 4000, 2000, method=6, flags=0x0006),
        ]
        p = self.write("agree.zip", zipbuild.build(members))
        q = run(["-v", p])
        t = run(["-v", p], prog=TESQUIL)
        self.assertEqual((q.rc, t.rc), (0, 0))

        qelvo = []
        for line in q.stdout.splitlines()[3:-2]:
            m = re.match(r" *(\d+)  (\S+) +(\d+) +(-?\d+)%  (\d\d)-(\d\d)-(\d\d)  (\d\d):(\d\d)"
                         r"  ([0-9a-f]{8})  .(.*)$", line)
            self.assertIsNotNone(m, line)
            qelvo.append(m.groups())
        total = re.match(r" *(\d+) +(\d+) +(-?\d+)% +(\d+) *$", q.stdout.splitlines()[-1])

        entries = t.stdout.split("\f\n")[1:]
        self.assertEqual(len(entries), len(qelvo))
        months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
        methods = {"none (stored)": "Stored", "deflated": "Defl", "imploded": "Implode",
                   "unknown (10)": "Unk:010"}
        t_usize = t_csize = 0
        for entry, (usize, method, csize, pct, mo, dy, yr, hh, mi, crc, name) in zip(entries, qelvo):
            with self.subTest(name=name):
                field = dict(re.findall(r"^  ([^:]+):  +(.*)$", entry, re.M))
                self.assertEqual(entry.splitlines()[3].lower(), "  " + name)
                self.assertEqual(field["uncompressed size"], usize + " bytes")
                stored = int(field["compressed size"].split()[0])
                encrypted = field["file security status"] == "encrypted"
                # qelvo -v leaves out the 12 bytes of the encryption header.
                self.assertEqual(stored - (12 if encrypted else 0), int(csize))
                self.assertEqual(field["32-bit CRC value (hex)"], crc)
                year, month, day, clock = field["file last modified on"].split()
                self.assertEqual((year[2:], "%02d" % (months.index(month) + 1), "%02d" % int(day)),
                                 (yr, mo, dy))
                self.assertEqual(clock[:5], hh + ":" + mi)
                self.assertTrue(method.startswith(methods[field["compression method"]]), method)
                t_usize += int(usize)
                t_csize += int(csize)
        self.assertEqual((int(total.group(1)), int(total.group(2)), int(total.group(4))),
                         (t_usize, t_csize, len(entries)))

        # The totals line of tesquil over the same archive counts the same.
        t = run(["-t", p], prog=TESQUIL)
        self.assertEqual(t.stdout, "%d files, %d bytes uncompressed, %d bytes compressed:  %s\n"
                         % (len(entries), t_usize, t_csize, t.stdout.split()[-1]))


if __name__ == "__main__":
    unittest.main()
