"""Output names on disk: the mapping of stored names, directories made on the
way, the extraction root, path limits, and the dates and read-only bits of
finished files."""

import calendar
import os
import shutil
import stat
import unittest

import support  # noqa: F401  (puts tests/ on the path)
from support import TempDirTest, run
from zipbuild import Member, dos_date, dos_time, write

UNIX = (20, 3)      # names kept in their case
DOS = (20, 0)


def tree(top):
    """Every file and directory under top, relative, directories with '/'."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        for d in dirnames:
            found.add(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in filenames:
            found.add(os.path.normpath(os.path.join(rel, f)))
    return found


def with_parents(paths):
    """The paths and every directory above them."""
    out = set(paths)
    for p in paths:
        parts = p.rstrip("/").split("/")
        for k in range(1, len(parts)):
            out.add("/".join(parts[:k]) + "/")
    return out


class NamesTest(TempDirTest):
    """The archive lies in self.tmp, the run's current directory is
    self.tmp/work: whatever lands beside the archive came out of the work
    directory."""

    def setUp(self):
        super().setUp()
        self.work = self.path("work")
        os.mkdir(self.work)
        self.zip = self.path("t.zip")

    def extract(self, members, *opts, stdin=b"", env=None):
        """Runs with the options, the zipfile and then any "-d dir"."""
        write(self.zip, members)
        opts = list(opts)
        tail = []
        if "-d" in opts:
            k = opts.index("-d")
            tail = opts[k:k + 2]
            del opts[k:k + 2]
        r = run(opts + [self.zip] + tail, cwd=self.work, stdin=stdin, env=env)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["t.zip", "work"],
                         "nothing may land outside the work directory")
        return r

    def assertContent(self, rel, data):
        with open(os.path.join(self.work, rel), "rb") as f:
            self.assertEqual(f.read(), data, rel)


# Stored name -> path, the same under the current directory and under -d.
MAPPING = [
    ("dir/sub/file.txt", "dir/sub/file.txt"),
    ("a.b.c.txt", "a_b_c.txt"),
    ("read.me.", "read_me."),
    ("x/.cshrc", "x/_.cshrc"),
    ("x/.a.b", "x/_a.b"),
    (".a/bc.txt", "_.a/bc.txt"),
    ("../evil.txt", "evil.txt"),
    ("./a", "a"),
    ("FOO.TXT;3", "FOO.TXT"),
    ("a;b", "ab"),
    ("my file", "my file"),
    ("c:[x]", "c__x_"),
    ("ctl\x01\x1f\x7fname", "ctlname"),
    ("lit\x16:v", "lit:v"),
    # A leading '/', empty components and ".." at every position.
    ("/abs/x", "abs/x"),
    ("//twice", "twice"),
    ("p//q", "p/q"),
    ("../../up1", "up1"),
    ("m/../../up2", "m/up2"),
    ("m/n/..", "m/n/_."),
    ("..//dd", "dd"),
    ("/../r1", "r1"),
    # Ctrl-V spelling "..", "." or a '/'.
    ("\x16.\x16./cv", "cv"),
    ("k/\x16./cw", "k/cw"),
    ("\x16/etc/cx", "_etc/cx"),
]


class Mapping(NamesTest):

    def members(self, table):
        return [Member(stored, ("<%s>" % stored).encode("latin-1"), version_made_by=UNIX)
                for stored, _ in table]

    def check(self, table, root, *opts):
        r = self.extract(self.members(table), "-o", *opts, *(["-d", root] if root else []))
        self.assertEqual(r.rc, 0, r)
        if root and os.path.isabs(root):
            root = os.path.relpath(root, self.work)
        base = (root + "/") if root else ""
        expected = with_parents({base + path for _, path in table})
        self.assertEqual(tree(self.work), expected)
        for stored, path in table:
            self.assertContent(base + path, ("<%s>" % stored).encode("latin-1"))
        return r

    def test_table_in_current_directory(self):
        self.check(MAPPING, None)

    def test_table_under_root(self):
        r = self.check(MAPPING, "out")
        # Only directory entries are announced; the root is made silently.
        self.assertNotIn("creating:", r.stdout)

    def test_table_under_existing_absolute_root(self):
        root = os.path.join(self.work, "abs root")
        os.mkdir(root)
        self.check(MAPPING, root)

    def test_flags(self):
        cases = [
            (["-j"], [("dir/sub/file.txt", "file.txt"), ("../../q/r/j2", "j2")]),
            (["-s"], [("my file", "my_file"), ("a b/c d", "a_b/c_d")]),
            (["-V"], [("FOO.TXT;3", "FOO.TXT3"), ("v;12", "v12")]),
        ]
        for opts, table in cases:
            with self.subTest(opts=opts):
                shutil.rmtree(self.work)
                os.mkdir(self.work)
                self.check(table, None, *opts)

    def test_lowercase_names_of_dos_archives(self):
        write(self.zip, [Member("DIR/A.B.TXT", b"x", version_made_by=DOS)])
        r = run([self.zip], cwd=self.work)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(tree(self.work), {"dir/", "dir/a_b.txt"})
        r = run(["-o", "-U", self.zip], cwd=self.work)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("DIR/A_B.TXT", tree(self.work))

    def test_empty_mapped_name(self):
        r = self.extract([Member(";1", b"x", version_made_by=UNIX),
                          Member("ok", b"y", version_made_by=UNIX)])
        self.assertIn("mapname:  conversion of ;1 failed\n", r.stderr)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(tree(self.work), {"ok"})


class Directories(NamesTest):

    def test_directory_entries(self):
        members = [Member("newdir/", b"", version_made_by=UNIX),
                   Member("newdir/sub/", b"", version_made_by=UNIX),
                   Member("newdir/f", b"f", version_made_by=UNIX)]
        r = self.extract(members, "-d", "out")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("   creating: out/newdir/\n", r.stdout)
        self.assertIn("   creating: out/newdir/sub/\n", r.stdout)
        self.assertEqual(tree(self.work), {"out/", "out/newdir/", "out/newdir/sub/", "out/newdir/f"})
        # A second run finds them and says nothing about them.
        r = run(["-o", self.zip, "-d", "out"], cwd=self.work)
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn("creating:", r.stdout)

    def test_root_made_silently_with_trailing_slash(self):
        r = self.extract([Member("f", b"data", version_made_by=UNIX)], "-d", "made/")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(tree(self.work), {"made/", "made/f"})
        self.assertEqual(r.stderr, "")
        self.assertNotIn("made//", r.stdout)

    def test_root_that_cannot_be_made(self):
        r = self.extract([Member("f", b"data", version_made_by=UNIX)], "-d", "no/such")
        self.assertEqual(r.rc, 3, r)
        self.assertEqual(r.stderr, "checkdir:  can't create extraction directory: no/such\n")
        self.assertEqual(tree(self.work), set())

    def test_freshen_makes_no_root_and_no_directory(self):
        os.mkdir(os.path.join(self.work, "d"))
        with open(os.path.join(self.work, "d", "f"), "wb") as f:
            f.write(b"old")
        os.utime(os.path.join(self.work, "d", "f"), (0, 0))
        members = [Member("d/f", b"new", version_made_by=UNIX),
                   Member("e/g", b"g", version_made_by=UNIX)]
        r = self.extract(members, "-fo", "-d", "missing")
        self.assertEqual(r.rc, 0, r)
        # Without a root the members are looked for in the current directory.
        self.assertEqual(tree(self.work), {"d/", "d/f"})
        self.assertContent("d/f", b"new")

    def test_file_where_directory_should_go(self):
        with open(os.path.join(self.work, "x"), "wb") as f:
            f.write(b"plain")
        r = self.extract([Member("x/y", b"y", version_made_by=UNIX),
                          Member("z", b"z", version_made_by=UNIX)])
        self.assertIn("checkdir error:  x exists but is not directory\n"
                      "                 unable to process x/y.\n", r.stderr)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(tree(self.work), {"x", "z"})


class PathLimits(NamesTest):

    def test_directory_and_file_limits(self):
        d76, d77 = "e" * 76, "e" * 77
        members = [
            Member(d77 + "/f", b"1", version_made_by=UNIX),        # r/ + 77: 79, refused
            Member(d76 + "/f", b"2", version_made_by=UNIX),        # r/ + 76: 78, made
            Member("n" * 78, b"3", version_made_by=UNIX),          # 80: whole
            Member("m" * 79, b"4", version_made_by=UNIX),          # 81: cut to 80
        ]
        r = self.extract(members, "-d", "r")
        self.assertIn("checkdir error:  path too long: r/" + d77 + "\n", r.stderr)
        self.assertIn("checkdir warning:  path too long; truncating\n"
                      "checkdir warning:  path too long; truncating\n"
                      "                   " + "m" * 79 + "\n"
                      "                -> r/" + "m" * 78 + "\n", r.stderr)
        self.assertNotIn("n" * 78 + "\n", r.stderr)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(tree(self.work),
                         {"r/", "r/" + d76 + "/", "r/" + d76 + "/f", "r/" + "n" * 78, "r/" + "m" * 78})
        self.assertContent("r/" + "m" * 78, b"4")

    def test_long_root_refuses_names(self):
        # A name cut inside the root would name a file beside the root.
        root = os.path.join(self.work, "q" * 90)
        r = self.extract([Member("f", b"1", version_made_by=UNIX)], "-d", root)
        self.assertIn("checkdir error:  path too long: " + root + "/f\n", r.stderr)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(tree(self.work), {"q" * 90 + "/"})


class Finishing(NamesTest):

    DATE = dos_date(2019, 7, 4)
    TIME = dos_time(13, 14, 16)

    def members(self):
        return [Member("ro.txt", b"read only\n", external_attr=0x01,
                       mod_date=self.DATE, mod_time=self.TIME, version_made_by=UNIX),
                Member("rw.txt", b"writable\n", external_attr=0x20,
                       mod_date=self.DATE, mod_time=self.TIME, version_made_by=UNIX),
                Member("sub/hidden", b"h", external_attr=0x06,
                       mod_date=dos_date(1980, 1, 1), mod_time=0, version_made_by=UNIX)]

    def check(self, tz, utc_offset):
        r = self.extract(self.members(), env={"TZ": tz})
        self.assertEqual(r.rc, 0, r)
        ro = os.stat(os.path.join(self.work, "ro.txt"))
        rw = os.stat(os.path.join(self.work, "rw.txt"))
        hidden = os.stat(os.path.join(self.work, "sub", "hidden"))
        moment = calendar.timegm((2019, 7, 4, 13, 14, 16)) - utc_offset
        self.assertEqual(int(ro.st_mtime), moment)
        self.assertEqual(int(rw.st_mtime), moment)
        self.assertEqual(int(hidden.st_mtime), calendar.timegm((1980, 1, 1, 0, 0, 0)) - utc_offset)
        self.assertEqual(ro.st_mode & 0o222, 0, oct(ro.st_mode))
        self.assertTrue(rw.st_mode & stat.S_IWUSR)
        self.assertTrue(hidden.st_mode & stat.S_IWUSR)
        self.assertContent("ro.txt", b"read only\n")

    def test_dates_utc(self):
        self.check("UTC", 0)

    def test_dates_other_zone(self):
        # Central Europe: one hour east, two in summer (July), one in January.
        r = self.extract(self.members(), env={"TZ": "CET-1CEST,M3.5.0,M10.5.0/3"})
        self.assertEqual(r.rc, 0, r)
        ro = os.stat(os.path.join(self.work, "ro.txt"))
        hidden = os.stat(os.path.join(self.work, "sub", "hidden"))
        self.assertEqual(int(ro.st_mtime), calendar.timegm((2019, 7, 4, 13, 14, 16)) - 7200)
        self.assertEqual(int(hidden.st_mtime), calendar.timegm((1980, 1, 1, 0, 0, 0)) - 3600)

    def test_read_only_file_replaced(self):
        self.check("UTC", 0)
        r = run(["-o", self.zip], cwd=self.work)
        self.assertEqual(r.rc, 0, r)
        ro = os.stat(os.path.join(self.work, "ro.txt"))
        self.assertEqual(ro.st_mode & 0o222, 0)
        self.assertContent("ro.txt", b"read only\n")


class VolumeLabels(NamesTest):

    def label(self, name="MYDISK"):
        return Member(name, b"", external_attr=0x08, version_made_by=DOS)

    def test_label_skipped_without_option(self):
        r = self.extract([self.label(), Member("f", b"f", version_made_by=UNIX)])
        self.assertIn("volume label", r.stdout + r.stderr)
        self.assertNotIn("labelling", r.stdout)
        self.assertEqual(tree(self.work), {"f"})

    def test_label_skipped_on_fixed_drive(self):
        r = self.extract([self.label()], "-$")
        self.assertIn("volume label", r.stdout + r.stderr)
        self.assertEqual(tree(self.work), set())

    def test_label_never_claimed_written(self):
        r = self.extract([self.label("evil/MYDISK")], "-$$", "-d", "out")
        self.assertIn("labelling c: MYDISK", r.stdout)
        self.assertIn("mapname:  error setting volume label\n", r.stderr)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(tree(self.work), {"out/"})


class TypedNames(NamesTest):

    def test_typed_name_keeps_its_path(self):
        os.mkdir(os.path.join(self.work, "out"))
        with open(os.path.join(self.work, "out", "a.txt"), "wb") as f:
            f.write(b"old")
        r = self.extract([Member("a.txt", b"new", version_made_by=UNIX)],
                         "-d", "out", stdin=b"r\n../mine.b.txt\n")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("new name: ", r.stderr)
        self.assertContent("out/a.txt", b"old")
        self.assertContent("mine_b.txt", b"new")


if __name__ == "__main__":
    unittest.main()
