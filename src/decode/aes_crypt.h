// The AES format (method 99, extra field 0x9901): the field that names the
// real method and the key strength, and the decrypting side of the cipher.
//
// A member's data is the salt (8, 12 or 16 bytes), a 2-byte password
// verification value, the encrypted compressed data and a 10-byte
// authentication code.  PBKDF2-HMAC-SHA1 (1,000 iterations) turns the
// password and the salt into the AES key, the HMAC-SHA1 key and the
// verification value; the data is AES in counter mode with a 16-byte
// little-endian counter starting at 1; the code is the first 10 bytes of
// the HMAC-SHA1 of the encrypted data.  AE-1 stores the real CRC-32 as
// well; AE-2 stores 0 and the code is the only check.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef QELVO_HAVE_NETTLE
#define QELVO_HAVE_NETTLE 0
#endif

constexpr unsigned AES_METHOD = 99;
constexpr unsigned AES_EXTRA_ID = 0x9901;
constexpr int AES_FIELD_LEN = 7;        // vendor version 2, vendor id 2, strength 1, method 2
constexpr int AES_VERIFIER_LEN = 2;
constexpr int AES_CODE_LEN = 10;
constexpr int AES_SALT_MAX = 16;
constexpr int AES_KEY_MAX = 32;
constexpr unsigned AES_ITERATIONS = 1000;

// Salt and key lengths of strength 1, 2, 3 (AES-128, -192, -256); 0 for
// any other strength.
constexpr int aes_salt_length(int strength)
{
    return strength >= 1 && strength <= 3 ? 4 * (strength + 1) : 0;
}
constexpr int aes_key_length(int strength)
{
    return strength >= 1 && strength <= 3 ? 8 * (strength + 1) : 0;
}
// The bytes of a member's data around the encrypted data: salt, verifier
// and code.  A member shorter than this is damaged.
constexpr int aes_overhead(int strength)
{
    return aes_salt_length(strength) + AES_VERIFIER_LEN + AES_CODE_LEN;
}

// ---------------------------------------------------------------- the 0x9901 field

struct aes_field {
    int version = 0;        // 1: AE-1 (the CRC is checked too), 2: AE-2
    int strength = 0;       // 1, 2, 3
    unsigned method = 0;    // the real compression method
};

enum aes_field_result {
    AES_FIELD_OK = 0,
    AES_FIELD_MISSING,      // no 0x9901 field in the extra field
    AES_FIELD_SHORT,        // fewer than 7 bytes, or cut off by the extra field's end
    AES_FIELD_VENDOR,       // the vendor id is not "AE"
    AES_FIELD_VERSION,      // a vendor version other than 1 and 2
    AES_FIELD_STRENGTH,     // a strength other than 1, 2, 3
};

// The field's body (what follows its id and size), n bytes.  Bytes past the
// seventh are allowed and not read.  f is set only on AES_FIELD_OK.
aes_field_result aes_parse_field(const uint8_t *body, size_t n, aes_field &f);
// The same, for the first 0x9901 field of a whole extra field of n bytes.
aes_field_result aes_find_field(const uint8_t *extra, size_t n, aes_field &f);

// ---------------------------------------------------------------- the cipher

#if QELVO_HAVE_NETTLE

#include <nettle/aes.h>
#include <nettle/hmac.h>

// One member's keys and counter.  They are secrets: the state lives in
// memory that core dumps leave out (aes_state_new) and is wiped when the
// member is done (aes_finish, aes_wipe) and when it is released.
struct aes_state {
    // Key stream is made this many blocks at a time, so that the block
    // function runs over many counters per call.
    static constexpr unsigned BATCH = 32;

    union {
        aes128_ctx k128;
        aes192_ctx k192;
        aes256_ctx k256;
    } aes;
    hmac_sha1_ctx mac;
    uint8_t derived[2 * AES_KEY_MAX + AES_VERIFIER_LEN];
    uint8_t counter[16];                // the next block's counter, least significant byte first
    uint8_t blocks[16 * BATCH];         // counters, then their key stream, in place
    unsigned used = 16 * BATCH;         // key-stream bytes of blocks already used
    int strength = 0;
    bool on_heap = false;               // no secret page could be had
};

// A state in a page of its own that core dumps leave out (or, when there is
// none, from the heap of a process that dumps no core); null when there is
// no memory.  aes_state_free wipes and releases it.
aes_state *aes_state_new();
void aes_state_free(aes_state *st);

// PBKDF2-HMAC-SHA1 of the password (len bytes, no terminator needed) and
// the strength's salt: 2k + 2 bytes into st.derived (k = aes_key_length).
void aes_derive(aes_state &st, int strength, const uint8_t *password, size_t len,
                const uint8_t *salt);
// Sets the block cipher and the MAC from the derived block's keys and the
// counter to 1; the derived block is wiped.
void aes_set_keys(aes_state &st, int strength);

// Starts a member: derives the keys from the password and the salt and
// compares the 2-byte verifier.  0 when it matches (the state is then ready
// for aes_decrypt), -1 when it does not (the state is wiped).
int aes_begin(aes_state &st, int strength, const uint8_t *password, size_t len,
              const uint8_t *salt, const uint8_t *verifier);
// Decrypts n bytes in place; the member's data may come in pieces of any
// length.  The MAC takes the bytes as they were, encrypted.
void aes_decrypt(aes_state &st, uint8_t *p, size_t n);
// Ends a member: 0 when the 10-byte code matches the MAC of everything
// decrypted (compared in constant time), -1 when not.  The state is wiped
// in either case.
int aes_finish(aes_state &st, const uint8_t *code);
// Wipes the keys, the MAC and the key stream (a member left unfinished).
void aes_wipe(aes_state &st);

// The block function alone, as the counter mode runs it: n bytes (whole
// blocks) of src encrypted into dst under the keys that aes_set_keys set.
void aes_encrypt_blocks(const aes_state &st, size_t n, uint8_t *dst, const uint8_t *src);

#endif
