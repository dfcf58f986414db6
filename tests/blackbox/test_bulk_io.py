"""Large stored members, taken whole blocks at a time from the input's
read-ahead, give the bytes, conversions and messages of a byte-by-byte copy;
extraction into directories already made by the run, in any order, gives the
tree that making each one afresh gives."""

import os
import random
import select
import subprocess
import unittest

import support  # noqa: F401  (puts tests/ on the path)
from support import TempDirTest, run
from zipbuild import Member, build

PIECE = 32768           # the output's pieces
READ_AHEAD = 256 * 1024


def text_with_line_ends(n, seed):
    """Text with CR LF, lone CR and lone LF, and a CR that ends an output
    piece with its LF starting the next, at every piece boundary."""
    rng = random.Random(seed)
    words = [b"alpha", b"be", b"gamma delta", b"e", b"\r\n", b"\r", b"\n"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words)
    out = out[:n]
    for k in range(PIECE, n - 1, PIECE):
        out[k - 1:k + 1] = b"\r\n"
    return bytes(out)


def converted(data):
    """Every CR LF, lone CR and lone LF becomes CR LF."""
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\n", b"\r\n")


class LargeStoredMembers(TempDirTest):

    def members(self):
        # Odd sizes and odd offsets: the data starts and ends inside blocks,
        # crosses read-ahead boundaries, and a small member sits between.
        data_a = text_with_line_ends(3 * READ_AHEAD + 12345, 1)
        data_b = bytes(random.Random(2).getrandbits(8) for _ in range(5000))
        data_c = text_with_line_ends(READ_AHEAD - 7, 3)
        return [Member("a.txt", data_a, internal_attr=1), Member("b.bin", data_b),
                Member("c.txt", data_c, internal_attr=1)]

    def test_bytes_and_conversion(self):
        members = self.members()
        z = self.write("s.zip", build(members, prefix=b"123", adjust_offsets=True))
        r = run(["-tq", z])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        r = run(["-p", z])
        self.assertEqual(r.out, b"".join(m.data for m in members), r.stderr)
        for flag, texts in (("-a", True), ("-aa", None)):
            with self.subTest(flag=flag):
                out = self.path("out" + flag)
                r = run(["-qo", flag, z, "-d", out])
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                for m in members:
                    conv = texts is None or m.internal_attr == 1
                    with open(os.path.join(out, m.name.decode()), "rb") as f:
                        self.assertEqual(f.read(), converted(m.data) if conv else m.data,
                                         m.name)

    def test_declared_size_stops_inside_the_read_ahead(self):
        data = text_with_line_ends(2 * READ_AHEAD + 999, 4)
        for usize in (PIECE - 1, PIECE, PIECE + 1, READ_AHEAD + 5, len(data) - 1):
            with self.subTest(usize=usize):
                m = Member("m.txt", data, usize=usize, local_usize=len(data))
                z = self.write("s.zip", build([m]))
                r = run(["-p", z])
                self.assertEqual((r.rc, r.out), (2, data[:usize]), r.stderr)
                self.assertEqual(r.stderr, "%-22s  bad length:  more than %d bytes\n"
                                 "\n1 archive had fatal errors.\n" % ("m.txt", usize))

    def test_member_running_past_the_end_of_the_file(self):
        # The member declares 600 KB more than the file holds after it: the
        # copy takes its data, the central directory and the end record,
        # then meets the end of the file inside a read-ahead.
        data = text_with_line_ends(READ_AHEAD + 70000, 5)
        more = 600000
        m = Member("m.txt", data, csize=len(data) + more, usize=len(data) + more)
        archive = build([m])
        tail = archive[30 + len(m.name) + len(data):]
        z = self.write("c.zip", archive)
        for args, name in ((["-p"], "m.txt                  "), (["-t"], "")):
            with self.subTest(args=args):
                r = run(args + [z])
                self.assertEqual(r.rc, 2, r)
                if args == ["-p"]:
                    self.assertEqual(r.out, data + tail)
                self.assertEqual(r.stderr, "%s bad length %d  (should be %d)\n"
                                 "\n1 archive had fatal errors.\n"
                                 % (name, len(data) + len(tail), len(data) + more))


class DirectoriesOfTheRun(TempDirTest):

    NAMES = ["a/1", "b/2", "a/3", "a/b/c/4", "a/5", "b/", "b/6", "a/b/7", "c/d/", "c/d/8", "9"]

    def tree(self, root):
        found = {}
        for d, dirs, files in os.walk(root):
            for name in dirs:
                found[os.path.relpath(os.path.join(d, name), root) + "/"] = None
            for name in files:
                with open(os.path.join(d, name), "rb") as f:
                    found[os.path.relpath(os.path.join(d, name), root)] = f.read()
        return found

    def test_members_in_and_out_of_directories_made_before(self):
        members = [Member(n, b"" if n.endswith("/") else n.encode() * 3) for n in self.NAMES]
        z = self.write("d.zip", build(members))
        out = self.path("out")
        want = {n: (None if n.endswith("/") else n.encode() * 3) for n in self.NAMES}
        for d in ("a/", "a/b/", "a/b/c/", "c/"):
            want[d] = None
        r = run([z, "-d", out])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.tree(out), want)
        # Only the directory entries whose directory this run made say so.
        self.assertNotIn("creating: %s/b/\n" % out, r.stdout)
        self.assertIn("creating: %s/c/d/\n" % out, r.stdout)
        # Again over the tree: every file replaced, no directory made.
        r = run(["-o", z, "-d", out])
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn("creating:", r.stdout)
        self.assertEqual(self.tree(out), want)
        # A file where a directory of the run would go stops that member
        # only; the directory already seen serves the members after it.
        os.remove(os.path.join(out, "a", "b", "c", "4"))
        os.rmdir(os.path.join(out, "a", "b", "c"))
        with open(os.path.join(out, "a", "b", "c"), "wb") as f:
            f.write(b"file")
        r = run(["-o", z, "-d", out])
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.stderr, "checkdir error:  %s/a/b/c exists but is not directory\n"
                         "                 unable to process a/b/c/4.\n"
                         "\n1 archive had fatal errors.\n" % out)
        self.assertEqual(self.tree(out)["a/b/7"], b"a/b/7" * 3)


if __name__ == "__main__":
    unittest.main()


class LinkPlantedDuringTheRun(TempDirTest):
    """A directory the run has reached and keeps open is replaced by a link
    while the run waits for an answer: nothing is written through the link."""


    def test_no_member_goes_through_the_link(self):
        out = self.path("out")
        outside = self.path("outside")
        os.makedirs(os.path.join(out, "a"))
        os.makedirs(outside)
        with open(os.path.join(out, "a", "2"), "wb") as f:
            f.write(b"old")
        z = self.write("l.zip", build([Member("a/1", b"one"), Member("a/2", b"two"),
                                       Member("a/3", b"three")]))
        env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
        env["TZ"] = "UTC"
        p = subprocess.Popen([support.QELVO, z, "-d", out], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            err = b""
            while b"[r]ename: " not in err:
                ready, _, _ = select.select([p.stderr], [], [], 20)
                self.assertTrue(ready, "no replace question: %r" % err)
                chunk = os.read(p.stderr.fileno(), 4096)
                self.assertTrue(chunk, "no replace question: %r" % err)
                err += chunk
            os.rename(os.path.join(out, "a"), os.path.join(out, "a-real"))
            os.symlink(outside, os.path.join(out, "a"))
            rest, more_err = p.communicate(b"y\n", timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(os.listdir(outside), [], (err + more_err).decode("latin-1"))
        self.assertTrue(os.path.islink(os.path.join(out, "a")))
        # The members after the swap went into the directory the run had
        # reached, which is where the link's path led when it was reached.
        self.assertEqual(p.returncode, 0, (err + more_err).decode("latin-1"))
        for name, data in (("1", b"one"), ("2", b"two"), ("3", b"three")):
            with open(os.path.join(out, "a-real", name), "rb") as f:
                self.assertEqual(f.read(), data, name)
