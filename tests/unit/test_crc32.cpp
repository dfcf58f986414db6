// The CRC-32 versions against a bit-by-bit reference and against each other,
// and the choice between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decode/crc32.h"
#include "test_support.h"

namespace {

// The register after the bytes, one bit at a time, with no table.
uint32_t reference_update(uint32_t c, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c;
}

using crc_fn = uint32_t (*)(uint32_t, const uint8_t *, size_t);

struct Version {
    const char *name;
    crc_fn fn;
    bool (*usable)();       // whether this CPU runs it; null for any CPU
};

// Failure messages name the version.
void PrintTo(const Version &v, std::ostream *os)
{
    *os << v.name;
}

const Version versions[] = {
    {"portable", crc32_portable, nullptr},
    {"clmul", crc32_clmul, crc32_clmul_usable},
    {"vclmul", crc32_vclmul, crc32_vclmul_usable},
    {"selected", crc32_update, nullptr},
};

// 1 MiB of random bytes plus room for every alignment, the same every run.
const std::vector<uint8_t> &random_bytes()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v((1u << 20) + 8192);
        std::mt19937 gen(20261220);
        for (auto &b : v)
            b = static_cast<uint8_t>(gen());
        return v;
    }();
    return bytes;
}

class Crc32Version : public ::testing::TestWithParam<Version> {
protected:
    void SetUp() override
    {
        if (GetParam().usable && !GetParam().usable())
            GTEST_SKIP() << "this CPU cannot run the " << GetParam().name << " version";
    }
    uint32_t run(uint32_t c, const uint8_t *p, size_t n) { return GetParam().fn(c, p, n); }
};

TEST_P(Crc32Version, KnownValue)
{
    const std::string s = "123456789";
    EXPECT_EQ(~run(0xFFFFFFFFu, reinterpret_cast<const uint8_t *>(s.data()), s.size()), 0xCBF43926u);
    EXPECT_EQ(run(0x12345678u, nullptr, 0), 0x12345678u);
    // 64 bytes and more take the wide path; 0xFF bytes from a preset
    // register cancel it in the first word, which must still come out right.
    std::vector<uint8_t> ones(1000, 0xFF);
    EXPECT_EQ(~run(0xFFFFFFFFu, ones.data(), ones.size()),
              ~reference_update(0xFFFFFFFFu, ones.data(), ones.size()));
    std::vector<uint8_t> zeros(1000, 0);
    EXPECT_EQ(run(0, zeros.data(), zeros.size()), 0u);
}

// Every length up to 300 and a few hundred random ones up to 8 KB, each at
// every alignment 0..63 and from a random register.
TEST_P(Crc32Version, LengthsAndAlignments)
{
    const uint8_t *data = random_bytes().data();
    std::mt19937 gen(7);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (int i = 0; i < 300; ++i)
        lengths.push_back(std::uniform_int_distribution<size_t>(301, 8192)(gen));
    for (size_t n : lengths) {
        for (size_t align = 0; align < 64; ++align) {
            // Only a sample of the random lengths at every alignment keeps
            // the bit-by-bit reference quick; the short ones take all 64.
            if (n > 300 && (align + n) % 8 != 0)
                continue;
            uint32_t init = static_cast<uint32_t>(gen());
            ASSERT_EQ(run(init, data + align, n), reference_update(init, data + align, n))
                << "length " << n << " at offset " << align;
        }
    }
}

TEST_P(Crc32Version, LargeBuffers)
{
    const uint8_t *data = random_bytes().data();
    for (size_t n : {size_t{1} << 20, (size_t{1} << 20) + 4095, size_t{300007}}) {
        for (size_t align : {0, 1, 13, 63}) {
            ASSERT_EQ(run(0xFFFFFFFFu, data + align, n), reference_update(0xFFFFFFFFu, data + align, n))
                << "length " << n << " at offset " << align;
        }
    }
}

// The register carries from one call to the next: a buffer cut at random
// points, including empty pieces, gives the CRC of the whole.
TEST_P(Crc32Version, ChainedUpdates)
{
    const uint8_t *data = random_bytes().data();
    const size_t total = 200000;
    const uint32_t whole = reference_update(0xFFFFFFFFu, data, total);
    std::mt19937 gen(99);
    for (int round = 0; round < 50; ++round) {
        // Small pieces in some rounds, large ones in others.
        size_t most = round % 2 ? 100 : 20000;
        uint32_t c = 0xFFFFFFFFu;
        size_t at = 0;
        while (at < total) {
            size_t n = std::min(total - at, std::uniform_int_distribution<size_t>(0, most)(gen));
            c = run(c, data + at, n);
            at += n;
        }
        ASSERT_EQ(c, whole) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Crc32, Crc32Version, ::testing::ValuesIn(versions),
                         [](const ::testing::TestParamInfo<Version> &info) {
                             return test_support::case_name(info.index, {info.param.name});
                         });

// The versions this CPU runs take over from one another at any point of a
// buffer.
TEST(Crc32, VersionsAlternate)
{
    std::vector<crc_fn> usable;
    for (const Version &v : versions)
        if (!v.usable || v.usable())
            usable.push_back(v.fn);
    const uint8_t *data = random_bytes().data();
    const size_t total = 100000;
    const uint32_t whole = reference_update(0xFFFFFFFFu, data, total);
    std::mt19937 gen(5);
    uint32_t c = 0xFFFFFFFFu;
    size_t at = 0;
    for (size_t turn = 0; at < total; ++turn) {
        size_t n = std::min(total - at, std::uniform_int_distribution<size_t>(0, 5000)(gen));
        c = usable[turn % usable.size()](c, data + at, n);
        at += n;
    }
    EXPECT_EQ(c, whole);
}

TEST(Crc32, TableIsTheByteStep)
{
    for (uint32_t n = 0; n < 256; ++n) {
        uint8_t b = static_cast<uint8_t>(n);
        ASSERT_EQ(crc_32_tab[n], reference_update(0, &b, 1)) << n;
    }
}

TEST(Crc32, Choice)
{
    using K = crc32_kind;
    struct Case {
        const char *setting;
        K best;
        K expect;
    } cases[] = {
        {nullptr, K::clmul, K::clmul},          {nullptr, K::portable, K::portable},
        {nullptr, K::vclmul, K::vclmul},        {"", K::clmul, K::clmul},
        {"portable", K::clmul, K::portable},    {"portable", K::vclmul, K::portable},
        {"portable", K::portable, K::portable}, {"clmul", K::portable, K::portable},
        {"clmul", K::clmul, K::clmul},          {"Portable", K::vclmul, K::vclmul},
        {"portable ", K::clmul, K::clmul},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(crc32_choose(c.setting, c.best), c.expect)
            << (c.setting ? c.setting : "(unset)") << " best " << static_cast<int>(c.best);
    }
}

// The best version is the widest this CPU runs.
TEST(Crc32, BestIsTheWidestUsable)
{
    using K = crc32_kind;
    const K best = crc32_best();
    if (crc32_vclmul_usable())
        EXPECT_EQ(best, K::vclmul);
    else if (crc32_clmul_usable())
        EXPECT_EQ(best, K::clmul);
    else
        EXPECT_EQ(best, K::portable);
}

// The running choice is the one this process's setting and CPU make (the
// CI runs the tests once with QELVO_CRC=portable).
TEST(Crc32, SelectedFollowsTheSetting)
{
    const char *setting = std::getenv("QELVO_CRC");
    EXPECT_EQ(crc32_selected(), crc32_choose(setting, crc32_best()));
    if (setting && std::string(setting) == "portable") {
        EXPECT_EQ(crc32_selected(), crc32_kind::portable);
    }
}

} // namespace
