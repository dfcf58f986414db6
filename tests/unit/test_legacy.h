// Shared by the tests of the legacy decoders: a bit writer for crafting
// streams, and a harness that runs one decoder over a byte string as the
// member's compressed data and captures what it hands to flush.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "../decode_harness.h"
#include "test_support.h"

namespace legacy_test {

// Bits least significant first, as the decoders read them.
struct BitWriter {
    std::vector<uint8_t> bytes;
    unsigned nbits = 0;

    void put(uint32_t value, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            if (nbits % 8 == 0)
                bytes.push_back(0);
            if ((value >> i) & 1)
                bytes.back() = static_cast<uint8_t>(bytes.back() | (1u << (nbits % 8)));
            ++nbits;
        }
    }
    void byte(uint8_t v) { put(v, 8); }
};

inline uint32_t crc_of(const std::string &s)
{
    return test_support::reference_crc(s);
}

struct Decoded {
    std::string out;        // every byte handed to flush, in order
    uint32_t crc = 0;       // crc32val after the decoder, completed
    int result = 0;
    long csize_after = 0;
    long used_csize = -1;   // what explode used, when it says the sizes differ
};

// Runs fn over data as the compressed bytes of a member with the given
// method, flags and uncompressed size.  The output goes to a temporary file
// (not converted), so the test sees exactly what the decoder produced.
template <typename Fn>
Decoded decode(const std::vector<uint8_t> &data, int method, unsigned flags, long usize, Fn fn,
               bool convert = false, long header_csize = -1)
{
    Decoded r;

    FILE *src = std::tmpfile();
    EXPECT_NE(src, nullptr);
    if (!data.empty()) {
        EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), src), data.size());
    }
    std::fflush(src);
    FILE *out = std::tmpfile();
    EXPECT_NE(out, nullptr);

    // A header may claim more than the file holds: the reads then end at
    // the end of the file.
    const long csz = header_csize < 0 ? static_cast<long>(data.size()) : header_csize;
    member_harness h;
    h.record.convert_text = convert;
    h.start(fileno(src), csz, method, flags, usize, fileno(out));

    h.ds.used_csize = -1;
    r.result = fn(h.ds);
    r.used_csize = h.ds.used_csize;
    r.crc = ~h.ds.crc32val;
    r.csize_after = h.ds.csize;

    int fd = fileno(out);
    off_t end = lseek(fd, 0, SEEK_END);
    r.out.resize(static_cast<size_t>(end));
    if (end > 0) {
        EXPECT_EQ(pread(fd, r.out.data(), r.out.size(), 0), end);
    }
    std::fclose(out);
    std::fclose(src);
    return r;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> v;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return v;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        v.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return v;
}

// One member of a test archive, found through its central header.
struct Member {
    std::string name;
    int method = 0;
    unsigned flags = 0;
    uint32_t crc = 0;
    long usize = 0;
    std::vector<uint8_t> data;
};

inline uint32_t le(const std::vector<uint8_t> &v, size_t at, int n)
{
    uint32_t x = 0;
    for (int i = n - 1; i >= 0; --i)
        x = x << 8 | v.at(at + static_cast<size_t>(i));
    return x;
}

inline std::vector<Member> members_of(const std::string &path)
{
    std::vector<Member> list;
    std::vector<uint8_t> z = read_file(path);
    if (z.size() < 22)
        return list;
    size_t end = z.size() - 22;
    while (end > 0 && le(z, end, 4) != 0x06054b50u)
        --end;
    unsigned count = le(z, end + 10, 2);
    size_t pos = le(z, end + 16, 4);
    for (unsigned i = 0; i < count; ++i) {
        Member m;
        m.method = static_cast<int>(le(z, pos + 10, 2));
        m.flags = le(z, pos + 8, 2);
        m.crc = le(z, pos + 16, 4);
        uint32_t csz = le(z, pos + 20, 4);
        m.usize = le(z, pos + 24, 4);
        unsigned nlen = le(z, pos + 28, 2), xlen = le(z, pos + 30, 2), clen = le(z, pos + 32, 2);
        m.name.assign(reinterpret_cast<const char *>(&z.at(pos + 46)), nlen);
        size_t local = le(z, pos + 42, 4);
        size_t start = local + 30 + le(z, local + 26, 2) + le(z, local + 28, 2);
        m.data.assign(z.begin() + static_cast<long>(start),
                      z.begin() + static_cast<long>(start + csz));
        list.push_back(m);
        pos += 46 + nlen + xlen + clen;
    }
    return list;
}

inline std::string legacy_data(const char *name)
{
    return std::string(QELVO_TEST_DATA) + "/legacy/" + name;
}

}  // namespace legacy_test
