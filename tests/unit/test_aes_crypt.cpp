// The AES format: its extra field, the key derivation, the block cipher,
// the little-endian counter, the MAC, and whole members of archives that
// other writers encrypted (tests/data/aes, see its README).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "decode/aes_crypt.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- the 0x9901 field

struct field_case {
    const char *what;
    // The field's body alone, without the id and size that come before it in an extra area;
    // aes_find_field, tested further down, deals with those.
    bytes body;
    aes_field_result want;
    // Compared only when want is AES_FIELD_OK, so the failing rows leave it as {}.
    aes_field field;
};

class AesField : public ::testing::TestWithParam<field_case> {};

TEST_P(AesField, Parses)
{
    const field_case &c = GetParam();
    aes_field f;
    // A value no row of the table holds. If a refused body still wrote the version, the check in
    // the else branch would see it change.
    f.version = -7;
    EXPECT_EQ(aes_parse_field(c.body.data(), c.body.size(), f), c.want);
    if (c.want == AES_FIELD_OK) {
        EXPECT_EQ(f.version, c.field.version);
        EXPECT_EQ(f.strength, c.field.strength);
        EXPECT_EQ(f.method, c.field.method);
    } else {
        EXPECT_EQ(f.version, -7);   // untouched
    }
}

// A body is seven bytes: the version in two, low byte first, the letters A and E, the strength in
// one, the method in two. So {2, 0, 'A', 'E', 3, 0x34, 0x12} reads as version 2, strength 3,
// method 0x1234. Each refused row breaks one rule only, which keeps the wanted result independent
// of the order in which the parser checks. "version 0x0102" has a good low byte and fails only if
// the high byte is read too.
const field_case FIELD_CASES[] = {
    {"ae2 aes256 deflate", {2, 0, 'A', 'E', 3, 8, 0}, AES_FIELD_OK, {2, 3, 8}},
    {"ae1 aes128 stored", {1, 0, 'A', 'E', 1, 0, 0}, AES_FIELD_OK, {1, 1, 0}},
    {"aes192 xz", {2, 0, 'A', 'E', 2, 95, 0}, AES_FIELD_OK, {2, 2, 95}},
    // The method is 16 bits, low byte first.
    {"method high byte", {2, 0, 'A', 'E', 3, 0x34, 0x12}, AES_FIELD_OK, {2, 3, 0x1234}},
    {"longer body", {2, 0, 'A', 'E', 3, 12, 0, 0xEE, 0xEE}, AES_FIELD_OK, {2, 3, 12}},
    {"six bytes", {2, 0, 'A', 'E', 3, 8}, AES_FIELD_SHORT, {}},
    {"empty", {}, AES_FIELD_SHORT, {}},
    {"vendor ae lower", {2, 0, 'a', 'e', 3, 8, 0}, AES_FIELD_VENDOR, {}},
    {"vendor ea", {2, 0, 'E', 'A', 3, 8, 0}, AES_FIELD_VENDOR, {}},
    {"version 0", {0, 0, 'A', 'E', 3, 8, 0}, AES_FIELD_VERSION, {}},
    {"version 3", {3, 0, 'A', 'E', 3, 8, 0}, AES_FIELD_VERSION, {}},
    {"version 0x0102", {2, 1, 'A', 'E', 3, 8, 0}, AES_FIELD_VERSION, {}},
    {"strength 0", {2, 0, 'A', 'E', 0, 8, 0}, AES_FIELD_STRENGTH, {}},
    {"strength 4", {2, 0, 'A', 'E', 4, 8, 0}, AES_FIELD_STRENGTH, {}},
    {"strength 255", {1, 0, 'A', 'E', 255, 8, 0}, AES_FIELD_STRENGTH, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AesField, ::testing::ValuesIn(FIELD_CASES),
                         [](const ::testing::TestParamInfo<field_case> &i) {
                             // gtest takes only letters, digits and underscores in these names and
                             // wants them unique, so the text can't be used raw and the index goes
                             // in with it.
                             return test_support::case_name(i.index, {i.param.what});
                         });

TEST(AesField, FoundAmongOtherFields)
{
    const bytes ntfs = {0x0a, 0x00, 4, 0, 1, 2, 3, 4};
    // A whole field this time: the id 0x9901 and the size 7, both low byte first, then the body
    // for version 2, strength 2, method 14. The rows that succeed all carry this one, which is why
    // the loop below can check fixed numbers.
    const bytes aes = {0x01, 0x99, 7, 0, 2, 0, 'A', 'E', 2, 14, 0};
    // A cut or undersized AES field gives AES_FIELD_SHORT, but an id that can't be reached gives
    // AES_FIELD_MISSING. In "declared 5" all five declared bytes are present, so it is the
    // declared size that makes it short. In "behind a long field" the first header claims 200
    // bytes where 11 follow.
    struct {
        const char *what;
        bytes extra;
        aes_field_result want;
    } cases[] = {
        {"alone", aes, AES_FIELD_OK},
        {"after another", [&] { bytes e = ntfs; e.insert(e.end(), aes.begin(), aes.end()); return e; }(),
         AES_FIELD_OK},
        {"none", ntfs, AES_FIELD_MISSING},
        {"empty", {}, AES_FIELD_MISSING},
        {"id cut", {0x01}, AES_FIELD_MISSING},
        // The id and size are there, the body is cut short by the end.
        {"body cut", bytes(aes.begin(), aes.end() - 1), AES_FIELD_SHORT},
        {"declared 5", {0x01, 0x99, 5, 0, 2, 0, 'A', 'E', 2}, AES_FIELD_SHORT},
        // A field before it that claims more than there is ends the walk.
        {"behind a long field",
         [&] { bytes e = {0x0a, 0x00, 200, 0}; e.insert(e.end(), aes.begin(), aes.end()); return e; }(),
         AES_FIELD_MISSING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        aes_field f;
        ASSERT_EQ(aes_find_field(c.extra.data(), c.extra.size(), f), c.want);
        if (c.want == AES_FIELD_OK) {
            EXPECT_EQ(f.version, 2);
            EXPECT_EQ(f.strength, 2);
            EXPECT_EQ(f.method, 14u);
        }
    }
}

// The overhead is the salt plus 2 bytes of verifier and 10 of code: 8 + 12 = 20 for strength 1 and
// 16 + 12 = 28 for strength 3. Strengths outside 1 to 3 give a length of 0.
TEST(AesField, LengthsFollowTheStrength)
{
    EXPECT_EQ(aes_salt_length(1), 8);
    EXPECT_EQ(aes_salt_length(2), 12);
    EXPECT_EQ(aes_salt_length(3), 16);
    EXPECT_EQ(aes_key_length(1), 16);
    EXPECT_EQ(aes_key_length(2), 24);
    EXPECT_EQ(aes_key_length(3), 32);
    EXPECT_EQ(aes_overhead(1), 20);
    EXPECT_EQ(aes_overhead(3), 28);
    for (int s : {0, 4, -1}) {
        EXPECT_EQ(aes_salt_length(s), 0);
        EXPECT_EQ(aes_key_length(s), 0);
    }
}

}  // namespace

#if QELVO_HAVE_NETTLE

#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>

namespace {

// Takes two digits per turn. s[1] is read only when s[0] is not the terminator, so an empty string
// gives an empty vector and an odd last digit is dropped.
bytes hex(const char *s)
{
    bytes out;
    for (; s[0] && s[1]; s += 2) {
        unsigned v;
        std::sscanf(s, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The terminator is left out and a zero byte would end the text early, which is why the password
// and salt with a zero inside are spelled out as byte lists in the RFC 6070 cases.
bytes text(const char *s)
{
    return bytes(s, s + std::strlen(s));
}

// A state from the secret pages, released at the end of the scope.
struct state_holder {
    // Can be null, so tests check it before the first dereference or count on the allocation. Keep
    // a holder local and uncopied: a copy would hold the same pointer and release it a second
    // time.
    aes_state *st = aes_state_new();
    ~state_holder() { aes_state_free(st); }
    aes_state &operator*() { return *st; }
};

// The state keyed directly: aes_key and mac_key of the strength's length.
void set_keys(aes_state &st, int strength, const bytes &aes_key, const bytes &mac_key)
{
    // derived holds the AES key first and the MAC key right behind it: for strength 1, bytes 0 to
    // 15 and 16 to 31. Both have to be in place before aes_set_keys, which is told only the
    // strength.
    size_t k = static_cast<size_t>(aes_key_length(strength));
    // A fatal assertion returns from this helper only, and gtest allows it only in a function
    // returning void. The calling test goes on after a failure here.
    ASSERT_EQ(aes_key.size(), k);
    ASSERT_EQ(mac_key.size(), k);
    std::memcpy(st.derived, aes_key.data(), k);
    std::memcpy(st.derived + k, mac_key.data(), k);
    aes_set_keys(st, strength);
}

// ---------------------------------------------------------------- key derivation

// RFC 6070, through the function the derivation calls (16,777,216
// iterations left out: seconds of work for no other path).
TEST(AesDerive, Rfc6070)
{
    struct {
        bytes password, salt;
        unsigned iterations;
        const char *want;
    } cases[] = {
        {text("password"), text("salt"), 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {text("password"), text("salt"), 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {text("password"), text("salt"), 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {text("passwordPASSWORDpassword"), text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {bytes{'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'}, bytes{'s', 'a', 0, 'l', 't'}, 4096,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto &c : cases) {
        bytes want = hex(c.want);
        // The length asked for is the length of the expected value. The 25-byte case needs a
        // second 20-byte SHA-1 block, and the 16-byte case stops inside the first.
        bytes got(want.size());
        pbkdf2_hmac_sha1(c.password.size(), c.password.data(), c.iterations, c.salt.size(),
                         c.salt.data(), got.size(), got.data());
        EXPECT_EQ(got, want) << c.want;
    }
}

// The derivation writes 2k + 2 bytes: the first 2k + 2 of the PBKDF2
// output at 1,000 iterations, the verifier last; nothing past them.
TEST(AesDerive, LengthsAndOrder)
{
    const bytes pw = text("password");
    // Sixteen bytes, enough for strength 3; strengths 1 and 2 use the first 8 and 12 of them.
    const bytes salt = hex("0102030405060708090a0b0c0d0e0f10");
    for (int strength = 1; strength <= 3; ++strength) {
        SCOPED_TRACE(strength);
        state_holder h;
        ASSERT_NE(h.st, nullptr);
        // A known fill, so that a write past the derived bytes shows up in the loop at the end.
        std::memset((*h).derived, 0xA5, sizeof (*h).derived);
        aes_derive(*h, strength, pw.data(), pw.size(), salt.data());
        // Two keys and the 2-byte verifier: 34, 50 and 66 bytes for strengths 1, 2 and 3.
        size_t n = 2 * static_cast<size_t>(aes_key_length(strength)) + 2;
        bytes want(n);
        pbkdf2_hmac_sha1(pw.size(), pw.data(), 1000, static_cast<size_t>(aes_salt_length(strength)),
                         salt.data(), n, want.data());
        EXPECT_EQ(bytes((*h).derived, (*h).derived + n), want);
        for (size_t i = n; i < sizeof (*h).derived; ++i)
            EXPECT_EQ((*h).derived[i], 0xA5) << i;
        // The salt's length is the strength's: bytes past it change nothing.
        if (strength < 3) {
            bytes longer = salt;
            // Changes the first byte past the salt, index 8 for strength 1 and 12 for strength 2.
            // Strength 3 uses all 16 bytes, so it has no such byte to change.
            longer[static_cast<size_t>(aes_salt_length(strength))] ^= 0xFF;
            state_holder h2;
            aes_derive(*h2, strength, pw.data(), pw.size(), longer.data());
            EXPECT_EQ(bytes((*h2).derived, (*h2).derived + n), want);
        }
    }
}

// ---------------------------------------------------------------- block cipher

// FIPS-197 appendix C, one key size each, through the block path the
// counter mode uses; two blocks in one call as the key stream is made.
TEST(AesBlock, Fips197AppendixC)
{
    const bytes plain = hex("00112233445566778899aabbccddeeff");
    struct {
        int strength;
        const char *key, *cipher;
    } cases[] = {
        {1, "009e604a6e419cd6a010ed980eea3d8a", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {2, "009e604a6e419cd6a010ed980eea3d8a1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {3, "009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.strength);
        state_holder h;
        bytes key = hex(c.key);
        // The same bytes serve as the MAC key only because set_keys wants one of equal length;
        // this test never looks at the MAC.
        set_keys(*h, c.strength, key, key);
        bytes two = plain;
        two.insert(two.end(), plain.begin(), plain.end());
        bytes out(two.size());
        // The length is in bytes, here 32. The blocks are not chained, so two equal plain blocks
        // must give two equal cipher blocks.
        aes_encrypt_blocks(*h, out.size(), out.data(), two.data());
        bytes want = hex(c.cipher);
        EXPECT_EQ(bytes(out.begin(), out.begin() + 16), want);
        EXPECT_EQ(bytes(out.begin() + 16, out.end()), want);
    }
}

// ---------------------------------------------------------------- MAC

// RFC 2202 through the library's HMAC-SHA1, and its digest cut to the
// code's 10 bytes, which is what the end of a member compares.
TEST(AesMac, Rfc2202)
{
    struct {
        bytes key, data;
        const char *want;
    } cases[] = {
        {bytes(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {bytes(20, 0xaa), bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {bytes(20, 0x0c), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {bytes(80, 0xaa),
         text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases) {
        hmac_sha1_ctx ctx;
        hmac_sha1_set_key(&ctx, c.key.size(), c.key.data());
        hmac_sha1_update(&ctx, c.data.size(), c.data.data());
        bytes full(20);
        hmac_sha1_digest(&ctx, full.size(), full.data());
        EXPECT_EQ(full, hex(c.want)) << c.want;
        // Taking a digest in nettle resets the context to the start of a new message under the
        // same key, so the data is fed again without setting the key again.
        hmac_sha1_update(&ctx, c.data.size(), c.data.data());
        bytes cut(AES_CODE_LEN);
        hmac_sha1_digest(&ctx, cut.size(), cut.data());
        EXPECT_EQ(cut, bytes(full.begin(), full.begin() + AES_CODE_LEN));
    }
}

// ---------------------------------------------------------------- counter mode

// The key stream as the format defines it, one block at a time: the block
// cipher of the counter, a 128-bit number stored least significant byte
// first, starting at `first`.
bytes reference_stream(int strength, const bytes &key, const bytes &first, size_t n)
{
    state_holder h;
    set_keys(*h, strength, key, key);
    // The counter is a local copy and goes through the block cipher directly. The state's own
    // counter and key stream buffer play no part, so this stays independent of the aes_decrypt
    // code it is compared with.
    bytes ctr = first, out;
    while (out.size() < n) {
        uint8_t block[16];
        aes_encrypt_blocks(*h, 16, block, ctr.data());
        out.insert(out.end(), block, block + 16);
        // Adds one with carry from byte 0 up: a byte that wraps to 0 passes the carry on, any
        // other result stops it. FF 00 becomes 00 01, and sixteen FF bytes become all zeros.
        for (size_t j = 0; j < 16; ++j)
            if (++ctr[j] != 0)
                break;
    }
    // Whole blocks were appended, so the last may run past n: for n = 1027 there are 65 blocks,
    // 1040 bytes, cut back to 1027.
    out.resize(n);
    return out;
}

// The low half goes into bytes 0 to 7 and the high half into bytes 8 to 15, each least significant
// byte first. counter_at(1) is a 01 followed by fifteen zeros.
bytes counter_at(uint64_t low, uint64_t high = 0)
{
    bytes c(16);
    for (int i = 0; i < 8; ++i) {
        c[static_cast<size_t>(i)] = static_cast<uint8_t>(low >> (8 * i));
        c[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(high >> (8 * i));
    }
    return c;
}

// Pieces of odd lengths that end inside, on and across the batches of key
// stream.
const size_t PIECES[] = {1, 15, 17, 3, 16, 511, 1, 513, 4079, 32, 2, 1000, 7};

// Takes the data by value and decrypts that copy in place, so the caller still has the encrypted
// bytes. The state has to carry its counter, unused key stream and MAC from one call to the next,
// as most pieces don't end on a block.
bytes decrypt_in_pieces(aes_state &st, bytes data)
{
    size_t at = 0, i = 0;
    while (at < data.size()) {
        size_t n = PIECES[i++ % (sizeof PIECES / sizeof PIECES[0])];
        // The last piece is cut to what is left. For 5,000 bytes the first eight pieces take 1,077
        // and the ninth, 4,079 in the table, becomes 3,923.
        if (n > data.size() - at)
            n = data.size() - at;
        aes_decrypt(st, data.data() + at, n);
        at += n;
    }
    return data;
}

TEST(AesCounter, StartsAtOneLittleEndianAcrossByteCarries)
{
    const bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // Past 0xFF and 0xFFFF blocks from the start: 65,536 blocks and a few.
    const size_t n = (0x10000 + 5) * 16 + 9;
    bytes data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    bytes want = reference_stream(1, key, counter_at(1), n);
    // Counter mode only XORs the key stream onto the data, so the expected output is the reference
    // stream XORed with the input.
    for (size_t i = 0; i < n; ++i)
        want[i] ^= data[i];

    state_holder h;
    // No counter is set here: keying the state must leave it at 1, or the comparison with
    // counter_at(1) fails from the first block.
    set_keys(*h, 1, key, key);
    EXPECT_EQ(decrypt_in_pieces(*h, data), want);

    // The stock big-endian counter gives another stream from block 1 on.
    bytes be(16);
    be[15] = 1;
    EXPECT_NE(reference_stream(1, key, be, 32), reference_stream(1, key, counter_at(1), 32));
}

TEST(AesCounter, CarriesIntoEveryByte)
{
    const bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9814a3");
    // Strength 2 needs 24 bytes, so the longer constant is cut.
    const bytes key192(key.begin(), key.begin() + 24);
    // Each start lies a few blocks before a carry: 0xFFFFFFF0 gives 16 blocks before it reaches
    // byte 4, and the others give 21, 4 and 3. The run of 65 blocks below gets past every one of
    // them.
    struct {
        const char *what;
        bytes start;
    } cases[] = {
        {"32 bits", counter_at(0xFFFFFFF0u)},
        {"64 bits", counter_at(~uint64_t{0} - 20)},
        {"96 bits", counter_at(~uint64_t{0} - 3, 0xFFFFFFFFu)},
        {"128 bits wraps to 0", counter_at(~uint64_t{0} - 2, ~uint64_t{0})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = 64 * 16 + 3;
        // Decrypting zeros yields the key stream itself, so the result can be compared with
        // reference_stream without an XOR.
        bytes data(n, 0);
        state_holder h;
        set_keys(*h, 2, key192, key192);
        // Must come after set_keys, which puts the counter at 1, and before the first aes_decrypt,
        // which makes key stream from it.
        std::memcpy((*h).counter, c.start.data(), 16);
        EXPECT_EQ(decrypt_in_pieces(*h, data), reference_stream(2, key192, c.start, n));
    }
}

// The MAC takes the data as it came, encrypted, whatever the pieces.
TEST(AesCounter, CodeIsTheMacOfTheEncryptedBytes)
{
    // Two different keys, so that using one in place of the other would give another code.
    const bytes aes_key(32, 0x11), mac_key = hex("009e604a6e419cd6a010ed980eea3d8a"
                                                 "101112131415161718191a1b1c1d1e1f");
    bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, mac_key.size(), mac_key.data());
    hmac_sha1_update(&ctx, data.size(), data.data());
    bytes code(AES_CODE_LEN);
    hmac_sha1_digest(&ctx, code.size(), code.data());

    // The value picks what happens to the code: 0 flips a bit in its first byte; 4999 is past its
    // 10 bytes and flips the top bit of the last one; ~0 leaves it whole. Only the last must make
    // aes_finish return 0, so a comparison that skipped either end would be noticed.
    for (size_t flip : {size_t{0}, size_t{4999}, size_t{~size_t{0}}}) {
        SCOPED_TRACE(flip);
        state_holder h;
        set_keys(*h, 3, aes_key, mac_key);
        // The plain bytes are dropped; the call is made to run the encrypted ones through the
        // state's MAC before aes_finish.
        decrypt_in_pieces(*h, data);
        bytes c = code;
        if (flip < c.size())
            c[flip] ^= 1;
        else if (flip != ~size_t{0})
            c[AES_CODE_LEN - 1] ^= 0x80;
        EXPECT_EQ(aes_finish(*h, c.data()), c == code ? 0 : -1);
        // Finished means wiped: no key is left in the state.
        EXPECT_EQ((*h).strength, 0);
        EXPECT_EQ(bytes(reinterpret_cast<uint8_t *>(&(*h).aes),
                        reinterpret_cast<uint8_t *>(&(*h).aes) + sizeof (*h).aes),
                  bytes(sizeof (*h).aes, 0));
    }
}

// ---------------------------------------------------------------- whole members

std::string fixture_text()
{
    std::string s;
    char line[128];
    for (int i = 1; s.size() < 3000; ++i) {
        std::snprintf(line, sizeof line,
                      "Line %03d: the quick brown fox jumps over the lazy dog, %d times.\n", i,
                      i * i % 97);
        s += line;
    }
    return s;
}

std::string fixture_data()
{
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on each platform.
        // The first step gives 1406932606, whose bits 16 to 23 make the first byte 0xDC. The
        // archived data.bin holds these same 5,000 bytes.
        x = (x * 1103515245u + 12345u) & 0x7fffffffu;
        s.push_back(static_cast<char>((x >> 16) & 0xFF));
    }
    return s;
}

// A file that can't be opened gives an empty vector, the same as an empty file; SetUp turns both
// into a failure that names the archive.
bytes read_file(const std::string &path)
{
    bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

// Low byte first: 34 12 reads as 0x1234. The caller keeps at + 1 inside b.
unsigned le16(const bytes &b, size_t at)
{
    return b[at] | static_cast<unsigned>(b[at + 1]) << 8;
}
uint32_t le32(const bytes &b, size_t at)
{
    return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// One member of a fixture, found through the central directory (whose
// sizes hold also when the local header defers them to a descriptor).
struct aes_member {
    // The method of the ZIP header, which is AES_METHOD for an encrypted member. The compression
    // actually used is in field.method.
    unsigned method = 0, flags = 0;
    uint32_t crc = 0;
    aes_field field;
    aes_field_result field_result = AES_FIELD_MISSING;
    bytes data;             // salt, verifier, encrypted data, code
};

bool find_member(const bytes &zip, const std::string &name, aes_member &m)
{
    // The end record is 22 bytes when it has no comment, so the search starts there and steps back
    // over a comment until the signature matches.
    size_t end = zip.size() - 22;
    while (end > 0 && le32(zip, end) != 0x06054b50u)
        --end;
    // The end record gives the directory's offset at byte 16 and its number of entries at byte 10,
    // which bounds the loop.
    size_t at = le32(zip, end + 16);
    for (unsigned count = le16(zip, end + 10); count > 0; --count) {
        size_t nlen = le16(zip, at + 28), xlen = le16(zip, at + 30), clen = le16(zip, at + 32);
        std::string n(zip.begin() + static_cast<long>(at) + 46,
                      zip.begin() + static_cast<long>(at + 46 + nlen));
        if (n == name) {
            m.flags = le16(zip, at + 8);
            m.method = le16(zip, at + 10);
            m.crc = le32(zip, at + 16);
            uint32_t csize = le32(zip, at + 20);
            size_t local = le32(zip, at + 42);
            // The local header has its own name and extra lengths, which may differ from those in
            // the directory, so the start of the data has to be worked out from these.
            size_t lname = le16(zip, local + 26), lextra = le16(zip, local + 28);
            m.field_result = aes_find_field(zip.data() + local + 30 + lname, lextra, m.field);
            // With the header at 0, an 8-byte name and 11 bytes of extra, the data starts at 30 +
            // 8 + 11 = 49. From there csize covers the salt, the verifier and the code as well as
            // the encrypted bytes.
            size_t start = local + 30 + lname + lextra;
            m.data.assign(zip.begin() + static_cast<long>(start),
                          zip.begin() + static_cast<long>(start + csize));
            return true;
        }
        // An entry is 46 fixed bytes and then its name, extra and comment; leaving one of them out
        // would put the next read inside this entry.
        at += 46 + nlen + xlen + clen;
    }
    return false;
}

// The member opened with password: -1 when the verifier refuses it, -2 when
// the code does; 0 with the plain (still compressed) bytes in out.
int open_member(const aes_member &m, const std::string &password, bytes &out)
{
    const int strength = m.field.strength;
    const size_t salt = static_cast<size_t>(aes_salt_length(strength));
    // Has to come before the slicing below: with fewer bytes than the overhead, the start of the
    // body would lie past its end. Exactly the overhead is allowed and gives an empty body. This
    // returns -3, and a state that can't be had returns -4, so neither passes for a refused
    // password.
    if (m.data.size() < static_cast<size_t>(aes_overhead(strength)))
        return -3;
    state_holder h;
    if (!h.st)
        return -4;
    // The salt is at the start of the data and the verifier directly behind it. On a refusal out
    // is left as it was.
    if (aes_begin(*h, strength, reinterpret_cast<const uint8_t *>(password.data()), password.size(),
                  m.data.data(), m.data.data() + salt) != 0)
        return -1;
    // For strength 1 and 120 bytes of data the body is bytes 10 to 109, 100 in all.
    bytes body(m.data.begin() + static_cast<long>(salt + AES_VERIFIER_LEN),
               m.data.end() - AES_CODE_LEN);
    // out is filled before the code is checked, so after a -2 it holds bytes that failed the check
    // and must not be used.
    out = decrypt_in_pieces(*h, body);
    return aes_finish(*h, m.data.data() + m.data.size() - AES_CODE_LEN) == 0 ? 0 : -2;
}

struct member_case {
    const char *archive, *password, *member;
    int version, strength;
    // The compression inside the encryption, 0 for stored or 8 for deflate, as the extra field
    // gives it.
    unsigned method;
};

class AesMember : public ::testing::TestWithParam<member_case> {
protected:
    aes_member m;
    // Runs before each test, so each has its own copy of the member. A fatal failure here keeps
    // the test body from running on an empty one.
    void SetUp() override
    {
        const member_case &c = GetParam();
        bytes zip = read_file(std::string(QELVO_TEST_DATA) + "/aes/" + c.archive);
        ASSERT_FALSE(zip.empty()) << c.archive;
        ASSERT_TRUE(find_member(zip, c.member, m));
    }
    std::string plain() const
    {
        return std::string(GetParam().member) == "text.txt" ? fixture_text() : fixture_data();
    }
};

TEST_P(AesMember, FieldAndHeaders)
{
    const member_case &c = GetParam();
    EXPECT_EQ(m.method, AES_METHOD);
    // Bit 0 of the flags marks an encrypted member.
    EXPECT_EQ(m.flags & 1, 1u);
    // Fatal, since the lines after it read a field that is filled only on success.
    ASSERT_EQ(m.field_result, AES_FIELD_OK);
    EXPECT_EQ(m.field.version, c.version);
    EXPECT_EQ(m.field.strength, c.strength);
    EXPECT_EQ(m.field.method, c.method);
    // AE-2 leaves the CRC out; AE-1 keeps the real one.
    if (c.version == 2)
        EXPECT_EQ(m.crc, 0u);
    else
        EXPECT_EQ(m.crc, test_support::reference_crc(plain()));
}

TEST_P(AesMember, OpensWithItsPassword)
{
    const member_case &c = GetParam();
    bytes out;
    ASSERT_EQ(open_member(m, c.password, out), 0);
    // Only a stored member is plain text once decrypted. A deflated one is still compressed here,
    // so the test asks only that it be shorter than the text.
    if (c.method == 0)
        EXPECT_EQ(std::string(out.begin(), out.end()), plain());
    else
        EXPECT_LT(out.size(), plain().size());
}

TEST_P(AesMember, WrongPasswordsFail)
{
    const member_case &c = GetParam();
    // The variants are one character too many, the first one missing, nothing at all, a single
    // zero byte (which needs its length given) and the last character with bit 0x20 flipped, which
    // turns First-one into First-onE.
    const std::string pw = c.password;
    // The verifier refuses all but one password in 65,536; the code then
    // refuses the rest.
    for (const std::string &wrong : {pw + "x", pw.substr(1), std::string(), std::string("\0", 1),
                                     pw.substr(0, pw.size() - 1) + static_cast<char>(pw.back() ^ 0x20)}) {
        bytes out;
        int r = open_member(m, wrong, out);
        EXPECT_TRUE(r == -1 || r == -2) << wrong << " " << r;
    }
}

TEST_P(AesMember, TamperedBytesFail)
{
    const member_case &c = GetParam();
    const size_t salt = static_cast<size_t>(aes_salt_length(c.strength));
    const size_t n = m.data.size();
    // Offsets follow the layout: salt, 2 bytes of verifier, encrypted data, 10 bytes of code. n -
    // salt - 12 is the length of the data, and half of it leads to its middle.
    struct {
        const char *what;
        size_t at;
        bool verifier;  // the verifier must refuse it (else the code must)
    } cases[] = {
        {"salt first", 0, false},
        {"salt last", salt - 1, false},
        {"verifier", salt, true},
        {"verifier second", salt + 1, true},
        {"data first", salt + 2, false},
        {"data middle", salt + 2 + (n - salt - 12) / 2, false},
        {"data last", n - AES_CODE_LEN - 1, false},
        {"code first", n - AES_CODE_LEN, false},
        {"code last", n - 1, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
            // A fresh copy for each flip, so that a single bit is wrong at a time.
            aes_member bad = m;
            bad.data[t.at] ^= bit;
            bytes out;
            int r = open_member(bad, c.password, out);
            // A changed verifier leaves the derived keys right and must be refused at once. A
            // changed salt gives other keys, which the two verifier bytes nearly always catch but
            // may let through to the code, so either refusal is accepted.
            if (t.verifier)
                EXPECT_EQ(r, -1);
            else
                EXPECT_TRUE(r == -1 || r == -2) << r;
        }
    }
    // Cut short: the code is then read from the data's last bytes.
    aes_member cut = m;
    // Salt and verifier are whole, so the password is accepted and the result is exactly -2. The
    // last ten bytes are now the final data byte and the first nine of the code.
    cut.data.pop_back();
    bytes out;
    EXPECT_EQ(open_member(cut, c.password, out), -2);
}

// The columns are archive, password, member, then the version, strength and method the extra field
// must hold. The member name also picks the expected content: text.txt means fixture_text,
// anything else fixture_data.
const member_case MEMBER_CASES[] = {
    {"stored-aes128.zip", "Stored-128", "text.txt", 2, 1, 0},
    {"stored-aes128.zip", "Stored-128", "data.bin", 2, 1, 0},
    {"stored-aes192.zip", "Stored-192", "text.txt", 2, 2, 0},
    {"stored-aes192.zip", "Stored-192", "data.bin", 2, 2, 0},
    {"stored-aes256.zip", "Stored-256", "text.txt", 2, 3, 0},
    {"stored-aes256.zip", "Stored-256", "data.bin", 2, 3, 0},
    {"deflate-aes128.zip", "Deflate-128", "text.txt", 2, 1, 8},
    {"deflate-aes256.zip", "Deflate-256", "text.txt", 2, 3, 8},
    {"stored-ae1-aes128.zip", "Ae1-stored-128", "text.txt", 1, 1, 0},
    {"stored-ae1-aes128.zip", "Ae1-stored-128", "data.bin", 1, 1, 0},
    {"deflate-ae1-aes256.zip", "Ae1-deflate-256", "text.txt", 1, 3, 8},
    {"two-passwords-aes256.zip", "First-one", "text.txt", 2, 3, 8},
    {"two-passwords-aes256.zip", "Second-two", "data.bin", 2, 3, 0},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, AesMember, ::testing::ValuesIn(MEMBER_CASES),
                         [](const ::testing::TestParamInfo<member_case> &i) {
                             return test_support::case_name(
                                 i.index, {i.param.archive, i.param.member});
                         });

// Each member of the two-password archive refuses the other's password.
TEST(AesMembers, TwoPasswordsDoNotCross)
{
    bytes zip = read_file(std::string(QELVO_TEST_DATA) + "/aes/two-passwords-aes256.zip");
    aes_member text_m, data_m;
    ASSERT_TRUE(find_member(zip, "text.txt", text_m));
    ASSERT_TRUE(find_member(zip, "data.bin", data_m));
    bytes out;
    // Either result counts, as a two-byte verifier can match a wrong password by chance.
    int r = open_member(text_m, "Second-two", out);
    EXPECT_TRUE(r == -1 || r == -2);
    r = open_member(data_m, "First-one", out);
    EXPECT_TRUE(r == -1 || r == -2);
}

TEST(AesState, LivesOnAPageOfItsOwnAndIsWipedOnRelease)
{
    // The secret memory is the system's, given as the program gives it.
    give_decode_system();
    aes_state *a = aes_state_new();
    aes_state *b = aes_state_new();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // False means the state came from the system's pages and not from the heap; its address must
    // then be the start of a 4,096-byte page.
    EXPECT_FALSE(a->on_heap);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
    // The whole key stream buffer counts as used in a new state, so none of its bytes can be taken
    // for key stream before a batch is made.
    EXPECT_EQ(a->used, sizeof a->blocks);
    aes_state_free(a);
    aes_state_free(b);
    // Releasing null must do nothing; state_holder relies on it when no state could be had.
    aes_state_free(nullptr);
}

}  // namespace

#else

// Without nettle the tests of the extra field still run. This one stands in for the rest, so that
// their absence shows as a skip in the results.
TEST(AesCipher, NotBuilt)
{
    GTEST_SKIP() << "built without nettle";
}

#endif
