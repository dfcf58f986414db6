// Inputs the decoder fuzzer found: each once crashed a decoder.  They are
// replayed through the fuzz target's own input layout and must simply end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/decoder_input.h"

namespace {

TEST(FuzzRegressions, EveryFoundInputDecodesToAnEnd)
{
    const std::string dir = std::string(QELVO_TEST_DATA) + "/fuzz";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int replayed = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(e->d_name);
        decode_fuzz_input(bytes.data(), bytes.size());
        ++replayed;
    }
    closedir(d);
    EXPECT_GT(replayed, 0);
}

}  // namespace
