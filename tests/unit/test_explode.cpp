// The implode decoder: fixtures of the four variants from an independent
// encoder, streams made by a small encoder here (trees with long codes,
// every kind of match), the size check, and bad tree descriptions.
#include <random>

#include "test_legacy.h"

namespace {

using namespace legacy_test;

// The compressed form of a tree: a count byte, then one byte per run of
// equal lengths (high nibble: run - 1, low nibble: length - 1).
std::vector<uint8_t> describe(const std::vector<unsigned> &lengths)
{
    std::vector<uint8_t> out{0};
    for (size_t i = 0; i < lengths.size();) {
        size_t j = i;
        while (j < lengths.size() && j - i < 16 && lengths[j] == lengths[i])
            ++j;
        out.push_back(static_cast<uint8_t>((j - i - 1) << 4 | (lengths[i] - 1)));
        i = j;
    }
    out[0] = static_cast<uint8_t>(out.size() - 2);
    return out;
}

// Canonical codes: shorter first, within a length by symbol.
std::vector<unsigned> codes_of(const std::vector<unsigned> &lengths)
{
    unsigned count[17] = {};
    for (unsigned l : lengths)
        ++count[l];
    unsigned next[17] = {};
    unsigned code = 0;
    for (int l = 1; l <= 16; ++l) {
        next[l] = code;
        code = (code + count[l]) << 1;
    }
    std::vector<unsigned> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        codes[s] = next[lengths[s]]++;
    return codes;
}

std::vector<unsigned> uniform(unsigned n, unsigned len) { return std::vector<unsigned>(n, len); }

// 64 symbols with lengths 1 to 12: codes longer than the root tables.
std::vector<unsigned> skewed64()
{
    std::vector<unsigned> l = {1, 2, 3, 4, 5, 6};
    l.insert(l.end(), 6, 11);
    l.insert(l.end(), 52, 12);
    return l;
}

// 256 literals with lengths 7 to 10.
std::vector<unsigned> skewed256()
{
    std::vector<unsigned> l;
    l.insert(l.end(), 64, 7);
    l.insert(l.end(), 96, 8);
    l.insert(l.end(), 32, 9);
    l.insert(l.end(), 64, 10);
    return l;
}

struct Encoder {
    bool lit, big;
    std::vector<unsigned> lit_len, len_len, dist_len;
    std::vector<unsigned> lit_code, len_code, dist_code;
    BitWriter bw;
    std::string plain;      // what the decoder must produce

    Encoder(bool lit_tree, bool big_dict, bool skewed)
        : lit(lit_tree), big(big_dict),
          lit_len(skewed ? skewed256() : uniform(256, 8)),
          len_len(skewed ? skewed64() : uniform(64, 6)),
          dist_len(skewed ? skewed64() : uniform(64, 6)),
          lit_code(codes_of(lit_len)), len_code(codes_of(len_len)), dist_code(codes_of(dist_len))
    {
    }

    unsigned min_len() const { return lit ? 3 : 2; }
    unsigned max_len() const { return min_len() + 63 + 255; }
    unsigned max_dist() const { return big ? 8192 : 4096; }

    // Code words go out from their first bit, complemented.
    void code(unsigned c, unsigned len)
    {
        for (unsigned i = len; i-- > 0;)
            bw.put(((c >> i) & 1) ^ 1, 1);
    }
    void literal(uint8_t c)
    {
        bw.put(1, 1);
        if (lit)
            code(lit_code[c], lit_len[c]);
        else
            bw.put(c, 8);
        plain += static_cast<char>(c);
    }
    void match(unsigned dist, unsigned len)
    {
        unsigned dbits = big ? 7 : 6;
        bw.put(0, 1);
        bw.put((dist - 1) & ((1u << dbits) - 1), dbits);
        unsigned ds = (dist - 1) >> dbits;
        code(dist_code[ds], dist_len[ds]);
        unsigned ls = len - min_len() < 63 ? len - min_len() : 63;
        code(len_code[ls], len_len[ls]);
        if (ls == 63)
            bw.put(len - min_len() - 63, 8);
        for (unsigned i = 0; i < len; ++i)
            plain += plain.size() >= dist ? plain[plain.size() - dist] : '\0';
    }
    std::vector<uint8_t> stream() const
    {
        std::vector<uint8_t> out;
        if (lit) {
            auto t = describe(lit_len);
            out.insert(out.end(), t.begin(), t.end());
        }
        for (const auto *l : {&len_len, &dist_len}) {
            auto t = describe(*l);
            out.insert(out.end(), t.begin(), t.end());
        }
        out.insert(out.end(), bw.bytes.begin(), bw.bytes.end());
        return out;
    }
    unsigned flags() const { return (big ? 2u : 0u) | (lit ? 4u : 0u); }
};

Decoded explode_of(const std::vector<uint8_t> &data, unsigned flags, long usize)
{
    return decode(data, 6, flags, usize, explode);
}

TEST(Explode, EveryFixtureMemberOfEachVariantDecodesToItsCrc)
{
    int decoded = 0;
    for (const char *name : {"implode-8k-lit.zip", "implode-8k-nolit.zip", "implode-4k-lit.zip",
                             "implode-4k-nolit.zip"}) {
        for (const Member &m : members_of(legacy_data(name))) {
            ASSERT_EQ(m.method, 6);
            Decoded r = explode_of(m.data, m.flags, m.usize);
            EXPECT_EQ(r.result, 0) << name << " " << m.name;
            EXPECT_EQ(static_cast<long>(r.out.size()), m.usize) << name << " " << m.name;
            EXPECT_EQ(r.crc, m.crc) << name << " " << m.name;
            ++decoded;
        }
    }
    EXPECT_EQ(decoded, 13);
}

TEST(Explode, RandomStreamsOfEveryVariantAndTreeShape)
{
    std::mt19937 rng(1993);
    for (int variant = 0; variant < 8; ++variant) {
        Encoder e(variant & 1, variant & 2, variant & 4);
        // Matches of every length and distance, starting before the first
        // byte, across several 32 KB windows.
        while (e.plain.size() < 120000) {
            unsigned pick = rng() % 8;
            if (pick < 3) {
                e.literal(static_cast<uint8_t>(rng()));
            } else {
                unsigned len = pick == 3 ? e.max_len() : e.min_len() + rng() % (pick == 4 ? 400 : 20);
                if (len > e.max_len())
                    len = e.max_len();
                unsigned dist = pick == 5 ? e.max_dist() : 1 + rng() % e.max_dist();
                e.match(dist, len);
            }
        }
        Decoded r = explode_of(e.stream(), e.flags(), static_cast<long>(e.plain.size()));
        EXPECT_EQ(r.result, 0) << "variant " << variant;
        EXPECT_TRUE(r.out == e.plain) << "variant " << variant;
    }
}

TEST(Explode, LongestMatchAndMatchBeforeTheFirstByte)
{
    for (int variant = 0; variant < 4; ++variant) {
        Encoder e(variant & 1, variant & 2, false);
        e.literal('x');
        e.match(1, e.max_len());    // symbol 63 with the addition 255
        EXPECT_EQ(e.plain.size(), e.lit ? 322u : 321u);
        e.literal('a');
        e.literal('b');
        e.match(e.max_dist(), 5);   // reaches before the first byte: zeros
        e.match(static_cast<unsigned>(e.plain.size()) + 2, 3);  // two zeros, then 'x'
        std::string expect = std::string(1 + e.max_len(), 'x') + "ab" + std::string(5, '\0') +
                             std::string(2, '\0') + "x";
        ASSERT_EQ(e.plain, expect);
        Decoded r = explode_of(e.stream(), e.flags(), static_cast<long>(expect.size()));
        EXPECT_EQ(r.result, 0) << "variant " << variant;
        EXPECT_EQ(r.out, expect) << "variant " << variant;
    }
}

TEST(Explode, SizeCheckCountsTheBytesReallyConsumed)
{
    Encoder e(true, true, true);
    for (int i = 0; i < 40; ++i)
        e.literal(static_cast<uint8_t>('a' + i % 5));
    e.match(7, 30);
    std::vector<uint8_t> exact = e.stream();
    long usize = static_cast<long>(e.plain.size());

    Decoded r = explode_of(exact, e.flags(), usize);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.used_csize, -1);      // set only when the sizes differ

    // Trailing bytes: everything decoded, fewer bytes used than the header says.
    std::vector<uint8_t> longer = exact;
    longer.insert(longer.end(), {0x12, 0x34, 0x56});
    r = explode_of(longer, e.flags(), usize);
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.used_csize, static_cast<long>(exact.size()));
    EXPECT_EQ(r.out, e.plain);

    // Cut short: more bytes needed than the header gives.
    std::vector<uint8_t> cut(exact.begin(), exact.end() - 4);
    r = explode_of(cut, e.flags(), usize);
    EXPECT_EQ(r.result, 5);
    EXPECT_GT(r.used_csize, static_cast<long>(cut.size()));
    EXPECT_GE(static_cast<long>(r.out.size()), usize);

    // Size 0: the trees are read, nothing is produced, the check still runs.
    Encoder z(false, false, false);
    r = explode_of(z.stream(), z.flags(), 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    std::vector<uint8_t> z1 = z.stream();
    z1.push_back(0);
    r = explode_of(z1, z.flags(), 0);
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.used_csize, static_cast<long>(z1.size() - 1));
}

TEST(Explode, BadTreesAreRefused)
{
    auto with_trees = [](std::vector<std::vector<uint8_t>> trees) {
        std::vector<uint8_t> out;
        for (auto &t : trees)
            out.insert(out.end(), t.begin(), t.end());
        out.insert(out.end(), 16, 0);   // some data after them
        return explode_of(out, 0, 10).result;
    };
    const auto good = describe(uniform(64, 6));
    // Over-subscribed: 64 codes of length 5.  Incomplete: 64 of length 7.
    EXPECT_EQ(with_trees({describe(uniform(64, 5)), good}), 2);
    EXPECT_EQ(with_trees({good, describe(uniform(64, 7))}), 1);
    // The count byte says more runs than 64 symbols take: five runs of 16.
    EXPECT_EQ(with_trees({{4, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5}, good}), 4);
    // A run that overflows the count, and a description that stops short.
    EXPECT_EQ(with_trees({good, {4, 0xF5, 0xF5, 0xF5, 0xE5, 0x15}}), 4);
    EXPECT_EQ(with_trees({{2, 0xF5, 0xF5, 0xF5}, good}), 4);
    // No data at all: a count of -1 + 1 = 0 runs on until it overflows.
    EXPECT_EQ(explode_of({}, 0, 10).result, 4);
    // A literal tree cut off: the missing runs read as 16 of length 16.
    EXPECT_EQ(explode_of({14, 0xF7, 0xF7}, 4, 10).result, 4);
}

TEST(Explode, HugeSizeOnShortDataEndsSoon)
{
    // A damaged header may claim 4 GB: past the end the 1 bits decode as
    // literals; the member ends within a few windows, reported as cut short.
    Encoder e(false, true, false);
    e.literal('h');
    e.literal('i');
    std::vector<uint8_t> s = e.stream();
    Decoded r = explode_of(s, e.flags(), 0xFFFFFFFFL);
    EXPECT_EQ(r.result, 5);
    EXPECT_GT(r.used_csize, static_cast<long>(s.size()));
    EXPECT_EQ(r.out.substr(0, 2), "hi");
    EXPECT_LT(r.out.size(), 1u << 20);
    // A damaged compressed size as well: the file ends first.
    r = decode(s, 6, e.flags(), 0xFFFFFFFFL, explode, false, 0xFFFFFFFFL);
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.out.substr(0, 2), "hi");
    EXPECT_LT(r.out.size(), 1u << 20);
}

TEST(Explode, DamagedFixturesStayInBounds)
{
    for (const Member &m : members_of(legacy_data("implode-8k-lit.zip"))) {
        for (size_t at = 0; at < m.data.size(); at += m.data.size() / 6 + 1) {
            std::vector<uint8_t> bad = m.data;
            bad[at] ^= 0x3C;
            Decoded r = explode_of(bad, m.flags, m.usize);
            EXPECT_TRUE(r.result != 0 || r.crc != m.crc) << m.name << " at " << at;
        }
    }
}

}  // namespace
