// The library methods' members on several threads (see stream_threads.h).
#include "decode/stream_threads.h"

#include <memory>

#include "decode/bzip2_blocks.h"
#include "decode/inflate_chunks.h"
#include "decode/member_map.h"

namespace {

enum : uint16_t { M_BZIP2 = 12, M_XZ = 95 };

// Members of xz with less compressed data are decoded on one thread: a
// block that carries its sizes is at least a megabyte as writers make
// them, and fewer than two leave nothing to share.
constexpr long XZ_MEMBER_MIN = 2L << 20;

// The output of the threaded xz decoder at a time: pieces of WSIZE would
// cost a call into the library's locks each.
constexpr size_t XZ_OUT_PIECE = 8 * WSIZE;

// liblzma's decoder on threads: its output, and its errors, are those of
// the decoder on one thread, in the same order; it is fed the whole
// member at once, as the serial decoder is fed it piece by piece.
bool xz_threaded(decode_state &ds, member_map &map, stream_outcome *outcome)
{
    stream_params params;
    params.method = ds.lrec.method;
    params.flags = ds.lrec.flags;
    params.declared_size = ds.info->central_ucsize;
    params.threads = ds.chunk_threads;
    std::unique_ptr<stream_decoder> dec = make_stream_decoder(params);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[XZ_OUT_PIECE]);
    if (!dec || !out)
        return false;
    const uint64_t room = ds.out_room;
    uint64_t total = 0;
    size_t used = 0;
    for (;;) {
        const stream_step step =
            dec->decode(map.data() + used, map.size() - used, true, out.get(), XZ_OUT_PIECE);
        used += step.consumed;
        map.done_to(used);
        if (step.produced > 0) {
            flush(ds, out.get(), static_cast<unsigned>(step.produced));
            total += step.produced;
        }
        *outcome = {stream_status::stream_end, "", 0};
        if (ds.out_overrun || ds.talk->disk_full == 2)
            return true;
        if (step.status == stream_status::stream_end)
            return true;
        if (step.status != stream_status::output_full)
            break;
    }
    // Whatever went wrong, the serial decoder says it, and goes over the
    // output again without writing what went out.
    ds.out_skip = total;
    ds.crc32val = 0xFFFFFFFFu;
    ds.out_room = room;
    ds.newfile = 1;
    return false;
}

}  // namespace

bool decode_stream_threaded(decode_state &ds, stream_outcome *outcome)
{
    using namespace chunked_inflate;
    ds.out_skip = 0;
    const uint16_t method = ds.lrec.method;
    if ((method != M_BZIP2 && method != M_XZ) || !stream_method_built_in(method))
        return false;
    if (ds.chunk_threads < 2 || !ds.info || ds.info->is_encrypted || ds.info->convert_text)
        return false;
    // QELVO_CHUNK_BYTES (the tests) takes members of any size.
    const long member_min = method == M_BZIP2 ? bzip2_blocks::MEMBER_MIN : XZ_MEMBER_MIN;
    if (forced_chunk_bytes() == 0 && (ds.csize < member_min || ds.chunk_threads < THREADS_MIN))
        return false;
    member_map map(ds);
    if (!map)
        return false;
    if (method == M_XZ)
        return xz_threaded(ds, map, outcome);
    return decode_bzip2_blocks(ds, map, ds.chunk_threads, outcome);
}
