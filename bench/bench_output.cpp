// Throughput of the output stream: CRC-32 alone (test mode), raw writes and
// line-end conversion, over 32 KB chunks as the decoders hand them over.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../tests/decode_harness.h"

namespace {

uint8_t chunk[WSIZE];

double run(decode_state &ds, const char *what, int chunks)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < chunks; ++i)
        flush(ds, chunk, WSIZE);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double mb = static_cast<double>(chunks) * WSIZE / (1024.0 * 1024.0);
    std::printf("%-28s %8.0f MB/s\n", what, mb / s);
    return s;
}

} // namespace

int main()
{
    FILE *null_file = std::fopen("/dev/null", "wb");
    if (!null_file)
        return 1;
    member_harness h;
    decode_state &ds = h.ds;
    h.start(-1, 0, 8, 0, 0, fileno(null_file));
    uint32_t x = 12345;
    for (unsigned i = 0; i < WSIZE; ++i) {
        x = x * 1103515245u + 12345u;
        chunk[i] = static_cast<uint8_t>(x >> 24);
    }

    ds.tflag = 1;
    run(ds, "crc only (-t)", 32768);
    ds.tflag = 0;
    run(ds, "crc + write", 32768);
    h.record.convert_text = 1;
    run(ds, "crc + convert + write", 8192);
    std::printf("crc %08x\n", static_cast<unsigned>(~ds.crc32val));
    return 0;
}
