"""Zipfile opening: the end-record search, the archive checks, comments,
the loop over zipfiles with its summary and final status."""

import os
import struct
import unittest

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import TESQUIL, TempDirTest, run
from zipbuild import Member

NOT_FOUND_TEXT = (
    "  End-of-central-directory signature not found.  Either this file is not\n"
    "  a zipfile, or it constitutes one disk of a multi-part archive.  In the\n"
    "  latter case the central directory and zipfile comment will be found on\n"
    "  the last disk(s) of this archive.\n\n")
REPORT = ("  (please check that you have transferred or created the zipfile in the\n"
          "  appropriate BINARY mode and that you have compiled qelvo properly)\n")


def one_member(**kw):
    return [Member("x.txt", b"some text\n", **kw)]


class Search(TempDirTest):
    """Where the end record is and whether it is found."""

    def test_good_archive_prints_archive_line_and_no_summary(self):
        p = self.write("a.zip", zipbuild.build(one_member()))
        r = run(["-z", p])
        self.assertEqual((r.rc, r.stdout, r.stderr), (0, "Archive:  %s\n" % p, ""))

    def test_file_shorter_than_an_end_record(self):
        p = self.write("short", b"PK\x05\x06" + b"\0" * 17)     # 21 bytes
        r = run(["-z", p])
        self.assertEqual(r.rc, 9)
        self.assertEqual(r.stdout, "Archive:  %s\n" % p)
        self.assertEqual(r.stderr, NOT_FOUND_TEXT +
                         "qelvo:  can't find zipfile directory in %s,\n"
                         "        and can't find %s.zip, period.\n"
                         "\nNo zipfiles found.\n" % (p, p))

    def test_quiet_search_failure_names_the_file(self):
        p = self.write("junk", b"x" * 5000)
        r = run(["-qz", p])
        self.assertTrue(r.stderr.startswith("[%s]\n%s" % (p, NOT_FOUND_TEXT)), r)

    def test_executable_note(self):
        p = self.write("prog", b"\x7fELF" + b"\0" * 100)
        os.chmod(p, 0o755)
        r = run(["-z", p])
        self.assertTrue(r.stderr.startswith(
            NOT_FOUND_TEXT + "note:  %s may be an executable, not an archive\n" % p), r)

    def test_signature_split_across_blocks(self):
        # The record's signature starts 3, 2 and 1 bytes before the end of
        # the first 2048-byte block.
        for sig_at in (2045, 2046, 2047):
            with self.subTest(sig_at=sig_at):
                first = zipbuild.build([Member("x.txt", b"")])
                pad = sig_at - (len(first) - 22)
                data = zipbuild.build([Member("x.txt", b"y" * pad)], comment=b"c" * 100)
                self.assertEqual(data.index(b"PK\x05\x06"), sig_at)
                p = self.write("split.zip", data)
                r = run(["-z", p])
                self.assertEqual((r.rc, r.stderr), (0, ""))
                self.assertEqual(r.stdout, "Archive:  %s\n%s\n" % (p, "c" * 100))

    def test_junk_after_the_record(self):
        p = self.write("junk.zip", zipbuild.build(one_member(), suffix=b"\0" * 70000))
        r = run(["-tqq", p])
        self.assertEqual(r.rc, 9)
        self.assertTrue(r.stderr.startswith("[%s]\n%s" % (p, NOT_FOUND_TEXT)), r)
        # Tesquil mode searches the whole file.
        r = run(["-1", p], prog=TESQUIL)
        self.assertNotIn("End-of-central-directory signature not found", r.stderr)
        self.assertEqual(r.rc, 0)

    def test_record_cut_off_by_the_end_of_the_file(self):
        # The signature lies in the last full block, the rest of the record
        # would run past the end of the file.
        head = zipbuild.build(one_member())[:-22]
        data = head + b"\0" * (4092 - len(head)) + b"PK\x05\x06" + b"\0" * 10
        p = self.write("cut", data)
        r = run(["-z", p])
        self.assertEqual(r.rc, 9)
        self.assertEqual(r.stdout, "Archive:  %s\n" % p)
        self.assertEqual(r.stderr, "qelvo:  can't find zipfile directory in %s,\n"
                                   "        and can't find %s.zip, period.\n"
                                   "\nNo zipfiles found.\n" % (p, p))


class Checks(TempDirTest):
    """The checks between finding the record and handing the archive on."""

    def check(self, data, rc, stderr_start, args=("-tqq",)):
        p = self.write("t.zip", data)
        r = run(list(args) + [p])
        self.assertEqual(r.rc, rc, r)
        self.assertTrue(r.stderr.startswith(stderr_start.replace("@", p)), r)
        return r

    def test_stub_whose_offsets_do_not_count_it(self):
        data = zipbuild.build(one_member(), prefix=b"S" * 1000)
        r = self.check(data, 1, "warning [@]:  extra 1000 bytes at beginning or within zipfile\n"
                                "  (attempting to process anyway)\n")
        self.assertTrue(r.stderr.endswith("\n1 archive had warnings but no fatal errors.\n"))

    def test_stub_whose_offsets_count_it(self):
        data = zipbuild.build(one_member(), prefix=b"S" * 1000, adjust_offsets=True)
        r = self.check(data, 0, "")
        self.assertEqual(r.stderr, "")

    def test_missing_bytes(self):
        data = zipbuild.build(one_member(), prefix=b"S" * 1000, adjust_offsets=True)
        # Drop 10 bytes of the stub: every offset is now 10 too far.
        r = self.check(data[10:], 2, "error [@]:  missing 10 bytes in zipfile\n"
                                     "  (attempting to process anyway)\n")
        self.assertTrue(r.stderr.endswith("\n1 archive had fatal errors.\n"))

    def test_central_directory_found_only_without_the_correction(self):
        members = one_member()
        size = len(members[0].central_header(0))
        data = zipbuild.build(members, cdir_size=size + 10)
        self.check(data, 2, "error [@]:  missing 10 bytes in zipfile\n"
                            "  (attempting to process anyway)\n"
                            "error [@]:  reported length of central directory is\n"
                            "  10 bytes too long (")

    def test_central_directory_not_found(self):
        data = zipbuild.build(one_member()).replace(b"PK\x01\x02", b"PK\x01\x03")
        self.check(data, 3, "error [@]:  start of central directory not found;\n"
                            "  zipfile corrupt.\n" + REPORT)

    def test_null_central_directory_offset(self):
        data = zipbuild.build(one_member(), cdir_offset=0)
        self.check(data, 2, "error [@]:  NULL central directory offset\n"
                            "  (attempting to process anyway)\n")

    def test_empty_archive(self):
        r = self.check(zipbuild.build([]), 1, "warning [@]:  zipfile is empty\n", args=())
        self.assertEqual(r.stdout, "Archive:  %s\n" % self.path("t.zip"))

    def test_empty_archive_in_tesquil_mode(self):
        p = self.write("t.zip", zipbuild.build([]))
        r = run([p], prog=TESQUIL)
        # The header line (on by default) comes first.
        self.assertEqual(r.stdout, "Archive:  %s   22 bytes   0 files\nEmpty zipfile.\n" % p
                         if len(p) <= 38 else "Archive:  %s   22   0\nEmpty zipfile.\n" % p)
        self.assertEqual(r.rc, 1)

    def test_multi_disk_archive(self):
        data = zipbuild.build(one_member(), this_disk=2, cdir_start_disk=2)
        self.check(data, 11, "\nerror [@]:  zipfile is part of multi-disk archive\n"
                             "  (sorry, not yet supported).\n")
        # Equal disk numbers pass in Tesquil mode.
        p = self.write("t.zip", data)
        r = run(["-1", p], prog=TESQUIL)
        self.assertEqual((r.rc, r.stderr), (0, ""))
        data = zipbuild.build(one_member(), this_disk=2, cdir_start_disk=1)
        p = self.write("t.zip", data)
        r = run(["-1", p], prog=TESQUIL)
        self.assertEqual(r.rc, 11)
        self.assertTrue(r.stderr.startswith(
            "\n     Zipfile is part of a multi-disk archive, and this is not the disk on\n"
            "     which the central zipfile directory begins.\n"), r)

    def test_second_disk_of_two(self):
        data = zipbuild.build(one_member(), this_disk=1, cdir_start_disk=1)
        r = self.check(data, 1, "\n     Warning:  zipfile claims to be second disk of a two-part archive;\n"
                                "     attempting to process anyway.  If no further errors occur, this\n"
                                "     archive was probably created by")
        self.assertIn("or later; Qelvo does not yet support multi-part archives.)\n\n", r.stderr)


class Comments(TempDirTest):
    def test_z_shows_the_comment_with_carriage_returns_removed(self):
        # The CR kept after a dropped one is shown as "^M", like ESC.
        comment = b"a\rb\r\nc\x1bd\r\r\re\x00hidden"
        p = self.write("c.zip", zipbuild.build(one_member(), comment=comment))
        r = run(["-z", p])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertEqual(r.out, b"Archive:  %s\nab\nc^[d^Me\n" % p.encode())

    def test_z_with_quiet_shows_only_the_comment(self):
        p = self.write("c.zip", zipbuild.build(one_member(), comment=b"hello"))
        r = run(["-qz", p])
        self.assertEqual((r.rc, r.stdout, r.stderr), (0, "hello\n", ""))

    def test_comment_hidden_when_quiet_or_negated(self):
        p = self.write("c.zip", zipbuild.build(one_member(), comment=b"hello"))
        for args in (["-tq"], ["-t", "--z"]):
            with self.subTest(args=args):
                r = run(args + [p])
                self.assertNotIn("hello", r.stdout)

    def test_comment_cut_off_by_the_end_of_the_file(self):
        data = zipbuild.build(one_member(), comment=b"0123456789", comment_length=40)
        p = self.write("c.zip", data)
        r = run(["-z", p])
        self.assertEqual(r.rc, 1)
        self.assertEqual(r.stdout, "Archive:  %s\n0123456789" % p)
        self.assertEqual(r.stderr, "\ncaution:  zipfile comment truncated\n"
                                   "\n1 archive had warnings but no fatal errors.\n")


class ZipfileSet(TempDirTest):
    """The loop over the names a wildcard gives, the retry and the summary."""

    def test_name_found_with_zip_appended(self):
        self.write("a.zip", zipbuild.build(one_member()))
        r = run(["-z", self.path("a")])
        self.assertEqual((r.rc, r.stdout, r.stderr), (0, "Archive:  %s.zip\n" % self.path("a"), ""))

    def test_name_found_in_neither_form(self):
        p = self.path("nothing")
        r = run(["-z", p])
        self.assertEqual(r.rc, 9)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "qelvo:  can't find either %s or %s.zip, so there.\n"
                                   "\nNo zipfiles found.\n" % (p, p))

    def test_directory_given_as_zipfile(self):
        os.mkdir(self.path("d"))
        r = run(["-z", self.path("d")])
        self.assertEqual(r.rc, 9)
        self.assertEqual(r.stderr, "qelvo:  can't find either %s or %s.zip, so there.\n"
                                   "\nNo zipfiles found.\n" % (self.path("d"), self.path("d")))

    def test_directory_found_on_the_retry(self):
        os.mkdir(self.path("d.zip"))
        r = run(["-z", self.path("d")])
        self.assertEqual(r.rc, 76)
        self.assertEqual(r.stderr, "qelvo:  can't find either %s or %s.zip, so there.\n"
                                   "\n1 \"zipfile\" was a directory.\nNo zipfiles found.\n"
                         % (self.path("d"), self.path("d")))

    def test_directories_among_wildcard_matches(self):
        os.mkdir(self.path("d1.zip"))
        os.mkdir(self.path("d2.zip"))
        self.write("a.zip", zipbuild.build(one_member()))
        r = run(["-z", self.path("*.zip")])
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.stderr, "\n1 archive was successfully processed.\n"
                                   "2 \"zipfiles\" were directories.\n")

    def expected(self, names, bad):
        """stdout and stderr of `-z` over names in directory order, where
        the names in bad are not zipfiles."""
        out, err = [], []
        previous_nozip = False
        for i, n in enumerate(names):
            if i > 0 and not previous_nozip:
                out.append("\n")
            out.append("Archive:  %s\n" % self.path(n))
            if n in bad:
                err.append(NOT_FOUND_TEXT)
            previous_nozip = n in bad
        ok = len(names) - len(bad)
        err.append("\n")
        if ok:
            err.append("%d archive%s successfully processed.\n" % (ok, " was" if ok == 1 else "s were"))
        if bad:
            err.append("%d file%s had no zipfile directory.\n" % (len(bad), "" if len(bad) == 1 else "s"))
        return "".join(out), "".join(err)

    def test_two_and_three_zipfiles(self):
        self.write("one.zip", zipbuild.build(one_member()))
        self.write("two.zip", zipbuild.build(one_member()))
        order = [n for n in os.listdir(self.tmp) if n.endswith(".zip")]
        r = run(["-z", self.path("*.zip")])
        self.assertEqual((r.stdout, r.stderr), self.expected(order, set()))
        self.assertEqual(r.rc, 0)

        # Directory order decides; pick a name that the directory lists
        # between the two good ones.
        for i in range(200):
            bad = "bad%d.zip" % i
            self.write(bad, b"not a zipfile at all")
            order = [n for n in os.listdir(self.tmp) if n.endswith(".zip")]
            if order.index(bad) == 1:
                break
            os.remove(self.path(bad))
        r = run(["-z", self.path("*.zip")])
        self.assertEqual((r.stdout, r.stderr), self.expected(order, {bad}))
        self.assertEqual(r.rc, 9)

    def test_quiet_drops_blank_lines_but_not_the_summary(self):
        self.write("one.zip", zipbuild.build(one_member(), comment=b"1"))
        self.write("two.zip", zipbuild.build(one_member(), comment=b"2"))
        r = run(["-qz", self.path("*.zip")])
        self.assertEqual(sorted(r.stdout.splitlines()), ["1", "2"])
        self.assertEqual(r.stderr, "\n2 archives were successfully processed.\n")

    def test_wildcard_with_brackets_and_case(self):
        for n in ("a1.zip", "B1.ZIP", "c1.zip"):
            self.write(n, zipbuild.build(one_member(), comment=n.encode()))
        r = run(["-qz", self.path("[a-b]1.zip")])
        self.assertEqual(sorted(r.stdout.splitlines()), ["B1.ZIP", "a1.zip"])

    def test_backslash_in_the_name_is_a_slash(self):
        self.write("sub/a.zip", zipbuild.build(one_member(), comment=b"found"))
        r = run(["-qz", "sub\\a.zip"], cwd=self.tmp)
        self.assertEqual((r.rc, r.stdout), (0, "found\n"))


if __name__ == "__main__":
    unittest.main()
