// The output stream: CRC-32, line-end conversion, writes and the open rule.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../decode_harness.h"
#include "host/msdos.h"
#include "test_support.h"

namespace {

// The output file and its path, as the extraction pass holds them.
int outfile = -1;
char filename[NAMEBUFSIZ];

// A scratch file that goes when closed, as the output of a member.
int temp_fd()
{
    FILE *f = std::tmpfile();
    if (!f)
        return -1;
    int fd = dup(fileno(f));
    std::fclose(f);
    return fd;
}

using test_support::reference_crc;

// A fresh decode state for flush, with the output in a temporary file; the
// fields flush reads are at hand under their names.
class Output : public ::testing::Test {
protected:
    member_harness h;
    decode_state &ds = h.ds;
    member_info &rec = h.record;
    int &tflag = ds.tflag;
    int &cflag = ds.cflag;
    int &disk_full = h.talk.disk_full;
    int &newfile = ds.newfile;
    uint32_t &crc32val = ds.crc32val;
    uint64_t &out_room = ds.out_room;
    int &out_overrun = ds.out_overrun;
    uint8_t *const outbuf = ds.outbuf;

    void SetUp() override
    {
        outfile = temp_fd();
        ASSERT_GE(outfile, 0);
    }

    void TearDown() override
    {
        close(outfile);
        outfile = -1;
    }

    // The output goes wherever the test has pointed outfile.
    int flush(const uint8_t *rawbuf, unsigned size)
    {
        ds.out_fd = outfile;
        return ::flush(ds, rawbuf, size);
    }

    void put(const std::string &s) { flush(reinterpret_cast<const uint8_t *>(s.data()),
                                           static_cast<unsigned>(s.size())); }

    std::string written()
    {
        std::string r;
        int fd = outfile;
        off_t end = lseek(fd, 0, SEEK_END);
        r.resize(static_cast<size_t>(end));
        if (end > 0) {
            EXPECT_EQ(pread(fd, r.data(), r.size(), 0), end);
        }
        return r;
    }
};

TEST(Crc, TableAndKnownValue)
{
    EXPECT_EQ(crc_32_tab[0], 0x00000000u);
    EXPECT_EQ(crc_32_tab[1], 0x77073096u);
    EXPECT_EQ(crc_32_tab[255], 0x2D02EF8Du);
    EXPECT_EQ(reference_crc("123456789"), 0xCBF43926u);
}

TEST_F(Output, CrcOfEveryLengthAndAlignmentInTestMode)
{
    tflag = 1;
    std::string data;
    for (int i = 0; i < 300; ++i)
        data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    for (size_t start = 0; start < 9; ++start) {
        for (size_t len = 0; len + start <= 80; ++len) {
            crc32val = 0xFFFFFFFFu;
            flush(reinterpret_cast<const uint8_t *>(data.data()) + start,
                  static_cast<unsigned>(len));
            ASSERT_EQ(~crc32val, reference_crc(data.substr(start, len))) << start << "+" << len;
        }
    }
    // Split into uneven pieces: the running register carries over.
    crc32val = 0xFFFFFFFFu;
    put(data.substr(0, 13));
    put(data.substr(13, 100));
    put(data.substr(113));
    EXPECT_EQ(~crc32val, reference_crc(data));
    EXPECT_EQ(written(), "");
}

TEST_F(Output, TheDeclaredSizeBindsTheOutput)
{
    EXPECT_EQ(out_room, OUT_UNBOUNDED);     // outside a member
    out_room = 5;
    out_overrun = 0;
    put("abc");
    EXPECT_EQ(out_overrun, 0);
    put("defg");
    EXPECT_EQ(out_overrun, 1);
    put("h");
    EXPECT_EQ(written(), "abcde");
    EXPECT_EQ(~crc32val, reference_crc("abcde"));
    EXPECT_EQ(out_room, 0u);
    // Testing counts the bytes the same way.
    tflag = 1;
    out_room = 2;
    out_overrun = 0;
    put("xyz");
    EXPECT_EQ(out_overrun, 1);
    out_room = OUT_UNBOUNDED;
    out_overrun = 0;
}

TEST_F(Output, EmptyChunkChangesNothing)
{
    crc32val = 0x12345678u;
    EXPECT_EQ(flush(outbuf, 0), 0);
    EXPECT_EQ(crc32val, 0x12345678u);
    EXPECT_EQ(written(), "");
}

TEST_F(Output, RawBytesWrittenUnchanged)
{
    std::string data("a\r\nb\rc\nd\x1a\0e", 11);
    put(data);
    EXPECT_EQ(written(), data);
    EXPECT_EQ(~crc32val, reference_crc(data));
}

struct ConvCase {
    std::vector<std::string> chunks;
    std::string expected;
};

class Conversion : public Output, public ::testing::WithParamInterface<ConvCase> {};

TEST_P(Conversion, LineEndsBecomeCrLf)
{
    rec.convert_text = 1;
    std::string all;
    for (const std::string &c : GetParam().chunks) {
        put(c);
        all += c;
    }
    EXPECT_EQ(written(), GetParam().expected);
    EXPECT_EQ(~crc32val, reference_crc(all)) << "CRC covers the bytes before conversion";
}

INSTANTIATE_TEST_SUITE_P(Table, Conversion, ::testing::Values(
    ConvCase{{"a\rb\nc\r\nd\n\re"}, "a\r\nb\r\nc\r\nd\r\n\r\ne"},
    ConvCase{{"x\r\n"}, "x\r\n"},
    ConvCase{{"\n\n"}, "\r\n\r\n"},
    ConvCase{{"\r\r"}, "\r\n\r\n"},
    ConvCase{{std::string("\x1a\0z", 3)}, std::string("\x1a\0z", 3)},
    // A CR ending one chunk and the LF starting the next make one pair.
    ConvCase{{"ab\r", "\ncd"}, "ab\r\ncd"},
    // A chunk holding only the completing LF writes nothing.
    ConvCase{{"ab\r", "\n", "c"}, "ab\r\nc"},
    // A CR ending a chunk followed by a chunk without LF.
    ConvCase{{"ab\r", "c\n"}, "ab\r\nc\r\n"},
    ConvCase{{"ab\r", "\r\n"}, "ab\r\n\r\n"},
    // The completing LF is only skipped once.
    ConvCase{{"a\r", "\n\n"}, "a\r\n\r\n"}),
    [](const ::testing::TestParamInfo<ConvCase> &info) {
        return test_support::case_name(info.index,
                                       {std::to_string(info.param.chunks.size()), "chunks"});
    });

TEST_F(Output, CrAtA32kBoundaryOfAStoredMember)
{
    rec.convert_text = 1;
    std::string first(32767, 'x');
    first += '\r';
    put(first);
    put("\nend");
    std::string want(32767, 'x');
    want += "\r\nend";
    EXPECT_EQ(written(), want);
}

TEST_F(Output, CrEndingOneMemberDoesNotSwallowLfOfTheNext)
{
    rec.convert_text = 1;
    put("a\r");
    newfile = 1;    // the next member starts
    put("\nb");
    EXPECT_EQ(written(), "a\r\n\r\nb");
}

TEST_F(Output, BytesPassedOverKeepTheLineEndState)
{
    // A member taken over part way: the output it had written is passed
    // over (counted, not written again) and the conversion goes on as if
    // it had converted those bytes itself.  Cases: what was passed over,
    // then what comes after it, and what is written of that.
    struct skip_case {
        std::string passed, after, want;
    };
    const skip_case cases[] = {
        {"ab\r", "\ncd", "cd"},           // the pair's LF was written with its CR
        {"ab\r", "\n\ncd", "\r\ncd"},     // only that one LF
        {"ab\n", "\ncd", "\r\ncd"},       // an LF passed over completes nothing
        {"ab", "\r\n", "\r\n"},
        {"a\r", "b", "b"},
    };
    for (const skip_case &c : cases) {
        SCOPED_TRACE(c.passed + "|" + c.after);
        ASSERT_EQ(ftruncate(outfile, 0), 0);
        ASSERT_EQ(lseek(outfile, 0, SEEK_SET), 0);
        rec.convert_text = 1;
        newfile = 1;
        crc32val = 0xFFFFFFFFu;
        ds.out_skip = c.passed.size();
        // In one piece, and across two: the same.
        put(c.passed + c.after);
        EXPECT_EQ(written(), c.want);
        EXPECT_EQ(~crc32val, reference_crc(c.passed + c.after));
        ASSERT_EQ(ftruncate(outfile, 0), 0);
        ASSERT_EQ(lseek(outfile, 0, SEEK_SET), 0);
        newfile = 1;
        ds.out_skip = c.passed.size();
        put(c.passed);
        put(c.after);
        EXPECT_EQ(written(), c.want);
    }
    ds.out_skip = 0;
}

TEST_F(Output, OversizedChunkIsConvertedInPieces)
{
    rec.convert_text = 1;
    std::string data(40000, '\n');
    data[32767] = '\r';    // a pair across the piece boundary stays one pair
    put(data);
    std::string w = written();
    EXPECT_EQ(w.size(), 2 * 39999u);
    EXPECT_EQ(w.find_first_not_of("\r\n"), std::string::npos);
    EXPECT_EQ(~crc32val, reference_crc(data));
}

TEST_F(Output, AfterAFailedWriteNothingIsWrittenButTheCrcAdvances)
{
    disk_full = 1;
    EXPECT_EQ(flush(reinterpret_cast<const uint8_t *>("abc"), 3), ST_DISK);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(~crc32val, reference_crc("abc"));
}

TEST_F(Output, TestModeWritesNothingAndIgnoresDiskFull)
{
    tflag = 1;
    disk_full = 2;
    rec.convert_text = 1;
    EXPECT_EQ(flush(reinterpret_cast<const uint8_t *>("a\n"), 2), 0);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(~crc32val, reference_crc("a\n"));
}

TEST_F(Output, FailedWriteToStandardOutputEndsTheRun)
{
    close(outfile);
    outfile = open("/dev/full", O_WRONLY);
    ASSERT_GE(outfile, 0);
    cflag = 1;
    EXPECT_EXIT(flush(reinterpret_cast<const uint8_t *>("abc"), 3),
                testing::ExitedWithCode(ST_DISK), "^error:  write error on standard output\n$");
    rec.convert_text = 1;
    EXPECT_EXIT(flush(reinterpret_cast<const uint8_t *>("a\n"), 2),
                testing::ExitedWithCode(ST_DISK), "write error on standard output");
    close(outfile);

    // A pipe without a reader ends it without a word.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    outfile = fds[1];
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            flush(reinterpret_cast<const uint8_t *>("abc"), 3);
        },
        testing::ExitedWithCode(ST_DISK), "^$");
    close(outfile);
    outfile = temp_fd();
}

// The output file the tests below open.
output_file out;

// Writes text to the file open in out and closes it the way an unfinished
// member does.
void write_and_close(const char *text)
{
    ASSERT_EQ(host_write(out.fd(), text, std::strlen(text)),
              static_cast<long>(std::strlen(text)));
    out.close_unfinished();
    out.release(false);
}

std::string contents(const std::string &path)
{
    std::string r;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::getc(f)) != EOF)
            r += static_cast<char>(c);
        std::fclose(f);
    }
    return r;
}

TEST(OpenOutfile, AnExistingEntryGivesWayToANewFile)
{
    char dir[] = "/tmp/qelvo-out-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::snprintf(filename, sizeof filename, "%s/f", dir);
    struct stat sb;

    // A hard link: the other name keeps its inode and its contents.
    FILE *f = std::fopen((d + "/other").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("other", f);
    std::fclose(f);
    ASSERT_EQ(link((d + "/other").c_str(), filename), 0);
    ASSERT_EQ(open_outfile(filename, out), 0);
    write_and_close("new");
    EXPECT_EQ(contents(d + "/other"), "other");
    EXPECT_EQ(contents(filename), "new");
    ASSERT_EQ(stat((d + "/other").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_nlink, 1u);

    // A link, to a file or to nowhere: replaced, never followed.
    for (const char *target : {"other", "nowhere"}) {
        SCOPED_TRACE(target);
        unlink(filename);
        ASSERT_EQ(symlink(target, filename), 0);
        ASSERT_EQ(open_outfile(filename, out), 0);
        write_and_close("via link?");
        ASSERT_EQ(lstat(filename, &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(contents(d + "/other"), "other");
        EXPECT_NE(access((d + "/nowhere").c_str(), F_OK), 0);
    }

    // A FIFO is replaced without being opened (opening it would block).
    unlink(filename);
    ASSERT_EQ(mkfifo(filename, 0600), 0);
    ASSERT_EQ(open_outfile(filename, out), 0);
    write_and_close("x");
    ASSERT_EQ(lstat(filename, &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));

    // No mode bit of the old file carries over.
    ASSERT_EQ(chmod(filename, 04755), 0);
    ASSERT_EQ(open_outfile(filename, out), 0);
    write_and_close("y");
    ASSERT_EQ(stat(filename, &sb), 0);
    EXPECT_EQ(sb.st_mode & 07111, 0u);

    // A directory on the way that is a link is not gone through.
    ASSERT_EQ(mkdir((d + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (d + "/via").c_str()), 0);
    std::snprintf(filename, sizeof filename, "%s/via/g", dir);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_outfile(filename, out), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(access((d + "/real/g").c_str(), F_OK), 0);

    unlink((d + "/via").c_str());
    rmdir((d + "/real").c_str());
    unlink((d + "/f").c_str());
    unlink((d + "/other").c_str());
    rmdir(dir);
}

TEST(OpenOutfile, ReadOnlyFileIsReplacedAndDirectoryStays)
{
    char dir[] = "/tmp/qelvo-out-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/ro.txt";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("old contents", f);
    std::fclose(f);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);

    std::snprintf(filename, sizeof filename, "%s", path.c_str());
    ASSERT_EQ(open_outfile(filename, out), 0);
    out.release(false);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
    EXPECT_TRUE(sb.st_mode & S_IWUSR);
    unlink(path.c_str());

    // A directory of that name is left as it is: it cannot be opened as a
    // file, and taking its search bit would lock its contents away.
    const std::string sub = std::string(dir) + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    std::snprintf(filename, sizeof filename, "%s", sub.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_outfile(filename, out), 1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(stat(sub.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0555u);
    rmdir(sub.c_str());

    std::snprintf(filename, sizeof filename, "%s/no/such/dir", dir);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_outfile(filename, out), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nerror:  cannot create " + std::string(filename) + "\n");
    rmdir(dir);
}

} // namespace

namespace {

// What an interrupt's removal (or a release that removes) leaves at a name:
// the run's own file goes while it is held, finished or not; a name the
// run only reserved, or whose creation found it taken, keeps the user's
// entry, and so does a name whose file was set aside and then made again
// by someone else.
TEST(OutputFile, OnlyTheRunsOwnHeldFileGoes)
{
    char dir[] = "/tmp/qelvo-own-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/f";
    enum step { TAKEN_THEN_CREATE, RESERVED_ONLY, WRITING, FINISHED, RELEASED, SET_ASIDE };
    struct row {
        step what;
        bool users_file_first;  // the user's file is at the name before the run
        bool interrupt;         // the handler's removal, else a removing release
        const char *left;       // what is at the name afterwards (null: nothing)
    };
    const row rows[] = {
        {TAKEN_THEN_CREATE, true, true, "user"},
        {TAKEN_THEN_CREATE, true, false, "user"},
        {RESERVED_ONLY, true, true, "user"},
        {RESERVED_ONLY, false, false, nullptr},
        {WRITING, false, true, nullptr},
        {WRITING, false, false, nullptr},
        {FINISHED, false, true, nullptr},
        {RELEASED, false, true, "run"},
        {SET_ASIDE, false, true, "user"},   // the user's file made meanwhile
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "step " << r.what << " interrupt " << r.interrupt);
        unlink(path.c_str());
        if (r.users_file_first) {
            std::FILE *f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs("user", f);
            std::fclose(f);
        }
        output_file out;
        ASSERT_TRUE(out.reserve(path.c_str()));
        if (r.what == TAKEN_THEN_CREATE) {
            EXPECT_FALSE(out.create(false));
            EXPECT_EQ(errno, EEXIST);
        } else if (r.what != RESERVED_ONLY) {
            ASSERT_TRUE(out.create(false));
            ASSERT_EQ(host_write(out.fd(), "run", 3), 3);
            if (r.what == FINISHED || r.what == RELEASED) {
                member_info member{};
                member.attribute_byte = 0x20;
                out.finish(&member, 1000000000L);
            }
            if (r.what == RELEASED)
                out.release(false);
            if (r.what == SET_ASIDE) {
                out.set_aside();
                std::FILE *f = std::fopen(path.c_str(), "wb");
                ASSERT_NE(f, nullptr);
                std::fputs("user", f);
                std::fclose(f);
                EXPECT_FALSE(out.recreate());
            }
        }
        EXPECT_EQ(out.made(), r.what == WRITING || r.what == FINISHED);
        if (r.interrupt) {
            discard_partial_output();
            out.release(false);
        } else {
            out.release(true);
        }
        if (r.left) {
            std::string got;
            if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
                char buf[16];
                got.assign(buf, std::fread(buf, 1, sizeof buf, f));
                std::fclose(f);
            }
            EXPECT_EQ(got, r.left);
        } else {
            struct stat sb;
            EXPECT_NE(lstat(path.c_str(), &sb), 0);
        }
    }
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
