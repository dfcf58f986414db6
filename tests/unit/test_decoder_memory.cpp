// Each decoder's memory: made for the state's first member of its kind,
// kept for the next ones, and never made for a kind the state has not
// decoded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/methods.h"
#include "decode/stream_decoder.h"
#include "test_legacy.h"

namespace {

using namespace legacy_test;

// Decodes a run of members one after another with a single decode state and checks after each
// which decoder kinds hold memory. A case carries a compressed stream taken from a legacy archive,
// built by hand, or read from a stream file. Its bytes go through a temporary file into the
// harness, the decoder chosen by method number runs, and the CRC is compared. The address of each
// kind's memory is then held against the one noted earlier, so the cases must share one harness
// and some kinds must come back after others have run.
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

// The expectations are the first member's recorded size and CRC, since the text stays empty. A
// failed EXPECT does not end the function, so for an archive without members it is at(0) that
// stops it, by throwing.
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
    // The header is a byte 1 (last block, type stored), then the length and its complement, low
    // byte first: 12 bytes of text give 01 0C 00 F3 FF. The length has 16 bits, so text must not
    // exceed 65535 bytes.
    const auto n = static_cast<unsigned>(text.size());
    std::string v = {'\x01', static_cast<char>(n), static_cast<char>(n >> 8),
                     static_cast<char>(~n), static_cast<char>(~n >> 8)};
    v += text;
    return std::vector<uint8_t>(v.begin(), v.end());
}

std::string file_text(const std::string &name)
{
    std::ifstream f(std::string(QELVO_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A library method's stream of tests/data/streams, which decodes to its text.txt.
Case library_stream(const char *what, decoder_kind kind, int method, unsigned flags, const char *file)
{
    const std::string data = file_text(std::string("streams/") + file);
    // crc and usize stay 0 here: the text, which must not be empty, supplies both expectations.
    return Case{what, kind, method, flags, std::vector<uint8_t>(data.begin(), data.end()),
                file_text("streams/text.txt")};
}

int decode_case(decode_state &ds, const Case &c)
{
    // Method 9 calls inflate directly, with true for Deflate64, and turns its 0 into ST_OK so that
    // both paths give the caller the same kind of result.
    if (c.method == 9)
        return inflate(ds, true) == 0 ? ST_OK : ST_ERR;
    return method_of(static_cast<unsigned>(c.method))->decode(ds);
}

TEST(DecoderMemory, MadeOnFirstUseOfItsKindAndKept)
{
    const std::string hello = "hello, hello";
    const std::vector<uint8_t> hello_bytes(hello.begin(), hello.end());
    // Shrink returns after four other members. Deflate and Deflate64 read identical bytes here,
    // yet each is expected to fill a slot of its own.
    std::vector<Case> cases = {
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
    // The library decoders' kinds, those built in: each decoder is made
    // once and restarted for the next member of its method.
    const std::vector<Case> library = {
        library_stream("bzip2", decoder_kind::bzip2, 12, 0, "text.bz2"),
        library_stream("xz", decoder_kind::xz, 95, 0, "text.xz"),
        library_stream("LZMA", decoder_kind::lzma, 14, 2, "text-marker.lzma"),
        library_stream("zstd", decoder_kind::zstd, 93, 0, "text.zst"),
        library_stream("bzip2 again", decoder_kind::bzip2, 12, 0, "text.bz2"),
        library_stream("zstd, old number", decoder_kind::zstd, 20, 0, "text-frames.zst"),
        library_stream("LZMA again, ended by size", decoder_kind::lzma, 14, 0, "text-sized.lzma"),
    };
    std::vector<bool> expected(DECODER_KINDS, false);
    for (const Case &c : cases)
        expected[static_cast<unsigned>(c.kind)] = true;
    for (const Case &c : library) {
        // Asked by method number, not by kind, as one kind can have two numbers: zstd is reached
        // by 93 and by 20.
        if (stream_method_built_in(static_cast<uint16_t>(c.method))) {
            cases.push_back(c);
            expected[static_cast<unsigned>(c.kind)] = true;
        }
    }

    member_harness h;
    // Addresses for comparison only; the state owns the memory. Null means that the kind has not
    // been decoded so far.
    std::vector<const decoder_memory *> made(DECODER_KINDS, nullptr);
    for (const Case &c : cases) {
        FILE *src = std::tmpfile();
        ASSERT_NE(src, nullptr);
        ASSERT_EQ(std::fwrite(c.data.data(), 1, c.data.size(), src), c.data.size());
        // The harness gets the bare descriptor, through which bytes still waiting in the stdio
        // buffer cannot be seen.
        std::fflush(src);
        const long usize = c.text.empty() ? c.usize : static_cast<long>(c.text.size());
        h.start(fileno(src), static_cast<long>(c.data.size()), c.method, c.flags, usize);
        EXPECT_EQ(decode_case(h.ds, c), ST_OK) << c.what;
        const uint32_t crc = c.text.empty() ? c.crc : crc_of(c.text);
        // crc32val is the running register; its complement is the finished CRC.
        EXPECT_EQ(~h.ds.crc32val, crc) << c.what;
        std::fclose(src);

        const auto k = static_cast<unsigned>(c.kind);
        ASSERT_NE(h.ds.memory[k], nullptr) << c.what;
        if (made[k]) {
            EXPECT_EQ(h.ds.memory[k].get(), made[k]) << c.what << ": the kind's memory is kept";
        }
        // Must be noted before the loop below, which compares this kind's slot too: on a first use
        // it would still be null there and fail.
        made[k] = h.ds.memory[k].get();
        // The kinds not decoded so far have no memory.
        for (unsigned other = 0; other < DECODER_KINDS; ++other)
            EXPECT_EQ(h.ds.memory[other].get(), made[other]) << c.what << ", kind " << other;
    }
    // A library kind that is not built in has to be null here and false in expected.
    for (unsigned k = 0; k < DECODER_KINDS; ++k)
        EXPECT_EQ(made[k] != nullptr, expected[k]) << "kind " << k;
}

}  // namespace
