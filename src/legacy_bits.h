// read_bits for the loops of unreduce and unshrink: the same steps over
// local copies of bitbuf, bits_left and zipeof, which stay in registers
// while the loop stores bytes through pointers that could otherwise alias
// them.  load() at the start, store() before anything else reads them.
#pragma once

#include "qelvo.h"

struct bit_input {
    uint32_t buf;
    int left;
    bool eof;
    long dry = 0;   // refills that found no byte: the data (or the file) has ended

    void load()
    {
        buf = bitbuf;
        left = bits_left;
        eof = zipeof != 0;
    }
    void store() const
    {
        bitbuf = buf;
        bits_left = left;
        zipeof = eof;
    }
    unsigned get(int n)
    {
        if (n > left) {
            eof = true;
            while (left <= 24) {
                int c = fetch_byte();
                if (c < 0)
                    break;
                // As in read_bits: bits taken past a stopped refill were
                // zeros and left buf empty; a late byte starts it afresh.
                if (left < 0)
                    left = 0;
                buf |= static_cast<uint32_t>(c) << left;
                left += 8;
                eof = false;
            }
            dry += eof;
        }
        unsigned x = buf & mask_bits[n];
        buf >>= n;
        left -= n;
        return x;
    }
};
