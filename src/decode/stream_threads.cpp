// The library methods' members on several threads (see stream_threads.h).
#include "decode/stream_threads.h"

#include <memory>

#include "decode/bzip2_blocks.h"
#include "decode/inflate_chunks.h"
#include "decode/member_map.h"
#include "decode/xz_blocks.h"

namespace {

// Screens a member by method, threads, flags and size, then maps its data and passes it to the
// bzip2 or xz block decoder, whose verdict is returned unchanged.
enum : uint16_t { M_BZIP2 = 12, M_XZ = 95 };

}  // namespace

bool decode_stream_threaded(decode_state &ds, stream_outcome *outcome)
{
    using namespace chunked_inflate;
    // Cleared before the first return, so a refusal cannot leave the serial decoder skipping
    // output by a stale count.
    ds.out_skip = 0;
    const uint16_t method = ds.lrec.method;
    if ((method != M_BZIP2 && method != M_XZ) || !stream_method_built_in(method))
        return false;
    if (ds.chunk_threads < 2 || !ds.info || ds.info->is_encrypted || ds.info->convert_text)
        return false;
    // QELVO_CHUNK_BYTES (the tests) takes members of any size.
    const long member_min = method == M_BZIP2 ? bzip2_blocks::MEMBER_MIN : xz_blocks::MEMBER_MIN;
    // The override also lifts THREADS_MIN, though not the two threads required above; without it a
    // 1 MiB xz member is refused, since MEMBER_MIN is 2 MiB.
    if (forced_chunk_bytes() == 0 && (ds.csize < member_min || ds.chunk_threads < THREADS_MIN))
        return false;
    member_map map(ds);
    if (!map)
        return false;
    if (method == M_XZ)
        return decode_xz_blocks(ds, map, ds.chunk_threads, outcome);
    return decode_bzip2_blocks(ds, map, ds.chunk_threads, outcome);
}
