// The cipher layers over a member's reader: the pieces handed on decrypted,
// the bytes below left as the file has them, and the AES format's code
// checked over every byte of the data, also those no decoder took.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../decode_harness.h"

#if QELVO_HAVE_NETTLE

#include <nettle/hmac.h>

namespace {

using bytes = std::vector<uint8_t>;

// A member of the AES format written here: salt, verifier, the plain data
// in counter mode and the first 10 bytes of the MAC of what that gave.
bytes aes_member(const char *password, int strength, const bytes &plain)
{
    const int k = aes_key_length(strength);
    bytes salt(static_cast<size_t>(aes_salt_length(strength)));
    for (size_t i = 0; i < salt.size(); ++i)
        salt[i] = static_cast<uint8_t>(0x40 + i);
    aes_state *st = aes_state_new();
    const size_t len = std::strlen(password);
    aes_derive(*st, strength, reinterpret_cast<const uint8_t *>(password), len, salt.data());
    bytes out = salt;
    out.insert(out.end(), st->derived + 2 * k, st->derived + 2 * k + AES_VERIFIER_LEN);
    uint8_t mac_key[AES_KEY_MAX];
    std::memcpy(mac_key, st->derived + k, static_cast<size_t>(k));
    // The counter mode's key stream is its own inverse.
    aes_set_keys(*st, strength);
    bytes data = plain;
    aes_decrypt(*st, data.data(), data.size());
    hmac_sha1_ctx mac;
    hmac_sha1_set_key(&mac, static_cast<size_t>(k), mac_key);
    hmac_sha1_update(&mac, data.size(), data.data());
    uint8_t code[AES_CODE_LEN];
    hmac_sha1_digest(&mac, sizeof code, code);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), code, code + sizeof code);
    aes_state_free(st);
    return out;
}

bytes pattern(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return b;
}

// The member's bytes in a file of their own, opened by a harness.
struct member_file {
    member_harness h;
    int fd = -1;
    explicit member_file(const bytes &data, long csize, int strength)
    {
        char name[] = "/tmp/qelvo-cipher-XXXXXX";
        fd = mkstemp(name);
        unlink(name);
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            std::abort();
        h.start(fd, csize, AES_METHOD, 1, 0);
        h.record.is_encrypted = 1;
        h.record.aes_strength = static_cast<unsigned>(strength);
        h.record.aes_version = 2;
        h.talk.newzip = 0;
        h.ds.name = "m";
    }
    ~member_file() { close(fd); }
};

TEST(AesSource, TheCodeCoversBytesNoDecoderTook)
{
    const bytes plain = pattern(6000);     // three blocks of the reader
    const bytes member = aes_member("pw", 3, plain);
    const size_t data_at = 16 + 2, code_at = member.size() - AES_CODE_LEN;
    struct {
        const char *what;
        long flip;          // a byte changed, -1 for none
        long cut;           // the file ends here, -1 for the whole member
        bool authentic;
    } cases[] = {
        {"intact", -1, -1, true},
        {"last data byte", static_cast<long>(code_at - 1), -1, false},
        {"first data byte", static_cast<long>(data_at), -1, false},
        {"code", static_cast<long>(member.size() - 1), -1, false},
        {"file ends inside the code", -1, static_cast<long>(member.size() - 4), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes file = member;
        if (c.flip >= 0)
            file[static_cast<size_t>(c.flip)] ^= 0x10;
        if (c.cut >= 0)
            file.resize(static_cast<size_t>(c.cut));
        member_file m(file, static_cast<long>(member.size()), 3);
        decode_state &ds = m.h.ds;
        ASSERT_EQ(decrypt_with(ds, "pw"), 0);
        EXPECT_EQ(ds.csize, static_cast<long>(plain.size()));
        // The decoder stops after 10 bytes: the rest is read for the code.
        bytes got;
        for (int i = 0; i < 10; ++i)
            got.push_back(static_cast<uint8_t>(fetch_byte(ds)));
        if (c.flip != static_cast<long>(data_at)) {
            EXPECT_EQ(got, bytes(plain.begin(), plain.begin() + 10));
        }
        EXPECT_EQ(ds.in->authentic(), c.authentic);
        end_cipher(ds);
        EXPECT_EQ(ds.in, ds.input.get());
    }
}

TEST(AesSource, PiecesAreTheReadersBlocksDecrypted)
{
    // Every byte through fetch_byte, across the reader's blocks; the
    // reader's own block keeps the file's bytes.
    for (int strength : {1, 2, 3}) {
        SCOPED_TRACE(strength);
        const bytes plain = pattern(5000);
        const bytes member = aes_member("secret", strength, plain);
        member_file m(member, static_cast<long>(member.size()), strength);
        decode_state &ds = m.h.ds;
        EXPECT_EQ(decrypt_with(ds, "wrong"), 1);
        EXPECT_EQ(ds.in, ds.input.get());
        m.h.start(m.fd, static_cast<long>(member.size()), AES_METHOD, 1, 0);
        ASSERT_EQ(decrypt_with(ds, "secret"), 0);
        bytes got;
        for (int c; (c = fetch_byte(ds)) >= 0;)
            got.push_back(static_cast<uint8_t>(c));
        EXPECT_EQ(got, plain);
        // The reader's block holds the file's bytes of one of its blocks.
        const block_reader &reader = member_input(ds);
        bool found = false;
        for (size_t at = 0; at < member.size() && !found; at += INBUFSIZ) {
            const size_t n = std::min<size_t>(INBUFSIZ, member.size() - at);
            found = std::memcmp(reader.inbuf, member.data() + at, n) == 0;
        }
        EXPECT_TRUE(found);
        EXPECT_TRUE(ds.in->authentic());
    }
}

}  // namespace

#endif
