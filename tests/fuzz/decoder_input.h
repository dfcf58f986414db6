// The input layout of the decoder fuzz target, shared with the unit test
// that replays the inputs the fuzzer found.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "../decode_harness.h"

namespace fuzz_input {

inline int data_fd = -1;
inline int null_fd = -1;

inline void setup_once()
{
    if (data_fd >= 0)
        return;
    data_fd = memfd_create("member", 0);
    FILE *null_file = std::fopen("/dev/null", "wb");
    null_fd = null_file ? fileno(null_file) : -1;
}

}  // namespace fuzz_input

// Decode one input laid out as the fuzz target takes it.
inline int decode_fuzz_input(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    using namespace fuzz_input;
    setup_once();
    const uint8_t select = data[0], flags = data[1];
    // QELVO_FUZZ_ONLY=0..3 keeps one decoder (inflate, explode, unreduce,
    // unshrink), to work on one at a time.  Bits 2-3 are the method's
    // variant: reduce's factor; for inflate, bit 2 is Deflate64.
    static const char *only = std::getenv("QELVO_FUZZ_ONLY");
    if (only && (select & 3) != (only[0] - '0'))
        return 0;
    const unsigned usize = data[2] | (data[3] << 8) | ((select & 0x30u) << 12);
    data += 4;
    size -= 4;

    if (ftruncate(data_fd, 0) != 0 || pwrite(data_fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;

    // A fresh state for every input: nothing is carried from the last one.
    member_harness h;
    h.ds.qflag = 1;
    h.record.convert_text = (select >> 7) & 1;
    int method;
    switch (select & 3) {
    case 0: method = select & 4 ? 9 : 8; break;
    case 1: method = 6; break;
    case 2: method = 2 + ((select >> 2) & 3); break;
    default: method = 1; break;
    }
    h.start(data_fd, static_cast<long>(size), method, flags, usize, null_fd);
    h.ds.cflag = 1;
    decode_state &ds = h.ds;
    switch (select & 3) {
    case 0:
        inflate(ds, (select & 4) != 0);
        break;
    case 1:
        explode(ds);
        break;
    case 2:
        unreduce(ds);
        break;
    default:
        unshrink(ds);
        break;
    }
    return 0;
}
