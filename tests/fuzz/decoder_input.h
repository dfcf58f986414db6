// The input layout of the decoder fuzz target, shared with the unit test
// that replays the inputs the fuzzer found.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "qelvo.h"

namespace fuzz_input {

inline int data_fd = -1;
inline member_info record;

inline void setup_once()
{
    if (data_fd >= 0)
        return;
    data_fd = memfd_create("member", 0);
    inbuf = static_cast<uint8_t *>(std::malloc(INBUFSIZ + 4));
    hold = inbuf + INBUFSIZ;
    outbuf = static_cast<uint8_t *>(std::malloc(OUTBUFSIZ + 1));
    outfile = std::fopen("/dev/null", "wb");
    qflag = 1;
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
    // unshrink), to work on one at a time.
    static const char *only = std::getenv("QELVO_FUZZ_ONLY");
    if (only && (select & 3) != (only[0] - '0'))
        return 0;
    const unsigned usize = data[2] | (data[3] << 8) | ((select & 0x30u) << 12);
    data += 4;
    size -= 4;

    if (ftruncate(data_fd, 0) != 0 || pwrite(data_fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    lseek(data_fd, 0, SEEK_SET);
    zipfd = data_fd;
    cur_zipfile_bufstart = 0;
    inptr = inbuf;
    incnt = 0;

    record = member_info{};
    record.convert_text = (select >> 7) & 1;
    pInfo = &record;
    tflag = 0;
    cflag = 1;
    disk_full = 0;
    newfile = 1;
    crc32val = 0xFFFFFFFF;
    bits_left = 0;
    bitbuf = 0;
    zipeof = 0;

    lrec = local_file_hdr{};
    lrec.flags = flags;
    lrec.compressed_size = static_cast<uint32_t>(size);
    lrec.uncompressed_size = usize;
    csize = static_cast<long>(size);
    ucsize = usize;

    switch (select & 3) {
    case 0:
        lrec.method = 8;
        inflate();
        break;
    case 1:
        lrec.method = 6;
        explode();
        break;
    case 2:
        lrec.method = static_cast<uint16_t>(2 + ((select >> 2) & 3));
        unreduce();
        break;
    default:
        lrec.method = 1;
        unshrink();
        break;
    }
    return 0;
}
