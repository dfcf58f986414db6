// What the loops of the legacy decoders share: a bit reader, and the copy
// of a match in a circular window.
#pragma once

#include <cstring>

#include "decode/decode.h"

// The bit input of unreduce and unshrink, empty at the member's start: a
// local object of the decoder's loop, so that its fields stay in registers
// while the loop stores bytes through pointers that could otherwise alias
// them.
struct bit_input {
    decode_state &ds;
    uint32_t buf = 0;
    int left = 0;
    uint8_t eof = 0;
    long dry = 0;   // refills that found no byte: the data (or the file) has ended

    explicit bit_input(decode_state &state) : ds(state) {}
    unsigned get(int n)
    {
        bool refill = n > left;
        unsigned x = take_bits(ds, buf, left, eof, n);
        if (refill)
            dry += eof;
        return x;
    }
};

// Copy an n-byte match from window position d to w in a circular window of
// `size` bytes (a power of two), in pieces that end at the window's end (of
// source or destination); hand_out is called whenever the window fills and
// must set w to 0 and clear unwrapped.  Until the window first wraps, a
// source at or above w lies before the member's first byte: its history is
// zeros.
template <typename HandOut>
inline void copy_match(uint8_t *window, unsigned size, unsigned &w, unsigned d, unsigned n,
                       const bool &unwrapped, HandOut hand_out)
{
    do {
        d &= size - 1;
        unsigned e = size - (d > w ? d : w);
        if (e > n)
            e = n;
        n -= e;
        if (unwrapped && w <= d) {
            std::memset(window + w, 0, e);
        } else if (w - d >= e) {
            // No overlap that a block move gets wrong: either the source
            // lies wholly below, or above the destination.
            std::memmove(window + w, window + d, e);
        } else {
            // The source runs into bytes this copy writes.
            uint8_t *to = window + w;
            const uint8_t *from = window + d;
            for (unsigned i = 0; i < e; ++i)
                to[i] = from[i];
        }
        w += e;
        d += e;
        if (w == size)
            hand_out();
    } while (n);
}
