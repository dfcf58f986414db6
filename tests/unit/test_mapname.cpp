// Stored member names turned into output paths, checked on disk in a
// scratch directory that is the current directory of the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "cli/cli.h"
#include "host/msdos.h"
#include "listing/listing.h"
#include "../run_options.h"
#include "test_support.h"

namespace {

// The member's name, then its path, as the extraction pass holds it.
char filename[NAMEBUFSIZ];

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
bool exists(const std::string &p)
{
    struct stat sb;
    return lstat(p.c_str(), &sb) == 0;
}

// Uses stat, so a link to a directory passes as well, unlike the check in exists().
bool is_dir(const std::string &p)
{
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Entries of a directory other than "." and "..".
int entry_count(const std::string &dir)
{
    // A directory that can't be opened gives -1, so a missing directory can't be mistaken for an
    // empty one when a test expects 0.
    int n = 0;
    host_dir *d = host_dir_open(dir.c_str());
    if (!d)
        return -1;
    while (const char *e = host_dir_next(d))
        if (std::strcmp(e, ".") != 0 && std::strcmp(e, "..") != 0)
            ++n;
    host_dir_close(d);
    return n;
}

// The scratch area is <tmp>/work, the current directory; <tmp> itself must
// hold nothing else afterwards, so a path that climbs out of the work
// directory shows.
class MapnameTest : public ::testing::Test {
protected:
    // Absolute paths, so they keep their meaning whatever the current directory is.
    std::string top, work;
    char oldcwd[4096];
    member_info member{};

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qelvo-map-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        work = top + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
        // Must come before the chdir below, because TearDown returns to the directory recorded
        // here.
        ASSERT_NE(getcwd(oldcwd, sizeof oldcwd), nullptr);
        ASSERT_EQ(chdir(work.c_str()), 0);
        // These flags are globals shared by the tests of one process; a value left by an earlier
        // test would change how names are mapped here.
        jflag = sflag = V_flag = fflag = qflag = volflag = 0;
        member = member_info{};
        // Tests that never call set_root expect paths relative to the work directory, without a
        // prefix.
        checkdir(run_opt, nullptr, DIR_SET_ROOT);
    }

    void TearDown() override
    {
        checkdir(run_opt, nullptr, DIR_FINISH);
        jflag = sflag = V_flag = fflag = qflag = volflag = 0;
        // Leave the scratch directory before it is deleted, so that the process does not stay in a
        // directory that is gone.
        EXPECT_EQ(chdir(oldcwd), 0);
        // The one entry is "work" itself. The count has to be taken before the tree is removed
        // below.
        EXPECT_EQ(entry_count(top), 1) << "something was made beside the work directory";
        // The chmod restores write permission first, since rm cannot delete entries from a
        // directory that is not writable.
        std::string cmd = "chmod -R u+w '" + top + "' && rm -rf '" + top + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Makes dir the extraction root for later map() calls. A failed ASSERT here leaves this helper
    // but not the test that called it.
    void set_root(const char *dir)
    {
        // checkdir gets a writable copy, static so that it outlives this call; the next set_root
        // overwrites it.
        static char text[4096];
        std::snprintf(text, sizeof text, "%s", dir);
        // Follows fflag as it stands now: a test that sets fflag after calling set_root still
        // starts with create_dirs at 1.
        create_dirs = fflag ? 0 : 1;
        // Accepts each result code up to MAP_SKIP, so this relies on the numeric order of the
        // codes.
        ASSERT_LE(checkdir(run_opt, text, DIR_SET_ROOT), MAP_SKIP);
    }

    // Runs mapname on a copy of name in the shared filename buffer, which is rewritten in place.
    // The caller reads the mapped path from filename, and the next call overwrites it. A nonzero
    // user_named marks a name typed by the user instead of one stored in the archive.
    int map(const std::string &name, int user_named = 0)
    {
        std::snprintf(filename, sizeof filename, "%s", name.c_str());
        return mapname(run_opt, member, filename, user_named);
    }
};

// ---------------------------------------------------------------- the mapping table

struct MapCase {
    const char *stored;
    const char *expected;   // the path handed back, relative to the root
    // Copied to jflag, sflag and V_flag by both table tests before they call map().
    int flag_j, flag_s, flag_V;
};

// Failures name the stored name, with its control characters visible.
void PrintTo(const MapCase &c, std::ostream *os)
{
    for (const char *p = c.stored; *p; ++p) {
        // Where plain char is signed, a byte such as 0xE9 would be negative and print as ffffffe9,
        // too long for hex; as unsigned char it prints as \xe9.
        unsigned char u = static_cast<unsigned char>(*p);
        if (u < 0x20 || u >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            *os << hex;
        } else {
            *os << *p;
        }
    }
    *os << " j" << c.flag_j << " s" << c.flag_s << " V" << c.flag_V;
}

// Each case runs through both tests below, and each run gets its own fresh scratch directory from
// SetUp.
class MapTable : public MapnameTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapTable, WithoutRoot)
{
    const MapCase &c = GetParam();
    jflag = c.flag_j;
    sflag = c.flag_s;
    V_flag = c.flag_V;
    EXPECT_EQ(map(c.stored), MAP_OK);
    EXPECT_STREQ(filename, c.expected);
    // Every directory on the way exists, the file itself is not made here.
    std::string path = filename;
    // Checks each prefix that ends before a slash: for "a/b/c" that is "a", then "a/b". A result
    // without a slash has no directories to check.
    for (size_t k = path.find('/'); k != std::string::npos; k = path.find('/', k + 1))
        EXPECT_TRUE(is_dir(path.substr(0, k))) << path.substr(0, k);
    EXPECT_FALSE(exists(path));
}

// Repeats the table below a root: the same expected path must come back with "out/" in front, even
// for stored names such as "../../x" or "/etc/passwd".
TEST_P(MapTable, UnderRoot)
{
    const MapCase &c = GetParam();
    jflag = c.flag_j;
    sflag = c.flag_s;
    V_flag = c.flag_V;
    set_root("out");
    EXPECT_EQ(map(c.stored), MAP_OK);
    EXPECT_EQ(std::string(filename), std::string("out/") + c.expected);
    EXPECT_EQ(entry_count(work), 1) << "only the root is made in the current directory";
}

// In a last component the final dot survives and earlier ones become underscores: "a.b.c.txt"
// gives "a_b_c.txt". A leading dot that is also the last one gains an underscore, so ".cshrc"
// gives "_.cshrc". Directory components keep inner dots, as in "a.b/c_d.e". A trailing ";3" is cut
// unless V_flag is set, when just the semicolon goes. Ctrl-V (\x16) keeps the next character as it
// is, except a slash, which becomes an underscore. Literals such as "a\x01" "b" are split so that
// the hex escape does not swallow the following letter.
INSTANTIATE_TEST_SUITE_P(Names, MapTable, ::testing::Values(
    MapCase{"dir/sub/file.txt", "dir/sub/file.txt", 0, 0, 0},
    MapCase{"dir/sub/file.txt", "file.txt", 1, 0, 0},
    MapCase{"a.b.c.txt", "a_b_c.txt", 0, 0, 0},
    MapCase{"read.me.", "read_me.", 0, 0, 0},
    MapCase{"x/.cshrc", "x/_.cshrc", 0, 0, 0},
    MapCase{"x/.a.b", "x/_a.b", 0, 0, 0},
    MapCase{".foo.bar.baz", "_foo_bar.baz", 0, 0, 0},
    MapCase{".a/bc.txt", "_.a/bc.txt", 0, 0, 0},
    MapCase{"a.b/c.d.e", "a.b/c_d.e", 0, 0, 0},
    MapCase{"../evil.txt", "evil.txt", 0, 0, 0},
    MapCase{"./a", "a", 0, 0, 0},
    MapCase{"a/./b/../c", "a/b/c", 0, 0, 0},
    MapCase{"a/..", "a/_.", 0, 0, 0},
    MapCase{"a/.", "a/_.", 0, 0, 0},
    MapCase{"...", "__.", 0, 0, 0},
    MapCase{"FOO.TXT;3", "FOO.TXT", 0, 0, 0},
    MapCase{"FOO.TXT;3", "FOO.TXT3", 0, 0, 1},
    MapCase{"FOO.TXT;", "FOO.TXT", 0, 0, 0},
    MapCase{"a;b", "ab", 0, 0, 0},
    MapCase{"d;1/f", "d1/f", 0, 0, 0},
    MapCase{".v;12", "_.v", 0, 0, 0},
    MapCase{"my file", "my file", 0, 0, 0},
    MapCase{"my file", "my_file", 0, 1, 0},
    MapCase{"c:[x]", "c__x_", 0, 0, 0},
    MapCase{"c:/x", "c_/x", 0, 0, 0},
    MapCase{"a\x01" "b\x1f\x7f" "c\xff" "d", "abcd", 0, 0, 0},
    MapCase{"\xe9t\xe9\x80\xfe", "\xe9t\xe9\x80\xfe", 0, 0, 0},
    MapCase{"a\x16:b", "a:b", 0, 0, 0},
    MapCase{"a\x16\x16" "b", "a\x16" "b", 0, 0, 0},
    MapCase{"a\x16.b.c", "a.b.c", 0, 0, 0},
    // A leading '/', empty components and ".." at every position never
    // lead out of the directory the path starts in.
    MapCase{"/etc/passwd", "etc/passwd", 0, 0, 0},
    MapCase{"///x", "x", 0, 0, 0},
    MapCase{"a//b", "a/b", 0, 0, 0},
    MapCase{"../../x", "x", 0, 0, 0},
    MapCase{"a/../../b", "a/b", 0, 0, 0},
    MapCase{"a/b/..", "a/b/_.", 0, 0, 0},
    MapCase{"..//x", "x", 0, 0, 0},
    MapCase{"/../x", "x", 0, 0, 0},
    MapCase{"\x01/x", "x", 0, 0, 0},
    // Ctrl-V can spell "..", "." or a '/' past the rules above.
    MapCase{"\x16.\x16./x", "x", 0, 0, 0},
    MapCase{"a/\x16./b", "a/b", 0, 0, 0},
    MapCase{"\x16/etc/x", "_etc/x", 0, 0, 0},
    MapCase{"a\x16/b", "a_b", 0, 0, 0},
    MapCase{"../../x", "x", 1, 0, 0},
    MapCase{"a/\x16/x", "x", 1, 0, 0}),
    [](const ::testing::TestParamInfo<MapCase> &info) {
        const MapCase &c = info.param;
        // Some stored names appear more than once with different flags, so the flags are passed
        // along to tell those cases apart; gtest requires unique test names.
        return test_support::case_name(info.index, {c.stored, c.flag_j ? "j" : "",
                                                    c.flag_s ? "s" : "", c.flag_V ? "V" : ""});
    });

// In the middle of a path such components are dropped, and a plain last ".." is rewritten to "_.",
// but a quoted one in last place is refused. In "\x16.;1" the version is cut first, which leaves
// ".".
TEST_F(MapnameTest, DotComponentsSpelledWithCtrlVAsLastComponentFail)
{
    struct Case { const char *name, *shown; };
    for (const Case &c : {Case{"\x16.\x16.", "^V.^V."}, Case{"a/\x16.", "a/^V."},
                          Case{"\x16.;1", "^V.;1"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(map(c.name), MAP_ERR) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("mapname:  conversion of ") + c.shown + " failed\n");
    }
}

// With the directories dropped from the name there is nothing to create, so the work directory
// stays empty.
TEST_F(MapnameTest, JunkedPathsMakeNoDirectory)
{
    jflag = 1;
    EXPECT_EQ(map("dir/sub/file.txt"), MAP_OK);
    EXPECT_STREQ(filename, "file.txt");
    EXPECT_EQ(entry_count(work), 0);
}

TEST_F(MapnameTest, EmptyLastComponentFails)
{
    struct Case { const char *name, *shown; };
    // Each last component becomes empty: ";1" and ";7" are cut as versions, control characters are
    // dropped, and a lone Ctrl-V has nothing to quote.
    const Case cases[] = {{";1", ";1"}, {"\x01\x02", "^A^B"}, {"dir/;7", "dir/;7"},
                          {"\x16", "^V"}};
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(map(c.name), MAP_ERR) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("mapname:  conversion of ") + c.shown + " failed\n");
    }
    // With versions kept, just the semicolon is removed, so ";1" maps to the usable name "1".
    V_flag = 1;
    EXPECT_EQ(map(";1"), MAP_OK);
    EXPECT_STREQ(filename, "1");
}

// ---------------------------------------------------------------- directory entries

TEST_F(MapnameTest, DirectoryEntryAnnouncedOnlyWhenMade)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(map("newdir/sub/"), MAP_DIR_MADE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "   creating: newdir/sub/\n");
    EXPECT_STREQ(filename, "newdir/sub/");
    EXPECT_TRUE(is_dir("newdir/sub"));

    // The directory now exists, so the same entry gives MAP_SKIP and prints nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(map("newdir/sub/"), MAP_SKIP);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // MAP_SKIP does not mean that nothing was made: in quiet mode the directory is created, but
    // the result is the same as for an existing one.
    qflag = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(map("quiet/"), MAP_SKIP);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(is_dir("quiet"));
}

TEST_F(MapnameTest, DirectoryEntryUnderRoot)
{
    set_root("out");
    testing::internal::CaptureStdout();
    EXPECT_EQ(map("d/"), MAP_DIR_MADE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "   creating: out/d/\n");
    // Names that map to no directory at all make nothing.
    for (const char *name : {"/", "../", "./", "//", "x/y/"}) {
        // Junking is on for "x/y/" alone, where it removes both components; the other names lose
        // everything without it.
        jflag = std::strcmp(name, "x/y/") == 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(map(name), MAP_SKIP) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_EQ(entry_count(work), 1);
    // The one entry is "d", made at the start of the test; the names in the loop added nothing.
    EXPECT_EQ(entry_count(work + "/out"), 1);
}

TEST_F(MapnameTest, FreshenMakesNoDirectory)
{
    fflag = 1;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Neither a file in a missing directory nor a directory entry creates anything when
    // freshening, and both are skipped without a message.
    EXPECT_EQ(map("dir/file"), MAP_SKIP);
    EXPECT_EQ(map("newdir/"), MAP_SKIP);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(entry_count(work), 0);
    EXPECT_EQ(create_dirs, 0);
    // An existing directory is used as it is.
    ASSERT_EQ(mkdir("dir", 0777), 0);
    EXPECT_EQ(map("dir/file"), MAP_OK);
    EXPECT_STREQ(filename, "dir/file");
}

TEST_F(MapnameTest, FileWhereDirectoryShouldGo)
{
    FILE *f = std::fopen("x", "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(map("x/y/z"), MAP_ERR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "checkdir error:  x exists but is not directory\n"
              "                 unable to process x/y/z.\n");
    EXPECT_FALSE(exists("x/y"));
}

// ---------------------------------------------------------------- length limits

TEST_F(MapnameTest, DirectoryPathLimit)
{
    // The longest accepted directory path is 78 characters, not counting its trailing slash; 79 is
    // refused before anything is made.
    const std::string d78(78, 'd'), d79(79, 'd');
    EXPECT_EQ(map(d78 + "/f"), MAP_OK);
    EXPECT_EQ(std::string(filename), d78 + "/f");
    EXPECT_TRUE(is_dir(d78));

    testing::internal::CaptureStderr();
    EXPECT_EQ(map(d79 + "/"), MAP_TOOLONG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "checkdir error:  path too long: " + d79 + "\n");
    EXPECT_FALSE(exists(d79));

    // The limit counts the whole path, the root included.
    set_root("r");
    testing::internal::CaptureStderr();
    // "r/" plus 77 characters is 79, the same length as the refused d79, although the stored
    // directory name alone would fit.
    EXPECT_EQ(map(std::string(77, 'e') + "/f"), MAP_TOOLONG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "checkdir error:  path too long: r/" + std::string(77, 'e') + "\n");
}

TEST_F(MapnameTest, FilePathLimit)
{
    // A file path may have 80 characters. Unlike a directory path, a longer one is cut with a
    // warning and the result is still MAP_OK.
    const std::string n80(80, 'n');
    testing::internal::CaptureStderr();
    EXPECT_EQ(map(n80), MAP_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(filename), n80);

    // A leading dot makes the mapped name one longer: 81 characters, cut.
    const std::string stored = "." + std::string(79, 'n');
    testing::internal::CaptureStderr();
    EXPECT_EQ(map(stored), MAP_OK);
    // The mapped name is "_." plus 79 characters; keeping 80 leaves "_." plus 78.
    const std::string cut = "_." + std::string(78, 'n');
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "checkdir warning:  path too long; truncating\n"
              "checkdir warning:  path too long; truncating\n"
              "                   " + stored + "\n"
              "                -> " + cut + "\n");
    EXPECT_EQ(std::string(filename), cut);

    set_root("r");
    testing::internal::CaptureStderr();
    // "r/" plus 78 characters is exactly 80 and passes silently; one more, below, is cut back to
    // this same path.
    EXPECT_EQ(map(std::string(78, 'm')), MAP_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(filename), "r/" + std::string(78, 'm'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(map(std::string(79, 'm')), MAP_OK);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("-> r/" + std::string(78, 'm') + "\n"),
              std::string::npos);
    EXPECT_EQ(std::string(filename), "r/" + std::string(78, 'm'));
}

TEST_F(MapnameTest, CutNeverLeavesADotName)
{
    // Ctrl-V spells a name beginning with dots; cut at the limit it would
    // be "." or "..", the root itself or the directory above it.
    const char dots[] = "\x16.\x16.abcdef";
    for (int keep : {1, 2, 3}) {
        // The root and its slash take 80 - keep characters, which leaves room for keep characters
        // of the name: ".", ".." or "..a".
        const std::string root(79 - keep, 'r');
        set_root(root.c_str());
        testing::internal::CaptureStderr();
        const int r = map(dots);
        const std::string err = testing::internal::GetCapturedStderr();
        if (keep < 3) {
            EXPECT_EQ(r, MAP_TOOLONG) << keep;
            // The message shows the uncut name, so the user sees which member was refused.
            EXPECT_EQ(err, "checkdir error:  path too long: " + root + "/..abcdef\n");
        } else {
            // Three characters kept are an ordinary name.
            EXPECT_EQ(r, MAP_OK);
            EXPECT_EQ(std::string(filename), root + "/..a");
        }
    }
}

TEST_F(MapnameTest, RootTooLongForAnyName)
{
    // A cut inside the root would name the root or a file beside one of
    // its ancestors; the member is refused instead.
    const std::string deep = work + "/" + std::string(90 - work.size(), 'r');
    set_root(deep.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(map("f"), MAP_TOOLONG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "checkdir error:  path too long: " + deep + "/f\n");
    // The one entry is the root, which set_root made; the refused member left nothing beside it.
    EXPECT_EQ(entry_count(work), 1);
}

// ---------------------------------------------------------------- names typed at the rename question

TEST_F(MapnameTest, TypedNameWithDriveKeepsItsPath)
{
    set_root("out");
    fflag = 1;  // the missing directory is made even under -f
    // An ordinary directory named "c:" plays the drive, so the typed path stays inside the scratch
    // area.
    ASSERT_EQ(mkdir("c:", 0777), 0);
    EXPECT_EQ(map("c:\\tmp\\x.txt", 1), MAP_OK);
    // Reports that the typed name is a full path, which is why "out/" is not put in front of it;
    // backslashes come back as slashes.
    EXPECT_EQ(renamed_fullpath, 1);
    EXPECT_EQ(create_dirs, 1);
    EXPECT_STREQ(filename, "c:/tmp/x.txt");
    EXPECT_TRUE(is_dir("c:/tmp"));
}

TEST_F(MapnameTest, TypedNameKeepsDotDot)
{
    set_root("out");
    // The path steps through out/sub before it climbs, so that directory has to exist. The result
    // lies in the work directory, which keeps the TearDown check valid.
    ASSERT_EQ(mkdir("out/sub", 0777), 0);
    // A relative typed name starts at the root; ".." stays, the user chose it.
    EXPECT_EQ(map("sub/../../mine.txt", 1), MAP_OK);
    EXPECT_EQ(renamed_fullpath, 0);
    EXPECT_STREQ(filename, "out/sub/../../mine.txt");
    // The dot rule still applies to the last component of a typed name: "x.b.c" becomes "x_b.c"
    // while ".." is left alone.
    EXPECT_EQ(map("../x.b.c", 1), MAP_OK);
    EXPECT_STREQ(filename, "out/../x_b.c");
}

TEST_F(MapnameTest, TypedAbsoluteName)
{
    set_root("out");
    // Placed under work so that TearDown finds nothing extra. A stored name would lose its leading
    // slash; a typed one keeps it and bypasses the root.
    const std::string target = work + "/abs/f.txt";
    EXPECT_EQ(map(target, 1), MAP_OK);
    EXPECT_EQ(renamed_fullpath, 1);
    EXPECT_EQ(std::string(filename), target);
    EXPECT_TRUE(is_dir(work + "/abs"));
}

// ---------------------------------------------------------------- volume labels and attributes

TEST_F(MapnameTest, VolumeLabelNeverClaimedWritten)
{
    member.is_volume_label = 1;
    EXPECT_EQ(map("MYDISK"), MAP_LABEL_SKIP);
    // Drives are numbered from 1 for A, so 3 is c:, the drive used when neither a root nor a typed
    // name gives one.
    EXPECT_EQ(nLabelDrive, 3);

    volflag = 1;    // removable drives only: the current drive is fixed
    EXPECT_EQ(map("MYDISK"), MAP_LABEL_SKIP);

    // Now fixed drives are allowed too, so the label is attempted; the attempt fails and must be
    // reported as an error. The path in front of the label is dropped.
    volflag = 2;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(map("evil/MYDISK"), MAP_ERR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "labelling c: MYDISK" + std::string(22 - 6, ' ') + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mapname:  error setting volume label\n");
    EXPECT_EQ(entry_count(work), 0) << "no file or directory stands in for a label";

    // The drive of a root given as a drive letter.
    volflag = 1;
    set_root("A:");
    qflag = 1;
    testing::internal::CaptureStderr();
    // MAP_ERR instead of MAP_LABEL_SKIP shows that drive A passed the removable check and the
    // label was attempted.
    EXPECT_EQ(map("FLOPPY"), MAP_ERR);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(nLabelDrive, 1);
}

TEST_F(MapnameTest, VolumeLabelDriveFromTypedName)
{
    member.is_volume_label = 1;
    volflag = 1;
    qflag = 1;
    testing::internal::CaptureStderr();
    // The typed "b:" chooses the drive, giving number 2 in place of the current drive's 3.
    EXPECT_EQ(map("b:NEWLABEL", 1), MAP_ERR);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(nLabelDrive, 2);
    // A root whose first character is no letter names no drive.
    volflag = 2;
    set_root("1:");
    EXPECT_EQ(map("X"), MAP_LABEL_SKIP);
}

TEST(Mapattr, ArchiveBitAlwaysSet)
{
    member_info m{};
    zip_entry e;
    // The expected value is the low byte with 0x20 set: 0x07 gives 0x27, and 0x81ED0010 gives 0x30
    // because the upper bytes are ignored. 0xFF already has the bit and stays the same.
    const uint32_t attrs[][2] = {{0x00, 0x20}, {0x01, 0x21}, {0x07, 0x27},
                                 {0x81ED0000u | 0x10, 0x30}, {0xFF, 0xFF}};
    for (const auto &a : attrs) {
        e.external_attr = a[0];
        EXPECT_EQ(mapattr(run_opt, e, m), 0);
        EXPECT_EQ(m.attribute_byte, a[1]) << std::hex << a[0];
    }
}

}  // namespace
