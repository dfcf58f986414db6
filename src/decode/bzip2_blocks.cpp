// The blocks of a bzip2 member on several threads (see bzip2_blocks.h).
#include "decode/bzip2_blocks.h"

#include "decode/stream_methods.h"

#if QELVO_HAVE_BZIP2
#include <bzlib.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "decode/crc32.h"
#include "decode/ordered_jobs.h"
#include "decode/ordered_output.h"

namespace bzip2_blocks {

uint64_t bits_at(const uint8_t *data, size_t size, uint64_t bit, unsigned n)
{
    const size_t at = static_cast<size_t>(bit >> 3);
    uint64_t x = 0;
    for (size_t i = 0; i < 8; ++i)
        x = x << 8 | (at + i < size ? data[at + i] : 0);
    return (x << (bit & 7)) >> (64 - n);
}

namespace {

// A magic starting at bit s of a byte has the byte after it whole, and the
// one after that: bits 8 - s to 24 - s of the magic.  Their pairs, for
// both magics and the eight shifts, mark where a magic may start.
struct pair_table {
    uint64_t hit[65536 / 64] = {};
    constexpr pair_table()
    {
        for (const uint64_t m : {BLOCK_MAGIC, END_MAGIC})
            for (unsigned s = 0; s < 8; ++s) {
                const unsigned pair = static_cast<unsigned>(m >> (MAGIC_BITS - 24 + s)) & 0xFFFF;
                hit[pair / 64] |= uint64_t{1} << (pair % 64);
            }
    }
    bool operator()(unsigned pair) const { return (hit[pair / 64] >> (pair % 64)) & 1; }
};
inline constexpr pair_table pairs{};

}  // namespace

bool find_magic(const uint8_t *data, size_t size, uint64_t from, uint64_t limit, magic &found)
{
    const uint64_t bits = uint64_t{size} * 8;
    if (bits < MAGIC_BITS)
        return false;
    limit = std::min(limit, bits - MAGIC_BITS + 1);
    // Byte j is the one after the magic's first byte.
    for (size_t j = static_cast<size_t>(from >> 3) + 1; j + 1 < size; ++j) {
        const uint64_t first = uint64_t{j - 1} * 8;
        if (first >= limit)
            return false;
        if (!pairs(unsigned{data[j]} << 8 | data[j + 1]))
            continue;
        for (unsigned s = 0; s < 8; ++s) {
            const uint64_t bit = first + s;
            if (bit < from || bit >= limit)
                continue;
            const uint64_t v = bits_at(data, size, bit, MAGIC_BITS);
            if (v == BLOCK_MAGIC || v == END_MAGIC) {
                found.bit = bit;
                found.end = v == END_MAGIC;
                return true;
            }
        }
    }
    return false;
}

void frame_block(const uint8_t *data, size_t size, uint64_t from, uint64_t to, uint8_t level,
                 std::vector<uint8_t> &out)
{
    const uint64_t nbits = to - from;
    const size_t whole = static_cast<size_t>(nbits / 8);
    out.resize(4 + whole + (nbits % 8 + MAGIC_BITS + 32 + 7) / 8);
    uint8_t *o = out.data();
    o[0] = 'B';
    o[1] = 'Z';
    o[2] = 'h';
    o[3] = level;
    o += 4;
    const size_t at = static_cast<size_t>(from >> 3);
    const unsigned s = static_cast<unsigned>(from & 7);
    auto byte = [&](size_t i) -> unsigned { return i < size ? data[i] : 0; };
    if (s == 0) {
        std::memcpy(o, data + at, whole);
    } else {
        for (size_t k = 0; k < whole; ++k)
            o[k] = static_cast<uint8_t>(byte(at + k) << s | byte(at + k + 1) >> (8 - s));
    }
    o += whole;
    // The block's last bits, then the end: its magic and the block's CRC,
    // which is a stream of one block's combined CRC.
    uint64_t acc = 0;
    unsigned count = 0;
    auto put = [&](uint64_t v, unsigned n) {
        acc = acc << n | v;
        count += n;
        while (count >= 8) {
            count -= 8;
            *o++ = static_cast<uint8_t>(acc >> count);
        }
    };
    const unsigned rest = static_cast<unsigned>(nbits % 8);
    if (rest)
        put(bits_at(data, size, from + whole * 8, rest), rest);
    put(END_MAGIC, MAGIC_BITS);
    put(bits_at(data, size, from + MAGIC_BITS, 32), 32);
    if (count)
        put(0, 8 - count);
}

}  // namespace bzip2_blocks

#if QELVO_HAVE_BZIP2

namespace bzip2_blocks {

namespace {

// libbz2's allocations kept for the next block: the same few sizes come
// back at every block (its state, the block's tables), which the system
// would otherwise map and clear again each time.
class allocation_cache {
public:
    // libbz2 holds three allocations at most at a time: the lists never
    // grow inside its calls, where no exception may pass.
    allocation_cache()
    {
        spare_.reserve(SLOTS);
        in_use_.reserve(SLOTS);
    }
    allocation_cache(const allocation_cache &) = delete;
    allocation_cache &operator=(const allocation_cache &) = delete;
    ~allocation_cache()
    {
        for (const auto &f : spare_)
            std::free(f.first);
        for (const auto &f : in_use_)
            std::free(f.first);
    }
    static void *get(void *opaque, int n, int m)
    {
        return static_cast<allocation_cache *>(opaque)->take(static_cast<size_t>(n) *
                                                             static_cast<size_t>(m));
    }
    static void put(void *opaque, void *p) { static_cast<allocation_cache *>(opaque)->give(p); }

private:
    static constexpr size_t SLOTS = 8;
    std::vector<std::pair<void *, size_t>> spare_, in_use_;

    void *take(size_t size)
    {
        if (in_use_.size() == SLOTS)
            return nullptr;
        void *p = nullptr;
        for (size_t i = 0; i < spare_.size(); ++i)
            if (spare_[i].second == size) {
                p = spare_[i].first;
                spare_.erase(spare_.begin() + static_cast<long>(i));
                break;
            }
        if (!p)
            p = std::malloc(size);
        if (p)
            in_use_.push_back({p, size});
        return p;
    }
    void give(void *p)
    {
        for (size_t i = 0; i < in_use_.size(); ++i)
            if (in_use_[i].first == p) {
                if (spare_.size() == SLOTS)
                    std::free(p);
                else
                    spare_.push_back(in_use_[i]);
                in_use_.erase(in_use_.begin() + static_cast<long>(i));
                return;
            }
        std::free(p);
    }
};

enum class block_result { ok, bad, stopped };

// Decodes a framed block; each piece of output goes to take, which says
// whether to go on.  ok only when the frame decodes whole and ends exactly
// at its last byte: the block ended where its frame says.
template <class Take>
block_result decode_frame(allocation_cache &cache, const std::vector<uint8_t> &frame,
                          uint8_t *buf, size_t buf_size, Take &&take)
{
    bz_stream s{};
    s.bzalloc = allocation_cache::get;
    s.bzfree = allocation_cache::put;
    s.opaque = &cache;
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
        return block_result::bad;
    struct ender {
        bz_stream &s;
        ~ender() { BZ2_bzDecompressEnd(&s); }
    } end{s};
    s.next_in = const_cast<char *>(reinterpret_cast<const char *>(frame.data()));
    s.avail_in = static_cast<unsigned>(frame.size());
    block_result r = block_result::bad;
    for (;;) {
        s.next_out = reinterpret_cast<char *>(buf);
        s.avail_out = static_cast<unsigned>(buf_size);
        const int e = BZ2_bzDecompress(&s);
        const size_t made = buf_size - s.avail_out;
        if ((e == BZ_OK || e == BZ_STREAM_END) && made > 0 && !take(buf, made)) {
            r = block_result::stopped;
            break;
        }
        if (e == BZ_STREAM_END) {
            if (s.avail_in == 0)
                r = block_result::ok;
            break;
        }
        if (e != BZ_OK || (made == 0 && s.avail_in == 0))
            break;
    }
    return r;
}

constexpr size_t PIECE = 64 * 1024;

// One block's work and what came of it.
struct block_job {
    uint64_t from = 0, to = 0;  // its bits, from its magic to the next one
    bool ok = false;
    bool too_large = false;     // left to the driver: its output is past the bound
    uint64_t length = 0;        // its output
    uint32_t crc = 0;           // CRC-32 of its output from a register of 0
    std::vector<uint8_t> out;   // its output, unless only the CRC is wanted
};

// A worker's decoding of blocks, with what it keeps from one to the next.
struct block_worker {
    const uint8_t *data;
    size_t size;
    uint8_t level;
    bool crc_only;
    buffer_pool *pool;
    std::shared_ptr<allocation_cache> cache = std::make_shared<allocation_cache>();
    std::shared_ptr<std::vector<uint8_t>> frame = std::make_shared<std::vector<uint8_t>>();
    std::shared_ptr<uint8_t[]> buf{new uint8_t[PIECE]};

    void operator()(block_job &j) const
    {
        try {
            frame_block(data, size, j.from, j.to, level, *frame);
            // A block's output is its level's hundreds of kB and a little
            // more, unless runs of a byte write more (and the vector grows).
            if (!crc_only) {
                j.out = pool->take();
                j.out.reserve(static_cast<size_t>(level - '0') * 100000 * 9 / 8);
            }
            const block_result e =
                decode_frame(*cache, *frame, buf.get(), PIECE, [&](const uint8_t *p, size_t n) {
                    j.length += n;
                    if (crc_only) {
                        j.crc = crc32_update(j.crc, p, n);
                        return true;
                    }
                    if (j.length > BLOCK_OUTPUT_MAX) {
                        j.too_large = true;
                        return false;
                    }
                    j.out.insert(j.out.end(), p, p + n);
                    return true;
                });
            j.ok = e == block_result::ok || j.too_large;
        } catch (const std::exception &) {
            // Memory not to be had: the member is decoded serially.
            j.ok = false;
        }
        if (j.too_large || !j.ok)
            std::vector<uint8_t>().swap(j.out);
    }
};

parts_verdict drive(decode_state &ds, member_map &map, int threads, ordered_output &out,
                    magic_finder find)
{
    const uint8_t *data = map.data();
    const size_t size = map.size();
    const uint8_t level = data[3];
    const bool crc_only = ds.tflag != 0;
    const uint64_t bits = uint64_t{size} * 8;
    buffer_pool pool;
    ordered_jobs<block_job> run(threads, [&]() -> ordered_jobs<block_job>::worker {
        return block_worker{data, size, level, crc_only, &pool};
    });
    // Blocks framed and waiting, beyond those the workers decode: enough
    // that none waits while the driver hands out the oldest.
    const size_t ahead = static_cast<size_t>(threads) + 2;
    allocation_cache cache;
    std::vector<uint8_t> frame;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[PIECE]);

    uint64_t at = HEAD_BITS;    // the next block's magic
    bool end_seen = false, no_more = false;
    uint32_t combined = 0;
    for (size_t k = 0;; ++k) {
        while (!end_seen && !no_more && run.count() < k + ahead) {
            magic next;
            if (!find(data, size, at + MAGIC_BITS, at + BLOCK_BYTES_MAX * 8, next)) {
                // No end where a block could end: the serial decoder
                // says what the stream is.
                no_more = true;
                break;
            }
            block_job j;
            j.from = at;
            j.to = next.bit;
            run.add(std::move(j));
            at = next.bit;
            end_seen = next.end;
        }
        if (k == run.count())
            break;
        block_job &j = run.get(k);
        if (!j.ok)
            return parts_verdict::serial;
        if (j.too_large) {
            // In order, straight to the output.
            bool went_on = true;
            frame_block(data, size, j.from, j.to, level, frame);
            const block_result e = decode_frame(cache, frame, buf.get(), PIECE,
                                                [&](const uint8_t *p, size_t n) {
                                                    return went_on = out.bytes(p, n);
                                                });
            if (!went_on)
                return parts_verdict::stopped;
            if (e != block_result::ok)
                return parts_verdict::serial;
        } else if (crc_only) {
            if (!out.join(j.crc, j.length))
                return parts_verdict::serial;
        } else if (!out.bytes(j.out.data(), j.out.size())) {
            return parts_verdict::stopped;
        }
        if (out.cancelled())
            return parts_verdict::stopped;
        combined = (combined << 1 | combined >> 31) ^
                   static_cast<uint32_t>(bits_at(data, size, j.from + MAGIC_BITS, 32));
        pool.give(j.out);
        map.done_to(static_cast<size_t>(j.to / 8));
    }
    if (!end_seen || at + MAGIC_BITS + 32 > bits ||
        bits_at(data, size, at + MAGIC_BITS, 32) != combined)
        return parts_verdict::serial;
    return parts_verdict::done;
}

}  // namespace
}  // namespace bzip2_blocks

bool decode_bzip2_blocks(decode_state &ds, member_map &map, int threads, stream_outcome *outcome,
                         bzip2_blocks::magic_finder find)
{
    using namespace bzip2_blocks;
    const uint8_t *data = map.data();
    const size_t size = map.size();
    ds.out_skip = 0;
    // The header, and a first block where the serial decoder reads one;
    // anything else (an empty stream among them) is left to it.
    if (size < 10 || std::memcmp(data, "BZh", 3) != 0 || data[3] < '1' || data[3] > '9' ||
        bits_at(data, size, HEAD_BITS, MAGIC_BITS) != BLOCK_MAGIC)
        return false;
    // A stream of one block has nothing to share: its threads would cost
    // their start and its framing, a few per cent of its time.
    magic second;
    if (!find(data, size, HEAD_BITS + MAGIC_BITS, HEAD_BITS + BLOCK_BYTES_MAX * 8, second) ||
        second.end)
        return false;
    ordered_output out(ds);
    parts_verdict v;
    try {
        v = drive(ds, map, threads, out, find);
    } catch (const std::exception &) {
        // Memory or a thread not to be had.
        v = parts_verdict::serial;
    }
    *outcome = {stream_status::stream_end, "", 0};
    return out.settle(v);
}

#else

bool decode_bzip2_blocks(decode_state &, member_map &, int, stream_outcome *,
                         bzip2_blocks::magic_finder)
{
    return false;
}

#endif
