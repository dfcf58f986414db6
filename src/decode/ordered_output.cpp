// The ordered output of a member decoded in parts (see ordered_output.h).
#include "decode/ordered_output.h"

#include <algorithm>
#include <cstring>

#include "decode/inflate_chunks.h"

ordered_output::ordered_output(decode_state &ds)
    : ds_(ds), room_(ds.out_room), stage_(new uint8_t[WSIZE])
{
}

bool ordered_output::join(uint32_t crc_from_zero, uint64_t n)
{
    // The part's register was begun at 0, so n is needed to carry the running register over the
    // part's length before the two combine; parts must therefore come in member order.
    crc = chunked_inflate::crc32_join(crc, crc_from_zero, n);
    total += n;
    return total <= room_;
}

bool ordered_output::bytes(const uint8_t *p, size_t n)
{
    if (n == 0)
        return true;    // an empty part (p may be null)
    total += n;
    // Between calls staged_ stays below WSIZE. With 100 bytes staged and WSIZE + 50 coming in,
    // WSIZE - 100 fill the stage, which goes out, and the last 150 are staged anew.
    if (staged_ != 0) {
        const size_t m = std::min<size_t>(n, WSIZE - staged_);
        std::memcpy(stage_.get() + staged_, p, m);
        staged_ += m;
        p += m;
        n -= m;
        if (staged_ == WSIZE) {
            staged_ = 0;
            if (!piece(stage_.get(), WSIZE))
                return false;
        }
    }
    while (n >= WSIZE) {
        if (!piece(p, WSIZE))
            return false;
        p += WSIZE;
        n -= WSIZE;
    }
    if (n != 0) {
        std::memcpy(stage_.get(), p, n);
        staged_ = n;
    }
    return true;
}

bool ordered_output::finish()
{
    if (staged_ == 0)
        return true;
    const unsigned n = static_cast<unsigned>(staged_);
    staged_ = 0;
    return piece(stage_.get(), n);
}

bool ordered_output::cancelled() const
{
    return ds_.cancel && ds_.cancel->load(std::memory_order_relaxed);
}

bool ordered_output::settle(parts_verdict v)
{
    if (ds_.tflag) {
        if (v == parts_verdict::stopped) {
            ds_.out_overrun = 1;
            return true;
        }
        if (v == parts_verdict::done) {
            // A done verdict presumes that no join returned false: a total above room_ would wrap
            // here.
            ds_.out_room = room_ - total;
            ds_.crc32val = crc;
            return true;
        }
    } else {
        if (v == parts_verdict::done) {
            // The last piece goes out whatever it meets: the member is
            // then as the serial decoder leaves it.
            finish();
            return true;
        }
        if (v == parts_verdict::stopped || ds_.out_overrun || ds_.talk->disk_full == 2)
            return true;
    }
    // flush still counts skipped bytes in the CRC and the room, so both restart while out_skip
    // holds back only the writing: after two whole pieces went out, the third is the first
    // written.
    ds_.out_skip = flushed;
    ds_.crc32val = 0xFFFFFFFFu;
    ds_.out_room = room_;
    ds_.newfile = 1;
    return false;
}

bool ordered_output::piece(const uint8_t *p, unsigned n)
{
    flush(ds_, p, n);
    flushed += n;
    // A disk_full of 1 lets the pieces go on, unwritten, so that the CRC covers the whole member.
    return !ds_.out_overrun && ds_.talk->disk_full != 2;
}
