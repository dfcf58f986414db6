// Decodes the library methods' raw streams through their decoders, with the
// CRC-32 kept as a member is tested, and reports the output rate: the input
// handed in 2 KiB pieces (the archive's block size) and in one piece, into
// a 64 KiB output buffer.
//
//     bench_streams FILE...   (.bz2, .lzma, .xz, .zst; FILE's stem + .info
//                              holds the size and CRC-32 of the data)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/crc32.h"
#include "decode/stream_decoder.h"

namespace {

// Times decodes of whole streams held in memory and checks each against an expected size and
// CRC-32. main picks the method by the file name's ending and runs up to five rounds for each
// piece size, each with a fresh decoder, reporting the fastest. A failed round ends the work on
// that file and sets the exit status, while later files are still decoded; a missing method or
// side file stops the program.
struct result {
    bool ok;
    double seconds;
};

// The time covers making the decoder and updating the CRC-32 as well as decoding; the output
// buffer is allocated before the clock starts.
result decode_once(const stream_params &params, const std::vector<uint8_t> &data, size_t piece,
                   uint64_t usize, uint32_t crc)
{
    std::vector<uint8_t> out(65536);
    const auto t0 = std::chrono::steady_clock::now();
    auto d = make_stream_decoder(params);
    if (!d)
        return {false, 0};
    uint32_t c = 0xFFFFFFFFu;
    uint64_t total = 0;
    size_t pos = 0;
    stream_step s{};
    for (;;) {
        // pos moves only by what the decoder consumed, so unused bytes are offered again. If all
        // is consumed, 5000 bytes in pieces of 2048 go in as 2048, 2048 and 904, with the
        // last-piece argument true only for the third.
        const size_t n = std::min(piece, data.size() - pos);
        s = d->decode(data.data() + pos, n, pos + n == data.size(), out.data(), out.size());
        pos += s.consumed;
        c = crc32_update(c, out.data(), s.produced);
        total += s.produced;
        // Goes round again even when all input is consumed, as the decoder may still hold output.
        if (s.status == stream_status::output_full)
            continue;
        // A decoder that still wants input at the end of the data has a cut-off stream: the loop
        // ends without stream_end, and the round fails below.
        if (s.status != stream_status::need_input || pos == data.size())
            break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const bool ok = s.status == stream_status::stream_end && total == usize && ~c == crc;
    return {ok, std::chrono::duration<double>(t1 - t0).count()};
}

bool ends_with(const std::string &s, const char *tail)
{
    const std::string t(tail);
    // The size test comes first, as the subtraction would wrap for a string shorter than the tail.
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_streams FILE...\n");
        return 2;
    }
    int status = 0;
    for (int a = 1; a < argc; ++a) {
        const std::string path = argv[a];
        stream_params params;
        if (ends_with(path, ".bz2"))
            params.method = 12;
        else if (ends_with(path, ".lzma"))
            params.method = 14, params.flags = 2;     // framed as a member's data, with the end marker
        else if (ends_with(path, ".xz"))
            params.method = 95;
        else if (ends_with(path, ".zst"))
            params.method = 93;
        const std::string info = path.substr(0, path.rfind('.')) + ".info";
        unsigned long long usize = 0;
        unsigned crc = 0;
        FILE *f = std::fopen(info.c_str(), "r");
        if (!params.method || !f || std::fscanf(f, "%llu %x", &usize, &crc) != 2) {
            std::fprintf(stderr, "%s: no method, or no size and CRC in %s\n", path.c_str(), info.c_str());
            return 2;
        }
        std::fclose(f);
        params.declared_size = usize;
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t piece : {size_t{2048}, data.size()}) {
            double best = 0;
            bool ok = true;
            for (int round = 0; round < 5 && ok; ++round) {
                const result r = decode_once(params, data, piece, usize, crc);
                ok = r.ok;
                // Round 0 sets best whatever its time, so the starting 0 cannot win.
                if (round == 0 || r.seconds < best)
                    best = r.seconds;
            }
            if (!ok) {
                std::printf("%-24s FAILED\n", path.c_str());
                status = 1;
                break;
            }
            // 100,000,000 bytes in 0.5 s print as 200.0 MB/s and 5.00 ns/byte. The decoder made
            // here only supplies its name; the rounds before have already shown that one can be
            // made for these parameters.
            std::printf("%-24s %-6s pieces of %-9zu %8.1f MB/s  %6.2f ns/byte  (%zu -> %llu bytes)\n",
                        path.substr(path.rfind('/') + 1).c_str(), make_stream_decoder(params)->name(),
                        piece, usize / best / 1e6, best * 1e9 / usize, data.size(), usize);
        }
    }
    return status;
}
