// bzip2 members by blocks: the search for the magics at every bit position,
// a block framed as a stream of its own, and the member decoded on threads
// where a magic that is no block's start cuts a block in two (which no
// compressor can be made to write: the magic inside a block's data is
// planted here at the search's level).
#include <gtest/gtest.h>

#include "decode/stream_methods.h"

#if QELVO_HAVE_BZIP2

#include <bzlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../decode_harness.h"
#include "decode/bzip2_blocks.h"
#include "decode/member_map.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace bzip2_blocks;

// Sets the n bits at bit position at (the most significant bit first).
void put_bits(Bytes &b, uint64_t at, uint64_t v, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        const uint64_t bit = at + i;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit & 7));
        if ((v >> (n - 1 - i)) & 1)
            b[bit >> 3] |= mask;
        else
            b[bit >> 3] &= static_cast<uint8_t>(~mask);
    }
}

Bytes text(size_t n, unsigned seed)
{
    static const char *const words[] = {"block", "magic", "stream", "of", "pi", "the", "bits",
                                        "root", "crc", "frame", "a", "threads"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        for (const char *c = words[rng() % 12]; *c; ++c)
            out.push_back(static_cast<uint8_t>(*c));
        out.push_back(rng() % 7 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

Bytes compress(const Bytes &data, int level)
{
    Bytes out(data.size() + data.size() / 50 + 1000);
    unsigned n = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &n,
                                       const_cast<char *>(reinterpret_cast<const char *>(data.data())),
                                       static_cast<unsigned>(data.size()), level, 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}

Bytes decompress(const Bytes &stream, size_t most, int *result)
{
    Bytes out(most);
    unsigned n = static_cast<unsigned>(most);
    *result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out.data()), &n,
                                         const_cast<char *>(reinterpret_cast<const char *>(stream.data())),
                                         static_cast<unsigned>(stream.size()), 0, 0);
    out.resize(n);
    return out;
}

std::vector<magic> all_magics(const Bytes &s)
{
    std::vector<magic> found;
    magic m;
    for (uint64_t from = 0; find_magic(s.data(), s.size(), from, ~uint64_t{0}, m); from = m.bit + 1)
        found.push_back(m);
    return found;
}

TEST(Bzip2Blocks, MagicsAreFoundAtEveryBitPosition)
{
    for (unsigned shift = 0; shift < 8; ++shift) {
        for (const uint64_t value : {BLOCK_MAGIC, END_MAGIC}) {
            Bytes b(40, 0xA5);
            const uint64_t at = 8 * 17 + shift;
            put_bits(b, at, value, MAGIC_BITS);
            magic m;
            ASSERT_TRUE(find_magic(b.data(), b.size(), 0, ~uint64_t{0}, m)) << shift;
            EXPECT_EQ(m.bit, at);
            EXPECT_EQ(m.end, value == END_MAGIC);
            // Not before from, not at or past limit.
            EXPECT_FALSE(find_magic(b.data(), b.size(), at + 1, ~uint64_t{0}, m));
            EXPECT_FALSE(find_magic(b.data(), b.size(), 0, at, m));
            EXPECT_TRUE(find_magic(b.data(), b.size(), at, at + 1, m));
        }
    }
    // At the data's very start and end; a magic cut by the end is none.
    Bytes b(6);
    put_bits(b, 0, BLOCK_MAGIC, MAGIC_BITS);
    magic m;
    EXPECT_TRUE(find_magic(b.data(), b.size(), 0, ~uint64_t{0}, m));
    EXPECT_EQ(m.bit, 0u);
    Bytes c(12, 0);
    put_bits(c, 12 * 8 - 48, END_MAGIC, MAGIC_BITS);
    EXPECT_TRUE(find_magic(c.data(), c.size(), 0, ~uint64_t{0}, m));
    EXPECT_EQ(m.bit, 12u * 8 - 48);
    Bytes d(c.begin(), c.end() - 1);
    EXPECT_FALSE(find_magic(d.data(), d.size(), 0, ~uint64_t{0}, m));
}

TEST(Bzip2Blocks, EachBlockFramedAloneDecodesToItsPart)
{
    // Blocks of 100 kB: the text's blocks at bit positions of every kind.
    const Bytes data = text(700000, 1);
    const Bytes s = compress(data, 1);
    const std::vector<magic> found = all_magics(s);
    ASSERT_GE(found.size(), 8u);
    EXPECT_EQ(found.front().bit, HEAD_BITS);
    ASSERT_TRUE(found.back().end);
    Bytes joined;
    Bytes frame;
    for (size_t k = 0; k + 1 < found.size(); ++k) {
        frame_block(s.data(), s.size(), found[k].bit, found[k + 1].bit, s[3], frame);
        int r = 0;
        const Bytes part = decompress(frame, 200000, &r);
        ASSERT_EQ(r, BZ_OK) << k;
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(joined == data);
    // A block framed short of its end does not decode.
    frame_block(s.data(), s.size(), found[1].bit, found[2].bit - 8, s[3], frame);
    int r = 0;
    decompress(frame, 200000, &r);
    EXPECT_NE(r, BZ_OK);
}

struct Outcome {
    bool threaded = false;
    uint64_t skip = 0;
    stream_outcome o{};
    uint32_t crc = 0;
    uint64_t room = 0;
    int overrun = 0;
    Bytes out;
};

// A finder that also reports a block magic at fake_bit: a magic by chance
// inside the block that holds it.
uint64_t fake_bit = 0;
bool with_false_magic(const uint8_t *data, size_t size, uint64_t from, uint64_t limit, magic &m)
{
    const bool real = find_magic(data, size, from, limit, m);
    if (fake_bit >= from && fake_bit < limit && (!real || fake_bit < m.bit)) {
        m.bit = fake_bit;
        m.end = false;
        return true;
    }
    return real;
}

// The member as the program runs it: by blocks, then serially from where
// that left off.  threads 0: serially only.
Outcome run_member(const Bytes &stream, uint64_t usize, bool to_file, int threads,
                   magic_finder find)
{
    FILE *in = std::tmpfile();
    FILE *out = std::tmpfile();
    EXPECT_TRUE(in && out);
    EXPECT_EQ(std::fwrite(stream.data(), 1, stream.size(), in), stream.size());
    std::fflush(in);
    member_harness h;
    h.start(fileno(in), static_cast<long>(stream.size()), 12, 0, static_cast<long>(usize),
            to_file ? fileno(out) : -1);
    h.ds.out_room = usize;
    Outcome o;
    if (threads > 0) {
        member_map map(h.ds);
        EXPECT_TRUE(map);
        o.threaded = decode_bzip2_blocks(h.ds, map, threads, &o.o, find);
    }
    o.skip = h.ds.out_skip;
    if (!o.threaded)
        o.o = decode_stream_member(h.ds);
    o.crc = h.ds.crc32val;
    o.room = h.ds.out_room;
    o.overrun = h.ds.out_overrun;
    std::fflush(out);
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;)
        o.out.push_back(static_cast<uint8_t>(c));
    std::fclose(out);
    std::fclose(in);
    return o;
}

TEST(Bzip2Blocks, AMagicInsideABlockLeavesTheRestToTheSerialDecoder)
{
    const Bytes data = text(900000, 2);
    const Bytes s = compress(data, 1);
    const std::vector<magic> found = all_magics(s);
    ASSERT_GE(found.size(), 10u);
    for (bool to_file : {false, true}) {
        const Outcome serial = run_member(s, data.size(), to_file, 0, find_magic);
        ASSERT_EQ(serial.o.status, stream_status::stream_end);
        if (to_file) {
            ASSERT_TRUE(serial.out == data);
        }
        // Without a false magic the blocks decode it all.
        const Outcome whole = run_member(s, data.size(), to_file, 3, find_magic);
        EXPECT_TRUE(whole.threaded);
        EXPECT_EQ(whole.crc, serial.crc);
        EXPECT_EQ(whole.room, 0u);
        EXPECT_TRUE(whole.out == serial.out);
        // A false magic in the first block, in the middle one and in the
        // last, at an odd bit: the serial decoder takes over, and what it
        // makes is the whole data, once.
        for (size_t k : {size_t{0}, found.size() / 2, found.size() - 2}) {
            fake_bit = (found[k].bit + found[k + 1].bit) / 2 | 5;
            const Outcome cut = run_member(s, data.size(), to_file, 3, with_false_magic);
            EXPECT_FALSE(cut.threaded) << k;
            EXPECT_EQ(cut.o.status, stream_status::stream_end) << k;
            EXPECT_EQ(cut.crc, serial.crc) << k;
            EXPECT_EQ(cut.room, 0u) << k;
            EXPECT_TRUE(cut.out == serial.out) << k << ": " << cut.out.size();
            // What went out before the false magic was not written again.
            if (to_file && k > 0) {
                EXPECT_GT(cut.skip, 0u) << k;
            }
            if (!to_file) {
                EXPECT_EQ(cut.skip, 0u) << k;
            }
        }
    }
}

TEST(Bzip2Blocks, TheDeclaredSizeStopsTheOutputAsInTheSerialRun)
{
    const Bytes data = text(500000, 3);
    const Bytes s = compress(data, 1);
    for (bool to_file : {false, true}) {
        for (uint64_t usize : {uint64_t{1000}, uint64_t{250000}, uint64_t{499999}}) {
            const Outcome serial = run_member(s, usize, to_file, 0, find_magic);
            const Outcome got = run_member(s, usize, to_file, 4, find_magic);
            EXPECT_EQ(got.o.status, serial.o.status) << usize;
            EXPECT_EQ(got.crc, serial.crc) << usize;
            EXPECT_EQ(got.room, serial.room) << usize;
            EXPECT_EQ(got.overrun, serial.overrun) << usize;
            EXPECT_EQ(serial.overrun, 1) << usize;
            EXPECT_TRUE(got.out == serial.out) << usize << ": " << got.out.size();
        }
    }
}

}  // namespace

#endif
