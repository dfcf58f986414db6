"""-K: members extracted under their stored names, byte for byte, within
Linux's limits (255 bytes a component, 4,095 a path with its root), with the
permission bits of Unix-made members."""

import os
import stat
import unittest

import support  # noqa: F401  (puts tests/ on the path)
from support import TempDirTest, run
from zipbuild import Member, write

UNIX = (20, 3)
FAT = (20, 0)

COMPONENT_MSG = ("checkdir error:  a name component is longer than 255 bytes\n"
                 "                 unable to process %s.\n")
PATH_MSG = ("checkdir error:  path longer than 4095 bytes\n"
            "                 unable to process %s.\n")


def unix_member(name, data=None, mode=0o100644, **kw):
    name = name.encode("latin-1") if isinstance(name, str) else name
    return Member(name, b"<" + name + b">" if data is None else data,
                  version_made_by=UNIX, external_attr=mode << 16, **kw)


def long_path(total, first=b"d"):
    """A relative path of exactly total bytes in components of 200 bytes."""
    parts = []
    left = total
    k = 0
    while left > 0:
        n = min(200, left)
        if n < left and left - n == 1:
            n -= 2          # never leave a last component of 0 bytes
        parts.append((first + b"%03d" % k + b"x" * 200)[:n])
        left -= n + 1
        k += 1
    path = b"/".join(parts)
    assert len(path) == total, (len(path), total)
    return path


def tree(top):
    """Every file (and directory, with '/') under top, as bytes, relative.
    Directories are opened one below the other, so paths longer than the
    host's limit are walked too."""
    top = os.fsencode(top)
    found = set()

    def onerror(e):
        raise e
    for dirpath, dirnames, filenames, _ in os.fwalk(top, onerror=onerror):
        rel = os.path.relpath(dirpath, top)
        for d in dirnames:
            found.add(os.path.normpath(os.path.join(rel, d)) + b"/")
        for f in filenames:
            found.add(os.path.normpath(os.path.join(rel, f)))
    return found


def open_under(top, rel, flags=os.O_RDONLY):
    """A descriptor for rel below top, opened one directory at a time."""
    parts = rel.split(b"/")
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts[:-1]:
            nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        return os.open(parts[-1], flags, dir_fd=fd)
    finally:
        os.close(fd)


def with_parents(paths):
    out = set(paths)
    for p in paths:
        parts = p.rstrip(b"/").split(b"/")
        for k in range(1, len(parts)):
            out.add(b"/".join(parts[:k]) + b"/")
    return out


class KeepNamesTest(TempDirTest):
    """The archive lies in self.tmp; the run's current directory is
    self.tmp/work, so anything beside the archive escaped."""

    def setUp(self):
        super().setUp()
        self.work = self.path("work")
        os.mkdir(self.work)
        self.zip = self.path("t.zip")
        self.old_umask = os.umask(0o022)
        self.addCleanup(os.umask, self.old_umask)

    def extract(self, members, *opts, root=None, patterns=(), stdin=b"", env=None):
        write(self.zip, members)
        tail = list(patterns) + (["-d", root] if root else [])
        r = run(list(opts) + [self.zip] + tail, cwd=self.work, stdin=stdin, env=env)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["t.zip", "work"],
                         "nothing may land outside the work directory")
        return r

    def at(self, rel):
        return os.path.join(os.fsencode(self.work), rel)

    def content(self, rel):
        with os.fdopen(open_under(self.work, rel), "rb") as f:
            return f.read()

    def mode(self, rel):
        return stat.S_IMODE(os.lstat(self.at(rel)).st_mode)

    def base(self, root):
        """The root as a prefix relative to the work directory."""
        if not root:
            return b""
        if os.path.isabs(root):
            root = os.path.relpath(root, self.work)
        return os.fsencode(root) + b"/"

    def clear_work(self):
        os.system("chmod -R u+rwx '%s'; rm -rf '%s'" % (self.work, self.work))
        os.mkdir(self.work)


# Stored name -> path written; the names of real packages keep every byte.
KEPT = [
    b"pip-24.2.dist-info/METADATA",
    b"jquery.min.js",
    b".gitignore",
    b"report 12:30 [draft].txt",
    b"file;1",
    b"FOO.TXT;3",
    b"a;b",
    b"a.b.c.txt",
    b"read.me.",
    b"x/.a.b",
    b"...",
    b"..hidden",
    b"my file",
    b"c:[x]",
    b"back\\slash",
    b"caf\xc3\xa9/\xe9t\xe9 \xff.txt",
    # Names that differ only in case or in their dots.
    b"Readme.txt",
    b"README.txt",
    b"readme.TXT",
    b"v.1.2",
    b"v.1..2",
    # 300 bytes in two components; a component of exactly 255 bytes.
    b"n" * 150 + b"/" + b"m" * 149,
    b"c255/" + b"k" * 255,
]

# What keeps the tree safe still applies.
SAFE = [
    (b"/abs/x", b"abs/x"),
    (b"//twice", b"twice"),
    (b"p//q", b"p/q"),
    (b"../../up1", b"up1"),
    (b"m/../../up2", b"m/up2"),
    (b"./dot/./d", b"dot/d"),
    # Control bytes are kept: a Linux name may hold any byte but '/' and
    # zero, and dropping them made different names one file.
    (b"ctl\x01\x1f\x7fname", b"ctl\x01\x1f\x7fname"),
    (b"\x16lit", b"\x16lit"),
    (b".\x01./up3", b".\x01./up3"),
    (b"t\x09ab/x\x7f", b"t\x09ab/x\x7f"),
    (b"PK\x06\x06", b"PK\x06\x06"),
    (b"PK\x06\x07", b"PK\x06\x07"),
    (b"\x01\x02", b"\x01\x02"),
]


class StoredNames(KeepNamesTest):

    def check_table(self, root=None):
        members = [unix_member(n) for n in KEPT] + [unix_member(s) for s, _ in SAFE]
        r = self.extract(members, "-K", root=root)
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        base = self.base(root)
        expected = {base + n for n in KEPT} | {base + p for _, p in SAFE}
        self.assertEqual(tree(self.work), with_parents(expected))
        for n in KEPT:
            self.assertEqual(self.content(base + n), b"<" + n + b">")
        for s, p in SAFE:
            self.assertEqual(self.content(base + p), b"<" + s + b">")
        return r

    def test_every_byte_kept_in_current_directory(self):
        r = self.check_table()
        # Messages and the extraction lines show the whole name, control
        # bytes escaped: the terminal never receives one.
        self.assertIn(" extracting: " + "n" * 150 + "/" + "m" * 149, r.stdout)
        self.assertIn(" extracting: PK^F^F ", r.stdout)
        self.assertIn(" extracting: t^Iab/x^? ", r.stdout)
        self.assertFalse(any(c < 0x20 and c != 0x0A or c == 0x7F for c in r.out), r.out)
        r = run(["-Kl", self.zip])
        self.assertIn("  PK^F^G\n", r.stdout)
        self.assertFalse(any(c < 0x20 and c != 0x0A or c == 0x7F for c in r.out), r.out)

    def test_every_byte_kept_under_long_root(self):
        # A root far beyond the 80 characters of the default mapping.
        os.mkdir(os.path.join(self.work, "r" * 120))
        self.check_table(root=os.path.join(self.work, "r" * 120, "s" * 100))

    def test_without_K_the_default_mapping_stays(self):
        members = [unix_member(n) for n in [b"pip-24.2.dist-info/METADATA", b".gitignore",
                                             b"report 12:30 [draft].txt", b"file;1"]]
        r = self.extract(members)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(tree(self.work), {b"pip-24_2.dist-info/", b"pip-24_2.dist-info/METADATA",
                                           b"_.gitignore", b"report 12_30 _draft_.txt", b"file"})

    def test_directory_entries(self):
        members = [unix_member(b"pkg.d/", b"", 0o040755), unix_member(b"pkg.d/sub.x/", b"", 0o040755),
                   unix_member(b"pkg.d/sub.x/f.y")]
        r = self.extract(members, "-K")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.stdout.splitlines()[1:],
                         ["   creating: pkg.d/", "   creating: pkg.d/sub.x/",
                          " extracting: pkg.d/sub.x/f.y         "])
        self.assertEqual(tree(self.work), {b"pkg.d/", b"pkg.d/sub.x/", b"pkg.d/sub.x/f.y"})
        # The second time nothing is created or announced.
        r = self.extract(members, "-Ko")
        self.assertNotIn("creating", r.stdout)

    def test_names_that_map_to_nothing_fail_as_without_K(self):
        for stored in [b"..", b"a/..", b"a/."]:
            with self.subTest(stored=stored):
                r = self.extract([unix_member(stored), unix_member(b"ok")], "-Ko")
                self.assertEqual(r.rc, 2, r)
                shown = "".join("^" + chr(c ^ 0x40) if c < 0x20 or c == 0x7F else chr(c)
                                for c in stored)
                self.assertIn("mapname:  conversion of %s failed\n" % shown, r.stderr)
                self.assertEqual(self.content(b"ok"), b"<ok>")
                self.assertNotIn(b"a", tree(self.work))


class Limits(KeepNamesTest):

    def test_component_of_256_bytes_is_refused_whole(self):
        long_one = b"deep/" + b"k" * 256 + b"/inner.txt"
        members = [unix_member(b"before"), unix_member(long_one), unix_member(b"k" * 256),
                   unix_member(b"after")]
        r = self.extract(members, "-K")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.stderr.count("name component is longer"), 2)
        self.assertIn(COMPONENT_MSG % long_one.decode(), r.stderr)
        # Nothing of the refused members is made, not even "deep".
        self.assertEqual(tree(self.work), {b"before", b"after"})

    def test_path_of_4095_bytes_with_its_root(self):
        for root in [None, "out", os.path.join(self.work, "abs")]:
            with self.subTest(root=root):
                self.clear_work()
                prefix = 0
                if root:
                    prefix = len(os.fsencode(root)) + 1
                fits = long_path(4095 - prefix, b"f")
                fits_dir = long_path(4095 - prefix, b"e")
                beyond = long_path(4096 - prefix, b"g")
                members = [unix_member(fits, b"fits"), unix_member(fits_dir + b"/", b"", 0o040755),
                           unix_member(beyond, b"beyond"),
                           unix_member(beyond + b"/", b"", 0o040755)]
                r = self.extract(members, "-K", root=root)
                self.assertEqual(r.rc, 2, r)
                self.assertIn(PATH_MSG % beyond.decode(), r.stderr)
                # The directory entry's own path (no closing '/') is 4096 too.
                self.assertIn(PATH_MSG % (beyond + b"/").decode(), r.stderr)
                base = self.base(root)
                self.assertEqual(self.content(base + fits), b"fits")
                shown = (os.fsencode(root) + b"/" if root else b"") + fits_dir + b"/"
                self.assertIn(b"   creating: " + shown + b"\n", r.out)
                self.assertIn(base + fits_dir + b"/", tree(self.work))
                self.assertFalse(any(p.startswith(base + b"g") for p in tree(self.work)))

    def test_names_longer_than_80_bytes_are_not_cut(self):
        # Without -K two such names collapse onto one file.
        stem = b"org/example/" + b"VeryLongGeneratedClassName" * 3
        members = [unix_member(stem + b"$Inner1.class"), unix_member(stem + b"$Inner2.class")]
        r = self.extract(members, "-K")
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(self.content(stem + b"$Inner1.class"), b"<" + stem + b"$Inner1.class>")
        self.assertEqual(self.content(stem + b"$Inner2.class"), b"<" + stem + b"$Inner2.class>")
        r = self.extract(members, "-o")
        self.assertIn("warning:  filename too long--truncating.\n", r.stderr)


class Modes(KeepNamesTest):

    def test_unix_permission_bits_less_the_umask(self):
        members = [
            unix_member(b"rwxr-xr-x", mode=0o100755),
            unix_member(b"rw-r--r--", mode=0o100644),
            unix_member(b"rw-------", mode=0o100600),
            unix_member(b"setuid", mode=0o104755),
            unix_member(b"setgid-sticky", mode=0o103777),
            unix_member(b"r--r--r--", mode=0o100444),
        ]
        for umask, expected in [
            (0o022, [0o755, 0o644, 0o600, 0o755, 0o755, 0o444]),
            (0o077, [0o700, 0o600, 0o600, 0o700, 0o700, 0o400]),
            (0o000, [0o755, 0o644, 0o600, 0o755, 0o777, 0o444]),
        ]:
            with self.subTest(umask=oct(umask)):
                os.umask(umask)
                r = self.extract(members, "-Ko")
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                got = [self.mode(m.name) for m in members]
                self.assertEqual([oct(m) for m in got], [oct(m) for m in expected])

    def test_dos_handling_for_other_hosts_and_without_K(self):
        members = [
            Member(b"FAT-RO.TXT", b"ro", version_made_by=FAT, external_attr=0x01),
            Member(b"FAT.TXT", b"rw", version_made_by=FAT, external_attr=0x20),
            unix_member(b"no-mode", mode=0),
        ]
        r = self.extract(members, "-K")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.mode(b"FAT-RO.TXT"), 0o444)
        self.assertEqual(self.mode(b"FAT.TXT"), 0o644)
        self.assertEqual(self.mode(b"no-mode"), 0o644)
        # Without -K a Unix member gets no execute bits, as before.
        r = self.extract([unix_member(b"script.sh", mode=0o100755)], "-o")
        self.assertEqual(self.mode(b"script.sh"), 0o644)

    def test_directory_entries_get_their_bits(self):
        members = [
            unix_member(b"open/", b"", 0o040777),
            unix_member(b"priv/", b"", 0o040700),
            unix_member(b"sgid/", b"", 0o042755),
            # No write bit for the owner: its file still goes in, and the
            # directory gets its bits at the end.
            unix_member(b"ro/", b"", 0o040555),
            unix_member(b"ro/sub/", b"", 0o040500),
            unix_member(b"ro/sub/file", b"in", 0o100644),
            # A directory made for a file keeps the default bits.
            unix_member(b"implied/f", b"", 0o100644),
        ]
        r = self.extract(members, "-K")
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(self.content(b"ro/sub/file"), b"in")
        self.addCleanup(os.system, "chmod -R u+rwx '%s'" % self.work)
        got = {d: oct(self.mode(d)) for d in [b"open", b"priv", b"sgid", b"ro", b"ro/sub",
                                             b"implied"]}
        self.assertEqual(got, {b"open": "0o755", b"priv": "0o700", b"sgid": "0o755",
                               b"ro": "0o555", b"ro/sub": "0o500", b"implied": "0o755"})


class CaseAndHosts(KeepNamesTest):
    FAT_MEMBERS = [
        Member(b"javax/annotation/CheckForNull.class", b"cfn", version_made_by=FAT),
        Member(b"META-INF/MANIFEST.MF", b"mf", version_made_by=FAT),
    ]

    def test_fat_host_capitals_kept(self):
        r = self.extract(self.FAT_MEMBERS, "-K")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(tree(self.work), with_parents({b"javax/annotation/CheckForNull.class",
                                                        b"META-INF/MANIFEST.MF"}))
        r = self.extract(self.FAT_MEMBERS, "-o")
        self.assertIn(b"javax/annotation/checkfornull.class", tree(self.work))

    def test_patterns_match_the_stored_case(self):
        r = self.extract(self.FAT_MEMBERS, "-K", patterns=["javax/*/CheckForNull.class"])
        self.assertEqual(tree(self.work), with_parents({b"javax/annotation/CheckForNull.class"}))
        # Without -K the lower-cased names also match without regard to case;
        # with -K a pattern matches the name as stored.
        r = self.extract(self.FAT_MEMBERS, "-K", patterns=["meta-inf/*"])
        self.assertEqual(r.rc, 0, r)
        self.assertIn("caution: filename not matched:  meta-inf/*\n", r.stderr)
        r = self.extract(self.FAT_MEMBERS, "-K", patterns=["-x", "META-INF/*"])
        self.assertNotIn(b"META-INF/", tree(self.work))

    def test_listing(self):
        long_name = b"lib/" + b"L" * 150 + b".Class"
        members = self.FAT_MEMBERS + [Member(long_name, b"", version_made_by=FAT)]
        for opt in ["-Kl", "-Kv"]:
            with self.subTest(opt=opt):
                r = self.extract(members, opt)
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                lines = r.stdout.splitlines()
                # No member is lower-cased, so neither the note nor the mark.
                self.assertNotIn("conversion", r.stdout)
                self.assertNotIn("^", r.stdout)
                self.assertTrue(lines[-3].endswith("   " + long_name.decode()), lines[-3])
                self.assertTrue(lines[3].endswith("   javax/annotation/CheckForNull.class"))
        r = self.extract(members, "-l")
        self.assertIn("filename too long", r.stderr)
        self.assertIn("^javax/annotation/checkfornull.class", r.stdout)

    def test_test_and_pipe(self):
        long_name = b"t/" + b"T" * 200
        members = [unix_member(long_name, b"data")]
        r = self.extract(members, "-Kt")
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertIn("    testing: %s   OK\n" % long_name.decode(), r.stdout)
        r = self.extract(members, "-Kc")
        self.assertEqual(r.rc, 0, r)
        self.assertIn(" extracting: %s  \ndata" % long_name.decode(), r.stdout)
        r = self.extract(members, "-Kp")
        self.assertEqual((r.rc, r.out, r.err), (0, b"data", b""))
        self.assertEqual(os.listdir(self.work), [])


class Switch(KeepNamesTest):
    MEMBERS = [unix_member(b"jquery.min.js"), unix_member(b"a/b/.gitignore")]

    def kept(self):
        return tree(self.work) == with_parents({b"jquery.min.js", b"a/b/.gitignore"})

    def test_environment_and_negation(self):
        cases = [
            ([], {"QELVO": "-K"}, True),
            (["-q"], {"QELVO": "-K"}, True),
            (["--K"], {"QELVO": "-K"}, False),
            (["-q-K"], {"QELVO": "-K"}, False),
            (["--", "-K"], {"QELVO": "-K"}, False),
            (["-K-K"], None, False),
            (["-K", "--K"], None, False),
            (["--K", "-K"], None, True),
            # A trailing dash takes back the letter after it, not the K.
            (["-K-"], None, True),
            (["-K"], None, True),
            ([], None, False),
        ]
        for opts, env, keeps in cases:
            with self.subTest(opts=opts, env=env):
                self.clear_work()
                r = self.extract(self.MEMBERS, *opts, env=env)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.kept(), keeps, tree(self.work))


class WithOtherOptions(KeepNamesTest):

    def test_junk_paths(self):
        members = [unix_member(b"a/b/jquery.min.js"), unix_member(b"c/.gitignore"),
                   unix_member(b"d/e/", b"", 0o040755)]
        r = self.extract(members, "-Kj")
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(tree(self.work), {b"jquery.min.js", b".gitignore"})

    def test_never_and_always_overwrite(self):
        os.makedirs(self.at(b"x.y"))
        with open(self.at(b"x.y/Old.File"), "wb") as f:
            f.write(b"mine")
        members = [unix_member(b"x.y/Old.File", b"theirs")]
        r = self.extract(members, "-Kn")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.content(b"x.y/Old.File"), b"mine")
        r = self.extract(members, "-Ko")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.content(b"x.y/Old.File"), b"theirs")

    def test_replace_question_and_rename(self):
        with open(self.at(b"Old.File"), "wb") as f:
            f.write(b"mine")
        members = [unix_member(b"Old.File", b"theirs")]
        r = self.extract(members, "-K", stdin=b"r\nnew.name;1\n")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("replace Old.File? [y]es, [n]o, [A]ll, [N]one, [r]ename: new name: ",
                      r.stderr)
        self.assertEqual(self.content(b"new.name;1"), b"theirs")
        self.assertEqual(self.content(b"Old.File"), b"mine")
        # A typed name longer than 80 characters is taken whole.
        typed = b"typed/" + b"T.t" * 40
        r = self.extract(members, "-K", stdin=b"r\n" + typed + b"\n")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.content(typed), b"theirs")
        r = self.extract(members, "-K", stdin=b"")
        self.assertEqual(r.rc, 1, r)
        self.assertIn(" NULL\n(assuming [N]one)\n", r.stderr)

    def test_freshen_and_text_conversion(self):
        members = [unix_member(b"Some.Text", b"a\nb\n"), unix_member(b"New.One", b"n")]
        with open(self.at(b"Some.Text"), "wb") as f:
            f.write(b"old")
        os.utime(self.at(b"Some.Text"), (0, 0))
        r = self.extract(members, "-Kfoaa")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.content(b"Some.Text"), b"a\r\nb\r\n")
        self.assertFalse(os.path.exists(self.at(b"New.One")))


if __name__ == "__main__":
    unittest.main()
