// The deflate decoder, driven directly over a stream in a temporary file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../decode_harness.h"
#include "../run_options.h"
#include "test_support.h"

namespace {

using test_support::canonical_codes;
using test_support::reverse;

using Bytes = std::vector<uint8_t>;

struct Decoded {
    int result;
    Bytes out;
    std::string err;
    uint32_t crc;
    long csize;         // what is left of the declared compressed size
    int overrun;        // the decoder offered more than the room
};

// Decodes csz bytes at offset `at` of the file fd as the current member,
// of deflate or of Deflate64.  The output is bound to room bytes.
Decoded decode_fd(int fd, long at, long csz, uint64_t room = OUT_UNBOUNDED, bool d64 = false)
{
    FILE *out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    member_harness h;
    h.start(fd, csz, d64 ? 9 : 8, 0, 0, fileno(out));
    member_input(h.ds).pos = at;
    h.ds.out_room = room;
    h.ds.qflag = qflag;     // as the driver passes the run's option on

    Decoded d;
    testing::internal::CaptureStderr();
    d.result = d64 ? inflate(h.ds, true) : inflate(h.ds);
    d.err = testing::internal::GetCapturedStderr();
    d.crc = ~h.ds.crc32val;
    d.csize = h.ds.csize;
    d.overrun = h.ds.out_overrun;
    std::fflush(out);
    std::rewind(out);
    int c;
    while ((c = std::fgetc(out)) != EOF)
        d.out.push_back(static_cast<uint8_t>(c));
    std::fclose(out);
    return d;
}

Decoded decode(const Bytes &stream, long csz = -1, uint64_t room = OUT_UNBOUNDED,
               bool d64 = false)
{
    FILE *in = std::tmpfile();
    EXPECT_NE(in, nullptr);
    if (!stream.empty()) {
        EXPECT_EQ(std::fwrite(stream.data(), 1, stream.size(), in), stream.size());
    }
    std::fflush(in);
    Decoded d =
        decode_fd(fileno(in), 0, csz < 0 ? static_cast<long>(stream.size()) : csz, room, d64);
    std::fclose(in);
    return d;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// ---------------------------------------------------------------- a small deflate writer

using Bits = test_support::deflate_bits;
using test_support::dist_base;
using test_support::dist_extra;
using test_support::len_base;
using test_support::len_extra;

constexpr unsigned border[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A Huffman-coded block under construction: its two codes and the writer.
struct Block {
    Bits &b;
    std::vector<unsigned> lit_len, dist_len, lit_code, dist_code;

    Block(Bits &bits, std::vector<unsigned> ll, std::vector<unsigned> dl)
        : b(bits), lit_len(std::move(ll)), dist_len(std::move(dl)),
          lit_code(canonical_codes(lit_len)), dist_code(canonical_codes(dist_len)) {}

    void sym(unsigned s) { b.put(reverse(lit_code.at(s), lit_len.at(s)), lit_len.at(s)); }
    void dsym(unsigned s) { b.put(reverse(dist_code.at(s), dist_len.at(s)), dist_len.at(s)); }
    void lit(const std::string &s)
    {
        for (unsigned char c : s)
            sym(c);
    }
    void match(unsigned len, unsigned dist)
    {
        unsigned i = 28;
        while (len_base[i] > len)
            --i;
        if (len == 258)
            i = 28;
        sym(257 + i);
        b.put(len - len_base[i], len_extra[i]);
        unsigned j = 29;
        while (dist_base[j] > dist)
            --j;
        dsym(j);
        b.put(dist - dist_base[j], dist_extra[j]);
    }
    // A Deflate64 match: lengths above 258 (or any, with via_285) take
    // symbol 285 and 16 extra bits; distances above 32768 symbols 30 and 31
    // with 14 extra bits.
    void match64(unsigned len, unsigned dist, bool via_285 = false)
    {
        if (len > 258 || via_285) {
            sym(285);
            b.put(len - 3, 16);
        } else {
            unsigned i = 27;
            while (len_base[i] > len)
                --i;
            sym(257 + i);
            b.put(len - len_base[i], len_extra[i]);
        }
        if (dist > 32768) {
            const unsigned j = dist > 49152 ? 31 : 30;
            dsym(j);
            b.put(dist - (j == 31 ? 49153 : 32769), 14);
        } else {
            unsigned j = 29;
            while (dist_base[j] > dist)
                --j;
            dsym(j);
            b.put(dist - dist_base[j], dist_extra[j]);
        }
    }
    void end() { sym(256); }
};

std::vector<unsigned> fixed_lit()
{
    std::vector<unsigned> l(288);
    for (unsigned s = 0; s < 288; ++s)
        l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return l;
}

// Code-length code used by the dynamic headers below: complete, 13 symbols
// of 4 bits and 6 of 5 bits.
std::vector<unsigned> clen_lengths()
{
    std::vector<unsigned> l(19);
    for (unsigned s = 0; s < 19; ++s)
        l[s] = s < 13 ? 4 : 5;
    return l;
}

// One code-length token: a length 0-15, or 16/17/18 with its repeat count.
struct Tok {
    unsigned sym;
    unsigned rep = 0;
};

// Writes a dynamic block header.  Without tokens the lengths are sent one
// by one; the declared counts are those of the two length vectors.
void dynamic_header(Bits &b, bool final, const std::vector<unsigned> &ll,
                    const std::vector<unsigned> &dl, std::vector<Tok> toks = {},
                    std::vector<unsigned> cl = clen_lengths())
{
    b.put(final, 1);
    b.put(2, 2);
    b.put(static_cast<unsigned>(ll.size()) - 257, 5);
    b.put(static_cast<unsigned>(dl.size()) - 1, 5);
    b.put(19 - 4, 4);
    for (unsigned j = 0; j < 19; ++j)
        b.put(cl[border[j]], 3);
    if (toks.empty()) {
        for (unsigned l : ll)
            toks.push_back({l});
        for (unsigned l : dl)
            toks.push_back({l});
    }
    const std::vector<unsigned> cc = canonical_codes(cl);
    for (const Tok &t : toks) {
        b.put(reverse(cc[t.sym], cl[t.sym]), cl[t.sym]);
        if (t.sym == 16)
            b.put(t.rep - 3, 2);
        else if (t.sym == 17)
            b.put(t.rep - 3, 3);
        else if (t.sym == 18)
            b.put(t.rep - 11, 7);
    }
}

// Complete codes over count symbols: the first ones one bit shorter.
std::vector<unsigned> full_lit(unsigned count = 286)
{
    // 286 symbols: 226 of 8 bits and 60 of 9 bits fill 2^9 (452 + 60).
    std::vector<unsigned> l(count, 9);
    for (unsigned s = 0; s < 512 - count; ++s)
        l[s] = 8;
    return l;
}

std::vector<unsigned> full_dist(unsigned count = 30)
{
    // 30 symbols: 2 of length 4 and 28 of length 5 fill 2^5 (4 + 28 = 32).
    // 32 symbols: all of length 5.
    std::vector<unsigned> l(count, 5);
    for (unsigned s = 0; s < 32 - count && s < count; ++s)
        l[s] = 4;
    return l;
}

Bytes stored(const Bytes &data, bool final, bool bad_complement = false)
{
    Bits b;
    b.put(final, 1);
    b.put(0, 2);
    b.align();
    const unsigned n = static_cast<unsigned>(data.size());
    b.put(n, 16);
    b.put((~n & 0xffff) ^ (bad_complement ? 1 : 0), 16);
    Bytes out = b.done();
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// ---------------------------------------------------------------- tests

TEST(Inflate, StoredBlocks)
{
    Bytes s = stored(text("hello "), false);
    Bytes empty = stored({}, false);
    Bytes last = stored(text("world"), true);
    s.insert(s.end(), empty.begin(), empty.end());
    s.insert(s.end(), last.begin(), last.end());
    Decoded d = decode(s);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.out, text("hello world"));

    EXPECT_EQ(decode(stored(text("abc"), true, true)).result, 1);
}

TEST(Inflate, EmptyStoredBlockConsumesOnlyItsHeader)
{
    // A fixed block must start right after the four length bytes.
    Bytes s = stored({}, false);
    Bits b;
    Block blk(b, fixed_lit(), std::vector<unsigned>(30, 5));
    b.put(1, 1);
    b.put(1, 2);
    blk.lit("xyz");
    blk.end();
    Bytes f = b.done();
    s.insert(s.end(), f.begin(), f.end());
    Decoded d = decode(s);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.out, text("xyz"));
}

TEST(Inflate, BlockTypeThree)
{
    EXPECT_EQ(decode({0x07}).result, 2);
    EXPECT_EQ(decode({0x06}).result, 2);
}

TEST(Inflate, FixedBlockWithMatches)
{
    Bits b;
    Block blk(b, fixed_lit(), std::vector<unsigned>(30, 5));
    b.put(1, 1);
    b.put(1, 2);
    blk.lit("ab");
    blk.match(258, 1);   // b repeated 258 times, each copied byte a source
    blk.match(5, 260);   // "abbbb"
    blk.match(3, 3);
    blk.end();
    Decoded d = decode(b.done());
    ASSERT_EQ(d.result, 0);
    std::string want = "ab" + std::string(258, 'b') + "abbbb" + "bbb";
    EXPECT_EQ(d.out, text(want));
}

TEST(Inflate, FixedTablesAreBuiltOncePerRun)
{
    Bits b;
    Block blk(b, fixed_lit(), std::vector<unsigned>(30, 5));
    b.put(1, 1);
    b.put(1, 2);
    blk.lit("q");
    blk.end();
    const Bytes s = b.done();
    // The fixed tables are built when the first decode state is made,
    // before any member, and a later state finds them built.
    Decoded d = decode(s);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(decode(s).out, text("q"));
    d = decode(s);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.out, text("q"));
}

TEST(Inflate, DynamicBlockAcrossTheWindow)
{
    // 40000 bytes: literals, then long matches that wrap the window.
    Bits b;
    dynamic_header(b, true, full_lit(), full_dist());
    Block blk(b, full_lit(), full_dist());
    std::string want;
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
        char c = static_cast<char>('a' + rng() % 26);
        want += c;
        blk.lit(std::string(1, c));
    }
    while (want.size() < 40000) {
        unsigned len = 3 + rng() % 256;
        unsigned dist = 1 + rng() % std::min<size_t>(want.size(), 32768);
        for (unsigned i = 0; i < len; ++i)
            want += want[want.size() - dist];
        blk.match(len, dist);
    }
    blk.end();
    Decoded d = decode(b.done());
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.out, text(want));
    EXPECT_EQ(d.err, "");
}

TEST(Inflate, OutputOfExactlyOneWindow)
{
    Bits b;
    Block blk(b, fixed_lit(), std::vector<unsigned>(30, 5));
    b.put(1, 1);
    b.put(1, 2);
    blk.lit("z");
    for (unsigned left = 32767; left > 0;) {
        const unsigned n = left > 261 ? 258 : left > 258 ? left - 3 : left;
        blk.match(n, 1);
        left -= n;
    }
    blk.end();
    Decoded d = decode(b.done());
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.out, Bytes(32768, 'z'));
}

TEST(Inflate, DistanceOfAWholeWindow)
{
    Bits b;
    Block blk(b, fixed_lit(), std::vector<unsigned>(30, 5));
    b.put(1, 1);
    b.put(1, 2);
    std::string want;
    for (int i = 0; i < 32768; ++i) {
        char c = static_cast<char>('A' + (i * 7 + i / 100) % 26);
        want += c;
        blk.lit(std::string(1, c));
    }
    for (int i = 0; i < 300; i += 100) {
        blk.match(100, 32768);
        want += want.substr(want.size() - 32768, 100);
    }
    blk.end();
    Decoded d = decode(b.done());
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.out, text(want));
}

TEST(Inflate, DynamicCodeFailures)
{
    auto run = [](const Bytes &s) { return decode(s); };
    qflag = 0;

    {   // Incomplete literal/length code: message and result 1.
        Bits b;
        std::vector<unsigned> ll(257, 0);
        ll['a'] = 1;
        ll[256] = 2;
        dynamic_header(b, true, ll, {1});
        Decoded d = run(b.done());
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.err, "(incomplete l-tree)  ");
        qflag = 1;
        d = run(b.out);
        qflag = 0;
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.err, "");
    }
    {   // Incomplete distance code: message, and the block still decodes.
        Bits b;
        std::vector<unsigned> dl = {1, 2};
        dynamic_header(b, true, full_lit(), dl);
        Block blk(b, full_lit(), dl);
        blk.lit("xy");
        blk.match(4, 2);
        blk.end();
        Decoded d = run(b.done());
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.out, text("xyxyxy"));
        EXPECT_EQ(d.err, "(incomplete d-tree)  ");
        qflag = 1;
        d = run(b.out);
        qflag = 0;
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.out, text("xyxyxy"));
        EXPECT_EQ(d.err, "");
        // The word no distance symbol owns (11) is invalid data when met.
        Bits u;
        dynamic_header(u, true, full_lit(), dl);
        Block ublk(u, full_lit(), dl);
        ublk.lit("xy");
        ublk.sym(258);
        u.put(3, 2);
        EXPECT_EQ(run(u.done()).result, 1);
    }
    {   // A single distance code of length 1 is accepted without a message.
        Bits b;
        std::vector<unsigned> dl = {1};
        dynamic_header(b, true, full_lit(), dl);
        Block blk(b, full_lit(), dl);
        blk.lit("k");
        blk.match(3, 1);
        blk.end();
        Decoded d = run(b.done());
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.out, text("kkkk"));
        EXPECT_EQ(d.err, "");
    }
    {   // Over-subscribed literal/length and distance codes.
        Bits b;
        std::vector<unsigned> ll(257, 1);
        dynamic_header(b, true, ll, {1});
        EXPECT_EQ(run(b.done()).result, 2);
        Bits b2;
        dynamic_header(b2, true, full_lit(), {1, 1, 1});
        EXPECT_EQ(run(b2.done()).result, 2);
    }
    {   // Over-subscribed, incomplete and empty code-length codes.
        std::vector<unsigned> over(19, 1), incomplete(19, 0), empty(19, 0);
        incomplete[0] = 2;
        incomplete[8] = 2;
        for (auto [cl, want] : {std::pair{over, 2}, std::pair{incomplete, 1}, std::pair{empty, 1}}) {
            Bits b;
            b.put(1, 1);
            b.put(2, 2);
            b.put(0, 5);
            b.put(0, 5);
            b.put(15, 4);
            for (unsigned j = 0; j < 19; ++j)
                b.put(cl[border[j]], 3);
            b.put(0, 32);
            EXPECT_EQ(run(b.done()).result, want);
        }
    }
    {   // A code-length code of one 1-bit code, and its unowned word used.
        std::vector<unsigned> cl(19, 0);
        cl[8] = 1;
        Bits b;
        b.put(1, 1);
        b.put(2, 2);
        b.put(0, 5);
        b.put(0, 5);
        b.put(15, 4);
        for (unsigned j = 0; j < 19; ++j)
            b.put(cl[border[j]], 3);
        b.put(0, 4);    // four lengths of 8, then the word no symbol owns
        b.put(1, 1);
        EXPECT_EQ(run(b.done()).result, 1);
    }
}

TEST(Inflate, CodeLengthRepeats)
{
    // Literal/length lengths: 0 for symbols 0-2 (a leading 16 repeats the
    // initial 0), 7 for 3, 8 for 4-257, 0 for 258; distance lengths 0, 0, 1.
    // One 17 runs from the last literal/length length into the distance ones.
    std::vector<unsigned> ll(259, 8), dl = {0, 0, 1};
    ll[0] = ll[1] = ll[2] = 0;
    ll[3] = 7;
    ll[258] = 0;
    std::vector<Tok> head = {{16, 3}, {7}, {8}, {8}, {16, 6}};
    for (unsigned s = 12; s <= 257; ++s)
        head.push_back({8});

    std::vector<Tok> good = head;
    good.push_back({17, 3});
    good.push_back({1});
    Bits b;
    dynamic_header(b, true, ll, dl, good);
    Block blk(b, ll, dl);
    blk.lit("hello");
    blk.match(3, 3);
    blk.end();
    Decoded d = decode(b.done());
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.out, text("hellollo"));
    EXPECT_EQ(d.err, "");

    // Four lengths are left after symbol 257: repeats of 6, 11 and 3 + 3
    // zeros run past them.
    for (const std::vector<Tok> &tail : {std::vector<Tok>{{16, 6}}, std::vector<Tok>{{18, 11}},
                                          std::vector<Tok>{{17, 3}, {17, 3}}}) {
        std::vector<Tok> bad = head;
        bad.insert(bad.end(), tail.begin(), tail.end());
        Bits e;
        dynamic_header(e, true, ll, dl, bad);
        e.put(0, 32);
        EXPECT_EQ(decode(e.done()).result, 1);
    }
}

TEST(Inflate, LongestCodesAndInvalidSymbols)
{
    // lit_count 288 and dist_count 32 are accepted.
    std::vector<unsigned> ll = full_lit(288), dl = full_dist(32);
    {
        Bits b;
        dynamic_header(b, true, ll, dl);
        Block blk(b, ll, dl);
        blk.lit("mn");
        blk.match(10, 2);
        blk.end();
        Decoded d = decode(b.done());
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.out, text("mnmnmnmnmnmn"));
    }
    for (unsigned s : {286u, 287u}) {
        Bits b;
        dynamic_header(b, true, ll, dl);
        Block blk(b, ll, dl);
        blk.lit("m");
        blk.sym(s);
        blk.dsym(0);
        blk.end();
        EXPECT_EQ(decode(b.done()).result, 1) << s;
    }
    for (unsigned s : {30u, 31u}) {
        Bits b;
        dynamic_header(b, true, ll, dl);
        Block blk(b, ll, dl);
        blk.lit("m");
        blk.sym(257);
        blk.dsym(s);
        blk.end();
        EXPECT_EQ(decode(b.done()).result, 1) << s;
    }
    {   // Fixed code: symbols 286/287 (11000110, 11000111) and distance 30/31.
        for (unsigned s : {286u, 287u}) {
            Bits b;
            Block blk(b, fixed_lit(), std::vector<unsigned>(32, 5));
            b.put(1, 1);
            b.put(1, 2);
            blk.lit("m");
            blk.sym(s);
            blk.end();
            EXPECT_EQ(decode(b.done()).result, 1) << s;
        }
        for (unsigned s : {30u, 31u}) {
            Bits b;
            Block blk(b, fixed_lit(), std::vector<unsigned>(32, 5));
            b.put(1, 1);
            b.put(1, 2);
            blk.lit("m");
            blk.sym(257);
            blk.dsym(s);
            blk.end();
            EXPECT_EQ(decode(b.done()).result, 1) << s;
        }
    }
    {   // A length code while the distance code has no codes at all.
        std::vector<unsigned> none(1, 0);
        Bits b;
        dynamic_header(b, true, ll, none);
        Block blk(b, ll, {1});
        blk.lit("m");
        blk.sym(257);
        blk.end();
        EXPECT_EQ(decode(b.done()).result, 1);
    }
}

TEST(Inflate, DistanceBeforeTheFirstByteStaysInTheWindow)
{
    Bits b;
    Block blk(b, fixed_lit(), std::vector<unsigned>(30, 5));
    b.put(1, 1);
    b.put(1, 2);
    blk.lit("a");
    blk.match(258, 30000);
    blk.match(258, 32768);
    blk.end();
    Decoded d = decode(b.done());
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.out.size(), 1u + 516);
}

// Past the data the input reads as 1 bits; in a fixed block that is the
// literal 255 for ever.  It must end as invalid data.
TEST(Inflate, RunawayPastTheEndEnds)
{
    Decoded d = decode({0x03});
    EXPECT_EQ(d.result, 1);
    EXPECT_LT(d.out.size(), 100u);
    // The same after real data, and with a dynamic code whose all-ones word
    // is a length code.
    Bits b;
    dynamic_header(b, false, full_lit(), full_dist());
    Block blk(b, full_lit(), full_dist());
    blk.lit("abc");
    d = decode(b.done());
    EXPECT_EQ(d.result, 1);
    // Nothing at all: the first block header reads as final, type 3.
    EXPECT_EQ(decode({}).result, 2);
}

// A declared compressed size far beyond the end of the file: the fetches
// that find no byte end the member after a few, not after the declared
// size, and a stored block that runs into the end ends as well.
TEST(Inflate, RunawayPastTheEndOfTheFileEnds)
{
    const long declared = 3000000000L;
    Decoded d = decode({0x03}, declared);
    EXPECT_EQ(d.result, 1);
    EXPECT_LT(d.out.size(), 100u);
    EXPECT_GT(d.csize, declared - 100);
    Bits b;
    b.put(1, 1);
    b.put(0, 2);
    b.align();
    b.put(60000, 16);
    b.put(60000 ^ 0xFFFF, 16);
    b.put(0x41, 8);
    d = decode(b.done(), declared);
    EXPECT_EQ(d.result, 1);
    EXPECT_GT(d.csize, declared - 100);
}

// With the output bound to 10 bytes the decoder stops at the first window
// it hands out: the invalid block at the end of the stream is never reached.
TEST(Inflate, StopsAtTheDeclaredSize)
{
    Bits b;
    for (int i = 0; i < 16; ++i) {
        b.put(0, 3);
        b.align();
        b.put(65535, 16);
        b.put(0, 16);
        for (int k = 0; k < 65535; ++k)
            b.put(static_cast<unsigned>('a' + k % 26), 8);
    }
    b.put(7, 3);    // final, type 3
    const Bytes stream = b.done();
    Decoded d = decode(stream, -1, 10);
    EXPECT_EQ(d.overrun, 1);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.out, text("abcdefghij"));
    EXPECT_GT(d.csize, static_cast<long>(stream.size()) - 70000);
    EXPECT_EQ(decode(stream).result, 2);
}

// ---------------------------------------------------------------- real archives

struct Member {
    std::string name;
    long offset;     // of the compressed data
    long csize;
    long usize;
    uint32_t crc;
    unsigned method;
};

std::vector<Member> deflated_members(const Bytes &zip)
{
    std::vector<Member> out;
    auto u16 = [&](size_t p) { return static_cast<unsigned>(zip.at(p) | zip.at(p + 1) << 8); };
    auto u32 = [&](size_t p) { return static_cast<uint32_t>(u16(p) | u16(p + 2) << 16); };
    size_t e = zip.size() - 22;
    while (u32(e) != 0x06054b50)
        --e;
    size_t p = u32(e + 16);
    for (unsigned n = u16(e + 10); n > 0; --n) {
        EXPECT_EQ(u32(p), 0x02014b50u);
        Member m;
        m.method = u16(p + 10);
        m.crc = u32(p + 16);
        m.csize = u32(p + 20);
        m.usize = u32(p + 24);
        const unsigned nl = u16(p + 28), xl = u16(p + 30), cl = u16(p + 32);
        m.name = std::string(zip.begin() + static_cast<long>(p) + 46,
                             zip.begin() + static_cast<long>(p) + 46 + nl);
        const size_t lh = u32(p + 42);
        m.offset = static_cast<long>(lh + 30 + u16(lh + 26) + u16(lh + 28));
        if (m.method == 8)
            out.push_back(m);
        p += 46 + nl + xl + cl;
    }
    return out;
}

Bytes read_file(const std::string &path)
{
    Bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return b;
}

std::vector<std::string> sample_archives()
{
    std::vector<std::string> out;
    const std::string dir = std::string(QELVO_TEST_DATA) + "/deflate";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.substr(n.size() - 4) == ".zip")
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Inflate, EveryDeflatedSampleMemberDecodes)
{
    int members = 0;
    for (const std::string &path : sample_archives()) {
        const Bytes zip = read_file(path);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        for (const Member &m : deflated_members(zip)) {
            Decoded d = decode_fd(fd, m.offset, m.csize);
            EXPECT_EQ(d.result, 0) << path << " " << m.name;
            EXPECT_EQ(static_cast<long>(d.out.size()), m.usize) << path << " " << m.name;
            EXPECT_EQ(d.crc, m.crc) << path << " " << m.name;
            ++members;
        }
        close(fd);
    }
    EXPECT_GT(members, 10);
}

// Cut and damaged copies of real streams end with a failure or a wrong
// CRC, never a crash, a hang or an access outside the buffers.
TEST(Inflate, DamagedStreamsEnd)
{
    std::mt19937 rng(99);
    for (const std::string &path : sample_archives()) {
        const Bytes zip = read_file(path);
        for (const Member &m : deflated_members(zip)) {
            if (m.csize < 16)
                continue;
            const Bytes data(zip.begin() + m.offset, zip.begin() + m.offset + m.csize);
            for (int round = 0; round < 6; ++round) {
                Bytes s = data;
                long cut = static_cast<long>(s.size());
                if (round % 2 == 0) {
                    cut = static_cast<long>(rng() % s.size());
                } else {
                    for (int k = 0; k < 1 + round; ++k)
                        s[rng() % s.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                }
                Decoded d = decode(s, cut);
                if (d.result == 0 && round % 2 == 0) {
                    EXPECT_NE(d.crc, m.crc) << path << " " << m.name << " cut " << cut;
                }
            }
        }
    }
    for (int round = 0; round < 300; ++round) {
        Bytes s(1 + rng() % 600);
        for (uint8_t &c : s)
            c = static_cast<uint8_t>(rng());
        if (round % 3 == 0)
            s[0] = static_cast<uint8_t>((s[0] & ~6) | 4);   // dynamic
        else if (round % 3 == 1)
            s[0] = static_cast<uint8_t>((s[0] & ~6) | 2);   // fixed
        decode(s);
    }
}

// ---------------------------------------------------------------- Deflate64

// Members written by an archiver with Deflate64 (method 9): text, a
// binary, a long run of zeros, and 40 KB of random bytes five times over,
// whose matches reach back 40960 bytes.
TEST(Inflate, EveryDeflate64SampleMemberDecodes)
{
    const std::string dir = std::string(QELVO_TEST_DATA) + "/deflate64/";
    const Bytes all = read_file(dir + "deflate64-streams.deflates");
    FILE *list = std::fopen((dir + "deflate64-streams.tsv").c_str(), "r");
    ASSERT_NE(list, nullptr);
    char name[64];
    long usize;
    unsigned crc;
    size_t at = 0;
    int members = 0;
    while (std::fscanf(list, "%63s %ld %x", name, &usize, &crc) == 3) {
        ASSERT_LE(at + 4, all.size());
        const size_t n = all[at] | all[at + 1] << 8 | all[at + 2] << 16 |
                         static_cast<size_t>(all[at + 3]) << 24;
        const Bytes stream(all.begin() + static_cast<long>(at + 4),
                           all.begin() + static_cast<long>(at + 4 + n));
        at += 4 + n;
        Decoded d = decode(stream, -1, OUT_UNBOUNDED, true);
        EXPECT_EQ(d.result, 0) << name;
        EXPECT_EQ(static_cast<long>(d.out.size()), usize) << name;
        EXPECT_EQ(d.crc, crc) << name;
        EXPECT_EQ(d.err, "");
        // As deflate, the text and the runs need distances beyond 32 KiB,
        // which that format does not have.
        if (std::string(name) == "text.txt" || std::string(name) == "runs.bin") {
            EXPECT_NE(decode(stream).crc, crc) << name;
        }
        ++members;
    }
    std::fclose(list);
    EXPECT_EQ(at, all.size());
    EXPECT_EQ(members, 4);
}

// A dynamic block with every Deflate64 feature: 40 KB of random literals,
// then that block again and again through matches of up to 65538 bytes
// (symbol 285 with 16 extra bits) at distance 40960 (symbol 30), matches
// at 49153 and 65536 (symbol 31), and short lengths through symbol 285.
TEST(Inflate, Deflate64LongLengthsAndFarDistances)
{
    std::vector<unsigned> ll = full_lit(286), dl = full_dist(32);
    Bits b;
    dynamic_header(b, true, ll, dl);
    Block blk(b, ll, dl);
    std::mt19937 rng(40960);
    std::string want;
    for (int i = 0; i < 40960; ++i) {
        const char c = static_cast<char>(rng());
        want += c;
        blk.lit(std::string(1, c));
    }
    auto match = [&](unsigned len, unsigned dist, bool via_285 = false) {
        blk.match64(len, dist, via_285);
        for (unsigned i = 0; i < len; ++i)
            want += want[want.size() - dist];
    };
    match(65538, 40960);
    match(65538, 40960);
    match(28000, 40960);
    match(259, 49153);
    match(3, 65536, true);
    match(258, 65536, true);
    match(1000, 1);
    match(70, 65535);
    blk.end();
    const Bytes stream = b.done();
    Decoded d = decode(stream, -1, OUT_UNBOUNDED, true);
    ASSERT_EQ(d.result, 0);
    ASSERT_EQ(d.out.size(), want.size());
    EXPECT_TRUE(d.out == text(want));
    EXPECT_EQ(d.crc, test_support::reference_crc(want));
    EXPECT_EQ(d.err, "");
    // Bound to a size in the middle of a long match: what the bound allows.
    d = decode(stream, -1, 100000, true);
    EXPECT_EQ(d.overrun, 1);
    EXPECT_EQ(d.out, text(want.substr(0, 100000)));
    // Cut short: invalid data or a wrong CRC, never a crash.
    for (long cut : {10L, 30000L, static_cast<long>(stream.size()) - 3}) {
        d = decode(stream, cut, OUT_UNBOUNDED, true);
        EXPECT_TRUE(d.result != 0 || d.crc != test_support::reference_crc(want)) << cut;
    }
}

// Symbol 285 and distance symbols 30 and 31 in both formats: Deflate64
// gives them their own meanings, deflate keeps its own (285 is 258 with no
// extra bits; 30 and 31 are invalid data, in the fixed code as in a
// dynamic one).
TEST(Inflate, Deflate64SymbolsInBothFormats)
{
    auto fixed = [](const std::function<void(Block &)> &body) {
        Bits b;
        Block blk(b, fixed_lit(), std::vector<unsigned>(32, 5));
        b.put(1, 1);
        b.put(1, 2);
        body(blk);
        blk.end();
        return b.done();
    };
    {   // 'a', symbol 285 with extra bits 0, distance 1.  As deflate the
        // length is 258, the extra bits read as distance symbol 0 and the
        // end-of-block code.
        const Bytes s = fixed([](Block &blk) {
            blk.lit("a");
            blk.match64(3, 1, true);
        });
        Decoded d = decode(s, -1, OUT_UNBOUNDED, true);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.out, text("aaaa"));
        d = decode(s);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.out, text(std::string(259, 'a')));
    }
    {   // Extra bits 65535: 65538 bytes; as deflate, distance symbol 31.
        const Bytes s = fixed([](Block &blk) {
            blk.lit("a");
            blk.match64(65538, 1);
        });
        Decoded d = decode(s, -1, OUT_UNBOUNDED, true);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.out, Bytes(65539, 'a'));
        EXPECT_EQ(decode(s).result, 1);
    }
    for (const unsigned far : {32769u, 40000u, 49152u, 49153u, 65536u}) {
        // The fixed code's distance symbols 30 and 31 after enough output.
        std::string want;
        const Bytes s = fixed([&](Block &blk) {
            for (unsigned i = 0; i < far; ++i) {
                const char c = static_cast<char>('a' + i % 23 + i / 1000 % 3);
                want += c;
                blk.lit(std::string(1, c));
            }
            blk.match64(10, far);
        });
        want += want.substr(want.size() - far, 10);
        Decoded d = decode(s, -1, OUT_UNBOUNDED, true);
        EXPECT_EQ(d.result, 0) << far;
        EXPECT_EQ(d.out, text(want)) << far;
        EXPECT_EQ(decode(s).result, 1) << far;
    }
    {   // A dynamic code with lengths for distance symbols 30 and 31.
        std::vector<unsigned> ll = full_lit(286), dl = full_dist(32);
        Bits b;
        dynamic_header(b, true, ll, dl);
        Block blk(b, ll, dl);
        blk.lit("m");
        blk.match64(3, 1);
        blk.sym(257);
        blk.dsym(30);
        b.put(0, 14);
        blk.end();
        const Bytes s = b.done();
        EXPECT_EQ(decode(s, -1, OUT_UNBOUNDED, true).result, 1);     // before the first byte
        EXPECT_EQ(decode(s).result, 1);
    }
}

// A distance that reaches before the member's first byte is invalid data
// in Deflate64; deflate copies zeros there, as it always has.
TEST(Inflate, Deflate64DistanceBeforeTheFirstByteIsInvalid)
{
    for (const unsigned dist : {2u, 300u, 32768u}) {
        Bits b;
        Block blk(b, fixed_lit(), std::vector<unsigned>(30, 5));
        b.put(1, 1);
        b.put(1, 2);
        blk.lit("a");
        blk.match(10, dist);
        blk.end();
        const Bytes s = b.done();
        Decoded d = decode(s, -1, OUT_UNBOUNDED, true);
        EXPECT_EQ(d.result, 1) << dist;
        EXPECT_TRUE(d.out.empty());
        d = decode(s);
        EXPECT_EQ(d.result, 0);
        Bytes want(11, 0);
        want[0] = 'a';
        for (unsigned i = dist; i < want.size(); ++i)
            want[i] = want[i - dist];
        EXPECT_EQ(d.out, want);
    }
}

}  // namespace
