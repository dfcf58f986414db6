// Decodes raw deflate streams through inflate() with the CRC-32 kept, as a
// member is tested, and reports the output rate.
//
//     bench_inflate FILE.deflate...   (FILE.info holds size and CRC-32)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qelvo.h"

namespace {

uint8_t buffer[INBUFSIZ + 4];
member_info rec;

// Puts the decoder's global state back to the start of a member and times a single inflate(). The
// CRC register is left uncomplemented in crc32val for main to check; the return value is
// inflate()'s own.
int decode_once(int fd, long size, double *seconds)
{
    // The descriptor is shared by the rounds, and main's size query also leaves it at the end of
    // the file.
    lseek(fd, 0, SEEK_SET);
    input_ended = 0;    // the last run's read found the end of the file
    inbuf = buffer;
    hold = buffer + INBUFSIZ;
    inptr = inbuf;
    // Nothing is buffered, so bytes left from the last round are not taken as input.
    incnt = 0;
    zipfd = fd;
    csize = size;
    pInfo = &rec;
    tflag = 1;
    crc32val = 0xFFFFFFFFu;
    const auto t0 = std::chrono::steady_clock::now();
    const int r = inflate();
    const auto t1 = std::chrono::steady_clock::now();
    *seconds = std::chrono::duration<double>(t1 - t0).count();
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_inflate FILE.deflate...\n");
        return 2;
    }
    int status = 0;
    for (int a = 1; a < argc; ++a) {
        const std::string path = argv[a];
        // "dir/text.deflate" becomes "dir/text.info"; a path without a dot just gets ".info"
        // added.
        std::string info = path.substr(0, path.rfind('.')) + ".info";
        unsigned long usize = 0;
        unsigned crc = 0;
        FILE *f = std::fopen(info.c_str(), "r");
        if (!f || std::fscanf(f, "%lu %x", &usize, &crc) != 2) {
            std::fprintf(stderr, "%s: no size and CRC\n", info.c_str());
            return 2;
        }
        std::fclose(f);
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            std::perror(path.c_str());
            return 2;
        }
        const long size = lseek(fd, 0, SEEK_END);
        // The fastest round is reported, as the one least disturbed by other load. The start value
        // exceeds any real time, so the first good round replaces it.
        double best = 1e30;
        for (int round = 0; round < 7; ++round) {
            double s;
            const int r = decode_once(fd, size, &s);
            // crc32val started as all ones and is still uncomplemented; ~ gives the finished
            // CRC-32.
            if (r != 0 || ~crc32val != crc) {
                std::fprintf(stderr, "%s: result %d, CRC %08x, should be %08x\n",
                             path.c_str(), r, ~crc32val, crc);
                status = 1;
                break;
            }
            if (s < best)
                best = s;
        }
        close(fd);
        // The rate counts output, not input: 100,000,000 bytes in 0.2 s print as 500.0 MB/s.
        std::printf("%-28s inflate (with CRC-32): %7.1f MB/s  (%ld -> %lu bytes)\n",
                    path.substr(path.rfind('/') + 1).c_str(), usize / best / 1e6, size, usize);
    }
    inflate_free();
    return status;
}
