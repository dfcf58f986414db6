"""The password from a descriptor (QELVO_PASSWORD_FD) for scripts.

Each outcome is compared with the same password typed at the prompt of a
pseudo-terminal (the harness of test_crypt): the same standard output, the
same messages on standard error less the prompts, the same files and the
same status, with one decoding thread and with eight.  The runs with the
descriptor have no controlling terminal at all, so a prompt could not even
be answered.
"""

import hashlib
import os
import re
import shutil
import subprocess
import unittest

import support
from support import QELVO, TempDirTest, file_digests
import zipbuild
from test_crypt import CRYPT, enc_member, manifest, run_tty, skip_line

DATA = os.path.abspath(support.DATA)
THREADS = ("1", "8")
PROMPT = re.compile(r"^(\[.*\] .* password: |password incorrect--reenter: |"
                    r"\(line too long--try again\))\n", re.M)
BAD_VALUE = ('error:  QELVO_PASSWORD_FD must be the number of a descriptor open for reading '
             '(not "%s")\n')


def clean_env(extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QELVO", "TESQUIL", "QELVO_PASSWORD_FD")}
    env["TZ"] = "UTC"
    env.update(extra)
    return env


def run_fd(args, fd, cwd, threads="1", value=None, stdin=subprocess.DEVNULL, timeout=20):
    """Run with the password on descriptor fd (kept under its number), in a
    new session without a controlling terminal, standard input /dev/null."""
    env = clean_env({"QELVO_THREADS": threads,
                     "QELVO_PASSWORD_FD": str(fd) if value is None else value})
    p = subprocess.run([QELVO] + list(args), stdin=stdin, capture_output=True, cwd=cwd,
                       env=env, timeout=timeout, start_new_session=True,
                       pass_fds=(fd,) if fd is not None and fd >= 0 else ())
    return support.Result(p.returncode, p.stdout, p.stderr)


class PasswordFd(TempDirTest):
    def setUp(self):
        super().setUp()
        for name in os.listdir(CRYPT):
            if name.endswith(".zip"):
                shutil.copy(os.path.join(CRYPT, name), self.path(name))

    def password_file(self, data, name="pw"):
        """A descriptor open on a file holding data, closed after the test."""
        path = self.write(name, data)
        fd = os.open(path, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        return fd

    def password_pipe(self, data):
        """The reading end of a pipe that holds data and is closed behind it."""
        r, w = os.pipe()
        os.write(w, data)
        os.close(w)
        self.addCleanup(os.close, r)
        return r

    def typed(self, args, answers, threads, cwd):
        return run_tty(args, answers, cwd=cwd, env={"QELVO_THREADS": threads})

    def assertSameAsTyped(self, args, line, answers, make_fd, threads, extract=False):
        """The run with `line` on a descriptor gives what the typed answers
        give; returns the descriptor run."""
        where = {}
        for kind in ("tty", "fd"):
            where[kind] = self.path("%s-%s-%d" % (kind, threads, len(os.listdir(self.tmp))))
            os.mkdir(where[kind])
        rel = ["../" + a if a.endswith(".zip") else a for a in args]
        t = self.typed(rel, answers, threads, where["tty"])
        f = run_fd(rel, make_fd(line), where["fd"], threads)
        self.assertEqual(f.stdout, t.out, (f, t))
        self.assertEqual(f.stderr, PROMPT.sub("", t.screen), (f, t))
        self.assertEqual(f.rc, t.rc, (f, t))
        self.assertNotIn("password:", f.stderr)
        if extract:
            self.assertEqual(file_digests(where["fd"]), file_digests(where["tty"]))
        return f

    # ------------------------------------------------------------ the outcomes

    def test_file_and_pipe_as_the_prompt(self):
        # Right, wrong and empty passwords through a file and a pipe; each
        # wrong password is typed at every prompt it gets.
        cases = [
            (["-t", "deflate.zip"], b"Secret1\n", ["Secret1\r"]),
            (["deflate.zip"], b"Secret1\n", ["Secret1\r"]),
            (["-p", "store.zip"], b"Secret1\n", ["Secret1\r"]),
            (["-t", "deflate.zip"], b"nope\n", ["nope\r"] * 12),
            (["-t", "deflate.zip"], b"\n", ["\r"]),
            (["-t", "deflate.zip"], b"", ["\r"]),
            # Two passwords in one archive: the one given opens its member
            # only, the other is skipped.
            (["mixed-methods.zip"], b"alpha\n", ["alpha\r"] * 12),
            (["-t", "mixed-methods.zip"], b"Bravo 2!\n", ["Bravo 2!\r"] * 12),
            # Unencrypted members with an encrypted one and a descriptor.
            (["-t", "deflate-descriptor.zip"], b"bsd-pass\n", ["bsd-pass\r"]),
        ]
        for threads in THREADS:
            for args, line, answers in cases:
                for how, make in (("file", self.password_file), ("pipe", self.password_pipe)):
                    with self.subTest(args=args, line=line, how=how, threads=threads):
                        self.assertSameAsTyped(args, line, answers, make, threads,
                                               extract="-t" not in args)

    def test_right_password_extracts_every_member(self):
        for threads in THREADS:
            with self.subTest(threads=threads):
                out = self.path("x" + threads)
                os.mkdir(out)
                r = run_fd(["../store.zip"], self.password_file(b"Secret1\n", "pw" + threads),
                           out, threads)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.stderr, "")
                for member, _, sha, _ in manifest()["store.zip"]:
                    with open(os.path.join(out, member), "rb") as f:
                        self.assertEqual(hashlib.sha256(f.read()).hexdigest(), sha, member)

    def test_line_ends(self):
        # A newline or a carriage return and a newline end the line, as
        # does a carriage return at the end of the input; other carriage
        # returns are the password's.
        name = "cr.zip"
        zipbuild.write(self.path(name), [enc_member("a.txt", b"a\n", b"pw"),
                                         enc_member("b.txt", b"b\n", b"p\rw")])
        for threads in THREADS:
            for line, opened in ((b"pw\n", "a"), (b"pw\r\n", "a"), (b"pw", "a"), (b"pw\r", "a"),
                                 (b"p\rw\n", "b"), (b"p\rw\r\n", "b"), (b"pw\n\n", "a")):
                with self.subTest(line=line, threads=threads):
                    r = run_fd(["-t", name], self.password_pipe(line), self.tmp, threads)
                    self.assertRegex(r.stdout, r"testing: %s\.txt +OK\n" % opened)
                    other = "b.txt" if opened == "a" else "a.txt"
                    self.assertEqual(r.stderr, skip_line(other)
                                     + "\n1 archive had warnings but no fatal errors.\n", r)
                    self.assertEqual(r.rc, 1)

    def test_length_limit(self):
        pw = "".join(chr(33 + i % 90) for i in range(80)).encode("latin-1")
        zipbuild.write(self.path("long.zip"), [enc_member("long.txt", b"long\n", pw)])
        for threads in THREADS:
            with self.subTest(threads=threads):
                r = run_fd(["-t", "long.zip"], self.password_pipe(pw + b"\n"), self.tmp, threads)
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                r = run_fd(["-t", "long.zip"], self.password_pipe(pw + b"\r\n"), self.tmp, threads)
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                # 81 characters: refused with a message, never cut to fit.
                fd = self.password_pipe(pw + b"Z\n")
                r = run_fd(["-t", "long.zip"], fd, self.tmp, threads)
                self.assertEqual(r.stderr, "error:  the password from descriptor %d is longer "
                                           "than 80 characters\n" % fd
                                 + skip_line("long.txt")
                                 + "\n1 archive had warnings but no fatal errors.\n", r)
                self.assertEqual(r.rc, 1)
                # Reading stops at the 81st character: an endless input
                # without line ends does not hold the run.
                fd = os.open("/dev/zero", os.O_RDONLY)
                self.addCleanup(os.close, fd)
                r = run_fd(["-t", "long.zip"], fd, self.tmp, threads)
                self.assertEqual(r.rc, 1, r)
                self.assertIn("is longer than 80 characters\n", r.stderr)
                fd = self.password_file(b"A" * 200 + b"\n", "long" + threads)
                run_fd(["-t", "long.zip"], fd, self.tmp, threads)
                self.assertEqual(os.lseek(fd, 0, os.SEEK_CUR), 81)
                self.assertNotIn(pw[:20].decode("latin-1"), r.stdout + r.stderr)

    def test_read_once_for_the_run_and_no_further_than_its_line(self):
        # Two zipfiles: one line serves both (no prompt at the second), and
        # the shared file offset shows that nothing past the line was read.
        os.mkdir(self.path("z"))
        for n in ("b1.zip", "b2.zip"):
            zipbuild.write(self.path("z", n), [enc_member("m.txt", b"same password\n", b"pw"),
                                               enc_member("n.txt", b"again\n", b"pw")])
        for threads in THREADS:
            with self.subTest(threads=threads):
                fd = self.password_file(b"pw\nnext line\n", "pw" + threads)
                r = run_fd(["-t", "z/*.zip"], fd, self.tmp, threads)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.stdout.count("No errors detected"), 2, r)
                self.assertEqual(os.lseek(fd, 0, os.SEEK_CUR), 3)

    def test_not_read_without_an_encrypted_member(self):
        # The descriptor is read at the first encrypted member, not before:
        # a pipe whose writer never writes holds up nothing else.
        r_end, w_end = os.pipe()
        self.addCleanup(os.close, r_end)
        self.addCleanup(os.close, w_end)
        sample = os.path.join(DATA, "sample.zip")
        for threads in THREADS:
            with self.subTest(threads=threads):
                r = run_fd(["-t", sample], r_end, self.tmp, threads)
                self.assertEqual(r.rc, 0, r)
                self.assertIn("No errors detected", r.stdout)

    def test_standard_input_as_the_descriptor(self):
        # Descriptor 0 on a pipe: the password is its first line.
        for threads in THREADS:
            with self.subTest(threads=threads):
                env = clean_env({"QELVO_THREADS": threads, "QELVO_PASSWORD_FD": "0"})
                p = subprocess.run([QELVO, "-t", "deflate.zip"], input=b"Secret1\n",
                                   capture_output=True, cwd=self.tmp, env=env, timeout=20,
                                   start_new_session=True)
                self.assertEqual((p.returncode, p.stderr), (0, b""), p)

    def test_no_prompt_on_a_terminal_either(self):
        # With a terminal there, the descriptor is still the only source:
        # nothing is asked and the terminal keeps its modes.
        fd = self.password_file(b"wrong\n")
        r = run_tty(["-t", "deflate.zip"], [], cwd=self.tmp,
                    env={"QELVO_PASSWORD_FD": str(fd)}, pass_fds=(fd,))
        self.assertEqual(r.dialogue, skip_line("crlf.txt") + skip_line("medium.txt")
                         + skip_line("small.txt"), r)
        self.assertEqual(r.rc, 1)
        self.assertTrue(r.echo)
        fd = self.password_file(b"Secret1\n", "pw2")
        r = run_tty(["-t", "deflate.zip"], [], cwd=self.tmp,
                    env={"QELVO_PASSWORD_FD": str(fd)}, pass_fds=(fd,))
        self.assertEqual((r.rc, r.screen), (0, ""), r)

    def test_no_terminal_without_the_descriptor_is_unchanged(self):
        # The same run with no terminal and no descriptor: the empty answer.
        for threads in THREADS:
            with self.subTest(threads=threads):
                env = clean_env({"QELVO_THREADS": threads})
                p = subprocess.run([QELVO, "-t", "deflate.zip"], stdin=subprocess.DEVNULL,
                                   capture_output=True, cwd=self.tmp, env=env, timeout=20,
                                   start_new_session=True)
                self.assertTrue(p.stderr.startswith(b"[deflate.zip] crlf.txt password: \n"), p)
                self.assertEqual(p.returncode, 1)

    # ------------------------------------------------------------ refused values

    def test_values_that_name_no_readable_descriptor_are_refused_at_start(self):
        write_only = os.open(os.devnull, os.O_WRONLY)
        self.addCleanup(os.close, write_only)
        closed = os.open(os.devnull, os.O_RDONLY)
        os.close(closed)
        values = ["", "x", "-1", "+3", " 3", "3 ", "3x", "0x3", "1e2", str(closed),
                  "99999999999999999999", "2147483648", str(write_only), "\x01"]
        for threads in THREADS:
            for value in values:
                with self.subTest(value=value, threads=threads):
                    r = run_fd(["-t", "deflate.zip"], write_only, self.tmp, threads, value=value)
                    shown = value.replace("\x01", "^A")
                    self.assertEqual(r.stderr, BAD_VALUE % shown, r)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(r.rc, 10)
        # Refused before anything else, in a run with no encrypted member
        # and in Tesquil mode too.
        r = run_fd(["-t", os.path.join(DATA, "sample.zip")], None, self.tmp, value="x")
        self.assertEqual((r.rc, r.stdout, r.stderr), (10, "", BAD_VALUE % "x"))
        r = run_fd(["-Z", os.path.join(DATA, "sample.zip")], None, self.tmp, value="x")
        self.assertEqual((r.rc, r.stdout, r.stderr), (10, "", BAD_VALUE % "x"))

    def test_descriptor_that_cannot_be_read(self):
        # Open for reading, but a directory: the read fails, with a message,
        # and the members are skipped as for a wrong password.
        fd = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        for threads in THREADS:
            with self.subTest(threads=threads):
                r = run_fd(["-t", "deflate.zip"], fd, self.tmp, threads)
                self.assertRegex(r.stderr, r"^error:  cannot read the password from descriptor "
                                           r"%d: .+\n" % fd)
                self.assertTrue(r.stderr.endswith(
                    skip_line("crlf.txt") + skip_line("medium.txt") + skip_line("small.txt")
                    + "\n1 archive had warnings but no fatal errors.\n"), r)
                self.assertEqual(r.rc, 1)


if __name__ == "__main__":
    unittest.main()
