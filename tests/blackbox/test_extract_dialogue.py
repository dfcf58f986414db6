"""The output decision: the replace question and its answers, -n, -o,
-f and -u at their time boundaries, and the disk-full question."""

import calendar
import os
import resource
import subprocess
import unittest

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import QELVO, TempDirTest, run
from zipbuild import Member, dos_date, dos_time

# The members' moment: 15 June 2020 12:00:00 local time (the tests run in UTC).
MEMBER_TIME = calendar.timegm((2020, 6, 15, 12, 0, 0))
OLD_TIME = calendar.timegm((2000, 1, 1, 0, 0, 0))


def question(name):
    return "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: " % name


class ThreadsTest(TempDirTest):
    """Runs with one thread; the classes at the end run the same with
    eight, where a worker makes each file whose name is free and a name
    taken goes back to the driver, which asks in order."""

    THREADS = 1

    def qelvo(self, args, *, env=None, limit=None, **kw):
        env = dict(env or {}, QELVO_THREADS=str(self.THREADS))
        if limit is not None:
            # A write past the limit fails as on a full disk.
            def setup():
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            kw["preexec_fn"] = setup
        return run(args, env=env, **kw)


class Replace(ThreadsTest):

    def setUp(self):
        super().setUp()
        zipbuild.write(self.path("a.zip"), [Member("one.txt", b"new one\n"),
                                             Member("two.txt", b"new two\n")])

    def existing(self, name, content=b"old\n", mtime=OLD_TIME):
        p = self.write(name, content)
        os.utime(p, (mtime, mtime))
        return p

    def content(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def extract(self, stdin, *opts, names=()):
        return self.qelvo(list(opts) + ["a.zip"] + list(names), cwd=self.tmp, stdin=stdin)

    def test_answers(self):
        # (answer lines, stderr, one.txt afterwards, two.txt afterwards, status)
        cases = [
            (b"y\ny\n", question("one.txt") + question("two.txt"), b"new one\n", b"new two\n", 0),
            (b"Y\nn\n", question("one.txt") + question("two.txt"), b"new one\n", b"old\n", 0),
            (b"n\nn\n", question("one.txt") + question("two.txt"), b"old\n", b"old\n", 0),
            (b"A\n", question("one.txt"), b"new one\n", b"new two\n", 0),
            (b"N\n", question("one.txt"), b"old\n", b"old\n", 0),
            (b"x\nyes please\ny\n",
             question("one.txt") + "error:  invalid response [x]\n" + question("one.txt") +
             question("two.txt"), b"new one\n", b"new two\n", 0),
            (b"\ny\nn\n",
             question("one.txt") + "error:  invalid response [\n]\n" + question("one.txt") +
             question("two.txt"), b"new one\n", b"old\n", 0),
            # Only the first character counts, and case matters.
            (b"no thanks\nnN\n", question("one.txt") + question("two.txt"), b"old\n", b"old\n", 0),
            (b"", question("one.txt") + " NULL\n(assuming [N]one)\n", b"old\n", b"old\n", 1),
        ]
        for stdin, err, one, two, rc in cases:
            with self.subTest(stdin=stdin):
                self.existing("one.txt")
                self.existing("two.txt")
                r = self.extract(stdin)
                want_err = err + ("\n1 archive had warnings but no fatal errors.\n" if rc else "")
                self.assertEqual(r.stderr, want_err)
                self.assertEqual((self.content("one.txt"), self.content("two.txt"), r.rc),
                                 (one, two, rc))

    def test_rename_to_a_new_name(self):
        self.existing("one.txt")
        r = self.extract(b"r\n\nrenamed.txt\n", names=["one.txt"])
        self.assertEqual(r.rc, 0)
        # An empty name is asked for again.
        self.assertEqual(r.stderr, question("one.txt") + "new name: new name: ")
        self.assertEqual(self.content("one.txt"), b"old\n")
        self.assertEqual(self.content("renamed.txt"), b"new one\n")
        self.assertIn(" extracting: renamed.txt", r.stdout)

    def test_rename_to_an_existing_name_asks_again(self):
        self.existing("one.txt")
        self.existing("other.txt", b"other\n")
        r = self.extract(b"R\nother.txt\nn\n", names=["one.txt"])
        self.assertEqual(r.stderr, question("one.txt") + "new name: " + question("other.txt"))
        self.assertEqual((self.content("one.txt"), self.content("other.txt")), (b"old\n", b"other\n"))
        r = self.extract(b"r\nother.txt\ny\n", names=["one.txt"])
        self.assertEqual((self.content("one.txt"), self.content("other.txt")), (b"old\n", b"new one\n"))

    def test_rename_at_end_of_input_skips_the_member(self):
        self.existing("one.txt")
        r = self.extract(b"r\n", names=["one.txt"])
        self.assertEqual(r.rc, 1)
        self.assertTrue(r.stderr.startswith(question("one.txt") + "new name: \n"), r)
        self.assertEqual(self.content("one.txt"), b"old\n")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a.zip", "one.txt"])

    def test_never_and_always_overwrite(self):
        self.existing("one.txt")
        r = self.extract(b"", "-n")
        self.assertEqual((r.rc, r.stderr, self.content("one.txt")), (0, "", b"old\n"))
        self.assertEqual(self.content("two.txt"), b"new two\n")
        r = self.extract(b"", "-o")
        self.assertEqual((r.rc, r.stderr, self.content("one.txt")), (0, "", b"new one\n"))

    def test_read_only_file_is_replaced(self):
        p = self.existing("one.txt")
        os.chmod(p, 0o444)
        r = self.extract(b"", "-o", "-q")
        self.assertEqual(r.rc, 0)
        self.assertEqual(self.content("one.txt"), b"new one\n")


class FreshenUpdate(ThreadsTest):
    """-f and -u compare the existing file's time with the member's."""

    def setUp(self):
        super().setUp()
        zipbuild.write(self.path("a.zip"), [Member("f.txt", b"member\n",
                                                   mod_date=dos_date(2020, 6, 15),
                                                   mod_time=dos_time(12, 0, 0))])

    def case(self, opts, mtime, stdin=b""):
        p = self.path("f.txt")
        if os.path.exists(p):
            os.remove(p)
        if mtime is not None:
            self.write("f.txt", b"existing\n")
            os.utime(p, (mtime, mtime))
        r = self.qelvo(opts + ["a.zip"], cwd=self.tmp, stdin=stdin)
        content = None
        if os.path.exists(p):
            with open(p, "rb") as f:
                content = f.read()
        return r, content

    def test_boundaries(self):
        asked = question("f.txt")
        # (options, existing mtime or None, answer, asked?, content afterwards)
        table = [
            (["-f"], None, b"", False, None),               # freshen creates nothing
            (["-u"], None, b"", False, b"member\n"),        # update creates
            (["-f"], MEMBER_TIME, b"", False, b"existing\n"),
            (["-u"], MEMBER_TIME, b"", False, b"existing\n"),
            (["-u"], MEMBER_TIME - 1, b"", False, b"existing\n"),   # odd: as new
            (["-u"], MEMBER_TIME + 3600, b"", False, b"existing\n"),
            (["-f"], MEMBER_TIME - 2, b"y\n", True, b"member\n"),   # older: still asked
            (["-u"], MEMBER_TIME - 2, b"n\n", True, b"existing\n"),
            (["-fo"], MEMBER_TIME - 2, b"", False, b"member\n"),
            (["-uo"], MEMBER_TIME, b"", False, b"existing\n"),
            ([], MEMBER_TIME + 3600, b"y\n", True, b"member\n"),   # no -u: newer asked too
        ]
        for opts, mtime, stdin, was_asked, content in table:
            with self.subTest(opts=opts, mtime=mtime):
                r, got = self.case(opts, mtime, stdin)
                self.assertEqual(asked in r.stderr, was_asked, r)
                self.assertEqual(got, content)
                self.assertEqual(r.rc, 0, r)

    def test_other_time_zone(self):
        # In a zone five hours west the member's 12:00 is 17:00 UTC.
        local = MEMBER_TIME + 5 * 3600
        for mtime, updated in ((local, False), (local - 2, True), (MEMBER_TIME, True)):
            with self.subTest(mtime=mtime):
                p = self.write("f.txt", b"existing\n")
                os.utime(p, (mtime, mtime))
                r = self.qelvo(["-uo", "a.zip"], cwd=self.tmp, env={"TZ": "XST5"})
                self.assertEqual(r.rc, 0)
                with open(p, "rb") as f:
                    self.assertEqual(f.read() == b"member\n", updated)


class DiskFull(ThreadsTest):

    def setUp(self):
        super().setUp()
        self.big = bytes(range(256)) * 400      # 102400 bytes: four chunks
        zipbuild.write(self.path("a.zip"), [Member("big.bin", self.big),
                                             Member("small.txt", b"small\n")])

    def test_answers(self):
        prompt = "\nbig.bin:  write error (disk full?).  Continue? (y/n/^C) "
        for stdin, rc, small_written in ((b"y\n", 1, True), (b"n\n", 50, False),
                                         (b"Y\n", 50, False), (b"", 50, False)):
            with self.subTest(stdin=stdin):
                for n in ("big.bin", "small.txt"):
                    if os.path.exists(self.path(n)):
                        os.remove(self.path(n))
                r = self.qelvo(["a.zip"], cwd=self.tmp, stdin=stdin, limit=40000)
                self.assertEqual(r.rc, rc, r)
                # One question per member, however many chunks follow.
                self.assertEqual(r.stderr.count("write error"), 1, r)
                self.assertTrue(r.stderr.startswith(prompt), r)
                self.assertEqual(os.path.exists(self.path("small.txt")), small_written)
                # What fitted stays; nothing after the failed write.
                with open(self.path("big.bin"), "rb") as f:
                    self.assertEqual(f.read(), self.big[:40000])
                if small_written:
                    # The CRC of the whole member was still checked: no message.
                    self.assertNotIn("bad CRC", r.stderr)
                    self.assertIn(" extracting: small.txt", r.stdout)

    def test_standard_output_failure_ends_the_run(self):
        # No question for standard output: the run ends with the status of
        # a full disk and says why.
        with open("/dev/full", "wb") as full:
            p = subprocess.run([QELVO, "-p", "a.zip"], cwd=self.tmp, stdout=full,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(p.returncode, 50, p.stderr)
        self.assertEqual(p.stderr, b"error:  write error on standard output\n")


class ReplaceEightThreads(Replace):
    THREADS = 8


class FreshenUpdateEightThreads(FreshenUpdate):
    THREADS = 8


class DiskFullEightThreads(DiskFull):
    THREADS = 8


if __name__ == "__main__":
    unittest.main()
