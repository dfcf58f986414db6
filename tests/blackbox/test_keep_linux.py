"""-K on Linux: the true times of the extra fields, symbolic links, names
made readable as UTF-8, and directories known by their attributes.  The
archives are made by Python's zipfile where it can write what a case needs,
else by tests/zipbuild.py."""

import calendar
import io
import os
import stat
import struct
import zipfile
import zlib

import support  # noqa: F401  (puts tests/ on the path)
from support import TempDirTest, run
from zipbuild import Member, build, dos_date, dos_time, write

UNIX = 3
FAT = 0
NTFS = 11

T_UTC = 1600000000            # 2020-09-13 12:26:40 UTC
NTFS_EPOCH = 116444736000000000


def timestamp_field(mtime):
    """0x5455 with the modification time only, as the central copy holds it."""
    return struct.pack("<HHBl", 0x5455, 5, 1, mtime)


def ntfs_field(ticks):
    """0x000a with tag 1: modification, access and creation times."""
    return struct.pack("<HHIHHQQQ", 0x000A, 32, 0, 1, 24, ticks, ticks, ticks)


def unicode_path_field(header_name, utf8_name, crc=None):
    crc = zlib.crc32(header_name) & 0xFFFFFFFF if crc is None else crc
    data = struct.pack("<BI", 1, crc) + utf8_name
    return struct.pack("<HH", 0x7075, len(data)) + data


def info(name, *, host=UNIX, mode=0o100644, attr=0, extra=b"",
         date_time=(2020, 6, 15, 12, 0, 0)):
    zi = zipfile.ZipInfo(name, date_time)
    zi.create_system = host
    zi.external_attr = (mode << 16 if host == UNIX else 0) | attr
    zi.extra = extra
    zi.compress_type = zipfile.ZIP_DEFLATED
    return zi


def make_zip(path, entries):
    """entries: (ZipInfo, data) pairs, written by zipfile."""
    with zipfile.ZipFile(path, "w") as zf:
        for zi, data in entries:
            zf.writestr(zi, data)


def link(name, target, **kw):
    return info(name, mode=0o120777, **kw), target


class KeepTest(TempDirTest):
    """The run's current directory is self.tmp/work/root; anything beside
    the root, in self.tmp/work, escaped."""

    def setUp(self):
        super().setUp()
        self.outside = self.path("work")
        self.root = self.path("work", "root")
        os.makedirs(self.root)
        self.zip = self.path("t.zip")

    def run_in_root(self, args, **kw):
        r = run(args, cwd=self.root, **kw)
        self.assertEqual(os.listdir(self.outside), ["root"], "nothing escapes the root")
        return r

    def at(self, *parts):
        return os.path.join(self.root, *parts)

    def mtime_ns(self, *parts):
        return os.lstat(self.at(*parts)).st_mtime_ns

    def clear_root(self):
        os.system("chmod -R u+rwx '%s'; rm -rf '%s'" % (self.root, self.root))
        os.mkdir(self.root)


class Times(KeepTest):

    def test_extended_timestamp_wins_in_every_zone(self):
        # The DOS fields say 1999; the extended timestamp says 2020 in UTC.
        entries = [(info("f.txt", extra=timestamp_field(T_UTC),
                         date_time=(1999, 1, 2, 3, 4, 6)), b"data")]
        make_zip(self.zip, entries)
        dos_utc = calendar.timegm((1999, 1, 2, 3, 4, 6))
        for tz in ["UTC", "America/New_York", "Asia/Tokyo", "Australia/Lord_Howe"]:
            with self.subTest(tz=tz):
                self.clear_root()
                r = self.run_in_root(["-K", self.zip], env={"TZ": tz})
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                self.assertEqual(self.mtime_ns("f.txt"), T_UTC * 10**9)
        # Without -K the DOS fields, read as local time, as before.
        self.clear_root()
        self.run_in_root([self.zip], env={"TZ": "UTC"})
        self.assertEqual(self.mtime_ns("f.txt"), dos_utc * 10**9)

    def test_archives_written_in_one_zone_extracted_in_another(self):
        # Python's zipfile stores the local time of the writer in the DOS
        # fields; the extended timestamp added beside it is the truth.
        source = self.path("src.txt")
        with open(source, "wb") as f:
            f.write(b"source\n")
        os.utime(source, (T_UTC, T_UTC))
        for writer_tz in ["America/New_York", "Asia/Kolkata"]:
            script = ("import sys, zipfile, struct, os\n"
                      "zi = zipfile.ZipInfo.from_file(sys.argv[1], 'src.txt')\n"
                      "zi.extra = struct.pack('<HHBl', 0x5455, 5, 1, int(os.stat(sys.argv[1]).st_mtime))\n"
                      "zi.create_system = 3\n"
                      "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
                      "    z.writestr(zi, open(sys.argv[1], 'rb').read())\n")
            import subprocess
            import sys
            subprocess.run([sys.executable, "-c", script, source, self.zip], check=True,
                           env=dict(os.environ, TZ=writer_tz))
            for reader_tz in ["UTC", "Europe/Berlin", "America/Los_Angeles"]:
                with self.subTest(writer=writer_tz, reader=reader_tz):
                    self.clear_root()
                    r = self.run_in_root(["-K", self.zip], env={"TZ": reader_tz})
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(self.mtime_ns("src.txt"), T_UTC * 10**9)

    def test_ntfs_times_to_the_nanosecond(self):
        ticks = NTFS_EPOCH + T_UTC * 10**7 + 1234567
        entries = [(info("n.txt", host=NTFS, extra=ntfs_field(ticks)), b"n"),
                   # Both fields: the extended timestamp is taken.
                   (info("both.txt", host=NTFS, extra=ntfs_field(ticks) + timestamp_field(T_UTC + 60)),
                    b"b"),
                   (info("dos.txt", host=NTFS), b"d")]
        make_zip(self.zip, entries)
        for tz in ["UTC", "Asia/Tokyo"]:
            with self.subTest(tz=tz):
                self.clear_root()
                r = self.run_in_root(["-K", self.zip], env={"TZ": tz})
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.mtime_ns("n.txt"), T_UTC * 10**9 + 123456700)
                self.assertEqual(self.mtime_ns("both.txt"), (T_UTC + 60) * 10**9)
                # Only DOS fields: as without -K, local time of the reader.
                os.rename(self.at("dos.txt"), self.at("dos-k.txt"))
                self.run_in_root([self.zip, "dos.txt"], env={"TZ": tz})
                self.assertEqual(self.mtime_ns("dos-k.txt"), self.mtime_ns("dos.txt"))

    def test_directories_get_their_entries_times_at_the_end(self):
        entries = [(info("d/", mode=0o40755, extra=timestamp_field(T_UTC)), b""),
                   (info("d/e/", mode=0o40555, extra=timestamp_field(T_UTC + 10)), b""),
                   (info("d/e/f", extra=timestamp_field(T_UTC + 20)), b"f"),
                   (info("d/g", extra=timestamp_field(T_UTC + 30)), b"g"),
                   # A directory made for a file first, its entry later.
                   (info("late/x", extra=timestamp_field(T_UTC + 40)), b"x"),
                   (info("late/", mode=0o40755, extra=timestamp_field(T_UTC + 50)), b""),
                   (info("dosdir/", mode=0o40755, date_time=(2001, 2, 3, 4, 5, 6)), b""),
                   (info("dosdir/y"), b"y")]
        make_zip(self.zip, entries)
        for threads in ["1", "8"]:
            with self.subTest(threads=threads):
                self.clear_root()
                r = self.run_in_root(["-K", self.zip], env={"TZ": "Asia/Tokyo",
                                                            "QELVO_THREADS": threads})
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                self.assertEqual(self.mtime_ns("d"), T_UTC * 10**9)
                self.assertEqual(self.mtime_ns("d", "e"), (T_UTC + 10) * 10**9)
                self.assertEqual(stat.S_IMODE(os.lstat(self.at("d", "e")).st_mode), 0o555)
                self.assertEqual(self.mtime_ns("d", "e", "f"), (T_UTC + 20) * 10**9)
                self.assertEqual(self.mtime_ns("late"), (T_UTC + 50) * 10**9)
                dos = calendar.timegm((2001, 2, 3, 4, 5, 6)) - 9 * 3600
                self.assertEqual(self.mtime_ns("dosdir"), dos * 10**9)

    def test_a_directory_that_was_there_keeps_its_time(self):
        make_zip(self.zip, [(info("d/", mode=0o40755, extra=timestamp_field(T_UTC)), b""),
                            (info("d/f"), b"f")])
        os.mkdir(self.at("d"))
        os.utime(self.at("d"), (1000, 1000))
        self.run_in_root(["-K", self.zip])
        self.assertNotEqual(self.mtime_ns("d"), T_UTC * 10**9)

    def test_freshen_and_update_compare_the_true_time(self):
        # DOS fields in 1990, true time in 2020; the file there is of 2000.
        entries = [(info("f", extra=timestamp_field(T_UTC), date_time=(1990, 1, 1, 0, 0, 0)),
                    b"new")]
        make_zip(self.zip, entries)
        y2000 = calendar.timegm((2000, 1, 1, 0, 0, 0))
        for opts, replaced in [(["-u"], False), (["-Ku"], True), (["-f"], False), (["-Kf"], True)]:
            for existing, k_replaces in [(y2000, True), (T_UTC, False), (T_UTC + 100, False)]:
                with self.subTest(opts=opts, existing=existing):
                    self.clear_root()
                    with open(self.at("f"), "wb") as f:
                        f.write(b"old")
                    os.utime(self.at("f"), (existing, existing))
                    r = self.run_in_root(opts + [self.zip], stdin=b"y\n")
                    with open(self.at("f"), "rb") as f:
                        got = f.read()
                    if "K" in opts[0]:
                        want = k_replaces
                    else:
                        want = existing < calendar.timegm((1990, 1, 1, 0, 0, 0))
                    self.assertEqual(got, b"new" if want else b"old", (opts, existing, r))

    def test_listings_show_the_time_the_file_gets(self):
        entries = [(info("t.txt", extra=timestamp_field(T_UTC), date_time=(1999, 1, 2, 3, 4, 6)),
                    b"t"),
                   (info("n.txt", host=NTFS, extra=ntfs_field(NTFS_EPOCH + (T_UTC + 3600) * 10**7)),
                    b"n"),
                   (info("d.txt", date_time=(1999, 1, 2, 3, 4, 6)), b"d")]
        make_zip(self.zip, entries)
        r = run(["-Kl", self.zip], env={"TZ": "Asia/Tokyo"})
        lines = r.stdout.splitlines()
        self.assertIn("      1  09-13-20  21:26   t.txt", lines)
        self.assertIn("      1  09-13-20  22:26   n.txt", lines)
        self.assertIn("      1  01-02-99  03:04   d.txt", lines)
        r = run(["-Kv", self.zip], env={"TZ": "America/New_York"})
        self.assertRegex(r.stdout, r"09-13-20  08:26  [0-9a-f]{8}   t\.txt")
        # Without -K the DOS fields, as before.
        r = run(["-l", self.zip], env={"TZ": "Asia/Tokyo"})
        self.assertIn("      1  01-02-99  03:04   t.txt", r.stdout.splitlines())


# The warning for a link whose target leaves the root.
OUTSIDE = ("warning:  symbolic link not made, target outside the extraction directory:  "
           "%s -> %s\n")
WARNED = "\n1 archive had warnings but no fatal errors.\n"


class Links(KeepTest):

    def extract(self, entries, *opts, threads="1", stdin=b""):
        make_zip(self.zip, entries)
        return self.run_in_root(["-K"] + list(opts) + [self.zip], stdin=stdin,
                                env={"QELVO_THREADS": threads})

    def test_safe_links_are_made(self):
        entries = [(info("file.txt"), b"content\n"),
                   (info("dir/", mode=0o40755), b""),
                   (info("dir/inner.txt"), b"inner\n"),
                   link("rel", "file.txt", extra=timestamp_field(T_UTC)),
                   link("todir", "dir"),
                   link("chain2", "rel"),
                   link("chain3", "chain2"),
                   link("dir/up", "../file.txt"),
                   link("dir/self", "./inner.txt"),
                   link("dangling", "not-there"),
                   link("libx.so", "libx.so.1"),
                   (info("libx.so.1", mode=0o100755), b"\x7fELF")]
        for threads in ["1", "8"]:
            with self.subTest(threads=threads):
                self.clear_root()
                r = self.extract(entries, threads=threads)
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                links = {"rel": "file.txt", "todir": "dir", "chain2": "rel", "chain3": "chain2",
                         "dir/up": "../file.txt", "dir/self": "./inner.txt",
                         "dangling": "not-there", "libx.so": "libx.so.1"}
                for name, target in links.items():
                    self.assertTrue(os.path.islink(self.at(name)), name)
                    self.assertEqual(os.readlink(self.at(name)), target)
                with open(self.at("chain3"), "rb") as f:
                    self.assertEqual(f.read(), b"content\n")
                self.assertEqual(os.lstat(self.at("rel")).st_mtime_ns, T_UTC * 10**9)
                # The tree Python's zipfile would make, links as links.
                self.assertEqual(sorted(os.listdir(self.root)),
                                 sorted(["file.txt", "dir", "rel", "todir", "chain2", "chain3",
                                         "dangling", "libx.so", "libx.so.1"]))

    def test_targets_that_leave_the_root_are_refused(self):
        cases = [("esc", "../../etc", 0), ("abs", "/etc/passwd", 0), ("root-up", "..", 0),
                 ("d/up2", "../..", 1), ("d/through", "x/../..", 1), ("d/mid", "../d/../..", 1),
                 ("d/deep/z", "../../../y", 2)]
        for threads in ["1", "8"]:
            with self.subTest(threads=threads):
                self.clear_root()
                entries = [(info("d/deep/ok"), b"ok")] + [link(n, t) for n, t, _ in cases]
                entries.append((info("after"), b"after"))
                r = self.extract(entries, threads=threads)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.stderr, "".join(OUTSIDE % (n, t) for n, t, _ in cases) + WARNED)
                for n, _, _ in cases:
                    self.assertFalse(os.path.lexists(self.at(n)), n)
                self.assertTrue(os.path.isfile(self.at("after")))

    def test_a_link_made_under_a_root_given_with_d(self):
        entries = [link("a/up", "../b"), link("a/esc", "../../b")]
        make_zip(self.zip, entries)
        r = self.run_in_root(["-K", self.zip, "-d", "sub"])
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(os.readlink(self.at("sub", "a", "up")), "../b")
        self.assertEqual(r.stderr, OUTSIDE % ("sub/a/esc", "../../b") + WARNED)

    def test_long_targets_and_zero_bytes(self):
        entries = [link("fits", "t" * 4095), link("long", "t" * 4096), link("zero", "a\0b"),
                   (info("after"), b"after")]
        r = self.extract(entries)
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(os.readlink(self.at("fits")), "t" * 4095)
        self.assertIn("warning:  symbolic link not made, target longer than 4095 bytes:  long\n",
                      r.stderr)
        self.assertIn("warning:  symbolic link not made, target empty or holding a zero byte:  "
                      "zero\n", r.stderr)
        self.assertFalse(os.path.lexists(self.at("long")))
        self.assertFalse(os.path.lexists(self.at("zero")))

    def test_a_link_failing_its_crc_is_not_made(self):
        target = b"file.txt"
        m = Member(b"bad", target, version_made_by=(20, 3), external_attr=0o120777 << 16,
                   crc=zlib.crc32(b"other") & 0xFFFFFFFF)
        with open(self.zip, "wb") as f:
            f.write(build([m, Member(b"after", b"after", version_made_by=(20, 3),
                                     external_attr=0o100644 << 16)]))
        r = self.run_in_root(["-K", self.zip])
        self.assertEqual(r.rc, 2, r)
        self.assertIn("bad CRC", r.stderr)
        self.assertFalse(os.path.lexists(self.at("bad")))
        self.assertTrue(os.path.isfile(self.at("after")))

    def test_nothing_goes_through_a_link(self):
        entries = [link("d", "."), (info("d/victim"), b"written through"),
                   link("todir", "sub"), (info("sub/", mode=0o40755), b""),
                   (info("todir/x"), b"x"),
                   # A member of the same name replaces the link, never
                   # writes through it.
                   link("same", "sub/target"), (info("sub/target"), b"target"),
                   (info("same"), b"replaced")]
        for threads in ["1", "8"]:
            with self.subTest(threads=threads):
                self.clear_root()
                r = self.extract(entries, "-o", threads=threads)
                self.assertEqual(r.rc, 2, r)
                self.assertFalse(os.path.exists(self.at("victim")))
                self.assertIn("checkdir error:  d exists but is not directory\n", r.stderr)
                self.assertIn("checkdir error:  todir exists but is not directory\n", r.stderr)
                self.assertFalse(os.path.exists(self.at("sub", "x")))
                self.assertFalse(os.path.islink(self.at("same")))
                with open(self.at("same"), "rb") as f:
                    self.assertEqual(f.read(), b"replaced")
                with open(self.at("sub", "target"), "rb") as f:
                    self.assertEqual(f.read(), b"target")

    def test_an_existing_file_or_link_is_an_existing_file(self):
        entries = [link("l", "new-target")]
        make_zip(self.zip, entries)
        for opts, stdin, kind, outcome in [
                ([], b"y\n", "file", "link"), ([], b"n\n", "file", "kept"),
                ([], b"A\n", "link", "link"), ([], b"N\n", "link", "kept"),
                (["-n"], b"", "file", "kept"), (["-o"], b"", "file", "link"),
                (["-o"], b"", "link", "link"), (["-n"], b"", "link", "kept"),
                ([], b"r\nrenamed\n", "file", "renamed")]:
            with self.subTest(opts=opts, stdin=stdin, kind=kind):
                self.clear_root()
                if kind == "file":
                    with open(self.at("l"), "wb") as f:
                        f.write(b"old")
                else:
                    os.symlink("old-target", self.at("l"))
                r = self.run_in_root(["-K"] + opts + [self.zip], stdin=stdin)
                self.assertLessEqual(r.rc, 1, r)
                if stdin:
                    self.assertIn("replace l? ", r.stderr)
                if outcome == "link":
                    self.assertEqual(os.readlink(self.at("l")), "new-target")
                elif outcome == "renamed":
                    self.assertEqual(os.readlink(self.at("renamed")), "new-target")
                    with open(self.at("l"), "rb") as f:
                        self.assertEqual(f.read(), b"old")
                elif kind == "file":
                    self.assertFalse(os.path.islink(self.at("l")))
                else:
                    self.assertEqual(os.readlink(self.at("l")), "old-target")

    def test_testing_and_piping_show_the_target_text(self):
        entries = [link("l", "../../etc/passwd")]
        make_zip(self.zip, entries)
        r = self.run_in_root(["-Kp", self.zip])
        self.assertEqual((r.rc, r.out), (0, b"../../etc/passwd"))
        r = self.run_in_root(["-Kt", self.zip])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(os.listdir(self.root), [])

    def test_without_K_a_link_is_a_file_holding_its_text(self):
        make_zip(self.zip, [link("l", "target")])
        r = self.run_in_root([self.zip])
        self.assertEqual(r.rc, 0, r)
        self.assertFalse(os.path.islink(self.at("l")))
        with open(self.at("l"), "rb") as f:
            self.assertEqual(f.read(), b"target")


class Names(KeepTest):

    def extract_raw(self, members, *opts, env=None):
        write(self.zip, members)
        return self.run_in_root(["-K"] + list(opts) + [self.zip], env=env)

    def python_names(self, encoding=None):
        with zipfile.ZipFile(self.zip, metadata_encoding=encoding) as z:
            return [i.filename for i in z.infolist()]

    def files(self):
        found = []
        for dirpath, dirnames, filenames in os.walk(os.fsencode(self.root)):
            rel = os.path.relpath(dirpath, os.fsencode(self.root))
            for f in filenames:
                found.append(os.path.normpath(os.path.join(rel, f)).decode("utf-8",
                                                                            "surrogateescape"))
        return sorted(found)

    def listed(self, env=None):
        r = run(["-Kl", self.zip], env=env)
        lines = r.out.split(b"\n")[3:-3]
        return [line[27:].decode("utf-8", "surrogateescape") for line in lines]

    def test_utf8_by_flag_and_cp437_from_a_fat_host(self):
        members = [Member("caf\u00e9/\u00fcber.txt".encode(), b"1", flags=0x800,
                          version_made_by=(20, FAT)),
                   Member(b"CAF\x82/\x81BER.TXT", b"2", version_made_by=(20, FAT)),
                   Member(b"\x9c5 \xab.txt", b"3", version_made_by=(20, 6)),
                   Member(b"vfat\x8e.txt", b"4", version_made_by=(20, 14)),
                   Member(b"ntfs\x99.txt", b"5", version_made_by=(20, NTFS)),
                   Member(b"plain.txt", b"6", version_made_by=(20, FAT))]
        r = self.extract_raw(members)
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        expected = self.python_names()
        # Python reads the names of every host as CP437; so does -K for
        # DOS and Windows hosts.
        self.assertEqual(self.files(), sorted(expected))
        self.assertEqual(self.listed(), expected)

    def test_unicode_path_field(self):
        header = b"caf?.txt"
        good = unicode_path_field(header, "caf\u00e9.txt".encode())
        stale = unicode_path_field(b"old-name", "wrong.txt".encode())
        members = [Member(header, b"1", version_made_by=(20, NTFS), extra_central=good),
                   Member(b"M\x82ME.TXT", b"2", version_made_by=(20, FAT), extra_central=stale),
                   # Any host: the field names the member.
                   Member(b"u?.txt", b"3", version_made_by=(20, UNIX),
                          extra_central=unicode_path_field(b"u?.txt", "u\u00df.txt".encode()))]
        r = self.extract_raw(members)
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(self.files(), sorted(["caf\u00e9.txt", "M\u00e9ME.TXT", "u\u00df.txt"]))
        self.assertEqual(self.listed(), ["caf\u00e9.txt", "M\u00e9ME.TXT", "u\u00df.txt"])

    def test_other_code_pages(self):
        for codepage, names in [
                ("CP866", ["\u043f\u0440\u0438\u0432\u0435\u0442.txt",
                           "\u0434\u0438\u0440/\u0444\u0430\u0439\u043b"]),
                ("CP932", ["\u65e5\u672c\u8a9e.txt", "\u30c6\u30b9\u30c8/\u8868.txt"]),
                ("CP850", ["\u00e5ngstr\u00f6m.txt"])]:
            with self.subTest(codepage=codepage):
                self.clear_root()
                members = [Member(n.encode(codepage.lower()), b"x", version_made_by=(20, FAT))
                           for n in names]
                env = {"QELVO_CODEPAGE": codepage}
                r = self.extract_raw(members, env=env)
                self.assertEqual((r.rc, r.stderr), (0, ""), r)
                expected = self.python_names(codepage.lower())
                self.assertEqual(expected, names)
                self.assertEqual(self.files(), sorted(names))
                self.assertEqual(self.listed(env), names)
                # Patterns match the converted names.
                self.clear_root()
                r = self.run_in_root(["-K", self.zip, names[0]], env=env)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(self.files(), [names[0]])

    def test_what_is_not_converted(self):
        members = [
            # Valid UTF-8 from a FAT host without the flag: kept as it is.
            Member("d\u00e9j\u00e0.txt".encode(), b"1", version_made_by=(20, FAT)),
            # Other hosts keep their bytes, whatever they are.
            Member(b"latin1-\xe9.txt", b"2", version_made_by=(20, UNIX)),
        ]
        r = self.extract_raw(members)
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(sorted(os.listdir(os.fsencode(self.root))),
                         sorted(["d\u00e9j\u00e0.txt".encode(), b"latin1-\xe9.txt"]))

    def test_a_sequence_that_does_not_convert_keeps_its_bytes(self):
        # 0x81 0x20 is no CP932 character; 0x82 0xA0 is.
        members = [Member(b"x\x81 y\x82\xa0.txt", b"1", version_made_by=(20, FAT)),
                   Member(b"end\x81", b"2", version_made_by=(20, FAT))]
        r = self.extract_raw(members, env={"QELVO_CODEPAGE": "CP932"})
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(sorted(os.listdir(os.fsencode(self.root))),
                         sorted([b"x\x81 y" + "\u3042".encode() + b".txt", b"end\x81"]))

    def test_an_unknown_code_page_is_refused(self):
        write(self.zip, [Member(b"A.TXT", b"1")])
        r = self.run_in_root(["-K", self.zip], env={"QELVO_CODEPAGE": "NO-SUCH-PAGE"})
        self.assertEqual(r.rc, 10, r)
        self.assertEqual(r.stderr, "error:  QELVO_CODEPAGE names no known code page: "
                                   "NO-SUCH-PAGE\n")
        self.assertEqual(os.listdir(self.root), [])
        # Without -K no code page is used.
        r = self.run_in_root(["-l", self.zip], env={"QELVO_CODEPAGE": "NO-SUCH-PAGE"})
        self.assertEqual(r.rc, 0, r)

    def test_control_glyphs_of_cp437_are_kept_as_bytes(self):
        # Bytes below 0x20 are the same in CP437 as in ASCII for the
        # converter and for Python alike: kept, shown escaped.
        members = [Member(b"\x01\x02", b"1", version_made_by=(20, FAT)),
                   Member(b"PK\x06\x06", b"2", version_made_by=(20, FAT)),
                   Member(b"PK\x06\x07", b"3", version_made_by=(20, FAT))]
        r = self.extract_raw(members)
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertEqual(sorted(os.listdir(os.fsencode(self.root))),
                         sorted(n.encode() for n in self.python_names()))
        self.assertIn(" extracting: PK^F^G ", r.stdout)


class DirectoriesByAttribute(KeepTest):

    def test_a_dos_directory_without_its_slash(self):
        members = [Member(b"DIR", b"", version_made_by=(20, FAT), external_attr=0x10),
                   Member(b"DIR/IN.TXT", b"in", version_made_by=(20, FAT), external_attr=0x20),
                   Member(b"WIN\\SUB", b"", version_made_by=(20, NTFS), external_attr=0x10),
                   # Data, or a Unix host: a file, whatever the attribute.
                   Member(b"DATA", b"x", version_made_by=(20, FAT), external_attr=0x10),
                   Member(b"UNIXFILE", b"", version_made_by=(20, UNIX),
                          external_attr=(0o100644 << 16) | 0x10)]
        write(self.zip, members)
        r = self.run_in_root(["-K", self.zip])
        self.assertEqual((r.rc, r.stderr), (0, ""), r)
        self.assertIn("   creating: DIR/\n", r.stdout)
        self.assertTrue(os.path.isdir(self.at("DIR")))
        self.assertTrue(os.path.isdir(self.at("WIN\\SUB")))
        self.assertTrue(os.path.isfile(self.at("DIR", "IN.TXT")))
        self.assertTrue(os.path.isfile(self.at("DATA")))
        self.assertTrue(os.path.isfile(self.at("UNIXFILE")))
        # Listed under their stored names, as Python's zipfile reads them.
        r = run(["-Kl", self.zip])
        with zipfile.ZipFile(self.zip) as z:
            for name in z.namelist():
                self.assertIn("   " + name + "\n", r.stdout)
        # Without -K, as before: an empty file, then the error.
        self.clear_root()
        r = self.run_in_root([self.zip, "DIR", "DIR/IN.TXT"])
        self.assertEqual(r.rc, 2, r)
        self.assertIn("exists but is not directory", r.stderr)
