// Throughput of the output stream: CRC-32 alone (test mode), raw writes and
// line-end conversion, over 32 KB chunks as the decoders hand them over.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "qelvo.h"

namespace {

double run(const char *what, int chunks)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < chunks; ++i)
        flush(area.slide, WSIZE, 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double mb = static_cast<double>(chunks) * WSIZE / (1024.0 * 1024.0);
    std::printf("%-28s %8.0f MB/s\n", what, mb / s);
    return s;
}

} // namespace

int main()
{
    static member_info rec{};
    pInfo = &rec;
    outbuf = static_cast<uint8_t *>(std::malloc(OUTBUFSIZ + 1));
    uint32_t x = 12345;
    for (unsigned i = 0; i < WSIZE; ++i) {
        x = x * 1103515245u + 12345u;
        area.slide[i] = static_cast<uint8_t>(x >> 24);
    }
    outfile = std::fopen("/dev/null", "wb");
    if (!outbuf || !outfile)
        return 1;
    crc32val = 0xFFFFFFFFu;
    newfile = 1;

    tflag = 1;
    run("crc only (-t)", 32768);
    tflag = 0;
    run("crc + write", 32768);
    rec.convert_text = 1;
    run("crc + convert + write", 8192);
    std::printf("crc %08x\n", static_cast<unsigned>(~crc32val));
    return 0;
}
