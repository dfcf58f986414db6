// The library decoders (bzip2, LZMA, xz, zstd) behind their common push-style
// interface.  The streams in tests/data/streams were made by the methods'
// own command-line compressors from text.txt (the LZMA ones framed as a ZIP
// member's data: version, properties size, properties); each is fed whole,
// a byte at a time and in random pieces, into output buffers of one byte
// and of 64 KiB.  Damaged streams must end in the right kind of result,
// without a hang and without reading past what they were handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decode/stream_decoder.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes stream_file(const std::string &name)
{
    std::ifstream f(std::string(QELVO_TEST_DATA) + "/streams/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const bytes &original()
{
    static const bytes text = stream_file("text.txt");
    return text;
}

enum class feed { whole, bytewise, random_pieces };

struct outcome {
    stream_status status = stream_status::need_input;
    bool at_end = false;        // need_input came with the data's end: truncated
    bytes out;
    std::string reason;
    uint64_t wanted = 0;
    uint64_t stream_size = 0;
    uint64_t taken = 0;         // the bytes the decoder consumed, in all
};

// Feeds data to a decoder of the params until it stops for good, checking
// the contract of every call on the way.  out_cap bounds what is collected,
// so that a run on damaged data cannot grow without end.
outcome run_on(stream_decoder *d, const bytes &data, feed how, size_t out_size, unsigned seed = 1,
               size_t out_cap = size_t{1} << 24)
{
    outcome o;
    std::mt19937 random(seed);
    std::vector<uint8_t> buffer(out_size);
    size_t pos = 0;
    int idle = 0;
    bool ended = false;
    // Every call but a few takes or makes a byte: a bound on the calls
    // catches a decoder that goes round in circles.
    const size_t max_calls = 4 * (data.size() + out_cap / std::max<size_t>(out_size, 1)) + 64;
    for (size_t calls = 0;; ++calls) {
        if (calls > max_calls) {
            ADD_FAILURE() << "no end after " << calls << " calls";
            return o;
        }
        // Once the data's end was announced, the rest is handed in whole.
        size_t n = data.size() - pos;
        if (how == feed::bytewise && !ended)
            n = std::min<size_t>(n, 1);
        else if (how == feed::random_pieces && !ended)
            n = std::min<size_t>(n, random() % 300);
        const bool at_end = pos + n == data.size();
        ended = ended || at_end;
        // The piece is a copy of its own size: under ASan a read past it
        // is an overflow.
        bytes piece(data.begin() + pos, data.begin() + pos + n);
        const stream_step s = d->decode(piece.data(), piece.size(), at_end, buffer.data(), buffer.size());
        EXPECT_LE(s.consumed, n);
        EXPECT_LE(s.produced, out_size);
        pos += s.consumed;
        o.taken += s.consumed;
        o.out.insert(o.out.end(), buffer.begin(), buffer.begin() + s.produced);
        idle = s.consumed == 0 && s.produced == 0 ? idle + 1 : 0;
        if (idle > 2) {
            ADD_FAILURE() << "three calls without progress";
            return o;
        }
        o.status = s.status;
        if (s.status == stream_status::need_input) {
            EXPECT_EQ(s.consumed, n) << "need_input left input untaken";
            if (at_end) {
                o.at_end = true;
                return o;
            }
            continue;
        }
        if (s.status == stream_status::output_full) {
            EXPECT_EQ(s.produced, out_size);
            if (o.out.size() > out_cap)
                return o;
            continue;
        }
        // A final status stays, and takes nothing more.
        const stream_step again = d->decode(data.data() + pos, data.size() - pos, true,
                                            buffer.data(), buffer.size());
        EXPECT_EQ(again.status, s.status);
        EXPECT_EQ(again.consumed, 0u);
        EXPECT_EQ(again.produced, 0u);
        o.reason = d->reason();
        o.wanted = d->wanted();
        o.stream_size = d->stream_size();
        return o;
    }
}

outcome run(const stream_params &params, const bytes &data, feed how, size_t out_size,
            unsigned seed = 1, size_t out_cap = size_t{1} << 24)
{
    std::unique_ptr<stream_decoder> d = make_stream_decoder(params);
    EXPECT_NE(d, nullptr);
    if (!d)
        return outcome{};
    return run_on(d.get(), data, how, out_size, seed, out_cap);
}

stream_params params_of(uint16_t method, uint16_t flags = 0, uint64_t declared = 0, uint64_t limit = 0)
{
    stream_params p;
    p.method = method;
    p.flags = flags;
    p.declared_size = declared ? declared : original().size();
    p.memory_limit = limit;
    return p;
}

constexpr uint16_t BZIP2 = 12, LZMA = 14, ZSTD_OLD = 20, ZSTD = 93, XZ = 95;
constexpr uint16_t END_MARKER = 0x0002;

#define NEED_METHOD(m)                                                   \
    do {                                                                 \
        if (!stream_method_built_in(m))                                  \
            GTEST_SKIP() << "method " << (m) << " not built in";        \
    } while (0)

// ---------------------------------------------------------------- the factory

TEST(StreamDecoders, FactoryKnowsTheMethodsBuiltIn)
{
    EXPECT_EQ(stream_method_built_in(BZIP2), bool(QELVO_HAVE_BZIP2));
    EXPECT_EQ(stream_method_built_in(LZMA), bool(QELVO_HAVE_LZMA));
    EXPECT_EQ(stream_method_built_in(XZ), bool(QELVO_HAVE_LZMA));
    EXPECT_EQ(stream_method_built_in(ZSTD), bool(QELVO_HAVE_ZSTD));
    EXPECT_EQ(stream_method_built_in(ZSTD_OLD), bool(QELVO_HAVE_ZSTD));
    for (uint16_t m : {BZIP2, LZMA, ZSTD_OLD, ZSTD, XZ})
        EXPECT_EQ(make_stream_decoder(params_of(m)) != nullptr, stream_method_built_in(m)) << m;
    // Not theirs: the methods of our own decoders, and the ones not read.
    for (uint16_t m : {0, 1, 6, 8, 9, 96, 97, 98, 99, 0xFFFF}) {
        EXPECT_FALSE(stream_method_built_in(m)) << m;
        EXPECT_EQ(make_stream_decoder(params_of(m)), nullptr) << m;
    }
}

TEST(StreamDecoders, EachNamesItsMethod)
{
    const std::pair<uint16_t, const char *> names[] = {
        {BZIP2, "bzip2"}, {LZMA, "LZMA"}, {XZ, "xz"}, {ZSTD, "zstd"}, {ZSTD_OLD, "zstd"}};
    for (const auto &[m, name] : names)
        if (auto d = make_stream_decoder(params_of(m))) {
            EXPECT_STREQ(d->name(), name);
        }
}

// ---------------------------------------------------------------- good streams

struct good_stream {
    const char *what;
    uint16_t method;
    uint16_t flags;
    const char *file;
};

const good_stream good_streams[] = {
    {"bzip2", BZIP2, 0, "text.bz2"},
    {"xz", XZ, 0, "text.xz"},
    {"xz three streams with padding", XZ, 0, "text-streams.xz"},
    {"LZMA with end marker", LZMA, END_MARKER, "text-marker.lzma"},
    {"LZMA ended by size", LZMA, 0, "text-sized.lzma"},
    {"zstd with checksum", ZSTD, 0, "text.zst"},
    {"zstd without checksum, old number", ZSTD_OLD, 0, "text-nocheck.zst"},
    {"zstd three frames", ZSTD, 0, "text-frames.zst"},
    {"zstd skippable frames", ZSTD, 0, "text-skippable.zst"},
};

struct feeding {
    const char *what;
    feed how;
    size_t out_size;
};

const feeding feedings[] = {
    {"whole into 64 KiB", feed::whole, 65536},
    {"whole into 1 byte", feed::whole, 1},
    {"bytewise into 64 KiB", feed::bytewise, 65536},
    {"bytewise into 1 byte", feed::bytewise, 1},
    {"random pieces into 64 KiB", feed::random_pieces, 65536},
    {"random pieces into 1 byte", feed::random_pieces, 1},
    {"random pieces into 7 bytes", feed::random_pieces, 7},
};

class GoodStream : public ::testing::TestWithParam<std::tuple<good_stream, feeding>> {};

TEST_P(GoodStream, DecodesToTheOriginalAndTakesItAll)
{
    const auto &[g, f] = GetParam();
    NEED_METHOD(g.method);
    const bytes data = stream_file(g.file);
    for (unsigned seed = 1; seed <= (f.how == feed::random_pieces ? 4u : 1u); ++seed) {
        outcome o = run(params_of(g.method, g.flags), data, f.how, f.out_size, seed);
        EXPECT_EQ(o.status, stream_status::stream_end) << o.reason;
        EXPECT_TRUE(o.out == original()) << o.out.size() << " bytes out";
        EXPECT_EQ(o.stream_size, data.size());
        EXPECT_EQ(o.taken, data.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GoodStream, ::testing::Combine(::testing::ValuesIn(good_streams), ::testing::ValuesIn(feedings)),
    [](const ::testing::TestParamInfo<GoodStream::ParamType> &info) {
        return test_support::case_name(info.index,
                                       {std::get<0>(info.param).what, std::get<1>(info.param).what});
    });

// ---------------------------------------------------------------- damaged and odd streams

enum class expect {
    truncated,      // need_input at the data's end
    damaged,
    bound,          // memory_bound
    trailing,       // stream_end with bytes after the stream
    decodes,        // stream_end, the original out, the whole data taken
};

struct odd_stream {
    const char *what;
    uint16_t method;
    uint16_t flags;
    const char *file;
    // The change made to the file's bytes.
    void (*change)(bytes &);
    expect result;
    uint64_t declared = 0;          // 0: the original's size
    uint64_t limit = 0;
    uint64_t wanted = 0;            // for bound: the size the decoder names
    size_t trailing = 0;            // for trailing: the bytes after the stream
};

void unchanged(bytes &) {}
void cut_half(bytes &b) { b.resize(b.size() / 2); }
void cut_last(bytes &b) { b.pop_back(); }
void cut_to_3(bytes &b) { b.resize(3); }
void emptied(bytes &b) { b.clear(); }
void add_garbage(bytes &b)
{
    static const char g[] = "garbage!";
    b.insert(b.end(), g, g + 8);
}
void add_3_zeros(bytes &b) { b.insert(b.end(), 3, 0); }
void add_4_zeros(bytes &b) { b.insert(b.end(), 4, 0); }
void add_magic_start(bytes &b)
{
    // The first bytes of another stream's magic, then nothing.
    const bytes head(b.begin(), b.begin() + 3);
    b.insert(b.end(), head.begin(), head.end());
}
void text_instead(bytes &b)
{
    static const char t[] = "This is plain text, not a compressed stream at all.";
    b.assign(t, t + sizeof t - 1);
}
// LZMA: the ZIP header's properties size, its lc/lp/pb byte and dictionary.
void props_size_6(bytes &b) { b[2] = 6; }
void bad_lclppb(bytes &b) { b[4] = 225; }
void dictionary_1536m(bytes &b)
{
    const uint32_t d = 3u << 29;
    std::memcpy(&b[5], &d, 4);
}
// bzip2: a block size digit that is not one.
void level_0(bytes &b) { b[3] = '0'; }

const odd_stream odd_streams[] = {
    // Truncated: at the data's end the decoder still wants input.
    {"bzip2 cut in half", BZIP2, 0, "text.bz2", cut_half, expect::truncated},
    {"bzip2 last byte gone", BZIP2, 0, "text.bz2", cut_last, expect::truncated},
    {"bzip2 header cut", BZIP2, 0, "text.bz2", cut_to_3, expect::truncated},
    {"xz cut in half", XZ, 0, "text.xz", cut_half, expect::truncated},
    {"xz last byte gone", XZ, 0, "text.xz", cut_last, expect::truncated},
    {"LZMA marker cut in half", LZMA, END_MARKER, "text-marker.lzma", cut_half, expect::truncated},
    {"LZMA marker last byte gone", LZMA, END_MARKER, "text-marker.lzma", cut_last, expect::truncated},
    {"LZMA sized cut in half", LZMA, 0, "text-sized.lzma", cut_half, expect::truncated},
    {"LZMA header cut", LZMA, 0, "text-sized.lzma", cut_to_3, expect::truncated},
    {"zstd cut in half", ZSTD, 0, "text.zst", cut_half, expect::truncated},
    {"zstd last byte gone", ZSTD, 0, "text.zst", cut_last, expect::truncated},
    {"zstd magic cut", ZSTD, 0, "text.zst", cut_to_3, expect::truncated},
    {"zstd empty", ZSTD, 0, "text.zst", emptied, expect::truncated},
    {"xz empty", XZ, 0, "text.xz", emptied, expect::truncated},
    {"bzip2 empty", BZIP2, 0, "text.bz2", emptied, expect::truncated},
    // A declared size longer than the data: the decoder waits for more.
    {"LZMA sized, size too long", LZMA, 0, "text-sized.lzma", unchanged, expect::truncated, 10543},
    // Not the method's data at all.
    {"bzip2 of text", BZIP2, 0, "text.bz2", text_instead, expect::damaged},
    {"bzip2 block size 0", BZIP2, 0, "text.bz2", level_0, expect::damaged},
    {"xz of text", XZ, 0, "text.xz", text_instead, expect::damaged},
    {"zstd of text", ZSTD, 0, "text.zst", text_instead, expect::damaged},
    {"LZMA properties size 6", LZMA, 0, "text-sized.lzma", props_size_6, expect::damaged},
    {"LZMA lc/lp/pb past 224", LZMA, END_MARKER, "text-marker.lzma", bad_lclppb, expect::damaged},
    {"LZMA sized, size too short", LZMA, 0, "text-sized.lzma", unchanged, expect::damaged, 10000},
    // Bytes after the stream are the caller's to judge.
    {"bzip2 trailing garbage", BZIP2, 0, "text.bz2", add_garbage, expect::trailing, 0, 0, 0, 8},
    {"xz trailing garbage", XZ, 0, "text.xz", add_garbage, expect::trailing, 0, 0, 0, 8},
    {"xz padding not a multiple of 4", XZ, 0, "text.xz", add_3_zeros, expect::trailing, 0, 0, 0, 3},
    {"xz padding of 4", XZ, 0, "text.xz", add_4_zeros, expect::trailing, 0, 0, 0, 0},
    {"xz half a magic", XZ, 0, "text.xz", add_magic_start, expect::trailing, 0, 0, 0, 3},
    {"LZMA marker trailing garbage", LZMA, END_MARKER, "text-marker.lzma", add_garbage,
     expect::trailing, 0, 0, 0, 8},
    {"LZMA sized trailing garbage", LZMA, 0, "text-sized.lzma", add_garbage, expect::trailing, 0, 0, 0, 8},
    {"zstd trailing garbage", ZSTD, 0, "text.zst", add_garbage, expect::trailing, 0, 0, 0, 8},
    {"zstd trailing 3 zeros", ZSTD, 0, "text.zst", add_3_zeros, expect::trailing, 0, 0, 0, 3},
    {"zstd half a magic", ZSTD, 0, "text.zst", add_magic_start, expect::trailing, 0, 0, 0, 3},
    // Dictionaries and windows past the bound, or past the caller's limit,
    // are refused with their size.
    {"xz dictionary 1.5 GiB", XZ, 0, "dictionary-past-bound.xz", unchanged, expect::bound, 0, 0, 3u << 29},
    {"LZMA marker dictionary 1.5 GiB", LZMA, END_MARKER, "text-marker.lzma", dictionary_1536m,
     expect::bound, 0, 0, 3u << 29},
    {"zstd window 2 GiB", ZSTD, 0, "big-window.zst", unchanged, expect::bound, 0, 0, uint64_t{1} << 31},
    {"zstd window past a 4 KiB limit", ZSTD, 0, "text.zst", unchanged, expect::bound, 0, 4096, 10542},
    {"xz dictionary past a 1 MiB limit", XZ, 0, "text.xz", unchanged, expect::bound, 0, 1 << 20, 8 << 20},
    {"LZMA dictionary past a 32 KiB limit", LZMA, END_MARKER, "text-marker.lzma", unchanged, expect::bound,
     0, 32768, 65536},
    {"bzip2 blocks past a 1 MB limit", BZIP2, 0, "text.bz2", unchanged, expect::bound, 0, 1000000, 0},
    // What fits decodes: a size-ended member needs no more dictionary than
    // its size, and bzip2 takes its small mode under a tighter limit.
    {"LZMA sized dictionary 1.5 GiB", LZMA, 0, "text-sized.lzma", dictionary_1536m, expect::decodes},
    {"bzip2 in its small mode", BZIP2, 0, "text.bz2", unchanged, expect::decodes, 0, 3000000},
    {"zstd window within a 16 KiB limit", ZSTD, 0, "text.zst", unchanged, expect::decodes, 0, 16384},
};

class OddStream : public ::testing::TestWithParam<std::tuple<odd_stream, feeding>> {};

TEST_P(OddStream, EndsInTheRightKindOfResult)
{
    const auto &[c, f] = GetParam();
    NEED_METHOD(c.method);
    bytes data = stream_file(c.file);
    const size_t file_size = data.size();
    c.change(data);
    outcome o = run(params_of(c.method, c.flags, c.declared, c.limit), data, f.how, f.out_size);
    EXPECT_LE(o.out.size(), original().size());
    EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), original().begin()))
        << "output that is not the original's beginning";
    switch (c.result) {
    case expect::truncated:
        EXPECT_EQ(o.status, stream_status::need_input) << o.reason;
        EXPECT_TRUE(o.at_end);
        break;
    case expect::damaged:
        EXPECT_EQ(o.status, stream_status::damaged);
        EXPECT_STRNE(o.reason.c_str(), "");
        break;
    case expect::bound:
        EXPECT_EQ(o.status, stream_status::memory_bound);
        EXPECT_TRUE(o.out.empty());
        if (c.wanted) {
            // Named as it is, give or take the library's own state.
            EXPECT_GE(o.wanted, c.wanted);
            EXPECT_LT(o.wanted, c.wanted + (uint64_t{2} << 20));
        } else {
            EXPECT_GT(o.wanted, c.limit);
        }
        break;
    case expect::trailing:
        EXPECT_EQ(o.status, stream_status::stream_end) << o.reason;
        EXPECT_TRUE(o.out == original());
        EXPECT_EQ(o.stream_size, data.size() - c.trailing);
        EXPECT_GE(o.stream_size, file_size);
        break;
    case expect::decodes:
        EXPECT_EQ(o.status, stream_status::stream_end) << o.reason;
        EXPECT_TRUE(o.out == original());
        EXPECT_EQ(o.stream_size, data.size());
        break;
    }
}

const feeding odd_feedings[] = {
    {"whole", feed::whole, 65536},
    {"bytewise into 1 byte", feed::bytewise, 1},
    {"random pieces", feed::random_pieces, 100},
};

INSTANTIATE_TEST_SUITE_P(
    Streams, OddStream, ::testing::Combine(::testing::ValuesIn(odd_streams), ::testing::ValuesIn(odd_feedings)),
    [](const ::testing::TestParamInfo<OddStream::ParamType> &info) {
        return test_support::case_name(info.index,
                                       {std::get<0>(info.param).what, std::get<1>(info.param).what});
    });

// ---------------------------------------------------------------- bit flips

// Streams with an integrity check never end with the wrong data; the others
// end somehow, without a hang, and the size-ended LZMA never writes more
// than its size.
TEST(StreamDecoders, BitFlipsNeverPassAsTheOriginal)
{
    for (const good_stream &g : good_streams) {
        if (!stream_method_built_in(g.method))
            continue;
        SCOPED_TRACE(g.what);
        const bytes data = stream_file(g.file);
        const bool checked = std::strcmp(g.file, "text-nocheck.zst") != 0 && g.method != LZMA;
        for (size_t at = 0; at < data.size(); at += 37) {
            for (unsigned bit : {0u, 5u}) {
                bytes flipped = data;
                flipped[at] ^= static_cast<uint8_t>(1u << bit);
                outcome o = run(params_of(g.method, g.flags), flipped, feed::whole, 4096, 1,
                                size_t{1} << 22);
                if (g.method == LZMA && !(g.flags & END_MARKER)) {
                    EXPECT_LE(o.out.size(), original().size()) << "flip at " << at;
                }
                if (checked && o.status == stream_status::stream_end && o.stream_size == flipped.size()) {
                    EXPECT_TRUE(o.out == original()) << "flip at " << at << " passed";
                }
            }
        }
    }
}

// No decoder keeps a pointer into the caller's buffers between calls.
TEST(StreamDecoders, ReusedBuffersGiveTheSameOutput)
{
    for (const good_stream &g : good_streams) {
        if (!stream_method_built_in(g.method))
            continue;
        SCOPED_TRACE(g.what);
        const bytes data = stream_file(g.file);
        auto d = make_stream_decoder(params_of(g.method, g.flags));
        ASSERT_NE(d, nullptr);
        // One buffer for every piece, overwritten with junk after each call:
        // a decoder that kept a pointer into it would decode the junk.
        std::vector<uint8_t> piece(64), out(512), result;
        size_t pos = 0;
        stream_step s{};
        for (int calls = 0; calls < 100000; ++calls) {
            const size_t n = std::min(piece.size(), data.size() - pos);
            std::copy(data.begin() + pos, data.begin() + pos + n, piece.begin());
            s = d->decode(piece.data(), n, pos + n == data.size(), out.data(), out.size());
            pos += s.consumed;
            result.insert(result.end(), out.begin(), out.begin() + s.produced);
            std::fill(piece.begin(), piece.end(), 0xA5);
            if (s.status != stream_status::need_input && s.status != stream_status::output_full)
                break;
            if (s.status == stream_status::need_input && pos == data.size())
                break;
        }
        EXPECT_EQ(s.status, stream_status::stream_end);
        EXPECT_TRUE(result == original());
    }
}

// A decoder restarted for the next member decodes it as a new one: after a
// whole stream, after damaged data, after a refusal at the memory bound,
// and with the next member's own flags, size and limit.
TEST(StreamDecoders, RestartedDecoderIsAsNew)
{
    struct before {
        const char *what;
        void (*change)(bytes &);
        uint64_t limit;
    };
    const before befores[] = {
        {"whole", unchanged, 0},
        {"cut in half", cut_half, 0},
        {"plain text", text_instead, 0},
        {"refused at a 4 KiB limit", unchanged, 4096},
    };
    for (const good_stream &g : good_streams) {
        if (!stream_method_built_in(g.method))
            continue;
        const bytes data = stream_file(g.file);
        for (const before &b : befores) {
            SCOPED_TRACE(std::string(g.what) + ", after " + b.what);
            bytes first = data;
            b.change(first);
            // The first member's declared size and flags differ from the next one's.
            auto d = make_stream_decoder(params_of(g.method, g.flags ^ END_MARKER, 100, b.limit));
            ASSERT_NE(d, nullptr);
            run_on(d.get(), first, feed::whole, 4096);
            for (int again = 0; again < 2; ++again) {
                d->restart(params_of(g.method, g.flags));
                const outcome o = run_on(d.get(), data, feed::random_pieces, 700, 3 + again);
                EXPECT_EQ(o.status, stream_status::stream_end);
                EXPECT_TRUE(o.out == original());
                EXPECT_EQ(o.taken, data.size());
            }
        }
    }
}

// What a member's first bytes say its decoder needs, before any decoder is
// made: the driver decides by it who decodes the member.
TEST(StreamDecoders, MemoryAskedByTheHeader)
{
    struct asked {
        const char *what;
        uint16_t method;
        uint16_t flags;
        const char *file;
        void (*change)(bytes &);
        size_t keep;                // the first bytes handed in (0: all)
        uint64_t declared;
        uint64_t want;
    };
    const asked cases[] = {
        {"bzip2 level 9", BZIP2, 0, "text.bz2", unchanged, 0, 0, 100000 + 9 * 400000},
        {"bzip2 header cut", BZIP2, 0, "text.bz2", unchanged, 3, 0, 0},
        {"bzip2 level 0", BZIP2, 0, "text.bz2", level_0, 0, 0, 0},
        {"LZMA marker 1.5 GiB", LZMA, END_MARKER, "text-marker.lzma", dictionary_1536m, 9, 0, 3u << 29},
        // Ended by its size, it reaches back no further than the size.
        {"LZMA sized 1.5 GiB", LZMA, 0, "text-sized.lzma", dictionary_1536m, 0, 10000, 10000},
        {"LZMA header cut", LZMA, END_MARKER, "text-marker.lzma", unchanged, 8, 0, 0},
        {"xz 1.5 GiB", XZ, 0, "dictionary-past-bound.xz", unchanged, 0, 0, 3u << 29},
        {"xz 8 MiB", XZ, 0, "text.xz", unchanged, 0, 0, 8u << 20},
        {"xz block header cut", XZ, 0, "text.xz", unchanged, 14, 0, 0},
        {"zstd 2 GiB", ZSTD, 0, "big-window.zst", unchanged, 0, 0, uint64_t{1} << 31},
        // The first frame is one segment: its window is its content size.
        {"zstd past skippable frames", ZSTD, 0, "text-skippable.zst", unchanged, 0, 0, 4000},
        {"zstd not a frame", ZSTD, 0, "text.zst", text_instead, 0, 0, 0},
        {"stored is not asked", 0, 0, "text.zst", unchanged, 0, 0, 0},
    };
    for (const asked &c : cases) {
        if (c.method && !stream_method_built_in(c.method))
            continue;
        SCOPED_TRACE(c.what);
        bytes data = stream_file(c.file);
        c.change(data);
        if (c.keep)
            data.resize(c.keep);
        // An exact copy: a look past the bytes handed in is an overflow.
        const bytes copy(data);
        EXPECT_EQ(stream_memory_asked(params_of(c.method, c.flags, c.declared), copy.data(), copy.size()),
                  c.want);
    }
}

}  // namespace
