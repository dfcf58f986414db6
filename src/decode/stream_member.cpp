// A member of a method that a library decodes: its data from the byte
// source into the method's decoder, the decoder's output through the
// output stream, which bounds it by the declared size.
#include "decode/decode.h"

namespace {

enum : uint16_t { M_BZIP2 = 12, M_LZMA = 14, M_XZ = 95 };

// A library method's memory: its decoder, made at the state's first member
// of the method and restarted for the next ones, so that the library's
// context and buffers serve them all; and the buffer it decodes into.
template <decoder_kind Kind>
struct library_memory final : decoder_memory {
    static constexpr decoder_kind kind = Kind;
    std::unique_ptr<stream_decoder> decoder;
    uint8_t out[WSIZE];
};

template <decoder_kind Kind>
library_memory<Kind> *library_for(decode_state &ds, const stream_params &params)
{
    library_memory<Kind> *mem = memory_for<library_memory<Kind>>(ds);
    if (!mem)
        return nullptr;
    if (mem->decoder)
        mem->decoder->restart(params);
    else
        mem->decoder = make_stream_decoder(params);
    return mem->decoder ? mem : nullptr;
}

// The decoder for the member and its output buffer, or false without memory.
bool decoder_for(decode_state &ds, const stream_params &params, stream_decoder *&dec, uint8_t *&out)
{
    auto take = [&](auto *mem) {
        if (!mem)
            return false;
        dec = mem->decoder.get();
        out = mem->out;
        return true;
    };
    switch (params.method) {
    case M_BZIP2:
        return take(library_for<decoder_kind::bzip2>(ds, params));
    case M_LZMA:
        return take(library_for<decoder_kind::lzma>(ds, params));
    case M_XZ:
        return take(library_for<decoder_kind::xz>(ds, params));
    default:
        return take(library_for<decoder_kind::zstd>(ds, params));
    }
}

}  // namespace

stream_outcome decode_stream_member(decode_state &ds)
{
    stream_params params;
    params.method = ds.lrec.method;
    params.flags = ds.lrec.flags;
    params.declared_size = ds.info->central_ucsize;
    stream_decoder *decoder = nullptr;
    uint8_t *out = nullptr;
    if (!decoder_for(ds, params, decoder, out))
        return {stream_status::no_memory, "", 0};
    stream_decoder &dec = *decoder;
    byte_source &in = *ds.in;

    // The first byte of a piece comes from fetch_byte, which brings the
    // piece: it is handed in alone, the rest of the piece after it.  The
    // data's end is said only once every byte was taken: a later run of the
    // source may hold fewer bytes than an earlier one, and a decoder told of
    // the end must be handed all the rest at every call.
    uint8_t first = 0;
    bool have_first = false;
    for (;;) {
        const uint8_t *data = &first;
        size_t avail = 0;
        if (have_first) {
            avail = 1;
        } else if (ds.csize > 0) {
            long n = in.run(&data);
            if (n <= 0) {
                const int c = fetch_byte(ds);
                if (c >= 0) {
                    first = static_cast<uint8_t>(c);
                    have_first = true;
                    continue;
                }
                // The input failed: what the decoder holds is all it gets.
                ds.csize = 0;
                data = &first;
                n = 0;
            }
            if (n > ds.csize)
                n = ds.csize;
            avail = static_cast<size_t>(n);
        }
        const bool at_end = avail == 0;
        const stream_step step = dec.decode(data, avail, at_end, out, WSIZE);
        if (have_first) {
            have_first = step.consumed == 0;
        } else if (step.consumed > 0) {
            in.advance(static_cast<long>(step.consumed));
            ds.csize -= static_cast<long>(step.consumed);
        }
        if (step.produced > 0)
            flush(ds, out, static_cast<unsigned>(step.produced));
        // The output stream stopped the member (its declared size, a
        // failed write, a cancel): the caller reports it.
        if (ds.out_overrun || ds.talk->disk_full == 2)
            return {stream_status::stream_end, "", 0};
        switch (step.status) {
        case stream_status::output_full:
            break;
        case stream_status::need_input:
            if (at_end)
                return {stream_status::damaged, "the compressed data ends before the stream does",
                        0};
            break;
        case stream_status::stream_end:
            return {stream_status::stream_end, "", 0};
        default:
            return {step.status, dec.reason(), dec.wanted()};
        }
    }
}
