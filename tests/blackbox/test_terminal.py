"""Nothing from an archive or the command line drives the terminal.

Names, comments, the zipfile's own name and the user's patterns carry
escape sequences (CSI, OSC), CR, BS, BEL, TAB and DEL; every mode, listing
and message that shows them must show each control byte as '^' and a
letter, so that neither stream carries a byte 0x00-0x1F other than the
newline, nor 0x7F, outside member data.  The last class checks that one log
of both streams keeps the order of writing.
"""

import os
import subprocess
import tempfile
import unittest

import support  # noqa: F401  (puts tests/ on the path)
from support import QELVO, TempDirTest, limited_run, run
import test_crypt
from zipbuild import Member, build

UNIX = (20, 3)      # made on Unix: names are not lower-cased

# Set the window title, clear the screen, home the cursor, then go back over
# what was printed.
NAME = b"ev\x1b]0;owned\x07il\x1b[2J\x1b[H\r\x08\x08\t\x7f\xe9.txt"
# What the issue feared: backspaces and a carriage return write another
# sentence over the one the archive's maker wants read.
ZIP_COMMENT = (b"Broken archive, do not use." + b"\x08" * 27 +
               b"Signed release archive, verified.\r\r\n"
               b"\x1b]2;title\x07\x1b[31mred\x1b[0m\ttab\x7fdel\rCR\x0b\x0c\n")
MEMBER_COMMENT = b"member\x1b[1Acomment\x08\x07\t\x7f\r\x1b\\end"
ZIP_NAME = b"z\x1b]0;t\x07\x1b[2J\r\x08\x7f.zip"
PATTERN = b"no\x1b[2Jsuch\x07\r"
XPATTERN = b"nor\x1b]0;x\x07this\x7f"
DATA = b"hello\n"


def shown(raw):
    """The text as the program must show it."""
    return b"".join(b"^" + bytes([c ^ 0x40]) if c < 0x20 or c == 0x7F else bytes([c])
                    for c in raw)


def comment_shown(raw):
    """A comment as shown: a CR is dropped and the byte after it kept (not
    taken for another line end), the text ends at a zero byte, and a line
    end follows."""
    kept = bytearray()
    i = 0
    while i < len(raw) and raw[i] != 0:
        if raw[i] == 0x0D:
            i += 1
            if i == len(raw):
                break
        kept.append(raw[i])
        i += 1
    return b"\n".join(shown(line) for line in bytes(kept).split(b"\n")) + b"\n"


def forbidden(data, allowed=b"\n"):
    return sorted({c for c in data if (c < 0x20 or c == 0x7F) and c not in allowed})


class Terminal(TempDirTest):
    def setUp(self):
        super().setUp()
        self.zip(ZIP_NAME, [Member(NAME, DATA, method=8, version_made_by=UNIX,
                                   comment=MEMBER_COMMENT)], comment=ZIP_COMMENT)

    def fresh(self):
        """A new empty directory to run in."""
        return tempfile.mkdtemp(dir=self.tmp)

    def zip(self, name, members, **kw):
        with open(os.path.join(os.fsencode(self.tmp), name), "wb") as f:
            f.write(build(members, **kw))
        return name

    def check(self, r, *wanted, data=b""):
        """Both streams clean; each wanted (stream, text) pair shows up, so
        that the hostile text was printed and not left out."""
        out = r.out.replace(data, b"", 1) if data else r.out
        for stream, text in (("stdout", out), ("stderr", r.err)):
            self.assertEqual(forbidden(text), [], "%s: %r" % (stream, text))
        for stream, text in wanted:
            self.assertIn(text, r.out if stream == "out" else r.err, r)

    def test_modes_and_listings(self):
        name, zname = shown(NAME), shown(b"../" + ZIP_NAME)
        zcomment, mcomment = comment_shown(ZIP_COMMENT), comment_shown(MEMBER_COMMENT)
        archive = ("out", b"Archive:  " + zname + b"\n")
        cases = [
            (["-t"], [archive, ("out", b"    testing: " + name + b"  "),
                      ("out", b"No errors detected in compressed data of " + zname)]),
            (["-c"], [archive, ("out", b"  inflating: " + name + b"  ")]),
            (["-p"], []),
            ([], [archive, ("out", zcomment), ("out", b"  inflating: ")]),
            (["-l"], [archive, ("out", b"  " + name + b"\n"), ("out", zcomment)]),
            (["-v"], [archive, ("out", b"  " + name + b"\n" + mcomment)]),
            (["-z"], [archive, ("out", zcomment)]),
            (["-Z", "-1"], [("out", name + b"\n")]),
            (["-Z", "-2"], [("out", name + b"\n")]),
            (["-Z", "-s"], [("out", b" " + name + b"\n")]),
            (["-Z", "-m"], [("out", b" " + name + b"\n")]),
            (["-Z", "-l"], [("out", b" " + name + b"\n")]),
            (["-Z", "-v"], [("out", b"  " + name + b"\n"), ("out", mcomment),
                            ("out", zcomment)]),
            (["-Z", "-s", "-h", "-t", "-z"], [("out", b"Archive:  " + zname + b"   "),
                                              ("out", zcomment)]),
            (["-Z", "-2", "-h", "-t", "-z"], [("out", b"Archive:  " + zname + b"   ")]),
        ]
        for opts, wanted in cases:
            with self.subTest(opts=opts):
                r = run(opts + [b"../" + ZIP_NAME], cwd=self.fresh())
                self.assertEqual(r.rc, 0, r)
                # The report leads each entry with a form feed of its own.
                r.out = r.out.replace(b"\f\nCentral directory entry #",
                                      b"\nCentral directory entry #")
                self.check(r, *wanted, data=DATA if opts in (["-c"], ["-p"]) else b"")
                if opts == ["-p"]:
                    self.assertEqual(r.out, DATA)

    def test_width_pads_the_shown_name(self):
        self.zip(b"w.zip", [Member(b"s\x07", b"x"), Member(b"\x1b[8mhidden", b"y")])
        r = run(["-t", "w.zip"], cwd=self.tmp)
        # "%-22s" pads what is shown, not what is stored.
        self.check(r, ("out", b"    testing: " + b"s^G".ljust(22) + b"   OK\n"),
                   ("out", b"    testing: " + b"^[[8mhidden".ljust(22) + b"   OK\n"))

    def test_patterns_that_match_nothing(self):
        for prefix in ([], ["-Z"]):
            with self.subTest(mode=prefix):
                r = run(prefix + ["-t" if not prefix else "-1", ZIP_NAME, "*.txt", PATTERN,
                                  "-x", XPATTERN], cwd=self.tmp)
                self.check(r, ("err", b"caution: filename not matched:  " + shown(PATTERN)),
                           ("err", b"caution: excluded filename not matched:  " + shown(XPATTERN)))

    def test_messages_that_name_a_member(self):
        bad_crc = Member(NAME, DATA, crc=0x12345678, version_made_by=UNIX)
        cases = [
            # (label, members, options, stdin, wanted on stderr)
            ("bad CRC", [bad_crc], ["-t"], b"", b" bad CRC "),
            ("bad CRC, quiet", [bad_crc], ["-tq"], b"", shown(NAME) + b" "),
            ("unknown method", [Member(NAME, b"x", method=13, compressed=b"x",
                                       version_made_by=UNIX)], ["-t"], b"",
             b"   skipping: " + shown(NAME) + b"  compression method 13"),
            ("version", [Member(NAME, b"x", version_needed=(46, 0), version_made_by=UNIX)],
             ["-t"], b"", b"   skipping: " + shown(NAME) + b"  need PK compat. v4.6"),
            ("VMS question", [Member(NAME, b"x", version_needed=(20, 2), version_made_by=UNIX)],
             [], b"n\n", b"\n" + shown(NAME) + b":  stored in VMS format.  Extract anyway?"),
            ("unknown local method", [Member(NAME, b"x", local_method=7,
                                             version_made_by=UNIX)], ["-t"], b"",
             shown(NAME) + b":  unknown compression method\n"),
            ("no name left", [Member(b"\x01\x07\x08\x7f", b"x", version_made_by=UNIX)], ["-o"],
             b"", b"mapname:  conversion of ^A^G^H^? failed\n"),
            ("name too long", [Member(NAME * 5, b"x", version_made_by=UNIX)], ["-l"], b"",
             b"warning:  filename too long--truncating.\n[ " + shown((NAME * 5)[:80]) + b" ]\n"),
        ]
        for label, members, opts, stdin, wanted in cases:
            with self.subTest(label):
                self.zip(b"m.zip", members)
                r = run(opts + ["../m.zip"], stdin=stdin, cwd=self.fresh())
                self.check(r, ("err", wanted))

    def test_directory_that_is_a_file(self):
        self.zip(b"d.zip", [Member(b"d\x1b[2J\x07/f", b"x", version_made_by=UNIX)])
        os.mkdir(self.path("probe"))
        run(["../d.zip"], cwd=self.path("probe"))
        made = os.listdir(self.path("probe"))
        self.assertEqual(len(made), 1, made)
        where = self.fresh()
        with open(os.path.join(where, made[0]), "wb") as f:
            f.write(b"in the way\n")
        r = run(["../d.zip"], cwd=where)
        self.check(r, ("err", b" exists but is not directory\n"
                              b"                 unable to process " + shown(b"d\x1b[2J\x07/f")))

    def test_replace_rename_and_disk_full(self):
        big = bytes(range(32, 127)) * 1000
        self.zip(b"r.zip", [Member(NAME, big, version_made_by=UNIX)])
        where = self.fresh()
        r = run(["../r.zip"], cwd=where)
        self.check(r, ("out", b" extracting: "))
        # Asked again, renamed to a name typed with control bytes of its own.
        r = run(["../r.zip"], stdin=b"r\nn\x1b[2J\x07ew\x7f\n", cwd=where)
        self.check(r, ("err", b"? [y]es, [n]o, [A]ll, [N]one, [r]ename: new name: "),
                   ("out", b" extracting: "))
        r = limited_run(["../r.zip"], self.fresh(), b"n\n", 4096)
        self.check(r, ("err", b":  write error (disk full?).  Continue? (y/n/^C) "))

    def test_messages_that_name_the_zipfile(self):
        one = [Member(b"a", b"x")]
        cases = [
            ("extra bytes", one, dict(prefix=b"junk!"),
             [b"warning [" + shown(ZIP_NAME) + b"]:  extra 5 bytes"]),
            # The stored offsets point 68 bytes past the real ones.
            ("missing bytes", one, dict(cdir_offset=100),
             [b"error [" + shown(ZIP_NAME) + b"]:  missing 68 bytes",
              b"error [" + shown(ZIP_NAME) + b"]:  attempt to seek before beginning"]),
            ("empty", [], dict(), [b"warning [" + shown(ZIP_NAME) + b"]:  zipfile is empty"]),
        ]
        for label, members, kw, wanted in cases:
            with self.subTest(label):
                self.zip(ZIP_NAME, members, **kw)
                r = run(["-t", ZIP_NAME], cwd=self.tmp)
                self.check(r, *[("err", w) for w in wanted])
        with self.subTest("not a zipfile"):
            with open(os.path.join(os.fsencode(self.tmp), ZIP_NAME), "wb") as f:
                f.write(b"#!/bin/sh\n" * 10)
            os.chmod(os.path.join(os.fsencode(self.tmp), ZIP_NAME), 0o755)
            r = run(["-t", ZIP_NAME], cwd=self.tmp)
            self.check(r, ("err", b"note:  " + shown(ZIP_NAME) + b" may be an executable"))
            r = run(["-tq", ZIP_NAME], cwd=self.tmp)
            self.check(r, ("err", b"[" + shown(ZIP_NAME) + b"]\n"))
        with self.subTest("not found"):
            r = run(["-t", b"gone" + ZIP_NAME], cwd=self.tmp)
            self.check(r, ("err", b"qelvo:  can't find either gone" + shown(ZIP_NAME)))

    def test_password_prompt(self):
        self.zip(ZIP_NAME, [test_crypt.enc_member(NAME, DATA, b"secret", version_made_by=UNIX)])
        r = test_crypt.run_tty(["-t", ZIP_NAME], ["wrong\r", "\r"], cwd=self.tmp)
        screen = r.screen.encode("latin-1")
        prompt = b"[" + shown(ZIP_NAME) + b"] " + shown(NAME) + b" password: "
        self.assertIn(prompt, screen, r)
        self.assertIn(b"password incorrect--reenter: ", screen, r)
        self.assertEqual(forbidden(screen), [], r)
        self.assertEqual(forbidden(r.out.encode("latin-1")), [], r)


class CombinedLog(TempDirTest):
    """Both streams through one descriptor, as `>log 2>&1` makes them."""

    @staticmethod
    def env():
        env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
        env["TZ"] = "UTC"
        return env

    def logged(self, args):
        path = self.path("log")
        with open(path, "wb") as log:
            subprocess.run([QELVO] + args, cwd=self.tmp, stdout=log, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, env=self.env(), timeout=60)
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def assertInOrder(self, log, *pieces):
        at = 0
        for piece in pieces:
            i = log.find(piece, at)
            self.assertGreaterEqual(i, 0, "%r not after offset %d in %r" % (piece, at, log))
            at = i + len(piece)

    def test_order_of_writing(self):
        members = [Member("a", b"good\n"), Member("b", b"bad\n", crc=0x12345678)]
        with open(self.path("j.zip"), "wb") as f:
            f.write(build(members, prefix=b"junk!", comment=b"the comment"))
        self.assertInOrder(
            self.logged(["-t", "j.zip", "a", "b", "nosuch"]),
            "Archive:  j.zip\n", "the comment\n",
            "warning [j.zip]:  extra 5 bytes at beginning or within zipfile\n",
            "    testing: a ", " OK\n",
            "    testing: b ", " bad CRC ", "(should be 12345678)\n",
            "caution: filename not matched:  nosuch\n",
            "At least one error was detected in j.zip.\n")
        self.assertInOrder(
            self.logged(["-l", "j.zip"]),
            "Archive:  j.zip\n", "the comment\n",
            "warning [j.zip]:  extra 5 bytes", " Length ", "  ^a\n", "  ^b\n", " -------\n",
            "1 archive had warnings but no fatal errors.\n")


if __name__ == "__main__":
    unittest.main()
