// Reference figure for inflate: every member of the archives named on the
// command line decoded by libdeflate's whole-buffer raw inflate, then its
// CRC-32 by libdeflate too, checked against the central directory.  This is
// the speed of a good library on the same members, for bench/run.sh to
// compare with; it is built in bench/ only and never linked into the tool.
//
// Stored members are only checked (CRC-32 over the archive's bytes).  The
// archive is mapped whole; ZIP64 is not handled (the corpus needs none).
//
//   bench_ref_inflate ARCHIVE...
// prints per archive: "NAME MEMBERS BYTES SECONDS MB/s" (bytes of output,
// seconds of the decode loop alone; bench/run.sh times the whole process).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint32_t get(const uint8_t *p, int n)
{
    uint32_t x = 0;
    for (int i = n - 1; i >= 0; --i)
        x = x << 8 | p[i];
    return x;
}

struct Mapped {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

bool map(const char *path, Mapped &m)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        close(fd);
        return false;
    }
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                   MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return false;
    m.data = static_cast<const uint8_t *>(p);
    m.size = static_cast<size_t>(st.st_size);
    return true;
}

// One archive; false (with a message) on anything it cannot decode.
bool run(const char *path, libdeflate_decompressor *d, std::vector<uint8_t> &out)
{
    Mapped z;
    if (!map(path, z)) {
        std::fprintf(stderr, "%s: cannot map\n", path);
        return false;
    }
    // The end record is in the last 22 + 65535 bytes (its comment's limit).
    size_t eocd = SIZE_MAX;
    size_t lo = z.size > 22 + 65535 ? z.size - 22 - 65535 : 0;
    for (size_t i = z.size >= 22 ? z.size - 22 + 1 : 0; i-- > lo;)
        if (get(z.data + i, 4) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == SIZE_MAX) {
        std::fprintf(stderr, "%s: no end of central directory\n", path);
        return false;
    }
    uint32_t count = get(z.data + eocd + 10, 2);
    size_t cd = get(z.data + eocd + 16, 4);

    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (cd + 46 > z.size || get(z.data + cd, 4) != 0x02014b50) {
            std::fprintf(stderr, "%s: bad central header %u\n", path, k);
            return false;
        }
        const uint8_t *h = z.data + cd;
        uint32_t method = get(h + 10, 2), crc = get(h + 16, 4);
        size_t csize = get(h + 20, 4), usize = get(h + 24, 4);
        size_t local = get(h + 42, 4);
        cd += 46 + get(h + 28, 2) + get(h + 30, 2) + get(h + 32, 2);
        if (local + 30 > z.size) {
            std::fprintf(stderr, "%s: bad local offset %u\n", path, k);
            return false;
        }
        size_t at = local + 30 + get(z.data + local + 26, 2) +
                    get(z.data + local + 28, 2);
        if (at + csize > z.size) {
            std::fprintf(stderr, "%s: member %u runs past the end\n", path, k);
            return false;
        }
        uint32_t got;
        if (method == 0) {
            got = libdeflate_crc32(0, z.data + at, csize);
            usize = csize;
        } else if (method == 8) {
            if (out.size() < usize)
                out.resize(usize);
            size_t actual = 0;
            if (libdeflate_deflate_decompress(d, z.data + at, csize, out.data(),
                                              usize, &actual) !=
                    LIBDEFLATE_SUCCESS ||
                actual != usize) {
                std::fprintf(stderr, "%s: member %u does not inflate\n", path, k);
                return false;
            }
            got = libdeflate_crc32(0, out.data(), usize);
        } else {
            std::fprintf(stderr, "%s: member %u has method %u\n", path, k, method);
            return false;
        }
        if (got != crc) {
            std::fprintf(stderr, "%s: member %u CRC %08x, should be %08x\n",
                         path, k, got, crc);
            return false;
        }
        bytes += usize;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                      .count();
    std::printf("%s %u %llu %.4f %.1f\n", path, count,
                static_cast<unsigned long long>(bytes), secs,
                secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0.0);
    munmap(const_cast<uint8_t *>(z.data), z.size);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_ref_inflate ARCHIVE...\n");
        return 2;
    }
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> out;
    int status = 0;
    for (int i = 1; i < argc; ++i)
        if (!run(argv[i], d, out))
            status = 1;
    libdeflate_free_decompressor(d);
    return status;
}
