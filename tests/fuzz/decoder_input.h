// The input layout of the decoder fuzz target, shared with the unit test
// that replays the inputs the fuzzer found.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "../decode_harness.h"
#include "decode/stream_decoder.h"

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

// A library decoder's contract is checked on every call: a broken promise
// stops the run as a finding.
inline void require(bool promise)
{
    if (!promise)
        std::abort();
}

// The library decoders: the data is handed in whole, a byte at a time, in
// pieces of 1 to 64 bytes that the data's own bytes choose, or in pieces of
// 7, into an output buffer of 1 byte or of 4 KiB.  Dictionaries are bound
// to 64 MiB, so that an input cannot have the run allocate a gigabyte.
inline void stream_fuzz_input(uint8_t select, uint8_t flags, unsigned usize, const uint8_t *data,
                              size_t size)
{
    static const uint16_t methods[4] = {12, 14, 95, 93};
    stream_params params;
    params.method = methods[select & 3];
    params.flags = flags;
    params.declared_size = usize;
    params.memory_limit = uint64_t{64} << 20;
    std::unique_ptr<stream_decoder> d = make_stream_decoder(params);
    if (!d)
        return;
    const unsigned feeding = (select >> 2) & 3;
    const size_t out_size = (select & 0x80) ? 1 : 4096;
    std::vector<uint8_t> out(out_size);
    // Output well past the declared size ends the run, as the member's
    // decoding stops there: a run of a byte at a time through a stream of
    // repeats must not take seconds.
    const uint64_t out_cap = uint64_t{usize} + 65536;
    struct result {
        stream_status status;
        uint64_t produced, sum;
        bool operator==(const result &) const = default;
    };
    auto run = [&]() -> result {
        uint64_t produced = 0, sum = 0;
        size_t pos = 0;
        bool ended = false;
        int idle = 0;
        for (;;) {
            size_t n = size - pos;
            if (!ended) {
                if (feeding == 1)
                    n = std::min<size_t>(n, 1);
                else if (feeding == 2)
                    n = std::min<size_t>(n, pos < size ? 1 + data[pos] % 64 : 0);
                else if (feeding == 3)
                    n = std::min<size_t>(n, 7);
            }
            const bool at_end = pos + n == size;
            ended = ended || at_end;
            // An exact copy: a read past the piece is an overflow under ASan.
            std::vector<uint8_t> piece(data + pos, data + pos + n);
            const stream_step s = d->decode(piece.data(), n, at_end, out.data(), out_size);
            require(s.consumed <= n && s.produced <= out_size);
            pos += s.consumed;
            produced += s.produced;
            for (size_t i = 0; i < s.produced; ++i)
                sum = sum * 31 + out[i];
            idle = s.consumed == 0 && s.produced == 0 ? idle + 1 : 0;
            require(idle < 3);
            if (params.method == 14 && !(flags & 2))
                require(produced <= usize);
            if (s.status == stream_status::need_input) {
                require(s.consumed == n);
                if (at_end)
                    return {s.status, produced, sum};
                continue;
            }
            if (s.status == stream_status::output_full) {
                require(s.produced == out_size);
                if (produced > out_cap)
                    return {s.status, produced, sum};
                continue;
            }
            require(s.status != stream_status::stream_end || d->stream_size() <= size);
            require(s.status != stream_status::damaged || d->reason()[0] != '\0');
            const stream_step again = d->decode(data + pos, size - pos, true, out.data(), out_size);
            require(again.status == s.status && again.consumed == 0 && again.produced == 0);
            return {s.status, produced, sum};
        }
    };
    // A decoder restarted for the next member decodes it as a new one would.
    const result first = run();
    d->restart(params);
    require(run() == first);
}

}  // namespace fuzz_input

// Decode one input laid out as the fuzz target takes it.  The first byte
// picks the decoder: with bit 6 clear, bits 0-1 pick inflate (bit 2 set:
// Deflate64), explode, unreduce (bits 2-3 its factor less one) or
// unshrink, and bit 7 turns on line-end conversion; with bit 6 set, bits 0-1 pick the library decoder
// of bzip2, LZMA, xz or zstd and bits 2-3 and 7 the feeding (see
// stream_fuzz_input).  Then come the flag bits and the 18-bit uncompressed
// size (the low 16 bits, then bits 4-5 of the first byte).
inline int decode_fuzz_input(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    using namespace fuzz_input;
    setup_once();
    const uint8_t select = data[0], flags = data[1];
    // QELVO_FUZZ_ONLY=0..3 keeps one decoder (inflate, explode, unreduce,
    // unshrink), 4..7 one library decoder (bzip2, LZMA, xz, zstd), to work
    // on one at a time.  Bits 2-3 are our own method's variant: reduce's
    // factor; for inflate, bit 2 is Deflate64.
    static const char *only = std::getenv("QELVO_FUZZ_ONLY");
    if (only && ((select & 0x40) >> 4 | (select & 3)) != (only[0] - '0'))
        return 0;
    const unsigned usize = data[2] | (data[3] << 8) | ((select & 0x30u) << 12);
    data += 4;
    size -= 4;
    if (select & 0x40) {
        stream_fuzz_input(select, flags, usize, data, size);
        return 0;
    }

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
