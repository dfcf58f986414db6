// One large deflated member decoded on several threads.  Its compressed
// data is cut into chunks; each chunk's worker looks for the first block
// that starts at or after the chunk's offset and decodes from there with
// stand-ins for the bytes before it, which the previous chunk gives once it
// is known.  A chunk counts only when the previous one ended exactly where
// it started: a start that was guessed wrong is dropped and that stretch
// decoded in order, so the output is always the serial decoder's.  The
// output goes out in order (standard output, text conversion, past the
// declared size), or, into a file, each chunk at its place in the file as
// soon as it is confirmed and resolved.
#pragma once

#include <cstddef>
#include <cstdint>

struct decode_state;

namespace chunked_inflate {

// Compressed bytes a chunk covers.  Small enough that the chunks of a few
// megabytes keep every core busy and that the chunks in flight (the
// threads and 2 to 6 more) stay within the memory bound; large enough that
// looking for a block start (a few kilobytes of bits on average) costs
// little beside decoding.
constexpr long CHUNK_BYTES = 512 * 1024;
// A chunk's memory is a region of 3 * CHUNK_OUTPUT_MAX bytes, resident only
// as far as it is written: its stand-ins, two bytes a symbol (Deflate64:
// four), take at most 2 * CHUNK_OUTPUT_MAX, its output in bytes after them
// the rest.  A chunk whose output does not fit is given up and its stretch
// decoded in order: data compressed more than about 8 to 1 (at CHUNK_BYTES)
// decodes serially at the same speed as before.
constexpr size_t CHUNK_OUTPUT_MAX = 4u << 20;
// The chunks' memory: the regions their outputs are written in may hold
// this much resident together, whatever the data and the threads.  On
// data of the usual ratios (3 to 1 and so) a chunk takes 2 to 3 MiB and
// the window of chunks in flight (the threads and 2 to 6 more) fits in it
// at 16 threads; on data compressed far more, the chunks that find it
// spent are given up and decoded in order.  Beside it the member takes
// the driver's buffer for those (CHUNK_OUTPUT_MAX), the compressed data
// mapped from a little behind the driver to the window's end, and a
// window of history per chunk.
constexpr size_t MEMORY_BUDGET = 96u << 20;
// The most threads a Deflate64 member's chunks take: their stand-ins are
// 32 bits wide (the window is 64 KiB), twice deflate's, so that more
// chunks in flight than this many threads keep busy spend the budget
// above on data of the usual ratios, and the chunks given up for it cost
// more than the threads win (0.29 s at 8 threads, 0.42 s at 15, on the
// benchmark's 524 MB member).
constexpr int DEFLATE64_THREADS_MAX = 8;
// Members with less compressed data than this are decoded serially: below
// it the threads' start costs more than they save.
constexpr long MEMBER_MIN = 4L << 20;
// Fewer threads than this decode the member serially: a chunk costs its
// threads together about twice the serial decoding's time (the search for
// its start, the stand-ins and their resolution), which two threads only
// win back.
constexpr int THREADS_MIN = 3;
// The threads one such member takes by default: the CPUs up to this many.
// The member is alone in flight, so the pipeline's workers are idle.
constexpr int THREADS_DEFAULT_MAX = 16;

// QELVO_CHUNK_BYTES, for the tests: chunks of that many compressed bytes,
// for members of any size (0 when it is not set).  The fuzz targets set it
// between runs instead.
long forced_chunk_bytes();
void force_chunk_bytes(long n);

// Whether a block plausibly starts at bit position `bit` of the member's
// data (size bytes): a dynamic block, not final, whose header counts are
// those an encoder writes and whose code-length code is complete, or a
// stored one, not final, whose padding is zero and whose length has its
// complement after it.  In Deflate64 (deflate64) the distance count may
// be any of its 32.
bool plausible_start(const uint8_t *data, size_t size, uint64_t bit, bool deflate64 = false);
// The first position from bit on, before end, where plausible_start
// holds; end when there is none.  What a chunk's search runs, fast.
uint64_t next_start(const uint8_t *data, size_t size, uint64_t bit, uint64_t end,
                    bool deflate64 = false);

// The CRC-32 register after data A then B, from the register after A
// and the register that B alone gives from 0 (its length n).
uint32_t crc32_join(uint32_t after_a, uint32_t b_from_zero, uint64_t n);

}  // namespace chunked_inflate

// Decodes the member in ds (method 8, or 9 with deflate64) on
// ds.chunk_threads threads when it is large enough and not encrypted.
// True: *result is what inflate would have returned and ds (CRC, sizes,
// output) is as inflate would have left it.  False: it was not tried, or a
// chunk could not be decoded; the serial decoder then runs as usual, its
// first ds.out_skip bytes of output already handed out.
bool inflate_chunked(decode_state &ds, bool deflate64, int *result);
