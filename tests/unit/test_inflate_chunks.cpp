// The chunked decoding of a member against the serial decoder: the joined
// CRC-32, the block-start search, and Deflate64 members decoded in chunks
// of a few bytes, whole and damaged, tested and written out, at the
// decoder's own level.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../decode_harness.h"
#include "decode/crc32.h"
#include "decode/inflate_chunks.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const std::string &path)
{
    Bytes b;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;)
            b.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return b;
}

TEST(ChunkedInflate, JoinedCrcIsTheCrcOfTheWhole)
{
    std::mt19937 rng(27);
    Bytes data(300000);
    for (uint8_t &c : data)
        c = static_cast<uint8_t>(rng());
    const uint32_t whole = crc32_update(0xFFFFFFFFu, data.data(), data.size());
    for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{123457},
                         data.size() - 1, data.size()}) {
        const uint32_t a = crc32_update(0xFFFFFFFFu, data.data(), split);
        const uint32_t b = crc32_update(0, data.data() + split, data.size() - split);
        EXPECT_EQ(chunked_inflate::crc32_join(a, b, data.size() - split), whole) << split;
    }
    // Three pieces joined one after another.
    const uint32_t a = crc32_update(0xFFFFFFFFu, data.data(), 1000);
    const uint32_t b = crc32_update(0, data.data() + 1000, 2000);
    const uint32_t c = crc32_update(0, data.data() + 3000, data.size() - 3000);
    EXPECT_EQ(chunked_inflate::crc32_join(chunked_inflate::crc32_join(a, b, 2000), c,
                                          data.size() - 3000),
              whole);
}

// The chunks' search tests 32 positions at a time with masks; it must
// find every position the test of one position takes, in order, from any
// start to any end: on random bytes, on bytes mostly zero (padding and
// header bits that pass), on nibbles (counts and lengths in range), and
// with stored lengths and their complements put in after a few zero bits.
TEST(ChunkedInflate, SearchFindsWhatThePositionTestTakes)
{
    std::mt19937_64 rng(27);
    size_t found = 0;
    for (int trial = 0; trial < 800; ++trial) {
        Bytes d(16 + rng() % 3000);
        for (uint8_t &x : d)
            x = static_cast<uint8_t>(rng());
        switch (trial % 4) {
        case 1:
            for (uint8_t &x : d)
                if (rng() % 3 != 0)
                    x = 0;
            break;
        case 2:
            for (size_t i = 1; i + 4 < d.size(); i += 1 + rng() % 40) {
                const uint16_t len = static_cast<uint16_t>(rng());
                d[i - 1] &= static_cast<uint8_t>(0xff >> (rng() % 9));
                d[i] = static_cast<uint8_t>(len);
                d[i + 1] = static_cast<uint8_t>(len >> 8);
                d[i + 2] = static_cast<uint8_t>(~len);
                d[i + 3] = static_cast<uint8_t>(~len >> 8);
            }
            break;
        case 3:
            for (uint8_t &x : d)
                x &= 0x0f;
            break;
        }
        // Every other pair of passes as Deflate64, whose distance counts go to 32.
        const bool d64 = (trial / 4) % 2 == 1;
        const uint64_t bits = d.size() * 8;
        const uint64_t from = rng() % bits;
        const uint64_t end = from + rng() % (bits - from + 1);
        std::vector<uint64_t> want, got;
        for (uint64_t b = from; b < end; ++b)
            if (chunked_inflate::plausible_start(d.data(), d.size(), b, d64))
                want.push_back(b);
        for (uint64_t b = from;; ++b) {
            b = chunked_inflate::next_start(d.data(), d.size(), b, end, d64);
            if (b >= end) {
                EXPECT_EQ(b, end);
                break;
            }
            got.push_back(b);
        }
        ASSERT_EQ(got, want) << "trial " << trial << " from " << from << " end " << end
                             << (d64 ? " Deflate64" : "");
        found += want.size();
    }
    EXPECT_GT(found, 1000u);    // the cases do reach the tests past the masks
}

// A dynamic header with 31 or 32 distance codes is what a Deflate64
// encoder writes for most blocks; in deflate the counts stop at 30.  The
// header: not final, type 2, HLIT 280, then HDIST, HCLEN 18 and a
// complete code-length code (18 lengths of 4 bits would overflow; two of
// 1 bit fill the space).
TEST(ChunkedInflate, SearchTakesDeflate64DistanceCounts)
{
    for (unsigned hdist = 27; hdist < 32; ++hdist) {
        uint64_t h = 0;
        unsigned at = 0;
        auto put = [&](uint64_t v, unsigned n) {
            h |= v << at;
            at += n;
        };
        put(0, 1);
        put(2, 2);
        put(280 - 257, 5);
        put(hdist, 5);
        put(0, 4);      // four code-length lengths
        put(1, 3);
        put(1, 3);
        put(0, 3);
        put(0, 3);
        Bytes d(32, 0);
        for (unsigned i = 0; i < 8; ++i)
            d[i + 3] = static_cast<uint8_t>(h >> (8 * i));
        const uint64_t bit = 24;
        const bool in_deflate = hdist <= 29;
        EXPECT_EQ(chunked_inflate::plausible_start(d.data(), d.size(), bit, false), in_deflate)
            << hdist;
        EXPECT_TRUE(chunked_inflate::plausible_start(d.data(), d.size(), bit, true)) << hdist;
        EXPECT_EQ(chunked_inflate::next_start(d.data(), d.size(), 0, d.size() * 8, true), bit)
            << hdist;
        EXPECT_EQ(chunked_inflate::next_start(d.data(), d.size(), 0, d.size() * 8, false) == bit,
                  in_deflate)
            << hdist;
    }
}

struct Outcome {
    int result;
    uint32_t crc;
    uint64_t room;
    int overrun;
    Bytes out;
    std::string err;
};

// The member as decode_deflated runs it: chunked where that is tried,
// serially from where it left off otherwise; threads 1 is the serial run.
Outcome run_member(const Bytes &stream, bool to_file, int threads, long chunk, uint64_t room)
{
    FILE *in = std::tmpfile();
    FILE *out = std::tmpfile();
    EXPECT_TRUE(in && out);
    EXPECT_EQ(std::fwrite(stream.data(), 1, stream.size(), in), stream.size());
    std::fflush(in);
    member_harness h;
    h.start(fileno(in), static_cast<long>(stream.size()), 9, 0, 0, to_file ? fileno(out) : -1);
    h.ds.out_room = room;
    h.ds.chunk_threads = threads > 1 ? threads : 0;
    chunked_inflate::force_chunk_bytes(chunk);
    Outcome o;
    testing::internal::CaptureStderr();
    int e = 0;
    if (!inflate_chunked(h.ds, true, &e))
        e = inflate(h.ds, true);
    h.ds.out_skip = 0;
    o.err = testing::internal::GetCapturedStderr();
    chunked_inflate::force_chunk_bytes(0);
    o.result = e;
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

std::vector<Bytes> deflate64_samples()
{
    const Bytes all = read_bytes(std::string(QELVO_TEST_DATA) +
                                "/deflate64/deflate64-streams.deflates");
    std::vector<Bytes> v;
    for (size_t at = 0; at + 4 <= all.size();) {
        const size_t n = all[at] | all[at + 1] << 8 | all[at + 2] << 16 |
                         static_cast<size_t>(all[at + 3]) << 24;
        v.emplace_back(all.begin() + static_cast<long>(at + 4),
                       all.begin() + static_cast<long>(at + 4 + n));
        at += 4 + n;
    }
    return v;
}

void expect_same(const Outcome &serial, const Outcome &got, const std::string &what)
{
    EXPECT_EQ(serial.result, got.result) << what;
    EXPECT_EQ(serial.crc, got.crc) << what;
    EXPECT_EQ(serial.room, got.room) << what;
    EXPECT_EQ(serial.overrun, got.overrun) << what;
    EXPECT_EQ(serial.err, got.err) << what;
    EXPECT_TRUE(serial.out == got.out) << what << ": " << serial.out.size() << " bytes against "
                                       << got.out.size();
}

// Each sample whole, damaged (bits flipped, cut short) and bound to less
// than it holds, tested and written, at several thread counts and chunk
// sizes: the serial decoder's result, CRC, room, messages and bytes.
TEST(ChunkedInflate, Deflate64MembersAsTheSerialDecoderDecodesThem)
{
    const std::vector<Bytes> samples = deflate64_samples();
    ASSERT_EQ(samples.size(), 4u);
    std::mt19937 rng(64);
    const struct {
        int threads;
        long chunk;
    } runs[] = {{2, 61}, {3, 997}, {8, 4099}, {16, 61}};
    for (size_t i = 0; i < samples.size(); ++i) {
        std::vector<std::pair<std::string, Bytes>> cases = {{"whole", samples[i]}};
        for (int k = 0; k < 3; ++k) {
            Bytes b = samples[i];
            b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            cases.emplace_back("flipped " + std::to_string(k), b);
        }
        cases.emplace_back("cut", Bytes(samples[i].begin(),
                                        samples[i].begin() + static_cast<long>(samples[i].size() * 2 / 3)));
        for (const auto &[label, stream] : cases) {
            for (uint64_t room : {OUT_UNBOUNDED, uint64_t{20000}}) {
                for (bool to_file : {false, true}) {
                    const Outcome serial = run_member(stream, to_file, 1, 61, room);
                    for (const auto &r : runs) {
                        expect_same(serial, run_member(stream, to_file, r.threads, r.chunk, room),
                                    "sample " + std::to_string(i) + " " + label + " room " +
                                        std::to_string(room) + (to_file ? " file" : " test") +
                                        " threads " + std::to_string(r.threads) + " chunk " +
                                        std::to_string(r.chunk));
                    }
                }
            }
        }
    }
}

}  // namespace
