// Google Benchmark figures of each decoder over data in memory, in MB/s of
// output (the MB column, 10^6 bytes a second): inflate over the raw deflate streams of
// make_streams.py, unshrink, unreduce and explode over the members of the
// legacy test archives.  Each member's compressed bytes are held in a
// memory file and decoded in test mode, as a member is tested: through the
// block reader, with the CRC-32 of the output, nothing written.
//
//     bench_micro [benchmark options] [--streams DIR] [--legacy DIR]
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/decode_harness.h"

namespace {

// Loads each member whole before timing starts, from raw stream files with a side file or from zip
// archives read through their central directory, and keeps both kinds in the same record. main
// gathers the records in one list, registers a benchmark for each with a pointer to its record,
// then lets the library run them. Each benchmark compares the result and CRC-32 of its rounds with
// the record, so a wrong decode is reported as an error.
struct member_data {
    std::string label;
    int method = 0;
    unsigned flags = 0;
    uint32_t crc = 0;
    long usize = 0;
    std::vector<uint8_t> data;
};

// A file that cannot be opened gives an empty vector, just as an empty file does, so callers judge
// by size: zip_members returns no members below 22 bytes, and deflate_stream returns false.
std::vector<uint8_t> slurp(const std::string &path)
{
    std::vector<uint8_t> v;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            v.insert(v.end(), buf, buf + n);
        std::fclose(f);
    }
    return v;
}

// Little-endian number of n bytes, built from the highest byte down: bytes 34 12 give 0x1234. at +
// n must lie within v, and n can be at most 4 for the result to hold it.
uint32_t le(const std::vector<uint8_t> &v, size_t at, int n)
{
    uint32_t x = 0;
    for (int i = n - 1; i >= 0; --i)
        x = x << 8 | v[at + static_cast<size_t>(i)];
    return x;
}

// The members of a small, sound archive by its central directory.
std::vector<member_data> zip_members(const std::string &dir, const std::string &name)
{
    std::vector<member_data> list;
    const std::vector<uint8_t> z = slurp(dir + "/" + name);
    // An end record without a comment takes 22 bytes; the test also keeps the subtraction below
    // from wrapping.
    if (z.size() < 22)
        return list;
    // A zip comment may follow the end record, so the search starts at the last place the record
    // fits and steps backwards.
    size_t end = z.size() - 22;
    while (end > 0 && le(z, end, 4) != 0x06054b50u)
        --end;
    const unsigned count = le(z, end + 10, 2);
    size_t pos = le(z, end + 16, 4);
    // 46 bytes is the fixed part of a central header, so the field reads below stay inside z.
    for (unsigned i = 0; i < count && pos + 46 <= z.size(); ++i) {
        member_data m;
        m.method = static_cast<int>(le(z, pos + 10, 2));
        m.flags = le(z, pos + 8, 2);
        m.crc = le(z, pos + 16, 4);
        const uint32_t csize = le(z, pos + 20, 4);
        m.usize = le(z, pos + 24, 4);
        const unsigned nlen = le(z, pos + 28, 2), xlen = le(z, pos + 30, 2),
                       clen = le(z, pos + 32, 2);
        // Cuts the four characters of ".zip": member A of shrink.zip is labelled "shrink/A".
        m.label = name.substr(0, name.size() - 4) + "/" +
                  std::string(reinterpret_cast<const char *>(&z[pos + 46]), nlen);
        const size_t local = le(z, pos + 42, 4);
        // The local header has its own name and extra lengths, which may differ from the central
        // ones. With local 0, a name of 8 and an extra field of 4, the data starts at 42.
        const size_t start = local + 30 + le(z, local + 26, 2) + le(z, local + 28, 2);
        m.data.assign(z.begin() + static_cast<long>(start),
                      z.begin() + static_cast<long>(start + csize));
        list.push_back(std::move(m));
        pos += 46 + nlen + xlen + clen;
    }
    return list;
}

// A stream of make_streams.py: NAME.deflate with its size and CRC-32 in
// NAME.info.
bool deflate_stream(const std::string &dir, const std::string &name, member_data &m)
{
    FILE *f = std::fopen((dir + "/" + name + ".info").c_str(), "r");
    unsigned long usize = 0;
    unsigned crc = 0;
    // f is tested first, so fscanf is not reached with a null file.
    const bool ok = f && std::fscanf(f, "%lu %x", &usize, &crc) == 2;
    if (f)
        std::fclose(f);
    if (!ok)
        return false;
    m.label = name;
    m.method = 8;
    m.usize = static_cast<long>(usize);
    m.crc = crc;
    m.data = slurp(dir + "/" + name + ".deflate");
    return !m.data.empty();
}

// The default stands for methods 2 to 5, since main lets in only 1 to 6 from the archives and 8
// from the streams.
const char *method_name(int method)
{
    switch (method) {
    case 1: return "unshrink";
    case 6: return "explode";
    case 8: return "inflate";
    default: return "unreduce";
    }
}

void decode(benchmark::State &state, const member_data *m)
{
    const int fd = memfd_create("member", 0);
    if (fd < 0 || write(fd, m->data.data(), m->data.size()) != static_cast<long>(m->data.size())) {
        state.SkipWithError("no memory file for the member");
        return;
    }
    // One harness serves all rounds of a member, but start is called again before each decode;
    // that call lies inside the timed loop and counts towards the figure.
    member_harness h;
    bool sound = true;
    for (auto _ : state) {
        h.start(fd, static_cast<long>(m->data.size()), m->method, m->flags, m->usize);
        decode_state &ds = h.ds;
        int r = 0;
        switch (m->method) {
        case 1: r = unshrink(ds); break;
        case 6: r = explode(ds); break;
        case 8: r = inflate(ds); break;
        // unreduce hands back no result here, so r stays 0 and the CRC-32 alone decides.
        default: unreduce(ds); break;
        }
        // The running CRC is kept inverted, hence the ~. Once sound is false it stays false, so
        // one bad round fails the whole run.
        sound = sound && r == 0 && ~ds.crc32val == m->crc;
    }
    close(fd);
    if (!sound)
        state.SkipWithError("the member did not decode to its CRC-32");
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(m->usize);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // kIsRate makes the library divide by the elapsed time, so the total in units of 10^6 bytes is
    // shown per second.
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string streams = QELVO_BENCH_STREAMS;
    std::string legacy = QELVO_SOURCE_DIR "/tests/data/legacy";
    // The two directory options are taken out here, and the rest, program name included, goes to
    // the library. An option given last, without its value, is passed on too.
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--streams") == 0)
            streams = argv[++i];
        else if (i + 1 < argc && std::strcmp(argv[i], "--legacy") == 0)
            legacy = argv[++i];
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    // The benchmarks keep pointers to these elements, so the list must be complete before the
    // first is registered: a later push_back could move them.
    static std::vector<member_data> members;
    for (const char *name : {"text", "binary"}) {
        member_data m;
        // A missing stream only costs its own benchmark; the others still run.
        if (deflate_stream(streams, name, m))
            members.push_back(std::move(m));
        else
            std::fprintf(stderr, "bench_micro: no stream %s/%s.deflate (cmake --build build "
                         "--target bench_inflate_streams)\n", streams.c_str(), name);
    }
    for (const char *name : {"shrink.zip", "reduce1.zip", "reduce2.zip", "reduce3.zip",
                             "reduce4.zip", "implode-4k-lit.zip", "implode-4k-nolit.zip",
                             "implode-8k-lit.zip", "implode-8k-nolit.zip"}) {
        for (member_data &m : zip_members(legacy, name))
            if (m.method >= 1 && m.method <= 6)
                members.push_back(std::move(m));
    }
    for (const member_data &m : members) {
        const std::string title = std::string(method_name(m.method)) + "/" + m.label;
        benchmark::RegisterBenchmark(title.c_str(), decode, &m)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
