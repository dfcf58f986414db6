// The blocks of an xz member on several threads (see xz_blocks.h).
#include "decode/xz_blocks.h"

#include "decode/stream_methods.h"

#if QELVO_HAVE_LZMA

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "decode/crc32.h"
#include "decode/ordered_jobs.h"
#include "decode/ordered_output.h"

namespace xz_blocks {
namespace {

constexpr size_t PIECE = 64 * 1024;

struct block_job {
    // The block as the index gives it.
    uint64_t offset = 0;        // of its header, in the member's data
    uint64_t total_size = 0;    // header, data, padding and check
    uint64_t unpadded_size = 0;
    uint64_t usize = 0;
    lzma_check check = LZMA_CHECK_NONE;
    bool by_driver = false;     // its output is past the bound: decoded in order
    // Results.
    bool ok = false;
    uint32_t crc = 0;           // CRC-32 of its output from a register of 0
    std::vector<uint8_t> out;   // its output, unless only the CRC is wanted
};

// The filters of a block's header, their options freed with them.
struct block_header {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    bool decoded = false;
    ~block_header()
    {
        if (decoded)
            for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
                std::free(filters[i].options);
    }
    // The header at p, with the space before the block's end; false when it
    // is no header the serial decoder takes.
    bool decode(const uint8_t *p, uint64_t room, lzma_check check)
    {
        if (room == 0 || p[0] == 0)
            return false;
        block.version = 1;
        block.check = check;
        block.filters = filters;
        block.header_size = lzma_block_header_size_decode(p[0]);
        if (block.header_size > room)
            return false;
        decoded = lzma_block_header_decode(&block, nullptr, p) == LZMA_OK;
        return decoded;
    }
};

// Decodes block j to take, which says whether to go on; true when the
// block is whole, its sizes those of the index, its check right, and its
// decoder within memory_max.
template <class Take>
bool decode_block(const uint8_t *data, size_t size, const block_job &j, uint64_t memory_max,
                  uint8_t *buf, Take &&take)
{
    if (j.offset > size || j.total_size > size - j.offset)
        return false;
    const uint8_t *p = data + j.offset;
    block_header h;
    if (!h.decode(p, j.total_size, j.check))
        return false;
    lzma_block &b = h.block;
    if (lzma_block_compressed_size(&b, j.unpadded_size) != LZMA_OK ||
        (b.uncompressed_size != LZMA_VLI_UNKNOWN && b.uncompressed_size != j.usize) ||
        lzma_raw_decoder_memusage(h.filters) > memory_max)
        return false;
    b.uncompressed_size = j.usize;
    struct coder {
        lzma_stream s = LZMA_STREAM_INIT;
        ~coder() { lzma_end(&s); }
    } c;
    lzma_stream &s = c.s;
    bool ok = false;
    if (lzma_block_decoder(&s, &b) == LZMA_OK) {
        s.next_in = p + b.header_size;
        s.avail_in = static_cast<size_t>(j.total_size - b.header_size);
        for (;;) {
            s.next_out = buf;
            s.avail_out = PIECE;
            const lzma_ret r = lzma_code(&s, LZMA_FINISH);
            const size_t made = PIECE - s.avail_out;
            if (made > 0 && !take(buf, made))
                break;
            if (r == LZMA_STREAM_END) {
                ok = s.avail_in == 0;
                break;
            }
            if (r != LZMA_OK || (made == 0 && s.avail_in == 0))
                break;
        }
    }
    return ok;
}

// The blocks of every stream of the member, as their indexes give them;
// false when the streams' headers, indexes, footers and padding are not
// what the serial decoder reads whole, or a check is one liblzma lacks.
bool read_blocks(const uint8_t *data, size_t size, std::vector<block_job> &blocks)
{
    lzma_index *index = nullptr;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_file_info_decoder(&s, &index, INDEX_MEMORY, size) != LZMA_OK)
        return false;
    s.next_in = data;
    s.avail_in = size;
    lzma_ret r = lzma_code(&s, LZMA_RUN);
    if (r == LZMA_OK)
        r = lzma_code(&s, LZMA_FINISH);
    lzma_end(&s);
    if (r != LZMA_STREAM_END || !index) {
        if (index)
            lzma_index_end(index, nullptr);
        return false;
    }
    bool ok = true;
    lzma_index_iter it;
    lzma_index_iter_init(&it, index);
    while (ok && !lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
        if (!it.stream.flags || !lzma_check_is_supported(it.stream.flags->check)) {
            ok = false;
            break;
        }
        block_job j;
        j.offset = it.block.compressed_file_offset;
        j.total_size = it.block.total_size;
        j.unpadded_size = it.block.unpadded_size;
        j.usize = it.block.uncompressed_size;
        j.check = it.stream.flags->check;
        blocks.push_back(std::move(j));
    }
    lzma_index_end(index, nullptr);
    return ok;
}

struct block_worker {
    const uint8_t *data;
    size_t size;
    uint64_t memory_max;
    bool crc_only;
    buffer_pool *pool;
    std::shared_ptr<uint8_t[]> buf{new uint8_t[PIECE]};

    void operator()(block_job &j) const
    {
        if (j.by_driver) {
            j.ok = true;
            return;
        }
        try {
            if (!crc_only) {
                j.out = pool->take();
                j.out.reserve(static_cast<size_t>(j.usize));
            }
            j.ok = decode_block(data, size, j, memory_max, buf.get(), [&](const uint8_t *p, size_t n) {
                if (crc_only)
                    j.crc = crc32_update(j.crc, p, n);
                else
                    j.out.insert(j.out.end(), p, p + n);
                return true;
            });
        } catch (const std::exception &) {
            j.ok = false;
        }
        if (!j.ok)
            std::vector<uint8_t>().swap(j.out);
    }
};

parts_verdict drive(decode_state &ds, member_map &map, std::vector<block_job> &blocks,
                    int threads, uint64_t memory_max, ordered_output &out)
{
    const uint8_t *data = map.data();
    const size_t size = map.size();
    const bool crc_only = ds.tflag != 0;
    buffer_pool pool;
    ordered_jobs<block_job> run(threads, [&]() -> ordered_jobs<block_job>::worker {
        return block_worker{data, size, memory_max, crc_only, &pool};
    });
    const size_t ahead = static_cast<size_t>(threads) + 2;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[PIECE]);
    uint64_t held = 0;          // the output of the blocks added and not yet handed out
    for (size_t k = 0; k < blocks.size(); ++k) {
        // Blocks ahead, as many as the output's memory holds (one at least).
        while (run.count() < blocks.size() && run.count() < k + ahead) {
            block_job &next = blocks[run.count()];
            next.by_driver = !crc_only && next.usize > BLOCK_OUTPUT_MAX;
            const uint64_t takes = crc_only || next.by_driver ? 0 : next.usize;
            if (run.count() > k && held + takes > OUTPUT_MEMORY)
                break;
            held += takes;
            run.add(next);
        }
        block_job &j = run.get(k);
        if (!j.ok)
            return parts_verdict::serial;
        if (j.by_driver) {
            bool went_on = true;
            const bool whole = decode_block(data, size, j, memory_max, buf.get(),
                                            [&](const uint8_t *p, size_t n) {
                                                return went_on = out.bytes(p, n);
                                            });
            if (!went_on)
                return parts_verdict::stopped;
            if (!whole)
                return parts_verdict::serial;
        } else if (crc_only) {
            if (!out.join(j.crc, j.usize))
                return parts_verdict::serial;
        } else {
            held -= j.usize;
            if (!out.bytes(j.out.data(), j.out.size()))
                return parts_verdict::stopped;
        }
        if (out.cancelled())
            return parts_verdict::stopped;
        pool.give(j.out);
        map.done_to(static_cast<size_t>(j.offset + j.total_size));
    }
    return parts_verdict::done;
}

}  // namespace
}  // namespace xz_blocks

bool decode_xz_blocks(decode_state &ds, member_map &map, int threads, stream_outcome *outcome)
{
    using namespace xz_blocks;
    ds.out_skip = 0;
    std::vector<block_job> blocks;
    try {
        if (!read_blocks(map.data(), map.size(), blocks) || blocks.size() < 2)
            return false;
    } catch (const std::exception &) {
        return false;
    }
    // The first block's decoder sets how many fit in the memory; a later
    // block that asks for more than each one's part goes to the serial
    // decoder.
    block_header first;
    const block_job &b0 = blocks.front();
    if (b0.offset >= map.size() ||
        !first.decode(map.data() + b0.offset,
                      std::min<uint64_t>(b0.total_size, map.size() - b0.offset), b0.check))
        return false;
    const uint64_t asks = std::max<uint64_t>(lzma_raw_decoder_memusage(first.filters), 1);
    const uint64_t fit = DECODERS_MEMORY / asks;
    if (asks > DECODERS_MEMORY || fit < 2)
        return false;
    const int workers = static_cast<int>(std::min<uint64_t>({uint64_t(threads), fit, blocks.size()}));
    ordered_output out(ds);
    parts_verdict v;
    try {
        v = drive(ds, map, blocks, workers, DECODERS_MEMORY / static_cast<unsigned>(workers), out);
    } catch (const std::exception &) {
        v = parts_verdict::serial;
    }
    *outcome = {stream_status::stream_end, "", 0};
    return out.settle(v);
}

#else

bool decode_xz_blocks(decode_state &, member_map &, int, stream_outcome *)
{
    return false;
}

#endif
