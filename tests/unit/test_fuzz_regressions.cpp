// Inputs the fuzzers found: each once crashed a decoder or kept a run busy
// for many minutes.  They are replayed through the fuzz targets' own input
// layouts and must simply end: the decoder target's inputs lie in
// tests/data/fuzz, the archive target's in tests/data/fuzz/archive.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../fuzz/archive_input.h"
#include "../fuzz/decoder_input.h"

namespace {

// Calls replay with the bytes of every regular file in dir; returns the
// number of files.
template <typename Replay>
int replay_dir(const std::string &dir, Replay replay)
{
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (!d)
        return 0;
    int replayed = 0;
    while (dirent *e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (e->d_name[0] == '.' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(e->d_name);
        replay(bytes);
        ++replayed;
    }
    closedir(d);
    return replayed;
}

TEST(FuzzRegressions, EveryFoundInputDecodesToAnEnd)
{
    const std::string dir = std::string(QELVO_TEST_DATA) + "/fuzz";
    int replayed = replay_dir(dir, [](const std::vector<uint8_t> &bytes) {
        decode_fuzz_input(bytes.data(), bytes.size());
    });
    EXPECT_GT(replayed, 0);
}

TEST(FuzzRegressions, EveryFoundArchiveComesToAnEnd)
{
    const std::string dir = std::string(QELVO_TEST_DATA) + "/fuzz/archive";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int replayed = replay_dir(dir, [](const std::vector<uint8_t> &bytes) {
        run_archive_input(bytes.data(), bytes.size(), false);
    });
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(replayed, 0);
    // The member whose compressed size runs 3 GB past the end of the file
    // is given up as invalid data.
    EXPECT_NE(err.find("invalid compressed data for inflate format"), std::string::npos) << err;
}

}  // namespace
