// Each decoder's memory: made for the state's first member of its kind,
// kept for the next ones, and never made for a kind the state has not
// decoded.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decode/methods.h"
#include "test_legacy.h"

namespace {

using namespace legacy_test;

struct Case {
    const char *what;
    decoder_kind kind;
    int method;
    unsigned flags;
    std::vector<uint8_t> data;
    std::string text;       // what the member decodes to (empty: crc and usize below)
    uint32_t crc = 0;
    long usize = 0;
};

Case from_archive(const char *what, decoder_kind kind, const char *archive)
{
    const std::vector<Member> members = members_of(legacy_data(archive));
    EXPECT_FALSE(members.empty()) << archive;
    const Member &m = members.at(0);
    return Case{what, kind, m.method, m.flags, m.data, "", m.crc, m.usize};
}

// A deflate stream of one stored block holding text: Deflate64 reads it
// alike.
std::vector<uint8_t> stored_block(const std::string &text)
{
    const auto n = static_cast<unsigned>(text.size());
    std::string v = {'\x01', static_cast<char>(n), static_cast<char>(n >> 8),
                     static_cast<char>(~n), static_cast<char>(~n >> 8)};
    v += text;
    return std::vector<uint8_t>(v.begin(), v.end());
}

int decode_case(decode_state &ds, const Case &c)
{
    if (c.method == 9)
        return inflate(ds, true) == 0 ? ST_OK : ST_ERR;
    return method_of(static_cast<unsigned>(c.method))->decode(ds);
}

TEST(DecoderMemory, MadeOnFirstUseOfItsKindAndKept)
{
    const std::string hello = "hello, hello";
    const std::vector<uint8_t> hello_bytes(hello.begin(), hello.end());
    const std::vector<Case> cases = {
        {"stored", decoder_kind::stored, 0, 0, hello_bytes, hello},
        {"deflated", decoder_kind::deflate, 8, 0, stored_block(hello), hello},
        from_archive("shrunk", decoder_kind::shrink, "shrink.zip"),
        {"deflated again", decoder_kind::deflate, 8, 0, stored_block("x"), "x"},
        from_archive("reduced", decoder_kind::reduce, "reduce3.zip"),
        from_archive("imploded", decoder_kind::implode, "implode-8k-lit.zip"),
        {"Deflate64", decoder_kind::deflate64, 9, 0, stored_block(hello), hello},
        from_archive("shrunk again", decoder_kind::shrink, "shrink.zip"),
        {"stored again", decoder_kind::stored, 0, 0, hello_bytes, hello},
    };

    member_harness h;
    std::vector<const decoder_memory *> made(DECODER_KINDS, nullptr);
    for (const Case &c : cases) {
        FILE *src = std::tmpfile();
        ASSERT_NE(src, nullptr);
        ASSERT_EQ(std::fwrite(c.data.data(), 1, c.data.size(), src), c.data.size());
        std::fflush(src);
        const long usize = c.text.empty() ? c.usize : static_cast<long>(c.text.size());
        h.start(fileno(src), static_cast<long>(c.data.size()), c.method, c.flags, usize);
        EXPECT_EQ(decode_case(h.ds, c), ST_OK) << c.what;
        const uint32_t crc = c.text.empty() ? c.crc : crc_of(c.text);
        EXPECT_EQ(~h.ds.crc32val, crc) << c.what;
        std::fclose(src);

        const auto k = static_cast<unsigned>(c.kind);
        ASSERT_NE(h.ds.memory[k], nullptr) << c.what;
        if (made[k]) {
            EXPECT_EQ(h.ds.memory[k].get(), made[k]) << c.what << ": the kind's memory is kept";
        }
        made[k] = h.ds.memory[k].get();
        // The kinds not decoded so far have no memory.
        for (unsigned other = 0; other < DECODER_KINDS; ++other)
            EXPECT_EQ(h.ds.memory[other].get(), made[other]) << c.what << ", kind " << other;
    }
    for (unsigned k = 0; k < DECODER_KINDS; ++k)
        EXPECT_NE(made[k], nullptr) << "kind " << k << " was never decoded";
}

}  // namespace
