// One large xz member decoded on several threads, block by block.  An .xz
// stream's blocks are independent of one another, and its index, at the
// stream's end, gives each block's place and sizes, whether the block's
// own header carries them or not.  The streams' headers, indexes, footers
// and padding are read first; each block is then decoded on a worker by
// liblzma's block decoder, held to the sizes the index gives, its check
// verified, and the driver hands the output on in order.  Anything the
// serial decoder would not take as it is makes it take over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode.h"
#include "decode/member_map.h"

namespace xz_blocks {

// The memory the workers' decoders may take together (each a block's
// dictionary and state, as the first block's header asks): their number
// is cut to fit it, so that blocks of the largest dictionaries writers
// use (64 MiB) still decode four at a time.  Beside it, the output of the
// blocks ahead, held until their turn: ten blocks of 4 MiB, what eight
// workers keep ahead; with sixteen decoders of such blocks the process
// peaks at some 125 MB.
constexpr uint64_t DECODERS_MEMORY = uint64_t{256} << 20;
constexpr uint64_t OUTPUT_MEMORY = uint64_t{40} << 20;
// A block's output past which the driver decodes it in order itself,
// without keeping it: the bound of one block's memory.
constexpr uint64_t BLOCK_OUTPUT_MAX = uint64_t{32} << 20;
// What the streams' indexes may take: a record is a few bytes a block.
constexpr uint64_t INDEX_MEMORY = uint64_t{64} << 20;
// Members with less compressed data are decoded serially: writers make
// blocks of a megabyte or more, and fewer than two leave nothing to share.
constexpr long MEMBER_MIN = 2L << 20;

}  // namespace xz_blocks

// Decodes the xz member in ds, its data in map, on up to threads workers.
// True: *outcome is what decode_stream_member would have returned and ds
// (CRC, sizes, output) is as it would have left it.  False: the serial
// decoder runs as usual, its first ds.out_skip bytes of output already
// handed out.
bool decode_xz_blocks(decode_state &ds, member_map &map, int threads, stream_outcome *outcome);
