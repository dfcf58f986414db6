// The reduce decoder: fixtures of all four factors from an independent
// encoder, and crafted streams for the follower model, DLE escapes, long
// lengths, copies before the first byte and data that ends early.
#include <algorithm>

#include "test_legacy.h"

namespace {

using namespace legacy_test;

// Builds a reduced stream: follower sets first, then bytes coded through
// the set of the byte before.
struct Reduced {
    BitWriter bw;
    std::vector<uint8_t> sets[256];
    unsigned last = 0;

    static unsigned index_bits(size_t n)
    {
        unsigned b = 1;
        while ((1u << b) < n)
            ++b;
        return b;
    }
    void header()
    {
        for (int x = 255; x >= 0; --x) {
            bw.put(static_cast<unsigned>(sets[x].size()), 6);
            for (uint8_t f : sets[x])
                bw.put(f, 8);
        }
    }
    Reduced &operator<<(unsigned c)
    {
        const std::vector<uint8_t> &set = sets[last];
        auto at = std::find(set.begin(), set.end(), c);
        if (set.empty()) {
            bw.put(c, 8);
        } else if (at == set.end()) {
            bw.put(1, 1);
            bw.put(c, 8);
        } else {
            bw.put(0, 1);
            bw.put(static_cast<unsigned>(at - set.begin()), index_bits(set.size()));
        }
        last = c & 0xFF;
        return *this;
    }
    Reduced &text(const std::string &s)
    {
        for (unsigned char c : s)
            *this << c;
        return *this;
    }
};

Decoded unreduce_of(const std::vector<uint8_t> &data, int factor, long usize)
{
    return decode(data, factor + 1, 0, usize, [](decode_state &ds) {
        unreduce(ds);
        return 0;
    });
}

TEST(Unreduce, EveryFixtureMemberOfEachFactorDecodesToItsCrc)
{
    int decoded = 0;
    for (const char *name : {"reduce1.zip", "reduce2.zip", "reduce3.zip", "reduce4.zip"}) {
        for (const Member &m : members_of(legacy_data(name))) {
            ASSERT_GE(m.method, 2);
            ASSERT_LE(m.method, 5);
            Decoded r = unreduce_of(m.data, m.method - 1, m.usize);
            EXPECT_EQ(static_cast<long>(r.out.size()), m.usize) << name << " " << m.name;
            EXPECT_EQ(r.crc, m.crc) << name << " " << m.name;
            EXPECT_EQ(crc_of(r.out), m.crc) << name << " " << m.name;
            ++decoded;
        }
    }
    EXPECT_EQ(decoded, 13);
}

TEST(Unreduce, FollowerModelAndDleEscape)
{
    Reduced z;
    z.sets[unsigned('a')] = {'b'};                  // one member: a flag bit and a 1-bit index
    z.sets[unsigned('b')] = {'x', 'y', 'c', 144};   // four: a 2-bit index
    z.header();
    // a: empty set of byte 0, 8 plain bits; b, c from the sets; q is not in
    // b's set (flag 1, 8 bits); 144 0 is the byte 144 itself.
    z.text("abcq").text("ab");
    z << 144 << 0 << 'z';
    std::string expect = "abcqab\x90z";
    Decoded r = unreduce_of(z.bw.bytes, 1, static_cast<long>(expect.size()));
    EXPECT_EQ(r.out, expect);
}

struct CopyCase {
    int factor;
    std::string before;
    unsigned v;             // the byte after DLE
    std::vector<unsigned> rest;  // length addition (when the length part is full), distance byte
    long usize;
    std::string expect;
};

TEST(Unreduce, BackReferences)
{
    const std::string abc = "abc";
    std::string abc136;
    while (abc136.size() < 136)
        abc136 += abc;
    abc136.resize(136);
    const CopyCase cases[] = {
        // Factor 1, length part 127: one more byte adds 3 -> length 133, distance 3.
        {1, "abc", 0x7F, {3, 2}, 136, abc136},
        // Factor 1, distance high bit: 256 + 0 + 1 = 257 reaches before the
        // first byte: all zeros.
        {1, "xy", 0x80 | 2, {0}, 7, std::string("xy\0\0\0\0\0", 7)},
        // Factor 4, distance 5 from position 2: three zeros, then real bytes.
        {4, "xy", 0x01, {4}, 6, std::string("xy\0\0\0x", 6)},
        // Factor 2: high bits 3 -> distance 3 * 256 + 255 + 1 = 1024.
        {2, std::string(1024, 'k') + "m", 0xC0, {255}, 1028, std::string(1024, 'k') + "mkkk"},
        // Factor 3: length part 31 is full: 31 + 200 + 3 = 234 bytes, distance 1.
        {3, "r", 31, {200, 0}, 235, std::string(235, 'r')},
        // A copy longer than what is left is done in full, then the member ends.
        {1, "ab", 0x03, {1}, 5, "abababab"},
    };
    for (const CopyCase &c : cases) {
        Reduced z;
        z.header();
        z.text(c.before);
        z << 144 << c.v;
        for (unsigned x : c.rest)
            z << x;
        Decoded r = unreduce_of(z.bw.bytes, c.factor, c.usize);
        EXPECT_EQ(r.out, c.expect) << "factor " << c.factor << " V " << c.v;
    }
}

TEST(Unreduce, CopiesAcrossTheWindowEnd)
{
    // 16380 literals, then a copy of 10 from distance 16: its source and
    // destination both cross the 16 KB window boundary.
    Reduced z;
    z.header();
    std::string expect;
    for (int i = 0; i < 16380; ++i) {
        unsigned char c = static_cast<unsigned char>('A' + i % 23);
        z << c;
        expect += static_cast<char>(c);
    }
    z << 144 << 0x07 << 15;   // factor 4: length 7 + 3 = 10, distance 16
    for (int i = 0; i < 10; ++i)
        expect += expect[expect.size() - 16];
    Decoded r = unreduce_of(z.bw.bytes, 4, static_cast<long>(expect.size()));
    EXPECT_EQ(r.out, expect);
}

TEST(Unreduce, ZeroSizeStillReadsTheSetsAndEarlyEndReadsZeros)
{
    Reduced z;
    z.header();
    EXPECT_EQ(unreduce_of(z.bw.bytes, 1, 0).out, "");
    // The data ends after the sets: zero bits decode to byte 0 up to the size.
    EXPECT_EQ(unreduce_of(z.bw.bytes, 1, 100).out, std::string(100, '\0'));
    EXPECT_EQ(unreduce_of({}, 3, 5).out, std::string(5, '\0'));
}

TEST(Unreduce, HugeSizeOnShortDataEndsSoon)
{
    // A damaged header may claim 4 GB: past the end only filler follows,
    // and the member ends within a few windows.
    Reduced z;
    z.header();
    z.text("hello");
    Decoded r = unreduce_of(z.bw.bytes, 2, 0xFFFFFFFFL);
    EXPECT_EQ(r.out.substr(0, 5), "hello");
    EXPECT_LT(r.out.size(), 1u << 20);
    // Also when the compressed size is damaged too, and the reads end at
    // the end of the file instead.
    r = decode(z.bw.bytes, 3, 0, 0xFFFFFFFFL, [](decode_state &ds) { unreduce(ds); return 0; }, false, 0xFFFFFFFFL);
    EXPECT_EQ(r.out.substr(0, 5), "hello");
    EXPECT_LT(r.out.size(), 1u << 20);
}

TEST(Unreduce, DamagedFixturesStayInBounds)
{
    for (const Member &m : members_of(legacy_data("reduce4.zip"))) {
        for (size_t at = 0; at < m.data.size(); at += m.data.size() / 5 + 1) {
            std::vector<uint8_t> bad = m.data;
            bad[at] ^= 0xA5;
            Decoded r = unreduce_of(bad, 4, m.usize);
            // Decoded to the size, unless it ran far past the end of the data.
            if (r.csize_after > -65536) {
                EXPECT_GE(static_cast<long>(r.out.size()), m.usize) << m.name << " at " << at;
            }
            EXPECT_NE(r.crc, m.crc) << m.name << " at " << at;
        }
    }
}

}  // namespace
