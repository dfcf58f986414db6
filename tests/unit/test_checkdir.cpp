// The extraction root, the path builder's function codes, and the
// finishing of output files with the DOS-service stand-ins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "cli/cli.h"
#include "host/msdos.h"
#include "listing/listing.h"
#include "../run_options.h"

namespace {

// stat follows symbolic links, so a link to a directory counts as one, and a missing path gives
// false.
bool is_dir(const std::string &p)
{
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Runs each test inside a fresh temporary directory, so relative roots such as "out" start out
// missing. The option globals outlive a test, which is why SetUp gives them known values every
// time.
class CheckdirTest : public ::testing::Test {
protected:
    std::string work;
    char oldcwd[4096];
    member_info member{};
    // checkdir may shorten the text it is given, so set_root passes this writable copy and
    // ExistingRoot reads it back after the call.
    char text[4096];
    char name[NAMEBUFSIZ] = "";     // the member's name the messages show

    void SetUp() override
    {
        // mkdtemp writes the generated name over the X's, so this must be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qelvo-dir-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work = tmpl;
        ASSERT_NE(getcwd(oldcwd, sizeof oldcwd), nullptr);
        ASSERT_EQ(chdir(work.c_str()), 0);
        member = member_info{};
        set_mapping(&member, name);
        renamed_fullpath = 0;
        volflag = 0;
        create_dirs = 1;
    }

    void TearDown() override
    {
        // checkdir keeps its root between calls. FunctionCodes sets none and expects the bare
        // "name", so a root left by an earlier test in the same process would break it.
        checkdir(run_opt, nullptr, DIR_FINISH);
        // The pointers given in SetUp lead into the fixture, which is destroyed after this method.
        set_mapping(nullptr, nullptr);
        EXPECT_EQ(chdir(oldcwd), 0);
        // rm needs write permission on a directory to remove its entries, so that is given back
        // first.
        std::string cmd = "chmod -R u+w '" + work + "' && rm -rf '" + work + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    int set_root(const char *dir)
    {
        std::snprintf(text, sizeof text, "%s", dir);
        return checkdir(run_opt, text, DIR_SET_ROOT);
    }

    // The root as a member's path sees it.
    std::string root()
    {
        // The "?" tells a buffer that was never written from a path that is really empty. With no
        // component added between start and take, what comes back is the root alone.
        char buf[FILNAMSIZ] = "?";
        EXPECT_EQ(checkdir(run_opt, nullptr, DIR_START), MAP_OK);
        EXPECT_EQ(checkdir(run_opt, buf, DIR_TAKE_PATH), MAP_OK);
        return buf;
    }
};

TEST_F(CheckdirTest, ExistingRoot)
{
    ASSERT_EQ(mkdir("out", 0777), 0);
    EXPECT_EQ(set_root("out"), MAP_OK);
    EXPECT_EQ(root(), "out/");
    // A trailing '/' is taken off the caller's text and not doubled.
    EXPECT_EQ(set_root("out/"), MAP_OK);
    EXPECT_STREQ(text, "out");
    EXPECT_EQ(root(), "out/");
    EXPECT_EQ(set_root("/"), MAP_OK);
    EXPECT_EQ(root(), "/");
}

TEST_F(CheckdirTest, MissingRootMadeSilently)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_root("new/"), MAP_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(is_dir("new"));
    EXPECT_EQ(root(), "new/");
}

TEST_F(CheckdirTest, MissingRootUnderFreshen)
{
    // With creation off, a missing root is a skip and not an error: no message is expected,
    // nothing is made and the root stays empty.
    create_dirs = 0;
    EXPECT_EQ(set_root("new"), MAP_SKIP);
    EXPECT_FALSE(is_dir("new"));
    EXPECT_EQ(root(), "");
}

TEST_F(CheckdirTest, RootThatCannotBeMade)
{
    FILE *f = std::fopen("plain", "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The first fails because its parents are missing, as only the last level is made; the second
    // because a regular file has the name.
    for (const char *dir : {"no/such/dir", "plain"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(set_root(dir), MAP_ERR);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("checkdir:  can't create extraction directory: ") + dir + "\n");
        EXPECT_EQ(root(), "");
    }
}

TEST_F(CheckdirTest, DriveRoots)
{
    // A drive without a slash means its current directory, hence the added "./"; with a slash the
    // text stays as it is.
    EXPECT_EQ(set_root("a:"), MAP_OK);
    EXPECT_EQ(root(), "a:./");
    EXPECT_EQ(set_root("a:/"), MAP_OK);
    EXPECT_EQ(root(), "a:/");
    EXPECT_FALSE(is_dir("a:")) << "a drive is taken as it is, never made";
    // An empty text replaces the drive root set just before, so paths become relative again.
    EXPECT_EQ(set_root(""), MAP_OK);
    EXPECT_EQ(root(), "");
}

TEST_F(CheckdirTest, FunctionCodes)
{
    EXPECT_EQ(checkdir(run_opt, nullptr, 6), MAP_BADFUNC);
    EXPECT_EQ(checkdir(run_opt, nullptr, 7), MAP_BADFUNC);
    // Only the low three bits select the function.
    char buf[FILNAMSIZ];
    EXPECT_EQ(checkdir(run_opt, nullptr, 8 | DIR_START), MAP_OK);
    char comp[] = "name";
    // DIR_ADD_NAME appends no slash, unlike DIR_ADD_DIR, which ends "tmp" with one in the test
    // below.
    EXPECT_EQ(checkdir(run_opt, comp, DIR_ADD_NAME), MAP_OK);
    EXPECT_EQ(checkdir(run_opt, buf, DIR_TAKE_PATH), MAP_OK);
    EXPECT_STREQ(buf, "name");
    // No path started: nothing to append to or hand over.
    EXPECT_EQ(checkdir(run_opt, comp, DIR_ADD_DIR), MAP_ERR);
    EXPECT_EQ(checkdir(run_opt, buf, DIR_TAKE_PATH), MAP_ERR);
}

TEST_F(CheckdirTest, TypedPrefixReplacesRoot)
{
    ASSERT_EQ(set_root("out"), MAP_OK);
    renamed_fullpath = 1;
    char prefix[] = "/";
    char comp[] = "tmp";
    char buf[FILNAMSIZ];
    EXPECT_EQ(checkdir(run_opt, prefix, DIR_START), MAP_OK);
    EXPECT_EQ(checkdir(run_opt, comp, DIR_ADD_DIR), MAP_OK);
    EXPECT_EQ(checkdir(run_opt, buf, DIR_TAKE_PATH), MAP_OK);
    EXPECT_STREQ(buf, "/tmp/");
}

TEST_F(CheckdirTest, LabelDrive)
{
    // With volflag 0 labels are skipped; 1 admits floppies only, and 2 fixed disks as well.
    // Without a drive in the root the current one counts, 3 for C:, so 1 still skips. With "B:/"
    // the drive is 2, a floppy, and 1 is enough.
    member.is_volume_label = 1;
    char prefix[] = "";
    EXPECT_EQ(checkdir(run_opt, prefix, DIR_START), MAP_LABEL_SKIP);
    volflag = 1;
    EXPECT_EQ(checkdir(run_opt, prefix, DIR_START), MAP_LABEL_SKIP);
    EXPECT_EQ(nLabelDrive, 3);
    volflag = 2;
    EXPECT_EQ(checkdir(run_opt, prefix, DIR_START), MAP_OK);
    char buf[FILNAMSIZ] = "?";
    EXPECT_EQ(checkdir(run_opt, buf, DIR_TAKE_PATH), MAP_OK);
    EXPECT_STREQ(buf, "") << "a label's path starts empty, not at the root";
    volflag = 1;
    ASSERT_EQ(set_root("B:/"), MAP_OK);
    EXPECT_EQ(checkdir(run_opt, prefix, DIR_START), MAP_OK);
    EXPECT_EQ(nLabelDrive, 2);
}

// ---------------------------------------------------------------- DOS services

TEST(DosServices, DrivesAndDates)
{
    unsigned drive = 0;
    _dos_getdrive(&drive);
    EXPECT_EQ(drive, 3u);
    EXPECT_EQ(isfloppy(1), 1);
    EXPECT_EQ(isfloppy(2), 1);
    EXPECT_EQ(isfloppy(3), 0);
    EXPECT_EQ(isfloppy(26), 0);
    EXPECT_EQ(dateformat(), 0);
}

TEST_F(CheckdirTest, VolumeLabelFailsWithErrorCode)
{
    EXPECT_NE(volumelabel(3, "MYDISK"), 0);
    struct stat sb;
    EXPECT_NE(stat("c:MYDISK", &sb), 0);
    EXPECT_NE(stat("MYDISK", &sb), 0);
}

// Writes a file through an output file the way the output stream does
// and finishes it.
void finish_file(const char *name, unsigned attrs, unsigned ddate, unsigned dtime)
{
    // finish must close the descriptor itself, as the -1 check shows, before release is called.
    // The function returns void because the ASSERT macros need that.
    output_file out;
    ASSERT_TRUE(out.open(name, true));
    ASSERT_EQ(host_write(out.fd(), "data\n", 5), 5);
    member_info member{};
    member.attribute_byte = attrs;
    out.finish(&member, dos_to_unix_time(ddate, dtime));
    EXPECT_EQ(out.fd(), -1);
    out.release(false);
}

TEST_F(CheckdirTest, CloseOutfileSetsTimeAndReadOnly)
{
    // Packed as year since 1980, month and day: 21 << 9 | 2 << 5 | 3 is 10819.
    const unsigned ddate = (2001 - 1980) << 9 | 2 << 5 | 3;      // 2001-02-03
    // Seconds are stored in units of two, so 6 becomes 3 and the dtime + 1 used below means
    // 04:05:08.
    const unsigned dtime = 4 << 11 | 5 << 5 | 6 / 2;             // 04:05:06
    // 0x21 is the archive bit 0x20 with the read-only bit 0x01; the latter must clear write
    // permission for owner, group and others.
    finish_file("ro.bin", 0x21, ddate, dtime);
    struct stat sb;
    ASSERT_EQ(stat("ro.bin", &sb), 0);
    EXPECT_EQ(static_cast<long>(sb.st_mtime), dos_to_unix_time(ddate, dtime));
    EXPECT_EQ(sb.st_mode & 0222, 0u);
    EXPECT_EQ(sb.st_size, 5);

    finish_file("rw.bin", 0x20, ddate, dtime + 1);
    ASSERT_EQ(stat("rw.bin", &sb), 0);
    EXPECT_EQ(static_cast<long>(sb.st_mtime), dos_to_unix_time(ddate, dtime + 1));
    EXPECT_NE(sb.st_mode & S_IWUSR, 0u);

    // Hidden and system bits have no counterpart here.
    finish_file("hs.bin", 0x26, ddate, dtime);
    ASSERT_EQ(stat("hs.bin", &sb), 0);
    EXPECT_NE(sb.st_mode & S_IWUSR, 0u);
}

TEST(CloseOutfile, NothingOpen)
{
    output_file out;
    // With no file open, the null member must not be read, and release(true) must have nothing to
    // act on.
    out.finish(nullptr, 0);
    out.release(true);
    EXPECT_FALSE(out.held());
}

}  // namespace
