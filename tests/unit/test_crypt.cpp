// The traditional ZIP cipher, the password check and the header read.
//
// The ciphertexts below were made by the small encryptor in
// tests/blackbox/test_crypt.py (written from the cipher's description) and
// decrypt with Python's zipfile to the same plain bytes; that test checks
// the encryptor against zipfile on every run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../decode_harness.h"

namespace {

// Header bytes 1..11, then the check byte, then the data.
const std::vector<uint8_t> PW_HELLO = {0xe2, 0xe7, 0x17, 0xcf, 0x72, 0x24, 0x32, 0x06, 0x6b,
                                       0xf6, 0x05, 0xf5, 0xe8, 0xb1, 0x35, 0xa2, 0xef, 0x8c};
constexpr uint8_t PW_HELLO_CHECK = 0xc3;

struct vector_case {
    const char *password;
    uint8_t check;
    std::vector<uint8_t> cipher;
    std::string data;
};

std::vector<uint8_t> decrypt_all(const char *password, std::vector<uint8_t> v)
{
    uint32_t keys[3];
    init_keys(keys, password);
    for (auto &b : v) {
        b = static_cast<uint8_t>(b ^ decrypt_byte(keys));
        update_keys(keys, b);
    }
    return v;
}

TEST(CryptCipher, KnownVectors)
{
    const vector_case cases[] = {
        {"pw", PW_HELLO_CHECK, PW_HELLO, "hello\n"},
        {"", 0x5a,
         {0xaa, 0x30, 0x3c, 0x1d, 0x09, 0xb0, 0x41, 0xa3, 0x11, 0xe1, 0x7d, 0xb6, 0x36, 0x01, 0x99},
         "xyz"},
        // Bytes above 127 in the password must enter the keys unsigned.
        {"\xe9t\xe9 1", 0x6a,
         {0x73, 0x96, 0xc6, 0xf1, 0xed, 0x9e, 0x95, 0x44, 0x83, 0x9d, 0x41, 0x54, 0x73, 0x2b, 0x21},
         "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        std::vector<uint8_t> want;
        for (int i = 1; i <= 11; ++i)
            want.push_back(static_cast<uint8_t>(i));
        want.push_back(c.check);
        want.insert(want.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(decrypt_all(c.password, c.cipher), want);
    }
}

// A fresh decode state with the member and the password in place for one
// test; the member's bytes are put straight into its input buffer.
class CryptMember : public ::testing::Test {
protected:
    member_harness h;
    decode_state &ds = h.ds;
    uint8_t *const buf = member_input(ds).inbuf;
    uint8_t *&inptr = ds.in->inptr;
    int &incnt = ds.in->incnt;
    long &csize = ds.csize;
    local_file_hdr &lrec = ds.lrec;
    member_info *const pInfo = &h.record;
    char zipname[8] = "t.zip";

    void SetUp() override
    {
        h.start(-1, 0, 0, 1, 0);
        std::memset(buf, 0xAA, 64);
        inptr = buf;
        incnt = 0;
        csize = 0;
        pInfo->is_encrypted = 1;
        lrec = local_file_hdr{};
        h.talk.newzip = 0;
        ds.name = "m";
        set_key("pw");
    }
    void TearDown() override
    {
        std::free(h.talk.key);
        h.talk.key = nullptr;
    }
    void set_key(const char *pw)
    {
        std::free(h.talk.key);
        h.talk.key = static_cast<char *>(std::malloc(81));
        std::strcpy(h.talk.key, pw);
    }
    // The cipher bytes at the front of buf, the rest left 0xAA.
    void load(const std::vector<uint8_t> &bytes, int count, long member_size)
    {
        std::memcpy(buf, bytes.data(), static_cast<size_t>(count));
        inptr = buf;
        incnt = count + 8;      // 8 bytes after the member stand in for what follows
        csize = member_size;
    }
    int testp(const uint8_t *header) { return ::testp(ds, h.talk.key, header); }
    int decrypt() { return ::decrypt(ds, zipname); }
    int fetch_byte() { return ::fetch_byte(ds); }
};

TEST_F(CryptMember, CheckByteFromCrcOrFromTimeWithDescriptor)
{
    struct {
        int has_descriptor;
        uint32_t crc;
        uint16_t time;
        int want;
    } cases[] = {
        {0, 0xc3123456u, 0x1200, 0},    // no descriptor: the CRC's high byte
        {0, 0x12345678u, 0xc300, -1},   // ... and not the time's
        {1, 0x12345678u, 0xc3ff, 0},    // descriptor: the time's high byte
        {1, 0xc3123456u, 0x1200, -1},   // ... and not the CRC's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.has_descriptor * 2 + (c.want == 0));
        pInfo->has_descriptor = c.has_descriptor;
        lrec.crc32 = c.crc;
        lrec.mod_time = c.time;
        EXPECT_EQ(testp(PW_HELLO.data()), c.want);
    }
}

TEST_F(CryptMember, WrongPasswordIsRefusedAndTouchesNothing)
{
    lrec.crc32 = uint32_t{PW_HELLO_CHECK} << 24;
    set_key("pW");
    load({PW_HELLO.begin() + 12, PW_HELLO.end()}, 6, 6);
    EXPECT_EQ(testp(PW_HELLO.data()), -1);
    EXPECT_EQ(0, std::memcmp(buf, PW_HELLO.data() + 12, 6));
    EXPECT_EQ(inptr, buf);
    EXPECT_EQ(incnt, 14);
}

TEST_F(CryptMember, FittingPasswordDecryptsOnlyTheMembersBufferedBytes)
{
    lrec.crc32 = uint32_t{PW_HELLO_CHECK} << 24;
    std::vector<uint8_t> data(PW_HELLO.begin() + 12, PW_HELLO.end());

    // Member ends inside the buffer: the bytes after it are handed on as
    // they were, and the reader's own block keeps the file's bytes.
    load(data, 6, 6);
    ASSERT_EQ(testp(PW_HELLO.data()), 0);
    ASSERT_EQ(ds.in, ds.traditional.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ds.in->inptr), 6), "hello\n");
    for (int i = 6; i < 14; ++i)
        EXPECT_EQ(ds.in->inptr[i], 0xAA) << i;
    EXPECT_EQ(ds.in->incnt, 14);
    EXPECT_EQ(0, std::memcmp(buf, data.data(), 6));
    EXPECT_EQ(csize, 6);

    // Member goes on past the buffer: only what is buffered is decrypted.
    end_cipher(ds);
    load(data, 6, 6);
    incnt = 4;
    csize = 100;
    ASSERT_EQ(testp(PW_HELLO.data()), 0);
    EXPECT_EQ(ds.in->incnt, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ds.in->inptr), 4), "hell");
    EXPECT_EQ(0, std::memcmp(buf, data.data(), 6));
}

TEST_F(CryptMember, DecryptWithRememberedPasswordLeavesInputOnTheData)
{
    lrec.crc32 = uint32_t{PW_HELLO_CHECK} << 24;
    load(PW_HELLO, 18, 18);
    ASSERT_EQ(decrypt(), 0);
    EXPECT_TRUE(pInfo->is_encrypted);
    EXPECT_EQ(ds.in, ds.traditional.get());     // the data is read decrypted from here on
    EXPECT_EQ(ds.in->incnt, 26 - 12);
    EXPECT_EQ(csize, 6);
    std::string got;
    for (int c; (c = fetch_byte()) >= 0;)
        got += static_cast<char>(c);
    EXPECT_EQ(got, "hello\n");
    EXPECT_EQ(0, std::memcmp(buf, PW_HELLO.data(), PW_HELLO.size()));
    for (int i = 18; i < 26; ++i)
        EXPECT_EQ(buf[i], 0xAA) << i;
    end_cipher(ds);
    EXPECT_EQ(ds.in, ds.input.get());
}

TEST_F(CryptMember, MemberShorterThanHeaderReadsFFAndNothingBeyond)
{
    // With "pw", the five header bytes below and seven 0xFF bytes make the
    // check byte 0x6c.
    lrec.crc32 = 0x6c000000u;
    load({0xe2, 0xe7, 0x17, 0xcf, 0x72}, 5, 5);
    ASSERT_EQ(decrypt(), 0);
    EXPECT_EQ(csize, 5 - 12);
    EXPECT_EQ(ds.in->incnt, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ds.in->inptr[i], 0xAA) << i;
    for (int i = 5; i < 13; ++i)
        EXPECT_EQ(buf[i], 0xAA) << i;
    const uint8_t *const at = ds.in->inptr;
    EXPECT_EQ(fetch_byte(), -1);
    EXPECT_EQ(ds.in->inptr, at);
}

}  // namespace
