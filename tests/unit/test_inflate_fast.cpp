// The fast path of the deflate decoder against the decoder it replaced:
// every stream goes through both, and their results must agree in all that
// can be seen: result, bytes handed out, messages, CRC, the compressed bytes
// taken (csize, the buffer's count and position), the output bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "../decode_harness.h"
#include "decode/inflate_fast.h"
#include "reference_inflate.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Outcome {
    int result;
    Bytes out;
    std::string err;
    uint32_t crc;
    long csize_left;
    int incnt_left;
    long inptr_at;          // offset of inptr in the buffer
    long file_at;           // the file's position: what has been read
    int overrun;
    uint64_t room_left;
    int ended;
};

// One member's data: `pre` bytes of something else share the first buffer
// with it (as when a member starts mid-buffer), csz bytes are declared, and
// the file holds the stream and then `post`.
struct Case {
    Bytes stream;
    long pre = 0;
    long csz = -1;          // -1: the stream's length
    Bytes post;
    uint64_t room = OUT_UNBOUNDED;
};

Outcome run_one(int (*decoder)(decode_state &), const Case &c)
{
    FILE *in = std::tmpfile();
    EXPECT_NE(in, nullptr);
    Bytes file(static_cast<size_t>(c.pre), 0xa5);
    file.insert(file.end(), c.stream.begin(), c.stream.end());
    file.insert(file.end(), c.post.begin(), c.post.end());
    if (!file.empty()) {
        EXPECT_EQ(std::fwrite(file.data(), 1, file.size(), in), file.size());
    }
    std::fflush(in);
    FILE *out = std::tmpfile();
    EXPECT_NE(out, nullptr);

    member_harness h;
    decode_state &ds = h.ds;
    h.start(fileno(in), c.csz < 0 ? static_cast<long>(c.stream.size()) : c.csz, 8, 0, 0,
            fileno(out));
    ds.out_room = c.room;
    // Past the data a block read brings in, something else lies, as in the
    // program: a load beyond the member's bytes must never bring it in.
    std::memset(member_input(ds).inbuf, 0x5a, sizeof member_input(ds).inbuf);
    // The first block, then the member's first byte inside it.
    member_input(ds).cur_zipfile_bufstart = -1;
    EXPECT_EQ(seek_file_offset(member_input(ds), c.pre), file.empty() ? ST_EOF : 0);
    const uint8_t *const buffer = member_input(ds).inbuf;

    Outcome o;
    testing::internal::CaptureStderr();
    o.result = decoder(ds);
    o.err = testing::internal::GetCapturedStderr();
    o.crc = ~ds.crc32val;
    o.csize_left = ds.csize;
    o.incnt_left = ds.in->incnt;
    o.inptr_at = ds.in->inptr - buffer;
    o.file_at = member_input(ds).pos;
    o.overrun = ds.out_overrun;
    o.room_left = ds.out_room;
    o.ended = member_input(ds).input_ended;
    std::fflush(out);
    std::rewind(out);
    int ch;
    while ((ch = std::fgetc(out)) != EOF)
        o.out.push_back(static_cast<uint8_t>(ch));
    std::fclose(out);
    std::fclose(in);
    return o;
}

int inflate64(decode_state &ds)
{
    return ::inflate(ds, true);
}

// Runs both decoders, of deflate or of Deflate64; returns the new one's
// outcome.
Outcome expect_same(const Case &c, const std::string &what, bool deflate64 = false)
{
    const Outcome ref = run_one(deflate64 ? reference_inflate::inflate64 : reference_inflate::inflate, c);
    int (*const deflate)(decode_state &) = ::inflate;
    const Outcome now = run_one(deflate64 ? inflate64 : deflate, c);
    EXPECT_EQ(now.result, ref.result) << what;
    EXPECT_EQ(now.out.size(), ref.out.size()) << what;
    EXPECT_TRUE(now.out == ref.out) << what;
    EXPECT_EQ(now.err, ref.err) << what;
    EXPECT_EQ(now.crc, ref.crc) << what;
    EXPECT_EQ(now.csize_left, ref.csize_left) << what;
    EXPECT_EQ(now.incnt_left, ref.incnt_left) << what;
    EXPECT_EQ(now.inptr_at, ref.inptr_at) << what;
    EXPECT_EQ(now.file_at, ref.file_at) << what;
    EXPECT_EQ(now.overrun, ref.overrun) << what;
    EXPECT_EQ(now.room_left, ref.room_left) << what;
    EXPECT_EQ(now.ended, ref.ended) << what;
    return now;
}

// Raw streams, each a 4-byte little-endian length and the stream.
std::vector<Bytes> zlib_streams(const char *file = "deflate/zlib-streams.deflates")
{
    std::vector<Bytes> v;
    const std::string path = std::string(QELVO_TEST_DATA) + "/" + file;
    FILE *f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr)
        return v;
    uint8_t len[4];
    while (std::fread(len, 1, 4, f) == 4) {
        const size_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<size_t>(len[3]) << 24;
        Bytes s(n);
        EXPECT_EQ(std::fread(s.data(), 1, n, f), n);
        v.push_back(std::move(s));
    }
    std::fclose(f);
    return v;
}

// ---------------------------------------------------------------- a fixed-code writer

struct Writer : test_support::deflate_bits {
    void code(unsigned c, unsigned len) { put(test_support::reverse(c, len), len); }
    void symbol(unsigned s)
    {
        if (s < 144)
            code(0x30 + s, 8);
        else if (s < 256)
            code(0x190 + s - 144, 9);
        else if (s < 280)
            code(s - 256, 7);
        else
            code(0xc0 + s - 280, 8);
    }
    void literal(uint8_t c) { symbol(c); }
    void match(unsigned len, unsigned dist)
    {
        using namespace test_support;
        unsigned l = 28;
        while (len_base[l] > len)
            --l;
        symbol(257 + l);
        put(len - len_base[l], len_extra[l]);
        unsigned d = 29;
        while (dist_base[d] > dist)
            --d;
        code(d, 5);
        put(dist - dist_base[d], dist_extra[d]);
    }
};

// A final fixed block: `lead` pseudo-random literals, the match, `tail`
// literals, the end-of-block code.
Bytes fixed_stream(unsigned lead, unsigned len, unsigned dist, unsigned tail)
{
    Writer w;
    w.put(1, 1);
    w.put(1, 2);
    uint32_t x = lead * 2654435761u + len;
    for (unsigned i = 0; i < lead; ++i) {
        x = x * 1103515245u + 12345u;
        w.literal(static_cast<uint8_t>(x >> 16));
    }
    w.match(len, dist);
    for (unsigned i = 0; i < tail; ++i)
        w.literal(static_cast<uint8_t>('a' + i % 26));
    w.symbol(256);
    return w.done();
}


// ---------------------------------------------------------------- the tables

const uint16_t length_base[31] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0};
const uint16_t length_extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
const uint16_t dist_base[32] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
                                257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
                                8193, 12289, 16385, 24577, 0, 0};
const uint16_t dist_extra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99};

// Huffman code lengths for random frequencies (some symbols unused).
std::vector<unsigned> random_code(std::mt19937 &rng, unsigned count)
{
    std::vector<unsigned> len(count, 0);
    using Node = std::pair<uint64_t, std::vector<unsigned>>;
    auto cmp = [](const Node &a, const Node &b) { return a.first > b.first; };
    std::priority_queue<Node, std::vector<Node>, decltype(cmp)> q(cmp);
    const unsigned skew = 1 + rng() % 20;
    for (unsigned s = 0; s < count; ++s)
        if (rng() % 4 != 0)
            q.push({1 + (rng() % 1000) * (rng() % skew == 0 ? 1000 : 1), {s}});
    while (q.size() > 1) {
        Node a = q.top();
        q.pop();
        Node b = q.top();
        q.pop();
        for (unsigned s : a.second)
            ++len[s];
        for (unsigned s : b.second)
            ++len[s];
        a.second.insert(a.second.end(), b.second.begin(), b.second.end());
        q.push({a.first + b.first, a.second});
    }
    if (q.size() == 1 && q.top().second.size() == 1)
        len[q.top().second[0]] = 1;      // one code of one bit
    return len;
}

// huft_build and the verdict judge the code alike; then every 15-bit
// pattern decodes through the one-word table to the symbol, code length and
// extra bit count that huft_build's tables give, and is invalid in one
// exactly when in the other.
void expect_tables_agree(const std::vector<unsigned> &len, bool lit, const std::string &what)
{
    huft_entry *root = nullptr;
    int bits = lit ? 9 : 6;
    const int r = huft_build(len.data(), static_cast<unsigned>(len.size()), lit ? 257 : 0,
                             lit ? length_base : dist_base, lit ? length_extra : dist_extra,
                             &root, &bits, nullptr);
    fast_inflate::length_counts counts;
    fast_inflate::count_lengths(counts, len.data(), static_cast<unsigned>(len.size()));
    EXPECT_EQ(fast_inflate::verdict(counts, static_cast<unsigned>(len.size())), r) << what;
    if (r > 1 || (lit && r == 1)) {
        if (r == 1)
            huft_free(root);
        return;         // refused: no table is ever built from it
    }
    static fast_inflate::lit_table lt;
    static fast_inflate::dist_table dt;
    const uint32_t *t;
    unsigned root_bits;
    if (lit) {
        fast_inflate::build_lit(lt, len.data(), static_cast<unsigned>(len.size()), length_base,
                                length_extra);
        t = lt.e;
        root_bits = fast_inflate::LIT_ROOT;
    } else {
        fast_inflate::build_dist(dt, len.data(), static_cast<unsigned>(len.size()), dist_base,
                                 dist_extra);
        t = dt.e;
        root_bits = fast_inflate::DIST_ROOT;
    }
    for (unsigned p = 0; p < (1u << 15); ++p) {
        // The reference: follow huft_build's links.
        bool bad = root == nullptr;
        unsigned used = 0, exop = 0, base = 0;
        if (!bad) {
            const huft_entry *h = root + (p & mask_bits[bits]);
            for (;;) {
                exop = h->exop;
                if (exop == 99) {
                    bad = true;
                    break;
                }
                if (exop <= 16)
                    break;
                used += h->bits;
                h = h->next + ((p >> used) & mask_bits[exop - 16]);
            }
            used += h->bits;
            base = h->base;
        }
        const uint32_t e = fast_inflate::lookup(t, root_bits, p);
        ASSERT_EQ((e & fast_inflate::INVALID) != 0, bad) << what << " pattern " << p;
        if (bad)
            continue;
        const unsigned code = (e >> 8) & 15;
        ASSERT_EQ(code, used) << what << " pattern " << p;
        if (exop == 16) {
            ASSERT_TRUE(e & fast_inflate::LITERAL) << what;
            ASSERT_EQ(e >> 16, base) << what;
        } else if (exop == 15) {
            ASSERT_TRUE(e & fast_inflate::END_BLOCK) << what;
        } else {
            ASSERT_FALSE(e & (fast_inflate::LITERAL | fast_inflate::END_BLOCK)) << what;
            ASSERT_EQ(e >> 16, base) << what;
            ASSERT_EQ((e & 0xff) - code, exop) << what;
        }
    }
    huft_free(root);
}

TEST(InflateFast, TablesDecodeAsHuftBuildsDo)
{
    std::mt19937 rng(77);
    for (int round = 0; round < 400; ++round) {
        const bool lit = round % 2 == 0;
        const unsigned count = lit ? 257 + rng() % 32 : 1 + rng() % 32;
        std::vector<unsigned> len = random_code(rng, count);
        if (*std::max_element(len.begin(), len.end()) > 15)
            continue;
        const std::string what = "round " + std::to_string(round);
        expect_tables_agree(len, lit, what + " complete");
        // Over-subscribed: one code word made shorter.
        std::vector<unsigned> over = len;
        for (unsigned &l : over)
            if (l > 1) {
                --l;
                break;
            }
        expect_tables_agree(over, lit, what + " over-subscribed");
        // Incomplete: one code word, then several, left without a symbol.
        for (int drop = 0; drop < 3; ++drop) {
            const unsigned s = rng() % count;
            len[s] = 0;
            expect_tables_agree(len, lit, what + " incomplete");
        }
        if (HasFailure())
            return;
    }
    // The fixed codes, and codes of a single symbol.
    std::vector<unsigned> fixed(288, 8);
    std::fill(fixed.begin() + 144, fixed.begin() + 256, 9);
    std::fill(fixed.begin() + 256, fixed.begin() + 280, 7);
    expect_tables_agree(fixed, true, "fixed");
    expect_tables_agree(std::vector<unsigned>(30, 5), false, "fixed distances");
    for (unsigned L : {1u, 2u, 15u}) {
        std::vector<unsigned> one(30, 0);
        one[rng() % 30] = L;
        expect_tables_agree(one, false, "one code of " + std::to_string(L));
    }
    expect_tables_agree(std::vector<unsigned>(32, 0), false, "no codes");
}

// ---------------------------------------------------------------- the cases
// Code-length codes of every kind, each followed by random code-length
// tokens and random data, cut short at every byte and from every start
// offset in the first block: result, messages, output and exactly the
// bytes taken agree with the reference decoder.  How much is taken at the
// end depends on the code's longest word (each token asks for that many
// bits and 7 more).
TEST(InflateFast, CodeLengthCodesOfEveryKind)
{
    // Code lengths by symbol; the symbols not named have none.
    auto lengths = [](std::vector<std::pair<unsigned, unsigned>> sym_len) {
        std::vector<unsigned> cl(19, 0);
        for (auto [sym, len] : sym_len)
            cl[sym] = len;
        return cl;
    };
    std::vector<unsigned> all(19, 4);
    std::fill(all.begin() + 13, all.end(), 5);     // 13 of 4 bits, 6 of 5 bits
    const std::vector<std::pair<const char *, std::vector<unsigned>>> codes = {
        {"no code word", lengths({})},
        {"one word of one bit", lengths({{8, 1}})},
        {"one word of one bit, a repeat", lengths({{18, 1}})},
        {"two words of one bit", lengths({{0, 1}, {8, 1}})},
        {"four of two bits", lengths({{8, 2}, {9, 2}, {17, 2}, {18, 2}})},
        {"one to seven bits",
         lengths({{8, 1}, {9, 2}, {0, 3}, {5, 4}, {16, 5}, {17, 6}, {18, 7}, {7, 7}})},
        {"all 19 symbols", all},
        {"incomplete, three of two bits", lengths({{8, 2}, {9, 2}, {0, 2}})},
        {"incomplete, longest seven bits", lengths({{8, 1}, {9, 2}, {0, 3}, {5, 7}})},
        {"over-subscribed, three of one bit", lengths({{8, 1}, {9, 1}, {0, 1}})},
        {"over-subscribed at seven bits",
         lengths({{8, 1}, {9, 2}, {0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 7}, {6, 7}})},
    };
    constexpr unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::mt19937 rng(1919);
    for (const auto &[what, cl] : codes) {
        const std::vector<unsigned> cc = test_support::canonical_codes(cl);
        std::vector<unsigned> used;
        for (unsigned sym = 0; sym < 19; ++sym)
            if (cl[sym] != 0)
                used.push_back(sym);
        for (int variant = 0; variant < 4; ++variant) {
            Writer w;
            w.put(1, 1);
            w.put(2, 2);
            w.put(rng() % 30, 5);
            w.put(rng() % 32, 5);
            w.put(15, 4);
            for (unsigned j = 0; j < 19; ++j)
                w.put(cl[order[j]], 3);
            // Mostly lengths, so that some headers run to their end.
            for (int t = 0; t < 400 && !used.empty(); ++t) {
                unsigned sym = used[rng() % used.size()];
                if (sym >= 16 && rng() % 4 != 0)
                    sym = used[rng() % used.size()];
                w.code(cc[sym], cl[sym]);
                if (sym >= 16)
                    w.put(rng() % 4, sym == 16 ? 2 : sym == 17 ? 3 : 7);
            }
            for (int r = 0; r < 40; ++r)
                w.put(rng() & 0xff, 8);
            const Bytes full = w.done();
            for (size_t cut = 0; cut <= full.size(); cut += 1 + (cut > 24 ? rng() % 9 : 0)) {
                Case c;
                c.stream.assign(full.begin(), full.begin() + static_cast<long>(cut));
                c.pre = static_cast<long>(rng() % 2048);
                c.post = Bytes(rng() % 12, static_cast<uint8_t>(rng()));
                if (rng() % 3 == 0)
                    c.csz = static_cast<long>(cut + c.post.size());
                expect_same(c, std::string(what) + " variant " + std::to_string(variant) +
                                   " cut " + std::to_string(cut));
                if (HasFailure())
                    return;
            }
        }
    }
}


TEST(InflateFast, ZlibStreamsOfEveryLevelAndStrategy)
{
    const std::vector<Bytes> streams = zlib_streams();
    ASSERT_GT(streams.size(), 100u);
    for (size_t i = 0; i < streams.size(); ++i) {
        Case c;
        c.stream = streams[i];
        c.post = Bytes(16, 0x3c);
        const Outcome o = expect_same(c, "stream " + std::to_string(i));
        EXPECT_EQ(o.result, 0) << "stream " << i;
        // The same member starting anywhere in the first buffer, so the
        // buffer's end falls at every place of the stream's start.
        for (long pre : {1L, 5L, 8L, 2039L, 2043L, 2047L}) {
            c.pre = pre;
            expect_same(c, "stream " + std::to_string(i) + " at " + std::to_string(pre));
        }
    }
}

TEST(InflateFast, DeclaredSizesAndOutputBoundsAroundTheEnd)
{
    const std::vector<Bytes> streams = zlib_streams();
    for (size_t i = 0; i < streams.size(); i += 3) {
        const long n = static_cast<long>(streams[i].size());
        // Short of the stream (the rest reads as 1 bits), a little over it.
        for (long csz : {n - 1, n - 2, n - 7, n - 9, n - 40, n + 1, n + 8}) {
            if (csz < 0)
                continue;
            Case c;
            c.stream = streams[i];
            c.post = Bytes(12, 0xff);
            c.csz = csz;
            c.pre = static_cast<long>(i % 2048);
            expect_same(c, "stream " + std::to_string(i) + " csize " + std::to_string(csz));
        }
        Case c;
        c.stream = streams[i];
        const Outcome full = run_one(::inflate, c);
        for (uint64_t room : {uint64_t{0}, uint64_t{1}, full.out.size() / 2,
                              full.out.size() > 0 ? full.out.size() - 1 : 0}) {
            c.room = room;
            expect_same(c, "stream " + std::to_string(i) + " room " + std::to_string(room));
        }
    }
}

// Every offset of a long match against the input buffer's end: the member
// starts at each place of the first buffer in turn.
TEST(InflateFast, InputBufferEndAtEveryOffsetOfALongMatch)
{
    Writer w;
    w.put(1, 1);
    w.put(1, 2);
    for (unsigned i = 0; i < 300; ++i)
        w.literal(static_cast<uint8_t>(i * 7));
    for (unsigned i = 0; i < 40; ++i) {
        w.match(258, 300);
        w.match(3 + i, 1 + i * 13);
    }
    w.symbol(256);
    Case c;
    c.stream = w.done();
    c.post = Bytes(4, 0);
    for (long pre = 0; pre < 2048; ++pre) {
        c.pre = pre;
        const Outcome o = expect_same(c, "at " + std::to_string(pre));
        ASSERT_EQ(o.result, 0);
    }
}

// Matches ending at and around the place where the fast loop hands over
// (258 bytes before a half of the window ends) and at the ends of the
// halves themselves (the first, the window's end where the writing goes
// round, the first again), for the shortest and longest lengths and
// distances 1-32 and 32768.
TEST(InflateFast, MatchesAtTheFastLoopsOutputEnd)
{
    std::vector<unsigned> dists;
    for (unsigned d = 1; d <= 32; ++d)
        dists.push_back(d);
    dists.push_back(300);
    dists.push_back(32768);
    for (unsigned len : {3u, 4u, 16u, 17u, 258u}) {
        for (long end : {WSIZE - 259L, WSIZE - 258L, WSIZE - 257L, WSIZE - 1L, long{WSIZE},
                         WSIZE + 1L, 2L * WSIZE - 258L, 2L * WSIZE - 1L, 2L * WSIZE,
                         2L * WSIZE + 1L, 3L * WSIZE - 258L, 3L * WSIZE}) {
            for (unsigned d : dists) {
                const unsigned lead = static_cast<unsigned>(end) - len;
                Case c;
                c.stream = fixed_stream(lead, len, d, 5);
                const Outcome o = expect_same(
                    c, "len " + std::to_string(len) + " end " + std::to_string(end) + " dist " +
                           std::to_string(d));
                ASSERT_EQ(o.result, 0);
                ASSERT_EQ(o.out.size(), lead + len + 5u);
                // The output bound just at the match's end.
                c.room = static_cast<uint64_t>(end);
                expect_same(c, "bounded at " + std::to_string(end));
            }
        }
    }
}

// The stream's last symbols across the last bytes of the input: each
// declared size from the whole stream down, with the member at places that
// put the input buffer's end near the stream's end too.
TEST(InflateFast, LastSymbolAcrossTheLastInputBytes)
{
    for (unsigned lead : {0u, 1u, 30u, 2000u, 5000u}) {
        const Bytes s = fixed_stream(lead, 258, 1, 3);
        for (long cut = 0; cut <= 12; ++cut) {
            for (long pre : {0L, 2048L - static_cast<long>(s.size() % 2048), 2047L}) {
                Case c;
                c.stream = s;
                c.csz = static_cast<long>(s.size()) - cut;
                c.pre = pre < 2048 ? pre : 0;
                expect_same(c, "lead " + std::to_string(lead) + " cut " + std::to_string(cut));
            }
        }
    }
}

// A member far longer than the read-ahead (256 KB): its bytes run on in
// memory across many blocks and past the read-ahead's end, where the bytes
// taken must still be those of block-by-block reading (a refill that finds
// fewer than 8 bytes left in a block takes them one at a time).  The member
// starts at places that put the blocks' ends at every kind of position in
// the symbols; damaged copies have a bit flipped in a block's last bytes,
// just after its end, or past the read-ahead's end, and some a declared
// size or an output bound that ends the decoding inside the run.
TEST(InflateFast, LongMemberAcrossBlocksAndTheReadAhead)
{
    Writer w;
    w.put(1, 1);
    w.put(1, 2);
    std::mt19937 rng(4242);
    unsigned out = 0;
    while (w.out.size() < 300 * 1024) {
        if (out < 3 || rng() % 8 < 5) {
            w.literal(static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 5));
            ++out;
        } else {
            const unsigned len = rng() % 4 ? 3 + rng() % 14 : 3 + rng() % 256;
            const unsigned most = std::min(out, 32768u);
            const unsigned dist = rng() % 3 ? 1 + rng() % std::min(most, 64u) : 1 + rng() % most;
            w.match(len, dist);
            out += len;
        }
    }
    w.symbol(256);
    const Bytes stream = w.done();
    ASSERT_GT(stream.size(), 300u * 1024);

    for (long pre : {0L, 1L, 3L, 7L, 8L, 9L, 640L, 1500L, 2040L, 2041L, 2045L, 2047L}) {
        Case c;
        c.stream = stream;
        c.pre = pre;
        c.post = Bytes(8, 0x77);
        const Outcome o = expect_same(c, "at " + std::to_string(pre));
        ASSERT_EQ(o.result, 0) << pre;
        ASSERT_EQ(o.out.size(), out) << pre;
    }
    // File offsets of the damage: a block's last 8 bytes and the first
    // after it, early and past the read-ahead's end (262144).
    const long ends[] = {6 * 2048L, 40 * 2048L, 262144L, 262144L + 5 * 2048L};
    for (long end : ends) {
        for (long back = -1; back <= 8; ++back) {
            for (unsigned bit : {0u, 3u, 7u}) {
                Case c;
                c.stream = stream;
                c.pre = static_cast<long>((end * 7 + back) % 2048);
                const long at = end - back - c.pre;
                c.stream[static_cast<size_t>(at)] ^= static_cast<uint8_t>(1u << bit);
                expect_same(c, "flip at " + std::to_string(end - back) + " bit " +
                                   std::to_string(bit) + " member at " + std::to_string(c.pre));
                if (HasFailure())
                    return;
            }
        }
    }
    for (long pre : {5L, 2043L}) {
        for (long csz : {262144L - pre - 3, 262144L - pre + 2, 100000L}) {
            Case c;
            c.stream = stream;
            c.pre = pre;
            c.csz = csz;
            expect_same(c, "csize " + std::to_string(csz) + " at " + std::to_string(pre));
        }
        Case c;
        c.stream = stream;
        c.pre = pre;
        c.room = 5 * 32768 + 77;
        expect_same(c, "room at " + std::to_string(pre));
    }
}

// Near the window's end the careful loop decodes, and there a block's end
// may fall too: with the member at every place of the first block, a
// block's end meets each input position of that stretch (the stream is
// some 70 KB: its first window ends in the 16th to 18th block).  The bytes
// a refill there takes show where decoding stops soon after it: at the
// stream's end, or at the window's end when the output bound lies before.
TEST(InflateFast, BlockEndsAtTheCarefulStretchBeforeTheWindowsEnd)
{
    Writer w;
    w.put(1, 1);
    w.put(1, 2);
    std::mt19937 rng(77);
    unsigned out = 0;
    while (out < 2 * WSIZE + 2000) {
        if (out < 8 || rng() % 6 != 0) {
            w.literal(static_cast<uint8_t>(rng()));
            ++out;
        } else {
            const unsigned len = 3 + rng() % 6;
            w.match(len, 1 + rng() % 8);
            out += len;
        }
    }
    w.symbol(256);
    Case c;
    c.stream = w.done();
    c.post = Bytes(4, 0);
    for (long pre = 0; pre < 2048; ++pre) {
        c.pre = pre;
        if (pre % 128 == 0) {
            c.room = OUT_UNBOUNDED;
            const Outcome o = expect_same(c, "at " + std::to_string(pre));
            ASSERT_EQ(o.result, 0);
            ASSERT_EQ(o.out.size(), out);
        }
        c.room = WSIZE - 1;
        expect_same(c, "bounded, at " + std::to_string(pre));
        if (HasFailure())
            return;
    }
}

// One decode state for member after member: a distance that reaches
// before a member's first byte copies zeros, whatever the members before
// it left in either half of the window (outputs of every length up to
// beyond a whole window).
TEST(InflateFast, EachMemberSeesZerosBeforeItsStart)
{
    member_harness h;
    auto decode = [&](const Bytes &stream) {
        FILE *in = std::tmpfile();
        FILE *out = std::tmpfile();
        EXPECT_TRUE(in != nullptr && out != nullptr);
        std::fwrite(stream.data(), 1, stream.size(), in);
        std::fflush(in);
        h.start(fileno(in), static_cast<long>(stream.size()), 8, 0, 0, fileno(out));
        EXPECT_EQ(seek_file_offset(member_input(h.ds), 0), 0);
        EXPECT_EQ(::inflate(h.ds), 0);
        Bytes got(static_cast<size_t>(lseek(fileno(out), 0, SEEK_END)));
        EXPECT_EQ(pread(fileno(out), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
        std::fclose(in);
        std::fclose(out);
        return got;
    };
    // Members before: literals only, or literals and a long match that
    // ends just short of the first half's end (the fast loop's copy then
    // writes past it while the half stays in the window); bytes after the
    // final block keep the fast loop going to there.
    struct Before {
        unsigned size;
        bool match_at_end;
    };
    for (const Before before : {Before{100, false}, Before{WSIZE - 1, false},
                                Before{WSIZE + 300, false}, Before{2 * WSIZE - 5, false},
                                Before{2 * WSIZE + 40, false}, Before{WSIZE - 4, true},
                                Before{WSIZE - 11, true}, Before{WSIZE - 1, true}}) {
        Writer f;
        f.put(1, 1);
        f.put(1, 2);
        const unsigned literals = before.match_at_end ? before.size - 258 : before.size;
        for (unsigned i = 0; i < literals; ++i)
            f.literal(static_cast<uint8_t>(0x80 | i));
        if (before.match_at_end)
            f.match(258, 1000);
        f.symbol(256);
        Bytes first = f.done();
        first.resize(first.size() + 64, 0);
        ASSERT_EQ(decode(first).size(), before.size);

        Writer w;
        w.put(1, 1);
        w.put(1, 2);
        w.literal('x');
        w.match(258, 32768);
        w.match(20, 4000);
        w.literal('y');
        w.symbol(256);
        Bytes expect(1 + 258 + 20 + 1, 0);
        expect.front() = 'x';
        expect.back() = 'y';
        EXPECT_TRUE(decode(w.done()) == expect) << "after " << before.size << " bytes";
    }
}

// Damaged streams: bits flipped in zlib's streams (headers with
// incomplete and over-subscribed codes, invalid lengths and distances,
// distance symbols 30 and 31, block types 3) and random bytes.
TEST(InflateFast, DamagedAndRandomStreams)
{
    const std::vector<Bytes> streams = zlib_streams();
    std::mt19937 rng(1313);
    for (int round = 0; round < 3000; ++round) {
        Case c;
        if (round % 5 == 4) {
            c.stream.resize(rng() % 3000);
            for (uint8_t &b : c.stream)
                b = static_cast<uint8_t>(rng());
        } else {
            c.stream = streams[rng() % streams.size()];
            if (c.stream.empty())
                continue;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                // Most flips in the first bytes, where the code tables are.
                const size_t span = rng() % 2 ? std::min<size_t>(c.stream.size(), 80) : c.stream.size();
                c.stream[rng() % span] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
        }
        c.pre = static_cast<long>(rng() % 2048);
        c.post = Bytes(rng() % 20, static_cast<uint8_t>(rng()));
        if (rng() % 4 == 0)
            c.room = rng() % 70000;
        expect_same(c, "round " + std::to_string(round));
        if (HasFailure())
            break;
    }
}

// ---------------------------------------------------------------- Deflate64

// The fixed code in Deflate64's meanings: length symbol 285 is 3 plus 16
// extra bits, distance symbols 30 and 31 are 32769 and 49153 plus 14.
struct Writer64 : Writer {
    // Lengths above 258 (and, with via_285, any length) take symbol 285.
    void match(unsigned len, unsigned dist, bool via_285 = false)
    {
        using namespace test_support;
        if (len > 258 || via_285) {
            symbol(285);
            put(len - 3, 16);
        } else {
            unsigned l = 27;
            while (len_base[l] > len)
                --l;
            symbol(257 + l);
            put(len - len_base[l], len_extra[l]);
        }
        if (dist > 32768) {
            const unsigned d = dist > 49152 ? 31 : 30;
            code(d, 5);
            put(dist - (d == 31 ? 49153 : 32769), 14);
        } else {
            unsigned d = 29;
            while (dist_base[d] > dist)
                --d;
            code(d, 5);
            put(dist - dist_base[d], dist_extra[d]);
        }
    }
};

// A final fixed block: `lead` pseudo-random literals, the matches, `tail`
// literals, the end-of-block code.
Bytes fixed_stream64(unsigned lead, const std::vector<std::pair<unsigned, unsigned>> &matches,
                     unsigned tail, bool via_285 = false)
{
    Writer64 w;
    w.put(1, 1);
    w.put(1, 2);
    uint32_t x = lead * 2654435761u + static_cast<unsigned>(matches.size());
    for (unsigned i = 0; i < lead; ++i) {
        x = x * 1103515245u + 12345u;
        w.literal(static_cast<uint8_t>(x >> 16));
    }
    for (const auto &[len, dist] : matches)
        w.match(len, dist, via_285);
    for (unsigned i = 0; i < tail; ++i)
        w.literal(static_cast<uint8_t>('a' + i % 26));
    w.symbol(256);
    return w.done();
}

// The Deflate64 test streams (an archiver's members).
std::vector<Bytes> deflate64_streams()
{
    std::vector<Bytes> v = zlib_streams("deflate64/deflate64-streams.deflates");
    EXPECT_EQ(v.size(), 4u);
    return v;
}

// Real Deflate64 streams (dynamic blocks, distances beyond 32 KiB) through both decoders with the member at places that put
// the input blocks' ends everywhere, cut short, bounded and damaged.
TEST(InflateFast, Deflate64StreamsAgreeWithTheReference)
{
    const std::vector<Bytes> streams = deflate64_streams();
    std::mt19937 rng(6464);
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::string name = "stream " + std::to_string(i);
        for (long pre : {0L, 5L, 1000L, 2041L, 2047L}) {
            Case c;
            c.stream = streams[i];
            c.pre = pre;
            c.post = Bytes(9, 0x77);
            const Outcome o = expect_same(c, name + " at " + std::to_string(pre), true);
            ASSERT_EQ(o.result, 0) << name;
        }
        const long n = static_cast<long>(streams[i].size());
        for (long csz : {n - 1, n - 9, n / 2, n + 3}) {
            Case c;
            c.stream = streams[i];
            c.csz = csz;
            c.pre = csz % 2048;
            expect_same(c, name + " csize " + std::to_string(csz), true);
        }
        for (uint64_t room : {uint64_t{0}, uint64_t{WSIZE}, uint64_t{3 * WSIZE + 5}}) {
            Case c;
            c.stream = streams[i];
            c.room = room;
            expect_same(c, name + " room " + std::to_string(room), true);
        }
        for (int round = 0; round < 60; ++round) {
            Case c;
            c.stream = streams[i];
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < flips; ++f) {
                const size_t span = rng() % 2 ? std::min<size_t>(c.stream.size(), 100) : c.stream.size();
                c.stream[rng() % span] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            c.pre = static_cast<long>(rng() % 2048);
            expect_same(c, name + " damaged, round " + std::to_string(round), true);
            if (HasFailure())
                return;
        }
    }
}

// Long matches and far distances where the fast loop hands over: a match
// that ends just before, at and after a piece's end (the fast loop leaves
// those to the careful one), the window's end where the writing goes round,
// lengths taken by symbol 285 whatever their size, distances of the two
// new symbols and the longest, 65536, which reaches the write position's
// own byte of the window's last round.
TEST(InflateFast, Deflate64LongMatchesAtThePiecesEnds)
{
    struct M {
        unsigned len;
        unsigned dist;
    };
    for (const M m : {M{259, 1}, M{300, 7}, M{1000, 16}, M{4000, 40000}, M{65538, 1},
                      M{65538, 65536}, M{40000, 49153}, M{258, 32769}, M{3, 65536}}) {
        for (unsigned lead : {65536u, 70000u}) {
            for (long end : {WSIZE - 1L, long{WSIZE}, WSIZE + 1L, 4L * WSIZE - 1, 4L * WSIZE,
                             4L * WSIZE + 1, 5L * WSIZE + 258}) {
                if (end < static_cast<long>(lead + m.len))
                    end += 6L * WSIZE;
                // The lead, then a filler match to bring the long one's end
                // to `end`, then the long one.
                const unsigned fill = static_cast<unsigned>(end) - lead - m.len;
                std::vector<std::pair<unsigned, unsigned>> matches;
                for (unsigned left = fill; left > 0;) {
                    unsigned l = left > 65538 ? 65538 : left;
                    if (l < 3)
                        break;
                    if (left - l > 0 && left - l < 3)
                        l -= 3;
                    matches.push_back({l, 777});
                    left -= l;
                }
                const unsigned lead_now = lead + fill -
                                          [&] {
                                              unsigned t = 0;
                                              for (auto &p : matches)
                                                  t += p.first;
                                              return t;
                                          }();
                matches.push_back({m.len, m.dist});
                // The tail keeps the fast loop going past the long match.
                for (bool via : {false, true}) {
                    Case c;
                    c.stream = fixed_stream64(lead_now, matches, 100, via);
                    const std::string what = "len " + std::to_string(m.len) + " dist " +
                                             std::to_string(m.dist) + " end " + std::to_string(end);
                    const Outcome o = expect_same(c, what, true);
                    ASSERT_EQ(o.result, 0) << what;
                    ASSERT_EQ(o.out.size(), static_cast<size_t>(end) + 100) << what;
                    c.room = static_cast<uint64_t>(end);
                    expect_same(c, what + " bounded", true);
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

// The member at every place of the first block against a stream whose
// matches need the refill before their distance: symbol 285 with 16 extra
// bits followed by the 14-bit distances, so that the block ends meet that
// refill at every offset.
TEST(InflateFast, Deflate64RefillBeforeTheDistanceAtEveryOffset)
{
    Writer64 w;
    w.put(1, 1);
    w.put(1, 2);
    for (unsigned i = 0; i < 2000; ++i)
        w.literal(static_cast<uint8_t>(i * 31 + i / 256));
    w.match(40000, 2000);
    for (unsigned i = 0; i < 700; ++i) {
        w.match(i % 3 ? 3 + i % 200 : 259 + i % 40 * 13, 33000 + i * 9, i % 2 == 0);
        w.match(3 + i % 7, 1 + i);
        w.literal(static_cast<uint8_t>(i));
    }
    w.symbol(256);
    Case c;
    c.stream = w.done();
    c.post = Bytes(4, 0);
    for (long pre = 0; pre < 2048; ++pre) {
        c.pre = pre;
        const Outcome o = expect_same(c, "at " + std::to_string(pre), true);
        ASSERT_EQ(o.result, 0);
        if (HasFailure())
            return;
    }
}

// Where the careful loop refills before a distance, the fast loop's count
// of the bytes taken must follow: seen where the member ends right after
// such a match, the end-of-block code decoded by the fast loop (the member
// declares bytes after its stream).  The literals before it put the bit
// count at every value.
TEST(InflateFast, Deflate64BytesTakenWhenAMemberEndsAfterTheRefill)
{
    for (unsigned lead = 0; lead < 64; ++lead) {
        for (unsigned dist : {1u, 2u, 4u, 33000u}) {
            for (unsigned len : {3u, 300u}) {
                Case c;
                c.stream = fixed_stream64(40 + lead, {{len, dist > 40 + lead ? 1 : dist}}, 0,
                                          true);
                c.csz = static_cast<long>(c.stream.size()) + 48;
                c.post = Bytes(48, 0x3c);
                expect_same(c, "lead " + std::to_string(lead) + " dist " + std::to_string(dist),
                            true);
                if (HasFailure())
                    return;
            }
        }
    }
}

// A distance before the member's first byte is invalid data in Deflate64,
// in the fast loop and the careful one, just after the window has been
// handed out and before it went round; once it has, every distance is
// history.  The same streams as deflate copy zeros as they always did.
TEST(InflateFast, Deflate64DistanceBeforeTheFirstByte)
{
    struct T {
        unsigned lead;
        unsigned dist;
        int want;
    };
    for (const T t : {T{0, 1, 1}, T{1, 2, 1}, T{100, 101, 1}, T{100, 100, 0},
                      T{WSIZE, WSIZE + 1, 1}, T{2 * WSIZE, 40000, 0}, T{40000, 40001, 1},
                      T{65535, 65536, 1}, T{65536, 65536, 0}, T{4 * WSIZE + 10, 65536, 0},
                      T{4 * WSIZE - 300, 65536, 0}}) {
        for (unsigned len : {3u, 258u, 5000u}) {
            Case c;
            c.stream = fixed_stream64(t.lead, {{len, t.dist}}, 100);
            const std::string what = "lead " + std::to_string(t.lead) + " dist " +
                                     std::to_string(t.dist) + " len " + std::to_string(len);
            const Outcome o = expect_same(c, what, true);
            EXPECT_EQ(o.result, t.want) << what;
            if (t.dist <= 32768 && len <= 258) {
                const Outcome plain = expect_same(c, what + " as deflate");
                EXPECT_EQ(plain.result, 0) << what;
            }
        }
    }
}

// One decode state for members of both formats in turn: Deflate64's window
// is made once and kept, and neither format sees what the other, or an
// earlier member of its own, left: deflate copies zeros before its start,
// Deflate64 refuses such a distance.
TEST(InflateFast, Deflate64AndDeflateMembersShareADecodeState)
{
    member_harness h;
    auto run = [&](const Bytes &stream, bool d64, Bytes *got) {
        FILE *in = std::tmpfile();
        FILE *out = std::tmpfile();
        EXPECT_TRUE(in != nullptr && out != nullptr);
        std::fwrite(stream.data(), 1, stream.size(), in);
        std::fflush(in);
        h.start(fileno(in), static_cast<long>(stream.size()), d64 ? 9 : 8, 0, 0, fileno(out));
        EXPECT_EQ(seek_file_offset(member_input(h.ds), 0), 0);
        const int r = ::inflate(h.ds, d64);
        got->resize(static_cast<size_t>(lseek(fileno(out), 0, SEEK_END)));
        EXPECT_EQ(pread(fileno(out), got->data(), got->size(), 0), static_cast<ssize_t>(got->size()));
        std::fclose(in);
        std::fclose(out);
        return r;
    };
    Bytes got;
    const Bytes big = fixed_stream64(3 * WSIZE + 100, {{65538, 65536}}, 3);
    ASSERT_EQ(run(big, true, &got), 0);
    ASSERT_EQ(got.size(), 3u * WSIZE + 100 + 65538 + 3);
    const decoder_memory *const window =
        h.ds.memory[static_cast<unsigned>(decoder_kind::deflate64)].get();
    ASSERT_NE(window, nullptr);

    // Deflate after it: zeros before the start.
    Bytes expect(1 + 258 + 1, 0);
    expect.front() = 'x';
    expect.back() = 'a';
    Writer w;
    w.put(1, 1);
    w.put(1, 2);
    w.literal('x');
    w.match(258, 30000);
    w.literal('a');
    w.symbol(256);
    ASSERT_EQ(run(w.done(), false, &got), 0);
    EXPECT_TRUE(got == expect);

    // Deflate64 again: the same window, and the earlier member's bytes out
    // of reach.
    EXPECT_EQ(run(fixed_stream64(10, {{20, 5000}}, 3), true, &got), 1);
    EXPECT_EQ(h.ds.memory[static_cast<unsigned>(decoder_kind::deflate64)].get(), window);
    ASSERT_EQ(run(fixed_stream64(5000, {{20, 5000}}, 3), true, &got), 0);
    EXPECT_EQ(got.size(), 5000u + 20 + 3);
}

}  // namespace
