// Helpers shared by several unit-test files.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace test_support {

// A name for one case of a value-parameterised table that stays the same
// from build to build and can be given to a test filter: the case's index,
// then the non-empty parts of its description, with every byte that is not
// a letter or digit made an underscore.  (The framework's default prints
// the value, and for a record holding pointers that means addresses.)
inline std::string case_name(size_t index, std::initializer_list<std::string> parts)
{
    std::string name(1, 'c');
    name.append(std::to_string(index));
    for (const std::string &part : parts) {
        if (part.empty())
            continue;
        name.push_back('_');
        for (unsigned char ch : part)
            name.push_back(std::isalnum(ch) ? static_cast<char>(ch) : '_');
    }
    return name;
}

// The ZIP format's CRC-32, bit by bit: the reference for the table-driven one.
inline uint32_t reference_crc(const std::string &s)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// The len low bits of code in reverse order: Huffman code words are read
// least significant bit first.
inline unsigned reverse(unsigned code, unsigned len)
{
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i, code >>= 1)
        r = (r << 1) | (code & 1);
    return r;
}

// A deflate stream under construction: fields go in least significant bit
// first; done() pads the last byte with zeros.
struct deflate_bits {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    unsigned n = 0;

    void put(unsigned v, unsigned len)
    {
        acc |= static_cast<uint64_t>(v) << n;
        n += len;
        while (n >= 8) {
            out.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    void align()
    {
        if (n != 0)
            put(0, 8 - n);
    }
    std::vector<uint8_t> done()
    {
        align();
        return out;
    }
};

// The bases and extra bits of deflate's length and distance codes.
constexpr unsigned len_base[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned dist_base[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097,
                                    6145, 8193, 12289, 16385, 24577};
constexpr unsigned dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Canonical codes of RFC 1951 3.2.2; 0 for unused symbols.
inline std::vector<unsigned> canonical_codes(const std::vector<unsigned> &len)
{
    unsigned count[17] = {}, next[18] = {};
    for (unsigned l : len)
        ++count[l];
    count[0] = 0;
    unsigned code = 0;
    for (int bits = 1; bits <= 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<unsigned> codes(len.size());
    for (size_t s = 0; s < len.size(); ++s)
        if (len[s] != 0)
            codes[s] = next[len[s]]++;
    return codes;
}

// A vector of words for the option parsers, alive as long as the lists
// that point into it.
struct Words {
    std::vector<std::string> text;
    std::vector<char *> ptrs;
    explicit Words(std::vector<std::string> w) : text(std::move(w))
    {
        for (auto &s : text)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char **argv() { return ptrs.data(); }
};

}  // namespace test_support
