// Decoding tables built from code lengths, and the reduce/shrink bit reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "decode/legacy.h"
#include "../decode_harness.h"
#include "test_support.h"

namespace {

using test_support::canonical_codes;
using test_support::reverse;

// Looks a code word (bit-reversed, so least significant bit first) up the
// tables; returns the final entry and the bits the lookup consumed.
const huft_entry *lookup(const huft_entry *root, int root_bits, unsigned word, unsigned *used)
{
    const huft_entry *t = root + (word & mask_bits[root_bits]);
    unsigned consumed = 0;
    while (t->exop > 16 && t->exop != 99) {
        consumed += t->bits;
        t = t->next + ((word >> consumed) & mask_bits[t->exop - 16]);
    }
    *used = consumed + t->bits;
    return t;
}

// The table entries the builds of one test allocate.
uint32_t hufts;

struct Built {
    int result;
    huft_entry *root;
    int bits;
};

Built build(const std::vector<unsigned> &len, unsigned simple, int want,
            const uint16_t *bases = nullptr, const uint16_t *extras = nullptr)
{
    Built b{0, nullptr, want};
    hufts = 0;
    b.result = huft_build(len.data(), static_cast<unsigned>(len.size()), simple, bases, extras,
                          &b.root, &b.bits, &hufts);
    return b;
}

std::vector<unsigned> fixed_literal_lengths()
{
    std::vector<unsigned> l(288);
    for (unsigned s = 0; s < 288; ++s)
        l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return l;
}

TEST(HuftBuild, AllLengthsZeroGivesNoTable)
{
    huft_entry *sentinel = reinterpret_cast<huft_entry *>(&hufts);
    Built b{0, sentinel, 9};
    std::vector<unsigned> len(19, 0);
    b.result = huft_build(len.data(), 19, 19, nullptr, nullptr, &b.root, &b.bits, &hufts);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.root, nullptr);
    EXPECT_EQ(b.bits, 0);
    EXPECT_EQ(huft_free(nullptr), 0);
}

TEST(HuftBuild, SingleOneBitCodeIsCompleteWithAnInvalidTwin)
{
    std::vector<unsigned> len(19, 0);
    len[0] = 1;
    Built b = build(len, 19, 7);
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.bits, 1);
    EXPECT_EQ(b.root[0].exop, 16);
    EXPECT_EQ(b.root[0].bits, 1);
    EXPECT_EQ(b.root[0].base, 0);
    EXPECT_EQ(b.root[1].exop, 99);
    EXPECT_EQ(hufts, 3u);
    huft_free(b.root);
}

TEST(HuftBuild, FixedLiteralCodeLayout)
{
    std::vector<uint16_t> bases(31), extras(31);
    for (unsigned i = 0; i < 31; ++i) {
        bases[i] = static_cast<uint16_t>(1000 + i);
        extras[i] = static_cast<uint16_t>(i < 29 ? i % 6 : 99);
    }
    Built b = build(fixed_literal_lengths(), 257, 7, bases.data(), extras.data());
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.bits, 7);
    int one_bit = 0, two_bit = 0, direct = 0;
    for (unsigned x = 0; x < 128; ++x) {
        const huft_entry &e = b.root[x];
        if (e.exop == 17)
            ++one_bit;
        else if (e.exop == 18)
            ++two_bit;
        else
            ++direct;
        if (e.exop > 16) {
            EXPECT_EQ(e.bits, 7);
        }
    }
    EXPECT_EQ(one_bit, 76);
    EXPECT_EQ(two_bit, 28);
    EXPECT_EQ(direct, 24);
    EXPECT_EQ(hufts, 129u + 76 * 3 + 28 * 5);
    // End of block is 0000000; literal 0 is 00110000; 255 is 111111111.
    unsigned used;
    const huft_entry *t = lookup(b.root, b.bits, 0, &used);
    EXPECT_EQ(t->exop, 15);
    EXPECT_EQ(used, 7u);
    t = lookup(b.root, b.bits, reverse(0x30, 8), &used);
    EXPECT_EQ(t->exop, 16);
    EXPECT_EQ(t->base, 0);
    EXPECT_EQ(used, 8u);
    t = lookup(b.root, b.bits, 0x1ff, &used);
    EXPECT_EQ(t->exop, 16);
    EXPECT_EQ(t->base, 255);
    EXPECT_EQ(used, 9u);
    // Symbol 287 (11000111) takes its row of the bases: an invalid length.
    t = lookup(b.root, b.bits, reverse(0xc7, 8), &used);
    EXPECT_EQ(t->exop, 99);
    EXPECT_EQ(t->base, 1030);
    huft_free(b.root);
}

TEST(HuftBuild, FixedDistanceCodeIsIncomplete)
{
    std::vector<uint16_t> bases(30), extras(30);
    for (unsigned i = 0; i < 30; ++i) {
        bases[i] = static_cast<uint16_t>(i + 1);
        extras[i] = static_cast<uint16_t>(i / 2);
    }
    Built b = build(std::vector<unsigned>(30, 5), 0, 5, bases.data(), extras.data());
    ASSERT_EQ(b.result, 1);
    ASSERT_EQ(b.bits, 5);
    EXPECT_EQ(hufts, 33u);
    for (unsigned x = 0; x < 32; ++x) {
        const unsigned sym = reverse(x, 5);
        if (sym >= 30) {
            EXPECT_EQ(b.root[x].exop, 99) << x;
        } else {
            EXPECT_EQ(b.root[x].base, sym + 1) << x;
            EXPECT_EQ(b.root[x].exop, sym / 2) << x;
            EXPECT_EQ(b.root[x].bits, 5) << x;
        }
    }
    EXPECT_EQ(b.root[15].exop, 99);
    EXPECT_EQ(b.root[31].exop, 99);
    huft_free(b.root);
}

TEST(HuftBuild, RootWidthIsClamped)
{
    // The end-of-block code (length 7) cuts a 9-bit root to 7 bits.
    Built b = build(fixed_literal_lengths(), 257, 9, std::vector<uint16_t>(31).data(),
                    std::vector<uint16_t>(31).data());
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.bits, 7);
    huft_free(b.root);
    // More bits asked than the longest code has.
    b = build(std::vector<unsigned>(8, 3), 19, 7);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.bits, 3);
    EXPECT_EQ(hufts, 9u);
    huft_free(b.root);
    // Fewer bits asked than the shortest code has.
    b = build(std::vector<unsigned>(8, 3), 19, 1);
    EXPECT_EQ(b.bits, 3);
    huft_free(b.root);
}

TEST(HuftBuild, OverSubscribedAndIncompleteCodes)
{
    huft_entry *sentinel = reinterpret_cast<huft_entry *>(&hufts);
    Built b{0, sentinel, 7};
    std::vector<unsigned> len = {1, 1, 1};
    b.result = huft_build(len.data(), 3, 19, nullptr, nullptr, &b.root, &b.bits, &hufts);
    EXPECT_EQ(b.result, 2);
    EXPECT_EQ(b.root, sentinel);
    len = {2, 2, 2, 2, 3, 3};
    b.result = huft_build(len.data(), 6, 19, nullptr, nullptr, &b.root, &b.bits, &hufts);
    EXPECT_EQ(b.result, 2);
    EXPECT_EQ(b.root, sentinel);

    // Codes 0 and 10: word 11 is owned by no symbol.
    b = build({1, 2}, 19, 7);
    ASSERT_EQ(b.result, 1);
    ASSERT_EQ(b.bits, 2);
    EXPECT_EQ(b.root[0].base, 0);
    EXPECT_EQ(b.root[2].base, 0);
    EXPECT_EQ(b.root[1].base, 1);
    EXPECT_EQ(b.root[3].exop, 99);
    huft_free(b.root);
}

// Random codes, complete and incomplete, long and short: every code word
// must lead to its symbol through exactly its length in bits, and every word
// no symbol owns to an invalid entry.  Under the sanitizer build this also
// checks that the builder stays inside its tables.
TEST(HuftBuild, RandomCodesDecodeEveryWord)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
        const unsigned n = round % 3 == 0 ? 288 : round % 3 == 1 ? 30 : 19;
        const unsigned maxlen = round % 4 == 0 ? 16 : 15;
        const unsigned leaves = 1 + rng() % n;
        // Split random leaves of a binary tree until it has enough of them.
        std::vector<unsigned> depth = {0};
        while (depth.size() < leaves) {
            const size_t pick = rng() % depth.size();
            if (depth[pick] >= maxlen)
                continue;
            ++depth[pick];
            depth.push_back(depth[pick]);
        }
        if (depth.size() == 1)
            depth[0] = 1;
        // Drop some leaves to make the code incomplete now and then.
        if (round % 5 == 0 && depth.size() > 2)
            depth.resize(depth.size() - 1 - rng() % (depth.size() / 2));
        std::vector<unsigned> len(n, 0);
        std::vector<unsigned> syms(n);
        for (unsigned s = 0; s < n; ++s)
            syms[s] = s;
        std::shuffle(syms.begin(), syms.end(), rng);
        for (size_t i = 0; i < depth.size(); ++i)
            len[syms[i]] = depth[i];
        unsigned kraft_missing = 0;   // in units of 2^-16
        {
            unsigned long used = 0;
            for (unsigned l : len)
                if (l)
                    used += 1ul << (16 - l);
            kraft_missing = static_cast<unsigned>((1ul << 16) - used);
        }
        unsigned g = 0;
        for (unsigned l : len)
            g = std::max(g, l);

        const unsigned simple = n == 288 ? 257 : n == 30 ? 0 : n;
        std::vector<uint16_t> bases(n), extras(n);
        for (unsigned i = 0; i < n; ++i) {
            bases[i] = static_cast<uint16_t>(5000 + i);
            extras[i] = static_cast<uint16_t>(i % 14);
        }
        const int want = static_cast<int>(rng() % 12);
        Built b = build(len, simple, want, bases.data(), extras.data());
        ASSERT_EQ(b.result, kraft_missing != 0 && g != 1 ? 1 : 0) << round;
        ASSERT_NE(b.root, nullptr);
        ASSERT_LE(b.bits, static_cast<int>(g));

        const std::vector<unsigned> codes = canonical_codes(len);
        for (unsigned s = 0; s < n; ++s) {
            if (len[s] == 0)
                continue;
            unsigned used;
            const huft_entry *t = lookup(b.root, b.bits, reverse(codes[s], len[s]), &used);
            ASSERT_EQ(used, len[s]) << round << " sym " << s;
            if (s < simple) {
                ASSERT_EQ(t->exop, s < 256 ? 16 : 15);
                ASSERT_EQ(t->base, s);
            } else {
                ASSERT_EQ(t->exop, extras[s - simple]);
                ASSERT_EQ(t->base, bases[s - simple]);
            }
        }
        if (kraft_missing != 0 && g > 1) {
            // The all-ones word of the greatest length is the last one: unowned.
            unsigned used;
            const huft_entry *t = lookup(b.root, b.bits, (1u << g) - 1, &used);
            EXPECT_EQ(t->exop, 99) << round;
        }
        huft_free(b.root);
    }
}

// ---------------------------------------------------------------- take_bits

// A fresh decode state whose input stands on two bytes in memory, and a
// bit buffer over it.
struct ReadBitsTest : ::testing::Test {
    uint8_t bytes[4] = {0xab, 0xcd, 0, 0};
    member_harness h;
    decode_state &ds = h.ds;
    uint32_t bitbuf = 0;
    int bits_left = 0;
    uint8_t zipeof = 0;
    int &incnt = ds.in->incnt;
    long &csize = ds.csize;
    void SetUp() override
    {
        ds.in->inptr = bytes;
        incnt = 0;
        csize = 0;
    }
    unsigned read_bits(int n) { return take_bits(ds, bitbuf, bits_left, zipeof, n); }
};

TEST_F(ReadBitsTest, NineBitsWithThreeLeftAndNoData)
{
    bitbuf = 0x5;
    bits_left = 3;
    EXPECT_EQ(read_bits(9), 0x5u);
    EXPECT_EQ(zipeof, 1);
    EXPECT_EQ(bits_left, -6);
    EXPECT_EQ(csize, -1);
    EXPECT_EQ(read_bits(4), 0u);
    EXPECT_EQ(bits_left, -10);
}

TEST_F(ReadBitsTest, BitsComeLeastSignificantFirst)
{
    incnt = 2;
    csize = 2;
    EXPECT_EQ(read_bits(4), 0xbu);
    EXPECT_EQ(zipeof, 0);
    EXPECT_EQ(bits_left, 12);
    EXPECT_EQ(read_bits(12), 0xcdau);
    EXPECT_EQ(read_bits(1), 0u);
    EXPECT_EQ(zipeof, 1);
}

TEST_F(ReadBitsTest, ByteAfterAStoppedRefillStartsAnEmptyBuffer)
{
    bits_left = -6;
    incnt = 1;
    csize = 1;
    EXPECT_EQ(read_bits(4), 0xbu);
    EXPECT_EQ(zipeof, 0);
    EXPECT_EQ(bits_left, 4);
    EXPECT_EQ(read_bits(4), 0xau);
}

// The loops of unreduce and unshrink read through a local copy of the same
// reader; it must take a late byte the same way, not shift by a negative count.
TEST_F(ReadBitsTest, LoopReaderAfterAStoppedRefillStartsAnEmptyBuffer)
{
    bit_input in(ds);
    EXPECT_EQ(in.get(9), 0u);
    EXPECT_TRUE(in.eof);
    EXPECT_EQ(in.left, -9);
    incnt = 1;
    csize = 1;
    EXPECT_EQ(in.get(4), 0xbu);
    EXPECT_FALSE(in.eof);
    EXPECT_EQ(in.left, 4);
    EXPECT_EQ(in.get(4), 0xau);
    EXPECT_EQ(in.dry, 1);
}

}  // namespace
