"""Each member is decoded from its own bytes alone: nothing an earlier member
left in the window or in the input buffer reaches its output or its checks."""

import os
import unittest

from support import DATA, TempDirTest, run
from test_crypt import enc_member, run_tty
from zipbuild import Member, build  # noqa: E402  (support puts tests/ on the path)


class WindowStartsEmpty(unittest.TestCase):
    """far-distance.zip: a deflated filler, then a member whose match reaches
    49 bytes before its own first byte."""

    ARCHIVE = os.path.join(DATA, "damaged", "far-distance.zip")

    def test_a_distance_before_the_first_byte_copies_zeros(self):
        filler = run(["-p", self.ARCHIVE, "filler.txt"]).out
        self.assertGreater(len(filler), 100)
        r = run(["-p", self.ARCHIVE])
        self.assertEqual(r.out, filler + b"x" + b"\0" * 10)

    def test_the_member_fails_its_crc_as_any_wrong_output(self):
        r = run(["-t", self.ARCHIVE])
        self.assertEqual(r.rc, 2)
        self.assertIn("testing: filler.txt               OK", r.stdout)
        self.assertIn(" bad CRC ", r.stderr)


class SignatureCutByTheEnd(TempDirTest):
    """A local header offset on the last two bytes of the file, "PK": the two
    bytes an earlier signature read left behind must not complete it."""

    def archive(self, first):
        comment = b"xxPK"
        members = [Member(first, b"alpha\n"), Member("b.txt", b"beta\n")]
        size = len(build(members, comment=comment))
        members[1] = Member("b.txt", b"beta\n", offset=size - 2)
        return self.write("t.zip", build(members, comment=comment))

    def test_the_cut_signature_is_a_mismatch_whatever_came_before(self):
        for first in ("a.txt", "another-name.txt"):
            with self.subTest(first=first):
                path = self.archive(first)
                r = run(["-t", path])
                size = os.path.getsize(path)
                self.assertIn("file #1:  bad zipfile offset (local header sig):  %d\n" % (size - 2),
                              r.stderr)


class EncryptedMemberVisitedTwice(TempDirTest):
    """Two central entries that name one local header of an encrypted member:
    the second visit reads the file's bytes again, not the block that the
    first one decrypted in place."""

    def test_both_visits_decrypt_the_same_bytes(self):
        data = b"a secret line\n" * 20
        first = enc_member("s.txt", data, b"pw")
        again = enc_member("s.txt", data, b"pw", offset=0)
        path = self.write("t.zip", build([first, again]))
        t = run_tty(["-t", path], answers=["pw\n"])
        self.assertNotIn("bad CRC", t.screen)
        self.assertEqual(t.out.count("testing: s.txt                    OK"), 2, t.out)


if __name__ == "__main__":
    unittest.main()
