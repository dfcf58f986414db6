"""Entries of the extraction root renamed while a run goes on: a directory
the run made or found is swapped for a link to a directory outside, while
the run waits at a question or at any moment (a racer), and an interrupt
comes while an output file is being created.  Nothing outside the root is
created, changed or re-moded, and no file that was there before the run is
removed."""

import os
import select
import signal
import subprocess
import threading
import time
import unittest

import support
import zipbuild
from support import QELVO, TempDirTest
from test_hostile_fs import OLD_TIME, read, snapshot
from zipbuild import Member

UNIX = (20, 3)


def unix_dir(name, mode):
    return Member(name, b"", version_made_by=UNIX, external_attr=(0o040000 | mode) << 16)


def unix_file(name, data, mode=0o644):
    return Member(name, data, version_made_by=UNIX, external_attr=(0o100000 | mode) << 16)


def environment(threads=None, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
    env["TZ"] = "UTC"
    if threads is not None:
        env["QELVO_THREADS"] = str(threads)
    env.update(extra)
    return env


def zero_umask():
    os.umask(0)


def read_until(stream, text, deadline):
    """What the run wrote to stream until text appeared (or the deadline)."""
    seen = b""
    while text not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.1)
        if ready:
            data = os.read(stream.fileno(), 4096)
            if not data:
                break
            seen += data
    return seen


class Swaps(TempDirTest):
    """outside/dir holds directories of the names the archive uses, each
    0700 and old; root/ is the extraction root."""

    def setUp(self):
        super().setUp()
        self.outside = self.path("outside")
        self.target = os.path.join(self.outside, "dir")
        os.makedirs(self.target)
        self.root = self.path("root")
        os.mkdir(self.root)

    def plant_outside(self, names):
        for n in names:
            p = os.path.join(self.target, n)
            os.mkdir(p, 0o700)
            os.chmod(p, 0o700)
            os.utime(p, (OLD_TIME, OLD_TIME))
        os.utime(self.target, (OLD_TIME, OLD_TIME))

    def swap(self):
        """root/a goes aside (it stays inside the root) and a link to the
        outside directory takes its place."""
        os.rename(os.path.join(self.root, "a"), os.path.join(self.root, "a.moved"))
        os.symlink(self.target, os.path.join(self.root, "a"))

    def assert_outside_unchanged(self, before, detail):
        self.assertEqual(snapshot(self.outside, self.root)[0], before[0], detail)


class QuestionHeldSwap(Swaps):

    def run_with_swap(self, opts, threads):
        p = subprocess.Popen([QELVO] + opts + ["a.zip", "-d", "root"], cwd=self.tmp,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=environment(threads),
                             preexec_fn=zero_umask)
        try:
            err = read_until(p.stderr, b"replace root/q.txt?", time.monotonic() + 20)
            self.assertIn(b"replace root/q.txt?", err)
            self.swap()
            out, rest = p.communicate(b"y\n", timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return p.returncode, out, err + rest

    def test_directories_made_and_moded_before_the_question(self):
        # b's mode shuts its owner out and is given at the end; c's at once.
        # After the question a/e/f needs a new directory in a, and a/g/ is
        # a directory entry of its own.
        members = [unix_dir("a/", 0o755), unix_dir("a/b/", 0o555), unix_dir("a/c/", 0o777),
                   unix_file("a/b/in-b", b"b\n"), Member("q.txt", b"new\n"),
                   unix_file("a/e/f", b"f\n"), unix_dir("a/g/", 0o777),
                   unix_dir("a/b/h/", 0o555)]
        zipbuild.write(self.path("a.zip"), members)
        for opts in (["-K"], []):
            for threads in (1, 8):
                with self.subTest(opts=opts, threads=threads):
                    for n in os.listdir(self.root):
                        subprocess.run(["rm", "-rf", os.path.join(self.root, n)], check=True)
                    for n in os.listdir(self.target):
                        subprocess.run(["rm", "-rf", os.path.join(self.target, n)], check=True)
                    self.plant_outside(["b", "c", "e", "g"])
                    with open(os.path.join(self.root, "q.txt"), "wb") as f:
                        f.write(b"old\n")
                    before = snapshot(self.outside, self.root)
                    rc, out, err = self.run_with_swap(opts, threads)
                    self.assert_outside_unchanged(before, (rc, out, err))
                    moved = os.path.join(self.root, "a.moved")
                    self.assertEqual(read(os.path.join(self.root, "q.txt")), b"new\n")
                    # What was made before the question stays where it was made.
                    self.assertEqual(read(os.path.join(moved, "b", "in-b")), b"b\n")
                    if opts:
                        # c's mode was given when it was made; b's would be
                        # given at the end, by a walk that now meets the link.
                        self.assertEqual(os.stat(os.path.join(moved, "c")).st_mode & 0o777, 0o777)
                    self.assertIn(rc, (0, 1, 2), err)


class DeepPaths(Swaps):
    """Paths deeper than the directories the run keeps open: a shallower
    member after a deep one walks to its directory again, and a link put in
    place of a deep directory meanwhile is refused there."""

    def test_directories_below_the_held_ones(self):
        deep = "/".join("d%02d" % i for i in range(40))
        at = lambda n: "/".join(deep.split("/")[:n])     # noqa: E731
        members = [Member(deep + "/f", b"f\n"), Member(at(31) + "/g", b"g\n"),
                   Member(at(36) + "/h", b"h\n"), Member(at(2) + "/x", b"x\n"),
                   Member(at(33) + "/i", b"i\n"), Member(at(38) + "/j", b"j\n")]
        zipbuild.write(self.path("a.zip"), members)
        for threads in (1, 8):
            with self.subTest(threads=threads):
                subprocess.run(["rm", "-rf", self.root], check=True)
                os.mkdir(self.root)
                p = subprocess.run([QELVO, "-K", "a.zip", "-d", "root"], cwd=self.tmp,
                                   capture_output=True, env=environment(threads), timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                for m in members:
                    self.assertEqual(read(os.path.join(self.root, m.name.decode())), m.data)

    def test_a_link_in_place_of_a_deep_directory(self):
        deep = "/".join("d%02d" % i for i in range(40))
        at = lambda n: "/".join(deep.split("/")[:n])     # noqa: E731
        members = [Member(deep + "/f", b"f\n"), Member("q.txt", b"new\n"),
                   Member(at(32) + "/g", b"g\n"), Member(at(35) + "/k/h", b"h\n")]
        zipbuild.write(self.path("a.zip"), members)
        with open(os.path.join(self.root, "q.txt"), "wb") as f:
            f.write(b"old\n")
        before = snapshot(self.outside, self.root)
        p = subprocess.Popen([QELVO, "-K", "a.zip", "-d", "root"], cwd=self.tmp,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=environment(1))
        try:
            err = read_until(p.stderr, b"replace root/q.txt?", time.monotonic() + 20)
            self.assertIn(b"replace root/q.txt?", err)
            d = os.path.join(self.root, at(30))
            os.rename(d, d + ".moved")
            os.symlink(self.target, d)
            out, rest = p.communicate(b"y\n", timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assert_outside_unchanged(before, rest)
        self.assertIn(b"root/%s exists but is not directory" % at(30).encode(), rest)
        self.assertEqual(os.listdir(self.target), [])


class RacingSwaps(Swaps):
    """A racer swaps root/a for a link to outside/dir and back while the run
    extracts thousands of members below a/."""

    COUNT = 3000

    def race(self, opts, threads):
        stop = threading.Event()
        swaps = [0]
        a = os.path.join(self.root, "a")
        aside = os.path.join(self.root, "a.aside")

        def racer():
            while not stop.is_set() and swaps[0] < 20000:
                try:
                    os.rename(a, aside)
                except OSError:
                    time.sleep(0.0005)
                    continue
                os.symlink(self.target, a)
                time.sleep(0.0002)
                os.unlink(a)
                os.rename(aside, a)
                swaps[0] += 1
                time.sleep(0.0002)

        p = subprocess.Popen([QELVO, "-o"] + opts + ["a.zip", "-d", "root"], cwd=self.tmp,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=environment(threads),
                             preexec_fn=zero_umask)
        # The racer starts once the run has made root/a.
        deadline = time.monotonic() + 20
        while not os.path.lexists(a) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0005)
        t = threading.Thread(target=racer)
        t.start()
        try:
            err = p.communicate(timeout=120)[1]
        finally:
            stop.set()
            t.join()
            if p.poll() is None:
                p.kill()
                p.wait()
        return p.returncode, err, swaps[0]

    def test_nothing_lands_or_changes_outside(self):
        names = ["d%05d" % i for i in range(self.COUNT)]
        plain = [Member("a/", b"")] + [Member("a/%s/f" % n, b"x") for n in names]
        # Directory entries of mode 0777 (set at once) and 0555 (at the end),
        # each followed by a file inside it.
        kept = [unix_dir("a/", 0o777)]
        for i, n in enumerate(names):
            kept.append(unix_dir("a/%s/" % n, 0o777 if i % 2 else 0o555))
            kept.append(unix_file("a/%s/f" % n, b"x", 0o666))
        for opts, members in (([], plain), (["-K"], kept)):
            zipbuild.write(self.path("a.zip"), members)
            for threads in (1, 8):
                with self.subTest(opts=opts, threads=threads):
                    subprocess.run(["rm", "-rf", self.root], check=True)
                    os.mkdir(self.root)
                    for n in os.listdir(self.target):
                        subprocess.run(["rm", "-rf", os.path.join(self.target, n)], check=True)
                    self.plant_outside(names[::7])
                    before = snapshot(self.outside, self.root)
                    rc, err, swaps = self.race(opts, threads)
                    self.assertGreater(swaps, 0)
                    self.assert_outside_unchanged(before, (rc, swaps, err[-2000:]))
                    self.assertIn(rc, (0, 1, 2), err[-2000:])


class InterruptedCreation(TempDirTest):
    """The run is held inside the creation of one output file (a test-only
    setting of the environment) and then interrupted."""

    def setUp(self):
        super().setUp()
        zipbuild.write(self.path("a.zip"), [Member("first.txt", b"first\n"),
                                             Member("keep.txt", b"from the archive\n"),
                                             Member("new.txt", b"new\n")])

    def interrupted(self, opts, held, threads, sig):
        p = subprocess.Popen([QELVO] + opts + ["a.zip"], cwd=self.tmp,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE,
                             env=environment(threads, QELVO_TEST_HOLD_CREATION=held))
        try:
            err = read_until(p.stderr, b"creation held\n", time.monotonic() + 20)
            self.assertIn(b"creation held\n", err)
            p.send_signal(sig)
            p.wait(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr.close()
        return p.returncode

    @unittest.skipIf(support.SIGNALS_WAIT_FOR_CALLS, support.SIGNALS_WAIT_WHY)
    def test_only_the_runs_own_file_goes(self):
        # (options, the name held, keep.txt afterwards).  The hold comes in
        # the first creation of the name: for keep.txt, which exists, one
        # that fails, before -o would remove it.
        own, archived = b"the user's own\n", b"from the archive\n"
        cases = [(["-n"], "keep.txt", own), (["-o"], "keep.txt", own),
                 (["-n"], "new.txt", own), (["-o"], "new.txt", archived)]
        for opts, held, keep in cases:
            for threads in (1, 8):
                for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    with self.subTest(opts=opts, held=held, threads=threads, sig=sig):
                        for n in ("first.txt", "new.txt"):
                            if os.path.exists(self.path(n)):
                                os.remove(self.path(n))
                        with open(self.path("keep.txt"), "wb") as f:
                            f.write(own)
                        rc = self.interrupted(opts, held, threads, sig)
                        self.assertEqual(rc, -sig)
                        # The run's own unfinished file goes, its finished
                        # ones stay; with threads, those before the held one
                        # may still be being written when the signal comes,
                        # or not reached yet: a name taken is replaced in
                        # archive order, by then perhaps after the held
                        # creation.
                        self.assertFalse(os.path.exists(self.path("new.txt")))
                        for n, data in (("keep.txt", keep), ("first.txt", b"first\n")):
                            runs_own = n == "first.txt" or keep != own
                            if threads == 1 or not runs_own:
                                self.assertEqual(read(self.path(n)), data, n)
                            elif os.path.exists(self.path(n)):
                                self.assertIn(read(self.path(n)),
                                              (data, own) if n == "keep.txt" else (data,), n)

if __name__ == "__main__":
    unittest.main()
