"""Encrypted members and the password dialogue.

The program reads passwords from its controlling terminal, so these tests
run it on a fresh pseudo-terminal (its standard input and standard error)
and type at the master side; standard output goes to a pipe.  Archives come
from two sources: those made by other archivers in data/crypt (passwords
in its MANIFEST.tsv) and members encrypted here by a small encryptor
written from the cipher's description, which is itself checked against
Python's zipfile first.
"""

import hashlib
import io
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import termios
import time
import unittest
import zipfile

import support
from support import QELVO, DATA, TempDirTest
import zipbuild

CRYPT = os.path.join(DATA, "crypt")


# ---------------------------------------------------------------- encryptor

from zipbuild import Cipher, encrypt  # noqa: E402,F401  (the tests below and their importers use them)

TIME = zipbuild.dos_time(13, 37, 42)    # high byte 0x6c


def enc_member(name, data, password, *, descriptor=False, check=None, **kw):
    """A stored member encrypted with password; the check byte is the one a
    writer uses (time with a data descriptor, else CRC) unless given."""
    data = zipbuild._b(data)
    crc = zipbuild.crc32(data)
    if check is None:
        check = (TIME >> 8) if descriptor else (crc >> 24)
    return zipbuild.Member(name, data, method=0, flags=1, descriptor=descriptor,
                           mod_time=TIME, compressed=encrypt(password, data, check), **kw)


def manifest():
    """{archive: [(member, method, sha256, password)]} in manifest order."""
    result = {}
    with open(os.path.join(CRYPT, "MANIFEST.tsv")) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(head, line.rstrip("\n").split("\t")))
            result.setdefault(row["archive"], []).append(
                (row["member"], int(row["method"]), row["sha256"], row["password"]))
    return result


# ---------------------------------------------------------------- running on a terminal

def count_prompts(screen):
    return screen.count(b"password: ") + screen.count(b"reenter: ")


class TtyRun:
    def __init__(self, rc, screen, out, echo):
        self.rc = rc
        self.screen = screen.replace(b"\r\n", b"\n").decode("latin-1")
        # The dialogue: the terminal less the run's closing summary line.
        self.dialogue = re.sub(r"\n\d+ archives? had warnings but no fatal errors\.\n$",
                               "", self.screen)
        self.out = out.decode("latin-1")
        self.echo = echo        # ECHO and ICANON set on the terminal at the end

    def __repr__(self):
        return "TtyRun(rc=%r, screen=%r, out=%r)" % (self.rc, self.screen, self.out)


def run_tty(args, answers=(), cwd=None, timeout=20, env=None, pass_fds=()):
    """Run the binary with a new pseudo-terminal as controlling terminal,
    standard input and standard error.  Each answer is typed once one more
    password prompt than answered so far is on the terminal.  A run that
    asks for more than it is given is killed at the timeout.  env entries
    are added to the environment; the descriptors in pass_fds stay open in
    the program under their numbers."""
    extra = env
    env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
    env["TZ"] = "UTC"
    env.update(extra or {})
    out_r, out_w = os.pipe()
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.dup2(out_w, 1)
            os.close(out_r)
            os.close(out_w)
            if cwd:
                os.chdir(cwd)
            for fd in pass_fds:
                os.set_inheritable(fd, True)
            os.execve(QELVO, [QELVO] + list(args), env)
        finally:
            os._exit(127)
    os.close(out_w)
    screen, out = bytearray(), bytearray()
    answers = [a.encode("latin-1") if isinstance(a, str) else a for a in answers]
    typed = 0
    deadline = time.monotonic() + timeout
    fds = [master, out_r]
    killed = False
    while fds:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            killed = True
            break
        ready, _, _ = select.select(fds, [], [], left)
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:     # EIO: the terminal's other side is closed
                data = b""
            if not data:
                fds.remove(fd)
                continue
            (screen if fd == master else out).extend(data)
        while typed < len(answers) and count_prompts(screen) > typed:
            os.write(master, answers[typed])
            typed += 1
    _, status = os.waitpid(pid, 0)
    attrs = termios.tcgetattr(master)
    os.close(master)
    os.close(out_r)
    if killed:
        raise AssertionError("still running after %ds; terminal: %r"
                             % (timeout, bytes(screen)))
    echo = bool(attrs[3] & termios.ECHO) and bool(attrs[3] & termios.ICANON)
    return TtyRun(os.waitstatus_to_exitcode(status), bytes(screen), bytes(out), echo)


def skip_line(name, why="incorrect password"):
    return "   skipping: %-22s  %s\n" % (name, why)


# ---------------------------------------------------------------- tests

class Encryptor(unittest.TestCase):
    """The test encryptor must agree with an independent decrypter before
    the other tests rely on it."""

    def test_python_zipfile_decrypts_what_it_makes(self):
        cases = [(b"pw", b"hello, world\n" * 5, False),
                 (b"\xe9t\xe9 1", b"abc", True),
                 (b"A" * 80, bytes(range(256)), True)]
        for pw, data, desc in cases:
            with self.subTest(pw=pw, descriptor=desc):
                z = zipfile.ZipFile(io.BytesIO(zipbuild.build(
                    [enc_member("f", data, pw, descriptor=desc)])))
                self.assertEqual(z.read("f", pwd=pw), data)
                with self.assertRaises(RuntimeError):
                    z.read("f", pwd=pw + b"x")
        # zipfile takes an empty password for none; its decrypter does not.
        plain = zipfile._ZipDecrypter(b"")(encrypt(b"", b"xyz", 0x5A))
        self.assertEqual(plain, bytes(range(1, 12)) + b"\x5axyz")


class CryptTest(TempDirTest):
    def archive(self, name, members):
        zipbuild.write(self.path(name), members)
        return name

    def fixture(self, name):
        shutil.copy(os.path.join(CRYPT, name), self.path(name))
        return name

    def extract(self, name, answers):
        """Extract zipfile name (in the scratch directory) into a fresh
        directory of its own, named after it, which is the current one."""
        where = self.path("x-" + name)
        os.mkdir(where)
        return run_tty(["../" + name], answers, cwd=where)

    def extracted(self, name, member):
        with open(self.path("x-" + name, member), "rb") as f:
            return f.read()

    def assertNoPassword(self, run, *passwords):
        for pw in passwords:
            if pw:
                self.assertNotIn(pw, run.screen)
                self.assertNotIn(pw, run.out)


class Fixtures(CryptTest):
    """Archives encrypted by other archivers: extracted byte for byte and
    tested clean with one prompt per password."""

    STORED = ["store.zip", "store-descriptor.zip"]
    DEFLATED = ["deflate.zip", "deflate-descriptor.zip"]

    def check_archive(self, name):
        members = manifest()[name]
        password = next(m[3] for m in members if m[3] != "-")
        self.fixture(name)
        first = next(m.filename for m in zipfile.ZipFile(self.path(name)).infolist()
                     if m.flag_bits & 1)

        r = run_tty(["-t", name], [password + "\r"], cwd=self.tmp)
        self.assertEqual(r.screen, "[%s] %s password: \n" % (name, first), r)
        self.assertIn("No errors detected in compressed data of %s.\n" % name, r.out)
        self.assertEqual(r.rc, 0, r)
        self.assertNoPassword(r, password)

        r = self.extract(name, [password + "\r"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.screen, "[../%s] %s password: \n" % (name, first), r)
        for member, _, sha, _ in members:
            got = hashlib.sha256(self.extracted(name, member)).hexdigest()
            self.assertEqual(got, sha, member)

    def test_stored(self):
        # Includes a 12-byte member (header only), members ending inside a
        # buffered block followed by the next header, and one of 80 KB whose
        # data is decrypted across many refills; those with descriptors
        # take the check byte from the time.
        for name in self.STORED:
            with self.subTest(archive=name):
                self.check_archive(name)

    def test_deflated(self):
        for name in self.DEFLATED:
            with self.subTest(archive=name):
                self.check_archive(name)

    def test_two_passwords_two_prompts(self):
        name = self.fixture("mixed-methods.zip")
        r = self.extract(name, ["Bravo 2!\r", "alpha\r"])
        self.assertEqual(r.screen, "[../%s] crlf.txt password: \n"
                                   "[../%s] small.txt password: \n" % (name, name), r)
        self.assertEqual(r.rc, 0, r)
        self.assertNoPassword(r, "Bravo 2!", "alpha")
        for member, _, sha, _ in manifest()[name]:
            got = hashlib.sha256(self.extracted(name, member)).hexdigest()
            self.assertEqual(got, sha, member)


class Dialogue(CryptTest):
    def two_member_zip(self, pw1=b"one", pw2=b"one"):
        return self.archive("a.zip", [enc_member("first.txt", b"first member\n" * 20, pw1),
                                      enc_member("second.txt", b"second member\n" * 30, pw2)])

    def test_one_password_for_two_members_asks_once(self):
        name = self.two_member_zip()
        r = run_tty(["-t", name], ["one\r"], cwd=self.tmp)
        self.assertEqual(r.screen, "[a.zip] first.txt password: \n", r)
        self.assertIn("No errors detected in compressed data of a.zip.\n", r.out)
        self.assertEqual(r.rc, 0)
        self.assertTrue(r.echo)

    def test_wrong_then_right(self):
        name = self.two_member_zip(b"one", b"two")
        r = run_tty(["-t", name], ["nope\r", "one\r", "two\r"], cwd=self.tmp)
        self.assertEqual(r.screen, "[a.zip] first.txt password: \n"
                                   "password incorrect--reenter: \n"
                                   "[a.zip] second.txt password: \n", r)
        self.assertEqual(r.rc, 0, r)
        self.assertNoPassword(r, "nope", "one", "two")

    def test_three_wrong_passwords_skip_the_member(self):
        name = self.two_member_zip(b"one", b"two")
        r = run_tty(["-t", name], ["x1\r", "x2\r", "x3\r", "two\r"], cwd=self.tmp)
        self.assertEqual(r.dialogue, "[a.zip] first.txt password: \n"
                                   "password incorrect--reenter: \n"
                                   "password incorrect--reenter: \n"
                                   + skip_line("first.txt") +
                                   "[a.zip] second.txt password: \n", r)
        self.assertIn("No errors detected in a.zip for the 1 file tested.\n", r.out)
        self.assertIn("1 file skipped because of incorrect password.\n", r.out)
        self.assertNotIn("first.txt", r.out)
        self.assertEqual(r.rc, 1)

    def test_empty_answer_skips_and_silences_the_run_until_the_next_zipfile(self):
        # Each zipfile has two members under different passwords; an empty
        # answer skips the first and the second without asking, and the
        # next zipfile still asks once.
        os.mkdir(self.path("z"))
        for n in ("b1.zip", "b2.zip"):
            zipbuild.write(self.path("z", n), [enc_member("first.txt", b"1" * 50, b"one"),
                                               enc_member("second.txt", b"2" * 50, b"two")])
        r = run_tty(["-t", "z/*.zip"], ["\r", "\r"], cwd=self.tmp)
        lines = r.dialogue.splitlines(keepends=True)
        self.assertEqual(len(lines), 6, r)
        for n in (0, 3):
            self.assertRegex(lines[n], r"^\[z/b[12]\.zip\] first\.txt password: \n$")
            self.assertEqual(lines[n + 1], skip_line("first.txt"))
            self.assertEqual(lines[n + 2], skip_line("second.txt"))
        self.assertNotEqual(lines[0], lines[3])
        self.assertEqual(r.out.count("Caution:  zero files tested in z/b"), 2, r)
        self.assertEqual(r.out.count("2 files skipped because of incorrect password.\n"), 2, r)
        self.assertEqual(r.rc, 1)

    def test_each_zipfile_asks_again(self):
        os.mkdir(self.path("z"))
        for n in ("b1.zip", "b2.zip"):
            zipbuild.write(self.path("z", n), [enc_member("m.txt", b"same password\n", b"pw")])
        r = run_tty(["-t", "z/*.zip"], ["pw\r", "pw\r"], cwd=self.tmp)
        self.assertEqual(count_prompts(r.screen.encode()), 2, r)
        self.assertEqual(r.rc, 0, r)

    def test_empty_password_opens_with_an_empty_answer(self):
        name = self.archive("a.zip", [enc_member("e.txt", b"empty password\n", b""),
                                      enc_member("x.txt", b"then another\n", b"x")])
        r = run_tty(["-t", name], ["\r", "x\r"], cwd=self.tmp)
        self.assertEqual(r.screen, "[a.zip] e.txt password: \n"
                                   "[a.zip] x.txt password: \n", r)
        self.assertEqual(r.rc, 0, r)

    def test_line_length_limit(self):
        # 80 characters fit; 81 are refused with the same prompt again,
        # which is not one of the three tries.
        pw = "".join(chr(33 + i % 90) for i in range(80))
        name = self.archive("a.zip", [enc_member("long.txt", b"long password\n",
                                                 pw.encode("latin-1"))])
        r = run_tty(["-t", name], [pw + "\r"], cwd=self.tmp)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.screen, "[a.zip] long.txt password: \n")
        r = run_tty(["-t", name], [pw + "Z\r", "w1\r", "w2\r", pw + "\r"], cwd=self.tmp)
        self.assertEqual(r.screen, "[a.zip] long.txt password: \n"
                                   "(line too long--try again)\n"
                                   "[a.zip] long.txt password: \n"
                                   "password incorrect--reenter: \n"
                                   "password incorrect--reenter: \n", r)
        self.assertEqual(r.rc, 0, r)
        self.assertNoPassword(r, pw[:20])

    @unittest.skipIf(support.SIGNALS_WAIT_FOR_CALLS, support.SIGNALS_WAIT_WHY)
    def test_interrupt_at_the_prompt_restores_echo(self):
        name = self.two_member_zip()
        r = run_tty(["-t", name], ["on\x03"], cwd=self.tmp)
        self.assertEqual(r.screen, "[a.zip] first.txt password: ", r)
        # The run ends by the interrupt itself, as the shell should see it.
        self.assertEqual(r.rc, -signal.SIGINT)
        self.assertTrue(r.echo)

    def test_no_terminal_skips_without_waiting(self):
        # Without a controlling terminal the password is taken as empty;
        # the redirected standard input is never read for it.
        name = self.two_member_zip()
        env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
        p = subprocess.run([QELVO, "-t", name], input=b"one\n", capture_output=True,
                           cwd=self.tmp, env=env, timeout=20, start_new_session=True)
        self.assertEqual(p.stderr.decode(), "[a.zip] first.txt password: \n"
                         + skip_line("first.txt") + skip_line("second.txt")
                         + "\n1 archive had warnings but no fatal errors.\n")
        self.assertIn(b"Caution:  zero files tested in a.zip.\n"
                      b"2 files skipped because of incorrect password.\n", p.stdout)
        self.assertEqual(p.returncode, 1)


class CheckByteAndBounds(CryptTest):
    def test_check_byte_follows_the_data_descriptor_flag(self):
        # Right password both times; only the check byte's source differs.
        good = self.archive("good.zip", [enc_member("d.txt", b"descriptor\n", b"pw",
                                                    descriptor=True)])
        r = run_tty(["-t", good], ["pw\r"], cwd=self.tmp)
        self.assertEqual(r.rc, 0, r)
        crc_high = zipbuild.crc32(b"descriptor\n") >> 24
        self.assertNotEqual(crc_high, TIME >> 8)
        bad = self.archive("bad.zip", [enc_member("d.txt", b"descriptor\n", b"pw",
                                                  descriptor=True, check=crc_high)])
        r = run_tty(["-t", bad], ["pw\r"] * 3, cwd=self.tmp)
        self.assertTrue(r.dialogue.endswith(skip_line("d.txt")), r)
        self.assertEqual(r.rc, 1)

    def test_member_shorter_than_its_header(self):
        # Five bytes of header only: the seven missing bytes count as 0xFF.
        # The check byte is chosen so the password fits that way; the member
        # then has no data, and the plain member behind it in the same
        # buffered block must be read intact.
        pw = b"pw"
        cut = encrypt(pw, b"", 0)[:5]
        check = Cipher(pw).decrypt(cut + b"\xff" * 7)[11]
        short = zipbuild.Member("short", b"", method=0, flags=1, compressed=cut,
                                crc=0, mod_time=check << 8, descriptor=True)
        after = zipbuild.Member("after.txt", b"plain member after it\n")
        name = self.archive("a.zip", [short, after])
        r = run_tty(["-t", name], ["pw\r"], cwd=self.tmp)
        self.assertEqual(r.screen, "[a.zip] short password: \n", r)
        self.assertRegex(r.out, r"testing: short +OK\n")
        self.assertRegex(r.out, r"testing: after\.txt +OK\n")
        self.assertEqual(r.rc, 0, r)

    def test_header_across_a_block_boundary(self):
        # The first member's size puts the second member's encryption
        # header across the 2048-byte block boundary: the refill during the
        # header read must not decrypt, the rest of the block must.
        data = bytes((i * 7) & 0xFF for i in range(5000))
        for offset in (2043, 2048, 2053):
            with self.subTest(offset=offset):
                head = len(zipbuild.Member("pad", b"").local_header())
                second = enc_member("data.bin", data, b"pw")
                lead = offset - head - len(second.local_header())
                pad = zipbuild.Member("pad", b"p" * lead)
                name = self.archive("a%d.zip" % offset, [pad, second])
                r = self.extract(name, ["pw\r"])
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.extracted(name, "data.bin"), data)


if __name__ == "__main__":
    unittest.main()
