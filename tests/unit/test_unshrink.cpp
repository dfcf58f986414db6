// The shrink decoder: fixtures from an independent encoder, and crafted code
// streams for the code-size increase, partial clearing, the KwKwK case, a
// full table and damaged chains.
#include "test_legacy.h"

namespace {

using namespace legacy_test;

// Writes shrink codes at the current code size.
struct Codes {
    BitWriter bw;
    unsigned width = 9;

    Codes &operator<<(unsigned code)
    {
        bw.put(code, width);
        return *this;
    }
    Codes &wider()
    {
        bw.put(256, width);
        bw.put(1, width);
        if (width < 13)
            ++width;
        return *this;
    }
    Codes &clear()
    {
        bw.put(256, width);
        bw.put(2, width);
        return *this;
    }
};

Decoded unshrink_of(const std::vector<uint8_t> &data, bool convert = false)
{
    return decode(data, 1, 0, 0, unshrink, convert);
}

std::string str(const Codes &c) { return unshrink_of(c.bw.bytes).out; }

TEST(Unshrink, EveryFixtureMemberDecodesToItsCrc)
{
    int decoded = 0;
    for (const Member &m : members_of(legacy_data("shrink.zip"))) {
        if (m.method != 1)
            continue;
        Decoded r = unshrink_of(m.data);
        EXPECT_EQ(r.result, ST_OK) << m.name;
        EXPECT_EQ(static_cast<long>(r.out.size()), m.usize) << m.name;
        EXPECT_EQ(r.crc, m.crc) << m.name;
        EXPECT_EQ(crc_of(r.out), m.crc) << m.name;
        ++decoded;
    }
    EXPECT_EQ(decoded, 5);
}

TEST(Unshrink, ConvertedMemberOfOneWholeHandOut)
{
    // x65536.txt: exactly one 65536-byte hand-out, converted in pieces.
    for (const Member &m : members_of(legacy_data("shrink.zip"))) {
        if (m.name != "x65536.txt")
            continue;
        Decoded raw = unshrink_of(m.data);
        Decoded text = unshrink_of(m.data, true);
        ASSERT_EQ(raw.out.size(), 65536u);
        std::string expect;
        for (char c : raw.out) {
            if (c == '\n')
                expect += '\r';
            expect += c;
        }
        EXPECT_EQ(text.out, expect);
        EXPECT_EQ(text.crc, m.crc);     // the CRC is of the data before conversion
        return;
    }
    FAIL() << "x65536.txt not in shrink.zip";
}

TEST(Unshrink, EmptyDataGivesNothing)
{
    Decoded r = unshrink_of({});
    EXPECT_EQ(r.result, ST_OK);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.crc, 0u);
    // A code cut short reads zeros for its missing bits.
    EXPECT_EQ(unshrink_of({'a'}).out, "a");
}

TEST(Unshrink, CodeSizeIncreaseAndOtherControlCodes)
{
    Codes c;
    c << 'a';
    c.wider() << 'b';       // 10 bits from here on
    c << 256 << 7 << 'c';   // an unknown sub-code changes nothing
    c << 257;               // "ab", defined by the pair a, b
    EXPECT_EQ(str(c), "abcab");

    // Codes stay at 13 bits: a fifth increase is ignored.
    Codes d;
    d << 'x';
    d.wider().wider().wider().wider();
    ASSERT_EQ(d.width, 13u);
    d << 256 << 1 << 'y' << 'z';
    EXPECT_EQ(str(d), "xyz");
}

TEST(Unshrink, CodeBeingDefinedIsThePreviousStringAndItsFirstByte)
{
    Codes c;
    c << 'a' << 257 << 258;     // a, aa (KwKwK), aaa (KwKwK again)
    EXPECT_EQ(str(c), "aaaaaa");
    Codes d;
    d << 'a' << 'b' << 257 << 259;  // 257 = ab, 258 = ba; 259 is ab + a
    EXPECT_EQ(str(d), "abababa");
}

TEST(Unshrink, PartialClearFreesExactlyTheLeaves)
{
    Codes c;
    // 257 = ab, 258 = bc, 259 = ca, 260 = abc: only 257 is a prefix.
    c << 'a' << 'b' << 'c' << 257 << 259;
    c.clear();
    // The freed codes 258, 259, 260 are refilled from the lowest up:
    // x defines 258, then 257 (kept) defines 259 = xa, 259 defines 260 = abx.
    c << 'x' << 257 << 259 << 260;
    EXPECT_EQ(str(c), "abcabca" "x" "ab" "xa" "abx");
}

TEST(Unshrink, PartialClearLeavesAFreeCodeFreeThoughAPrefixNamesIt)
{
    // 300 is never defined, yet becomes the prefix of 258 (through prev).
    // The clear must not mark it in use: it stays free and still decodes as
    // the previous string plus its first byte.
    Codes c;
    c << 'a' << 300 << 'b';     // a, aa (257 = a a), b (258 = 300 b)
    c.clear();                  // 257 and 258 are leaves
    c << 300;                   // b b
    EXPECT_EQ(str(c), "aaabbb");
}

TEST(Unshrink, FullTableAddsNothingUntilAPartialClear)
{
    Codes c;
    std::string expect;
    // 7936 single bytes define every code from 257 to 8191.
    for (unsigned i = 0; i < 7936; ++i) {
        unsigned byte = (i * 7) & 0xFF;
        c << byte;
        expect += static_cast<char>(byte);
    }
    c.wider().wider().wider().wider();
    auto last_two = [&](unsigned from_end) {
        return expect.substr(7936 - from_end, 2);
    };
    std::string s8191 = last_two(2), s8190 = last_two(3);
    c << 8191 << 'q' << 'r' << 8191 << 8190;
    expect += s8191 + "qr" + s8191 + s8190;
    // Every code was a leaf: all are freed, and new strings start at 257.
    c.clear();
    c << 'y' << 'z' << 258;
    expect += "yzyz";
    EXPECT_EQ(str(c), expect);
}

TEST(Unshrink, ChainThatNeverReachesASingleByteEndsTheMember)
{
    // 300 is undefined: a + a.  301 is undefined too and so is its
    // stand-in 300: the chain never ends and the member stops there.
    Codes c;
    c << 'a' << 300 << 301 << 'b' << 'c';
    Decoded r = unshrink_of(c.bw.bytes);
    EXPECT_EQ(r.result, ST_OK);
    EXPECT_EQ(r.out, "aaa");
}

TEST(Unshrink, DamagedFixturesStayInBoundsAndEnd)
{
    // Flipped bytes make undefined codes, odd control codes and long chains.
    for (const Member &m : members_of(legacy_data("shrink.zip"))) {
        if (m.method != 1)
            continue;
        for (size_t at = 3; at < m.data.size(); at += m.data.size() / 7 + 1) {
            std::vector<uint8_t> bad = m.data;
            bad[at] ^= 0x5A;
            bad[at / 2] = 0xFF;
            Decoded r = unshrink_of(bad);
            EXPECT_EQ(r.result, ST_OK);
            EXPECT_NE(r.crc, m.crc) << m.name << " at " << at;
        }
        std::vector<uint8_t> cut(m.data.begin(), m.data.begin() + static_cast<long>(m.data.size() / 2));
        Decoded r = unshrink_of(cut);
        EXPECT_LT(static_cast<long>(r.out.size()), m.usize);
    }
}

}  // namespace
