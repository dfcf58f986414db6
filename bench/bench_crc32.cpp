// Throughput of the CRC-32 versions over buffers in memory; "GB" is 10^9
// bytes a second (bytes_per_second counts in 2^30).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decode/crc32.h"

namespace {

using crc_fn = uint32_t (*)(uint32_t, const uint8_t *, size_t);

// Runs one CRC version over a buffer of range(0) bytes. A null usable means the version has no CPU
// check; otherwise usable is asked before fn is ever called, and a refusal reports an error in
// place of a figure.
void crc(benchmark::State &state, crc_fn fn, bool (*usable)())
{
    if (usable && !usable()) {
        state.SkipWithError("this CPU cannot run this version");
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    // The fixed seed gives all versions the same bytes at a given size, so their rates compare.
    std::mt19937 gen(1);
    for (auto &b : data)
        b = static_cast<uint8_t>(gen());
    uint32_t c = 0xFFFFFFFFu;
    for (auto _ : state) {
        // The result feeds the next call, which keeps the calls dependent on one another.
        c = fn(c, data.data(), data.size());
        benchmark::DoNotOptimize(c);
    }
    double bytes = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // kIsRate divides by the measured time: 2 x 10^9 bytes in 0.5 s show as 4.
    state.counters["GB"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(crc, portable, crc32_portable, nullptr)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(crc, clmul, crc32_clmul, crc32_clmul_usable)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(crc, vclmul, crc32_vclmul, crc32_vclmul_usable)->Arg(32 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(crc, selected, crc32_update, nullptr)->Arg(64 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
