// Throughput of the legacy decoders (unshrink, unreduce, explode) in test
// mode, over the members of the archives named on the command line (by
// default the legacy test archives), each decoded repeatedly from a memory
// copy of its data through the ordinary input buffer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "../tests/decode_harness.h"

namespace {

struct Entry {
    std::string name;
    int method;
    unsigned flags;
    uint32_t crc;
    long usize;
    std::vector<uint8_t> data;
};

uint32_t le(const std::vector<uint8_t> &v, size_t at, int n)
{
    uint32_t x = 0;
    for (int i = n - 1; i >= 0; --i)
        x = x << 8 | v[at + static_cast<size_t>(i)];
    return x;
}

std::vector<Entry> members(const char *path)
{
    std::vector<Entry> list;
    std::vector<uint8_t> z;
    if (FILE *f = std::fopen(path, "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            z.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    if (z.size() < 22)
        return list;
    size_t end = z.size() - 22;
    while (end > 0 && le(z, end, 4) != 0x06054b50u)
        --end;
    unsigned count = le(z, end + 10, 2);
    size_t pos = le(z, end + 16, 4);
    for (unsigned i = 0; i < count && pos + 46 <= z.size(); ++i) {
        Entry e;
        e.method = static_cast<int>(le(z, pos + 10, 2));
        e.flags = le(z, pos + 8, 2);
        e.crc = le(z, pos + 16, 4);
        uint32_t csz = le(z, pos + 20, 4);
        e.usize = le(z, pos + 24, 4);
        unsigned nlen = le(z, pos + 28, 2), xlen = le(z, pos + 30, 2), clen = le(z, pos + 32, 2);
        e.name = std::string(path) + ":" + std::string(reinterpret_cast<const char *>(&z[pos + 46]), nlen);
        size_t local = le(z, pos + 42, 4);
        size_t start = local + 30 + le(z, local + 26, 2) + le(z, local + 28, 2);
        e.data.assign(z.begin() + static_cast<long>(start), z.begin() + static_cast<long>(start + csz));
        if (e.method >= 1 && e.method <= 6)
            list.push_back(e);
        pos += 46 + nlen + xlen + clen;
    }
    return list;
}

// One decode of e from a temporary file through the input buffer; the
// state starts the member afresh, as the program starts each member.
bool decode_once(member_harness &h, const Entry &e, int fd)
{
    h.start(fd, static_cast<long>(e.data.size()), e.method, e.flags, e.usize);
    decode_state &ds = h.ds;
    int r = 0;
    if (e.method == 1)
        r = unshrink(ds);
    else if (e.method == 6)
        r = explode(ds);
    else
        unreduce(ds);
    return r == 0 && ~ds.crc32val == e.crc;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<const char *> paths(argv + 1, argv + argc);
    static const char *defaults[] = {
        "tests/data/legacy/shrink.zip",        "tests/data/legacy/reduce1.zip",
        "tests/data/legacy/reduce4.zip",       "tests/data/legacy/implode-8k-lit.zip",
        "tests/data/legacy/implode-4k-nolit.zip"};
    if (paths.empty())
        paths.assign(std::begin(defaults), std::end(defaults));

    int status = 0;
    for (const char *path : paths) {
        for (const Entry &e : members(path)) {
            char tmpl[] = "/tmp/qelvo-bench-XXXXXX";
            int fd = mkstemp(tmpl);
            if (fd < 0 || write(fd, e.data.data(), e.data.size()) != static_cast<long>(e.data.size()))
                return 1;
            unlink(tmpl);
            // Enough rounds for about 200 MB of output.
            long rounds = 200L * 1024 * 1024 / (e.usize + 1) + 1;
            bool ok = true;
            auto t0 = std::chrono::steady_clock::now();
            member_harness h;
            for (long i = 0; i < rounds; ++i)
                ok = decode_once(h, e, fd) && ok;
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            close(fd);
            double mb = static_cast<double>(rounds) * static_cast<double>(e.usize) / (1024.0 * 1024.0);
            std::printf("%-48s method %d  %8.0f MB/s%s\n", e.name.c_str(), e.method, mb / s,
                        ok ? "" : "  BAD CRC");
            if (!ok)
                status = 1;
        }
    }
    return status;
}
