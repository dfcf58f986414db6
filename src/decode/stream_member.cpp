// A member of a method that a library decodes: its data from the byte
// source into the method's decoder, the decoder's output through the
// output stream, which bounds it by the declared size.
#include "decode/decode.h"

namespace {

enum : uint16_t { M_BZIP2 = 12, M_LZMA = 14, M_ZSTD_OLD = 20, M_ZSTD = 93, M_XZ = 95 };

int slot_of(uint16_t method)
{
    switch (method) {
    case M_BZIP2:
        return 0;
    case M_LZMA:
        return 1;
    case M_XZ:
        return 2;
    default:
        return 3;
    }
}

}  // namespace

stream_outcome decode_stream_member(decode_state &ds)
{
    stream_params params;
    params.method = ds.lrec.method;
    params.flags = ds.lrec.flags;
    params.declared_size = ds.info->central_ucsize;
    std::unique_ptr<stream_decoder> &held = ds.stream_decoders[slot_of(params.method)];
    if (held)
        held->restart(params);
    else
        held = make_stream_decoder(params);
    if (!held)
        return {stream_status::no_memory, "", 0};
    stream_decoder &dec = *held;
    byte_source &in = *ds.in;
    uint8_t *const out = ds.area.slide;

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
            flush(ds, out, static_cast<unsigned>(step.produced), 0);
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
