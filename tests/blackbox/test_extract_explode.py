"""The length report of an imploded member whose header claims more
compressed bytes than its data needs."""

import os
import unittest

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import TempDirTest, run
from zipbuild import Member

LENGTH_MSG = ("%s  %s:  %d bytes required to uncompress to %d bytes;\n"
              "       %s   supposed to require %d bytes%s%s%s\n")


class ExplodeLength(TempDirTest):
    """small.txt of an independent encoder's archive (imploded, 4 KB window, literal
    tree), with three bytes of slack after its data."""

    def make(self):
        with open(os.path.join(support.DATA, "extract", "implode-small.bin"), "rb") as f:
            raw = f.read()
        member = Member("small.txt", b"", method=6, flags=0x0004, compressed=raw + b"\0\0\0",
                        crc=0xE5962EC0, usize=2385)
        return len(raw), self.write("i.zip", zipbuild.build([member]))

    def test_slack_after_the_data_is_a_warning(self):
        used, p = self.make()
        r = run(["-t", p])
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(r.stderr, LENGTH_MSG % ("\n", "warning", used, 2385, "  ", used + 3,
                                                 "", "", ".") +
                         "\n1 archive had warnings but no fatal errors.\n")
        # The CRC is still compared.
        self.assertIn("%11s: %-22s  " % ("testing", "small.txt") + " OK\n", r.stdout)

    def test_quiet_form_names_the_member(self):
        used, p = self.make()
        r = run(["-tq", p])
        self.assertTrue(r.stderr.startswith(
            LENGTH_MSG % ("", "warning", used, 2385, "  ", used + 3, " [", "small.txt", "]")), r)

    def test_extraction_keeps_the_data(self):
        _, p = self.make()
        r = run(["-q", p], cwd=self.tmp)
        self.assertEqual(r.rc, 1, r)
        with open(self.path("small.txt"), "rb") as f:
            self.assertEqual(zipbuild.crc32(f.read()), 0xE5962EC0)


if __name__ == "__main__":
    unittest.main()
