// The member pipeline where only a worker meets it: a write that fails
// (here past a file-size limit, which the extraction pass would have seen
// coming and decoded itself, as for a full file system) in a member decoded
// with others in flight.  The worker asks nothing; the member and those
// after it are written again in order, and the question is asked then.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/pipeline.h"
#include "host/msdos.h"
#include "test_support.h"

namespace {

using test_support::reference_crc;

// Stored members in a scratch file, handed to a pipeline of two workers as
// the extraction pass hands them over, each to a new file in a scratch
// directory; the large ones pass the file-size limit.
class Pipeline : public ::testing::Test {
protected:
    static constexpr rlim_t LIMIT = 100000;
    std::string dir;
    int zip_fd = -1;
    options opt;
    int status = ST_OK;
    struct rlimit saved_limit{};
    void (*saved_xfsz)(int) = SIG_DFL;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qelvo-pipeline-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::FILE *z = std::fopen((dir + "/in.zip").c_str(), "w+b");
        ASSERT_NE(z, nullptr);
        // Three members' bytes, one after another.
        for (const std::string &m : members)
            std::fwrite(m.data(), 1, m.size(), z);
        std::fclose(z);
        zip_fd = host_open_read((dir + "/in.zip").c_str());
        ASSERT_GE(zip_fd, 0);
        opt.threads = 2;
        saved_xfsz = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
        struct rlimit small = saved_limit;
        small.rlim_cur = LIMIT;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }

    void TearDown() override
    {
        setrlimit(RLIMIT_FSIZE, &saved_limit);
        std::signal(SIGXFSZ, saved_xfsz);
        close(zip_fd);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Standard input holds the answer to the question.
    void answer(const char *text)
    {
        std::string path = dir + "/answer";
        std::FILE *a = std::fopen(path.c_str(), "w");
        ASSERT_NE(a, nullptr);
        std::fputs(text, a);
        std::fclose(a);
        ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    }

    const std::string members[4] = {std::string(300000, 'a'), "second member\n",
                                    std::string(5000, 'c'), std::string(300000, 'd')};

    std::unique_ptr<member_job> job(member_pipeline &pipe, int i)
    {
        const std::string out = dir + "/m" + std::to_string(i);
        long offset = 0;
        for (int k = 0; k < i; ++k)
            offset += static_cast<long>(members[k].size());
        std::unique_ptr<member_job> j = pipe.new_job();
        j->info = member_info{};
        j->info.central_ucsize = static_cast<uint32_t>(members[i].size());
        j->name = std::string("m");
        j->name.push_back(static_cast<char>('0' + i));
        j->lrec = local_file_hdr{};
        j->lrec.method = 0;
        j->lrec.crc32 = reference_crc(members[i]);
        j->lrec.compressed_size = j->lrec.uncompressed_size = j->info.central_ucsize;
        j->lrec.mod_date = (20 << 9) | (1 << 5) | 1;
        j->csize = j->ucsize = static_cast<long>(members[i].size());
        j->zip_fd = zip_fd;
        block_reader in;
        in.open(zip_fd);
        EXPECT_EQ(seek_file_offset(in, offset), ST_OK);
        save_place(in, j->input);
        EXPECT_TRUE(j->out.open(out.c_str(), false));
        j->mtime = dos_to_unix_time(j->lrec.mod_date, j->lrec.mod_time);
        return j;
    }

    // Hands the three members over, each in a step of its own, and reports
    // them; what the pass printed on standard error is returned.
    std::string run(bool &finished)
    {
        testing::internal::CaptureStderr();
        {
            member_pipeline pipe(opt, status);
            EXPECT_TRUE(pipe.ready());
            finished = pipe.begin_step() && pipe.hand_over(job(pipe, 0)) &&
                       pipe.begin_step() && pipe.hand_over(job(pipe, 1)) &&
                       pipe.begin_step() && pipe.hand_over(job(pipe, 2)) &&
                       pipe.finish();
        }
        return testing::internal::GetCapturedStderr();
    }

    bool exists(const std::string &name)
    {
        struct stat sb;
        return lstat((dir + "/" + name).c_str(), &sb) == 0;
    }

    // A large member's file holds what fitted below the limit, as in the
    // serial run; finished (dated) when the user chose to go on.
    void check_cut_short(const std::string &name, bool finished)
    {
        struct stat sb;
        ASSERT_EQ(lstat((dir + "/" + name).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_size, static_cast<off_t>(LIMIT));
        EXPECT_EQ(sb.st_mtime == dos_to_unix_time((20 << 9) | (1 << 5) | 1, 0), finished);
    }
};

TEST_F(Pipeline, AnsweringNoStopsThePassAndUndoesTheMembersAfter)
{
    answer("n\n");
    bool finished = true;
    std::string err = run(finished);
    EXPECT_FALSE(finished);
    EXPECT_EQ(err, "\nm0:  write error (disk full?).  Continue? (y/n/^C) ");
    EXPECT_EQ(status, ST_DISK);
    check_cut_short("m0", false);
    // The serial run stops at the first member: the others are not there.
    EXPECT_FALSE(exists("m1"));
    EXPECT_FALSE(exists("m2"));
}

TEST_F(Pipeline, AnsweringYesGoesOnWithoutWritingAndFinishesTheOthers)
{
    answer("y\n");
    bool finished = false;
    std::string err = run(finished);
    EXPECT_TRUE(finished);
    // Asked once: the rest of the member is decoded but not written, and
    // its CRC still covers all of it.
    EXPECT_EQ(err, "\nm0:  write error (disk full?).  Continue? (y/n/^C) ");
    EXPECT_EQ(status, ST_WARN);
    struct stat sb;
    check_cut_short("m0", true);
    ASSERT_EQ(lstat((dir + "/m1").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(members[1].size()));
    EXPECT_EQ(sb.st_mtime, dos_to_unix_time((20 << 9) | (1 << 5) | 1, 0));
    ASSERT_EQ(lstat((dir + "/m2").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(members[2].size()));
}

TEST_F(Pipeline, EndOfInputCountsAsNo)
{
    answer("");
    bool finished = true;
    run(finished);
    EXPECT_FALSE(finished);
    EXPECT_EQ(status, ST_DISK);
    check_cut_short("m0", false);
    EXPECT_FALSE(exists("m1"));
    EXPECT_FALSE(exists("m2"));
}

// A small member at the head and two large ones behind it whose writes
// fail: workers take large members first, and either may fail before the
// head is written.  Whatever came first, the questions come in order, one
// for each large member, and the head is whole.  Handed over to sleeping
// workers, so that the woken ones find the large members queued.
TEST_F(Pipeline, MembersBehindTheHeadFailFirst)
{
    answer("y\ny\n");
    testing::internal::CaptureStderr();
    bool finished = false;
    {
        member_pipeline pipe(opt, status);
        ASSERT_TRUE(pipe.ready());
        std::unique_ptr<member_job> head = job(pipe, 1);
        std::unique_ptr<member_job> first = job(pipe, 0);
        std::unique_ptr<member_job> second = job(pipe, 3);
        usleep(100000);
        finished = pipe.begin_step() && pipe.hand_over(std::move(head)) && pipe.begin_step() &&
                   pipe.hand_over(std::move(first)) && pipe.begin_step() &&
                   pipe.hand_over(std::move(second)) && pipe.finish();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
    EXPECT_EQ(err, "\nm0:  write error (disk full?).  Continue? (y/n/^C) "
                   "\nm3:  write error (disk full?).  Continue? (y/n/^C) ");
    EXPECT_EQ(status, ST_WARN);
    struct stat sb;
    ASSERT_EQ(lstat((dir + "/m1").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(members[1].size()));
    check_cut_short("m0", true);
    check_cut_short("m3", true);
}

}  // namespace
