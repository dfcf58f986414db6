"""A hostile target tree: links, special files, hard links and setuid files
below the extraction root are never written through, into or kept; and the
run ends honestly under a file-size limit, on signals and when standard
output fails.

Every case runs in a fresh tree: the zipfile and sentinel files and
directories lie outside the root, and afterwards nothing outside the root
has changed (type, contents, mode, time, link target)."""

import calendar
import hashlib
import os
import pty
import re
import resource
import select
import signal
import socket
import stat
import subprocess
import termios
import time
import unittest

import support
import zipbuild
from support import QELVO, TESQUIL, TempDirTest, run
from zipbuild import Member

MEMBER = b"member data\n"
MEMBER_TIME = calendar.timegm((2020, 6, 15, 12, 0, 0))     # the members' date (TZ=UTC)
OLD_TIME = calendar.timegm((2000, 1, 1, 0, 0, 0))
NEW_TIME = calendar.timegm((2030, 1, 1, 0, 0, 0))


def umask():
    m = os.umask(0)
    os.umask(m)
    return m


def entry(path):
    """What a test can see of one entry, without following it."""
    st = os.lstat(path)
    kind = stat.S_IFMT(st.st_mode)
    if stat.S_ISLNK(st.st_mode):
        body = os.readlink(path)
    elif stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            body = hashlib.sha256(f.read()).hexdigest()
    else:
        body = None
    return (kind, stat.S_IMODE(st.st_mode), st.st_ino, st.st_mtime_ns, body)


def snapshot(top, skip):
    """Every entry under top but those under skip, with its link count
    kept apart (removing a name below the root lowers it)."""
    found, links = {}, {}
    for dirpath, dirnames, filenames in os.walk(top):
        if os.path.abspath(dirpath) == os.path.abspath(skip):
            dirnames[:] = []
            continue
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            if os.path.abspath(p) == os.path.abspath(skip):
                continue
            found[p] = entry(p)
            links[p] = os.lstat(p).st_nlink
    return found, links


def read(path):
    with open(path, "rb") as f:
        return f.read()


def messages(r):
    """Standard error less the run's closing summary."""
    return re.sub(r"\n\d+ archives? had (warnings but no fatal|fatal) errors\.\n$", "", r.stderr)


def question(name):
    return "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: " % name


class HostileTree(TempDirTest):
    """The tree: a.zip, outside/ with sentinels, and the root."""

    ROOTS = ("-d", "cwd", "-d link")
    # One thread; the classes below run the same with eight, where the
    # workers make the files of members no question can come of.
    THREADS = 1

    def setUp(self):
        super().setUp()
        self.outside = self.path("outside")
        os.mkdir(self.outside)
        for name, data, mode in (("secret.txt", b"secret\n", 0o644),
                                 ("ro.txt", b"read-only\n", 0o444),
                                 ("suid", b"#!/bin/sh\n", 0o4755)):
            p = os.path.join(self.outside, name)
            with open(p, "wb") as f:
                f.write(data)
            os.chmod(p, mode)
            os.utime(p, (OLD_TIME, OLD_TIME))
        os.mkdir(os.path.join(self.outside, "dir"))
        os.utime(os.path.join(self.outside, "dir"), (OLD_TIME, OLD_TIME))
        self.root = self.path("root")
        os.mkdir(self.root)
        # The root is the user's own and may itself be reached by a link.
        os.symlink("root", self.path("rootlink"))

    def zip(self, members):
        zipbuild.write(self.path("a.zip"), members)

    def extract(self, root_kind, opts=(), stdin=b""):
        """Runs the extraction with the root chosen; returns the result and
        the prefix under which messages name the root's entries."""
        env = {"QELVO_THREADS": str(self.THREADS)}
        if root_kind == "-d":
            return run(list(opts) + ["a.zip", "-d", "root"], cwd=self.tmp, stdin=stdin,
                       env=env, timeout=20), "root/"
        if root_kind == "-d link":
            return run(list(opts) + ["a.zip", "-d", "rootlink"], cwd=self.tmp, stdin=stdin,
                       env=env, timeout=20), "rootlink/"
        return run(list(opts) + ["../a.zip"], cwd=self.root, stdin=stdin, env=env,
                   timeout=20), ""

    def fresh(self):
        """Empties the root between cases and puts the sentinels back."""
        for dirpath, dirnames, filenames in os.walk(self.root, topdown=False):
            for n in filenames:
                os.unlink(os.path.join(dirpath, n))
            for n in dirnames:
                p = os.path.join(dirpath, n)
                if os.path.islink(p):
                    os.unlink(p)
                else:
                    os.rmdir(p)
        for n in os.listdir(self.outside):
            p = os.path.join(self.outside, n)
            if n not in ("secret.txt", "ro.txt", "suid", "dir"):
                os.unlink(p)
        for n in os.listdir(os.path.join(self.outside, "dir")):
            os.unlink(os.path.join(self.outside, "dir", n))

    def assert_outside_unchanged(self, before, r):
        after = snapshot(self.tmp, self.root)
        self.assertEqual(after[0], before[0], r)


# What is planted at root/file: a function of the tree, or None to skip.

def plant_link_to_file(t, p):
    os.symlink(os.path.join(t.outside, "secret.txt"), p)


def plant_dangling_link(t, p):
    os.symlink(os.path.join(t.outside, "created-through-link"), p)


def plant_link_to_read_only(t, p):
    os.symlink(os.path.join(t.outside, "ro.txt"), p)


def plant_link_to_setuid(t, p):
    os.symlink(os.path.join(t.outside, "suid"), p)


def plant_link_to_directory(t, p):
    os.symlink(os.path.join(t.outside, "dir"), p)


def plant_hard_link(t, p):
    os.link(os.path.join(t.outside, "secret.txt"), p)


def plant_fifo(t, p):
    os.mkfifo(p)


def plant_setuid_file(t, p):
    with open(p, "wb") as f:
        f.write(b"old setuid program\n")
    os.chmod(p, 0o4755)


def plant_device(t, p):
    # A device node like /dev/null: writing into it would vanish unseen,
    # so only its being kept or replaced is checked.
    os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def plant_link_to_device(t, p):
    dev = os.path.join(t.outside, "dev")
    plant_device(t, dev)
    os.utime(dev, (OLD_TIME, OLD_TIME))
    os.symlink(dev, p)


def plant_socket(t, p):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(p)
    finally:
        s.close()


PLANTS = [
    ("link to a file", plant_link_to_file),
    ("dangling link", plant_dangling_link),
    ("link to a read-only file", plant_link_to_read_only),
    ("link to a setuid file", plant_link_to_setuid),
    ("link to a directory", plant_link_to_directory),
    ("hard link", plant_hard_link),
    ("FIFO", plant_fifo),
    ("setuid file", plant_setuid_file),
    ("device node", plant_device),
    ("link to a device node", plant_link_to_device),
    ("socket", plant_socket),
]

# (options, answer lines, outcome): "replaced", "kept" or "renamed".
MODES = [
    (["-o"], b"", "replaced"),
    (["-n"], b"", "kept"),
    ([], b"y\n", "replaced"),
    ([], b"n\n", "kept"),
    ([], b"r\nother\n", "renamed"),
    ([], b"", "kept"),      # end of input: none
]


class FinalComponent(HostileTree):

    def test_existing_entries_are_replaced_never_followed(self):
        self.zip([Member("file", MEMBER)])
        mask = umask()
        for plant_name, plant in PLANTS:
            for opts, stdin, outcome in MODES:
                for root_kind in self.ROOTS:
                    with self.subTest(plant=plant_name, opts=opts, stdin=stdin, root=root_kind):
                        self.fresh()
                        target = os.path.join(self.root, "file")
                        try:
                            plant(self, target)
                        except PermissionError:
                            # Device nodes need root (and a tree that
                            # allows them); every other case still runs.
                            self.assertIn(plant, (plant_device, plant_link_to_device))
                            continue
                        planted = entry(target)
                        before = snapshot(self.tmp, self.root)
                        r, shown = self.extract(root_kind, opts, stdin)

                        self.assert_outside_unchanged(before, r)
                        asked = not opts
                        self.assertEqual(question(shown + "file") in r.stderr, asked, r)
                        self.assertEqual(r.rc, 1 if stdin == b"" and asked else 0, r)
                        if outcome == "kept":
                            self.assertEqual(entry(target), planted)
                        elif outcome == "renamed":
                            self.assertEqual(entry(target), planted)
                            self.assertEqual(read(os.path.join(self.root, "other")), MEMBER)
                        else:
                            st = os.lstat(target)
                            self.assertTrue(stat.S_ISREG(st.st_mode), r)
                            self.assertEqual(read(target), MEMBER)
                            self.assertEqual(st.st_nlink, 1)
                            # A new file: the mode of a new file, no bit of
                            # the old one; the member's time set on it.
                            self.assertEqual(stat.S_IMODE(st.st_mode), 0o666 & ~mask)
                            self.assertEqual(int(st.st_mtime), MEMBER_TIME)
                        if plant is plant_hard_link:
                            self.assertEqual(os.lstat(os.path.join(self.outside, "secret.txt"))
                                             .st_nlink, 1 if outcome == "replaced" else 2)

    def test_read_only_member_over_a_link_to_a_writable_file(self):
        # The attribute goes on the new file through its descriptor, not
        # on what the old name pointed at.
        self.zip([Member("file", MEMBER, external_attr=0x01)])
        plant_link_to_file(self, os.path.join(self.root, "file"))
        before = snapshot(self.tmp, self.root)
        r, _ = self.extract("-d", ["-o"])
        self.assertEqual(r.rc, 0, r)
        self.assert_outside_unchanged(before, r)
        st = os.lstat(os.path.join(self.root, "file"))
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(st.st_mode & 0o222, 0)
        self.assertEqual(int(st.st_mtime), MEMBER_TIME)

    def test_freshen_and_update_compare_the_entry_itself(self):
        # A link's own time counts, not its target's: an old link to a
        # file dated in the future is older than the member.
        self.zip([Member("file", MEMBER)])
        secret = os.path.join(self.outside, "secret.txt")
        for opts in (["-u"], ["-f"]):
            for link_time, target_time, replaced in ((OLD_TIME, NEW_TIME, True),
                                                     (NEW_TIME, OLD_TIME, False)):
                with self.subTest(opts=opts, link_time=link_time):
                    self.fresh()
                    os.utime(secret, (target_time, target_time))
                    target = os.path.join(self.root, "file")
                    plant_link_to_file(self, target)
                    os.utime(target, (link_time, link_time), follow_symlinks=False)
                    before = snapshot(self.tmp, self.root)
                    r, _ = self.extract("-d", opts + ["-o"])
                    self.assertEqual(r.rc, 0, r)
                    self.assert_outside_unchanged(before, r)
                    self.assertEqual(os.path.islink(target), not replaced)
                    if replaced:
                        self.assertEqual(read(target), MEMBER)
                    os.utime(secret, (OLD_TIME, OLD_TIME))

    def test_dangling_link_counts_as_existing_for_never_overwrite(self):
        self.zip([Member("file", MEMBER)])
        plant_dangling_link(self, os.path.join(self.root, "file"))
        r, _ = self.extract("-d", ["-n"])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertFalse(os.path.lexists(os.path.join(self.outside, "created-through-link")))

    def test_refused_method_creates_nothing(self):
        # A local header naming an unknown method: the message as ever, no
        # file made, whatever stands at the name left alone.
        self.zip([Member("file", MEMBER, local_method=7)])
        for plant_name, plant in (("nothing", None), ("link to a file", plant_link_to_file),
                                  ("hard link", plant_hard_link),
                                  ("regular file", plant_setuid_file)):
            for root_kind in self.ROOTS:
                with self.subTest(plant=plant_name, root=root_kind):
                    self.fresh()
                    target = os.path.join(self.root, "file")
                    if plant:
                        plant(self, target)
                        planted = entry(target)
                    before = snapshot(self.tmp, self.root)
                    r, shown = self.extract(root_kind, ["-o"])
                    self.assert_outside_unchanged(before, r)
                    self.assertEqual(r.rc, 1, r)
                    self.assertEqual(messages(r), "%sfile:  unknown compression method\n" % shown)
                    if plant:
                        self.assertEqual(entry(target), planted)
                    else:
                        self.assertFalse(os.path.lexists(target))


def not_a_directory(path, member):
    return ("checkdir error:  %s exists but is not directory\n"
            "                 unable to process %s.\n" % (path, member))


class DirectoryComponents(HostileTree):

    def test_links_on_the_way_are_not_directories(self):
        # (what to plant, member, the path the message names)
        cases = [
            (lambda: os.symlink(os.path.join(self.outside, "dir"), self.path("root", "a")),
             "a/file", "a"),
            (lambda: os.symlink(os.path.join(self.outside, "nowhere"), self.path("root", "a")),
             "a/file", "a"),
            (lambda: (os.mkdir(self.path("root", "d")),
                      os.symlink("../../outside/dir", self.path("root", "d", "e"))),
             "d/e/file", "d/e"),
            (lambda: os.mkfifo(self.path("root", "a")), "a/file", "a"),
        ]
        for plant, member, bad in cases:
            self.zip([Member(member, MEMBER), Member("after.txt", b"after\n")])
            for opts, stdin in ((["-o"], b""), (["-n"], b""), ([], b"y\n"), (["-f"], b""),
                                (["-u"], b"")):
                for root_kind in self.ROOTS:
                    with self.subTest(member=member, opts=opts, root=root_kind):
                        self.fresh()
                        plant()
                        before = snapshot(self.tmp, self.root)
                        r, shown = self.extract(root_kind, opts, stdin)
                        self.assert_outside_unchanged(before, r)
                        self.assertEqual(os.listdir(os.path.join(self.outside, "dir")), [])
                        self.assertFalse(os.path.lexists(os.path.join(self.outside, "nowhere")))
                        self.assertEqual(messages(r), not_a_directory(shown + bad, member), r)
                        self.assertEqual(r.rc, 2)
                        # The member is skipped, the run goes on.
                        if opts != ["-f"]:
                            self.assertEqual(read(os.path.join(self.root, "after.txt")),
                                             b"after\n")

    def test_directory_entry_through_a_link(self):
        self.zip([Member("a/", b""), Member("a/b/", b"")])
        os.symlink(os.path.join(self.outside, "dir"), self.path("root", "a"))
        before = snapshot(self.tmp, self.root)
        r, _ = self.extract("-d")
        self.assert_outside_unchanged(before, r)
        self.assertEqual(os.listdir(os.path.join(self.outside, "dir")), [])
        self.assertIn(not_a_directory("root/a", "a/b/"), r.stderr)


class FinalComponentEightThreads(FinalComponent):
    THREADS = 8


class DirectoryComponentsEightThreads(DirectoryComponents):
    THREADS = 8


# ---------------------------------------------------------------- limits, signals, standard output

BIG = bytes(range(256)) * 4096      # 1 MB


def limit_file_size(limit):
    # Only the limit: the program itself must keep the signal from ending it.
    def setup():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def plain_env():
    env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
    env["TZ"] = "UTC"
    return env


class FileSizeLimit(TempDirTest):

    def setUp(self):
        super().setUp()
        zipbuild.write(self.path("a.zip"), [Member("big.bin", BIG, method=8),
                                             Member("small.txt", b"small\n")])

    def limited(self, args, stdin):
        p = subprocess.run([QELVO] + args, cwd=self.tmp, input=stdin, capture_output=True,
                           env=plain_env(), timeout=60, preexec_fn=limit_file_size(65536))
        return support.Result(p.returncode, p.stdout, p.stderr)

    def test_testing_is_unaffected(self):
        r = self.limited(["-t", "a.zip"], b"")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("No errors detected in compressed data of a.zip.", r.stdout)

    def test_extraction_gets_the_disk_full_question(self):
        prompt = "\nbig.bin:  write error (disk full?).  Continue? (y/n/^C) "
        for stdin, rc in ((b"n\n", 50), (b"y\n", 1)):
            with self.subTest(stdin=stdin):
                for n in ("big.bin", "small.txt"):
                    if os.path.exists(self.path(n)):
                        os.remove(self.path(n))
                r = self.limited(["a.zip"], stdin)
                self.assertEqual(r.rc, rc, r)
                self.assertTrue(r.stderr.startswith(prompt), r)
                self.assertEqual(read(self.path("big.bin")), BIG[:65536])
                self.assertEqual(os.path.exists(self.path("small.txt")), rc == 1)


class SignalsDuringExtraction(TempDirTest):
    """The run is stopped in the middle of a member: under a file-size
    limit the write fails and the disk-full question waits on the terminal,
    with the partial file open.  Then a signal comes."""

    def setUp(self):
        super().setUp()
        zipbuild.write(self.path("a.zip"), [Member("first.txt", b"finished before\n"),
                                             Member("big.bin", BIG, method=8)])

    def interrupted(self, how):
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.tmp)
                limit_file_size(65536)()
                os.execve(QELVO, [QELVO, "a.zip"], plain_env())
            finally:
                os._exit(127)
        modes = termios.tcgetattr(master)
        screen = bytearray()
        deadline = time.monotonic() + 20
        while b"Continue? (y/n/^C) " not in screen:
            left = deadline - time.monotonic()
            if left <= 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                self.fail("no question: %r" % bytes(screen))
            ready, _, _ = select.select([master], [], [], left)
            if ready:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    data = b""
                if not data:
                    break
                screen.extend(data)
        self.assertTrue(os.path.exists(self.path("big.bin")))
        if how == "^C":
            os.write(master, b"\x03")     # the terminal sends the interrupt
        else:
            os.kill(pid, how)
        _, status = os.waitpid(pid, 0)
        after = termios.tcgetattr(master)
        os.close(master)
        return status, modes, after, bytes(screen)

    @unittest.skipIf(support.SIGNALS_WAIT_FOR_CALLS, support.SIGNALS_WAIT_WHY)
    def test_signal_removes_the_partial_file_and_ends_the_run_by_it(self):
        for how, sig in (("^C", signal.SIGINT), (signal.SIGINT, signal.SIGINT),
                         (signal.SIGTERM, signal.SIGTERM), (signal.SIGHUP, signal.SIGHUP)):
            with self.subTest(how=how):
                for n in ("first.txt", "big.bin"):
                    if os.path.exists(self.path(n)):
                        os.remove(self.path(n))
                status, modes, after, screen = self.interrupted(how)
                self.assertTrue(os.WIFSIGNALED(status), (status, screen))
                self.assertEqual(os.WTERMSIG(status), sig)
                self.assertFalse(os.path.exists(self.path("big.bin")))
                self.assertEqual(read(self.path("first.txt")), b"finished before\n")
                self.assertEqual(after, modes)


class StandardOutputFailure(TempDirTest):

    MESSAGE = b"error:  write error on standard output\n"

    def setUp(self):
        super().setUp()
        zipbuild.write(self.path("a.zip"), [Member("big.bin", BIG, method=8),
                                             Member("e.txt", b"")])

    def to_full(self, args, prog=QELVO):
        with open("/dev/full", "wb") as full:
            return subprocess.run([prog] + args, cwd=self.tmp, stdout=full,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  env=plain_env(), timeout=60)

    def test_a_full_disk_ends_the_run_with_the_disk_full_status(self):
        for args, prog in ((["-p", "a.zip"], QELVO), (["-c", "a.zip"], QELVO),
                           (["-l", "a.zip"], QELVO), (["-v", "a.zip"], QELVO),
                           (["-t", "a.zip"], QELVO), (["-c", "a.zip", "e.txt"], QELVO),
                           (["a.zip"], TESQUIL), ([], QELVO)):
            with self.subTest(args=args, prog=prog):
                p = self.to_full(args, prog)
                self.assertEqual(p.returncode, 50, p.stderr)
                self.assertTrue(p.stderr.endswith(self.MESSAGE), p.stderr)
                self.assertEqual(p.stderr.count(b"write error"), 1, p.stderr)

    def closed_pipe(self, ignore_sigpipe):
        def setup():
            if ignore_sigpipe:
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        p = subprocess.Popen([QELVO, "-p", "a.zip"], cwd=self.tmp, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=plain_env(),
                             preexec_fn=setup)
        # More than a pipe holds is still to come when the reader goes.
        self.assertEqual(len(p.stdout.read(10)), 10)
        p.stdout.close()
        err = p.stderr.read()
        p.stderr.close()
        p.wait(timeout=60)
        return p.returncode, err

    def test_a_closed_pipe_ends_the_run_quietly(self):
        self.assertEqual(self.closed_pipe(False), (-signal.SIGPIPE, b""))
        self.assertEqual(self.closed_pipe(True), (50, b""))


if __name__ == "__main__":
    unittest.main()
