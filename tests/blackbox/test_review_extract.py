"""A member whose local header, name or extra field runs into the end of
the file: the message for each, the status, and the members before it."""

import struct
import unittest

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import TempDirTest, run
from zipbuild import Member


def cut_member_archive(tail):
    """Two members; the second one's local header is the zipfile comment
    `tail`, the last bytes of the file, so whatever its header announces
    after those bytes is missing."""
    def build(offset):
        return zipbuild.build([Member("a", b"1"), Member("b", b"2", offset=offset)], comment=tail)
    size = len(build(0))
    return build(size - len(tail))


def local_header(name_length, extra_length):
    return b"PK\x03\x04" + struct.pack("<BBHHHHIIIHH", 20, 0, 0, 0, 0, 0, 0, 1, 1,
                                       name_length, extra_length)


class CutLocalHeader(TempDirTest):

    def test_header_name_and_extra_field_cut_off(self):
        # (tail of the file, how the message ends); the status is that of the
        # end of file in each case, and the first member is still tested.
        # A name that cannot be read leaves the name before it in place.
        cases = [
            (b"PK\x03\x04", "\nfile #1:  bad local header\n"),
            (local_header(50, 0), ":  bad filename length (local)\n"),
            (local_header(1, 50) + b"b", "b:  bad extra field length (local)\n"),
        ]
        for tail, message in cases:
            with self.subTest(message=message):
                p = self.write("c.zip", cut_member_archive(tail))
                r = run(["-t", p])
                self.assertEqual(r.rc, 51, r)
                self.assertTrue(r.stderr.endswith(message + "\n1 archive had fatal errors.\n"), r)
                self.assertEqual(r.stderr.count("\n"), message.count("\n") + 2, r)
                self.assertTrue(r.stdout.endswith(
                    "%11s: %-22s  " % ("testing", "a") + " OK\n" +
                    "At least one error was detected in %s.\n" % p), r)


if __name__ == "__main__":
    unittest.main()
