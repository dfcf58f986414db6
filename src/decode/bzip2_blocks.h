// One large bzip2 member decoded on several threads.  A bzip2 stream's
// blocks are independent of one another: each starts with a 48-bit magic at
// any bit position, and the stream ends with another magic and the CRC
// that combines the blocks' own.  The blocks are found by their magic, each
// is framed as a stream of its own and decoded by libbz2 on a worker, and
// the driver hands their output on in order.  A magic that a block's data
// holds by chance cuts that block where it does not end: its frame then
// fails, and the member is decoded serially from the last block handed
// on, so the output is always the serial decoder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/decode.h"
#include "decode/member_map.h"

namespace bzip2_blocks {

constexpr uint64_t BLOCK_MAGIC = 0x314159265359u;    // the digits of pi
constexpr uint64_t END_MAGIC = 0x177245385090u;      // those of the square root of pi
constexpr unsigned MAGIC_BITS = 48;
// The stream's header: "BZh" and the block size in hundreds of kB.
constexpr unsigned HEAD_BITS = 32;

// The n bits (at most 56) at bit position bit, the first bit of the data
// being the most significant of its first byte; 0 bits past the end.
uint64_t bits_at(const uint8_t *data, size_t size, uint64_t bit, unsigned n);

struct magic {
    uint64_t bit = 0;
    bool end = false;       // END_MAGIC, else BLOCK_MAGIC
};

// The first magic of either kind that starts at a bit in [from, limit),
// all its bits within the data.
bool find_magic(const uint8_t *data, size_t size, uint64_t from, uint64_t limit, magic &found);
using magic_finder = bool (*)(const uint8_t *, size_t, uint64_t, uint64_t, magic &);

// The bits [from, to) of the data, a block from its magic on, as a stream
// of its own: the header with the level digit, the block moved to the
// first bit after it, the end magic and the block's CRC as the combined
// one, zero bits to the byte's end.
void frame_block(const uint8_t *data, size_t size, uint64_t from, uint64_t to, uint8_t level,
                 std::vector<uint8_t> &out);

// Compressed bytes of a block past which the member is decoded serially:
// a block of 900 kB takes at most about 2.3 MB (each of its symbols at most
// 20 bits), so a stretch that long without a magic is no block.
constexpr uint64_t BLOCK_BYTES_MAX = 4u << 20;
// A block's output past which a worker leaves it to the driver, which
// decodes it in order without keeping it: the bound of a block's memory.
// A block's 900 kB expand at most about 51 times (runs of 4 + 251 bytes
// written as 5), most data not at all.
constexpr size_t BLOCK_OUTPUT_MAX = 4u << 20;
// Members with less compressed data are decoded serially, and so is a
// stream of one block: a block of 100 kB or more takes tens of times the
// threads' start to decode (2 blocks of 900 kB: 71 ms serially, 40 ms on
// threads; 1 block: 1 ms more on threads than serially).
constexpr long MEMBER_MIN = 256L << 10;

}  // namespace bzip2_blocks

// Decodes the bzip2 member in ds, its data in map, on threads workers.  True: *outcome is
// what decode_stream_member would have returned and ds (CRC, sizes,
// output) is as it would have left it.  False: the serial decoder runs as
// usual, its first ds.out_skip bytes of output already handed out.
bool decode_bzip2_blocks(decode_state &ds, member_map &map, int threads, stream_outcome *outcome,
                         bzip2_blocks::magic_finder find = bzip2_blocks::find_magic);
