// Decodes raw deflate streams through inflate() with the CRC-32 kept, as a
// member is tested, and reports the output rate.  A file named *.deflate64
// is decoded as Deflate64.
//
//     bench_inflate FILE.deflate...   (FILE.info holds size and CRC-32)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/decode_harness.h"

namespace {

// A fresh decode state for every round, as each member gets a clean one.
int decode_once(int fd, long size, bool d64, double *seconds, uint32_t *crc)
{
    member_harness h;
    h.start(fd, size, d64 ? 9 : 8, 0, 0);
    const auto t0 = std::chrono::steady_clock::now();
    const int r = d64 ? inflate(h.ds, true) : inflate(h.ds);
    const auto t1 = std::chrono::steady_clock::now();
    *seconds = std::chrono::duration<double>(t1 - t0).count();
    *crc = ~h.ds.crc32val;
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
        const std::string ext = path.substr(path.rfind('.'));
        const bool d64 = ext == ".deflate64";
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
        double best = 1e30;
        for (int round = 0; round < 7; ++round) {
            double s;
            uint32_t got;
            const int r = decode_once(fd, size, d64, &s, &got);
            if (r != 0 || got != crc) {
                std::fprintf(stderr, "%s: result %d, CRC %08x, should be %08x\n",
                             path.c_str(), r, got, crc);
                status = 1;
                break;
            }
            if (s < best)
                best = s;
        }
        close(fd);
        std::printf("%-28s %s (with CRC-32): %7.1f MB/s  (%ld -> %lu bytes)\n",
                    path.substr(path.rfind('/') + 1).c_str(), d64 ? "inflate64" : "inflate",
                    usize / best / 1e6, size, usize);
    }
    return status;
}
