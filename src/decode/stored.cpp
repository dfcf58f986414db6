// Method 0 (stored): the member's bytes are its data.
#include <cstring>

#include "decode/decode.h"

namespace {

// The pieces the copy gathers until one is whole.
struct stored_memory final : decoder_memory {
    static constexpr decoder_kind kind = decoder_kind::stored;
    uint8_t piece[WSIZE];
};

}  // namespace

int copy_stored(decode_state &ds)
{
    // Copy straight from the piece held; refills go through fetch_byte.  After a failed write that the user chose to
    // go on from, the rest is still read, unwritten, so that the CRC
    // covers the whole member and an intact member is not called bad.
    byte_source &in = *ds.in;
    stored_memory *mem = memory_for<stored_memory>(ds);
    if (!mem)
        return 3;
    uint8_t *const slide = mem->piece;
    uint8_t *outptr = slide;
    unsigned outcnt = 0;
    while (ds.talk->disk_full != 2 && !ds.out_overrun) {
        const uint8_t *ahead;
        long avail;
        if (ds.csize > 0 && in.incnt == 0 && (avail = in.peek_pieces(&ahead)) > 0) {
            // Whole blocks straight from the read-ahead.  The output is
            // cut in the same WSIZE pieces as through the window, so
            // that a stop (a size overrun, a failed write) leaves the
            // input where the piece-by-piece copy would; a run of whole
            // pieces that the declared size holds goes to flush at once.
            long n = avail < ds.csize ? avail : ds.csize;
            if (outcnt == 0 && n == ds.csize && n < static_cast<long>(WSIZE)) {
                // The member's last piece, whole in the read-ahead, goes
                // to flush from there, at the point where the copy would:
                // after the input is used up and the end is seen.
                in.take_pieces(n);
                ds.csize = 0;
                fetch_byte(ds);
                flush(ds, ahead, static_cast<unsigned>(n));
                break;
            }
            if (outcnt > 0 || n < static_cast<long>(WSIZE)) {
                long room = static_cast<long>(WSIZE - outcnt);
                if (n > room)
                    n = room;
                std::memcpy(outptr, ahead, static_cast<size_t>(n));
                outptr += n;
                outcnt += static_cast<unsigned>(n);
            } else {
                n -= n % WSIZE;
                if (static_cast<uint64_t>(n) > ds.out_room)
                    n = WSIZE;
                flush(ds, ahead, static_cast<unsigned>(n));
            }
            in.take_pieces(n);
            ds.csize -= n;
        } else if (ds.csize > 0 && in.incnt > 0) {
            long n = in.incnt < ds.csize ? in.incnt : ds.csize;
            long room = static_cast<long>(WSIZE - outcnt);
            if (n > room)
                n = room;
            std::memcpy(outptr, in.inptr, static_cast<size_t>(n));
            in.inptr += n;
            in.incnt -= static_cast<int>(n);
            ds.csize -= n;
            outptr += n;
            outcnt += static_cast<unsigned>(n);
        } else {
            int c = fetch_byte(ds);
            if (c < 0)
                break;
            *outptr++ = static_cast<uint8_t>(c);
            ++outcnt;
        }
        if (outcnt == WSIZE) {
            flush(ds, slide, WSIZE);
            outptr = slide;
            outcnt = 0;
        }
    }
    if (outcnt)
        flush(ds, slide, outcnt);
    return 0;
}
