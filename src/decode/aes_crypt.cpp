// The AES format's extra field and the decrypting side of its cipher.
#include "decode/aes_crypt.h"

#include <cstring>
#include <new>

#include "decode/decode_system.h"

#if QELVO_HAVE_NETTLE
#include <nettle/memops.h>
#include <nettle/memxor.h>
#include <nettle/pbkdf2.h>
#endif

namespace {

unsigned get16(const uint8_t *p)
{
    // Least significant byte first whatever the host's order: bytes 34 12 (hex) give 0x1234.
    return p[0] | static_cast<unsigned>(p[1]) << 8;
}

}  // namespace

aes_field_result aes_parse_field(const uint8_t *body, size_t n, aes_field &f)
{
    // The length is settled first because the reads below go as far as body[6]. f is written after
    // the last test, so a refused field leaves it untouched.
    if (n < static_cast<size_t>(AES_FIELD_LEN))
        return AES_FIELD_SHORT;
    if (body[2] != 'A' || body[3] != 'E')
        return AES_FIELD_VENDOR;
    unsigned version = get16(body);
    if (version != 1 && version != 2)
        return AES_FIELD_VERSION;
    // A salt length of 0 marks an unknown strength, so an accepted field carries one that the key
    // setup can use.
    if (aes_salt_length(body[4]) == 0)
        return AES_FIELD_STRENGTH;
    f.version = static_cast<int>(version);
    f.strength = body[4];
    f.method = get16(body + 5);
    return AES_FIELD_OK;
}

aes_field_result aes_find_field(const uint8_t *extra, size_t n, aes_field &f)
{
    // Records of id (2), size (2) and body; one that runs past the end of
    // the extra field ends the walk.
    size_t at = 0;
    // at never exceeds n, so the unsigned difference cannot wrap: 4 is added when at least 4 bytes
    // remain, and size after it was checked against the rest.
    while (n - at >= 4) {
        unsigned id = get16(extra + at);
        size_t size = get16(extra + at + 2);
        at += 4;
        // The id is looked at before the size. An AES record running past the end is passed on
        // with length 0 and so reported as short, not as missing.
        if (id == AES_EXTRA_ID)
            return aes_parse_field(extra + at, size <= n - at ? size : 0, f);
        if (size > n - at)
            break;
        at += size;
    }
    return AES_FIELD_MISSING;
}

#if QELVO_HAVE_NETTLE

namespace {

// Overwrite through a volatile pointer so the clearing is not dropped as a
// dead store before the memory is released.
void wipe(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--)
        *v++ = 0;
}

// The next batch of key stream: the counters of the next BATCH blocks,
// encrypted in place.
void refill(aes_state &st)
{
    uint8_t *b = st.blocks;
    for (unsigned i = 0; i < aes_state::BATCH; ++i, b += 16) {
        std::memcpy(b, st.counter, 16);
        // The counter is one 128-bit number, least significant byte first.
        for (int j = 0; j < 16 && ++st.counter[j] == 0; ++j) {
        }
    }
    aes_encrypt_blocks(st, sizeof st.blocks, st.blocks, st.blocks);
    st.used = 0;
}

}  // namespace

aes_state *aes_state_new()
{
    void *p = alloc_secret(sizeof(aes_state));
    if (p)
        return new (p) aes_state;
    // Ordinary heap memory is the fallback when alloc_secret gives none; on_heap records it
    // because the two kinds are released differently.
    aes_state *st = new (std::nothrow) aes_state;
    if (st)
        st->on_heap = true;
    return st;
}

void aes_state_free(aes_state *st)
{
    if (!st)
        return;
    // Read before the wipe, which clears this flag with the rest of the object.
    bool heap = st->on_heap;
    wipe(st, sizeof *st);
    if (heap)
        ::operator delete(st);
    else
        free_secret(st, sizeof *st);
}

void aes_derive(aes_state &st, int strength, const uint8_t *password, size_t len,
                const uint8_t *salt)
{
    size_t k = static_cast<size_t>(aes_key_length(strength));
    // One derivation yields three parts in a row: k bytes of cipher key, k bytes of MAC key, then
    // the verifier. With a 16-byte key they start at 0, 16 and 32.
    pbkdf2_hmac_sha1(len, password, AES_ITERATIONS, static_cast<size_t>(aes_salt_length(strength)),
                     salt, 2 * k + AES_VERIFIER_LEN, st.derived);
}

void aes_set_keys(aes_state &st, int strength)
{
    size_t k = static_cast<size_t>(aes_key_length(strength));
    st.strength = strength;
    switch (strength) {
    case 1:
        aes128_set_encrypt_key(&st.aes.k128, st.derived);
        break;
    case 2:
        aes192_set_encrypt_key(&st.aes.k192, st.derived);
        break;
    default:
        aes256_set_encrypt_key(&st.aes.k256, st.derived);
        break;
    }
    hmac_sha1_set_key(&st.mac, k, st.derived + k);
    // Both keys have been taken by now, so the raw bytes can go; setting keys again needs a new
    // aes_derive.
    wipe(st.derived, sizeof st.derived);
    std::memset(st.counter, 0, sizeof st.counter);
    st.counter[0] = 1;
    // A full count means no key stream is left, which makes the first aes_decrypt call refill.
    st.used = sizeof st.blocks;
}

// Counter mode encrypts counters for decryption too, so no decrypting key schedule is needed. The
// strength must be the one the keys were set with, as it picks the schedule.
void aes_encrypt_blocks(const aes_state &st, size_t n, uint8_t *dst, const uint8_t *src)
{
    switch (st.strength) {
    case 1:
        aes128_encrypt(&st.aes.k128, n, dst, src);
        break;
    case 2:
        aes192_encrypt(&st.aes.k192, n, dst, src);
        break;
    default:
        aes256_encrypt(&st.aes.k256, n, dst, src);
        break;
    }
}

int aes_begin(aes_state &st, int strength, const uint8_t *password, size_t len,
              const uint8_t *salt, const uint8_t *verifier)
{
    if (aes_key_length(strength) == 0)
        return -1;
    aes_derive(st, strength, password, len, salt);
    size_t k = static_cast<size_t>(aes_key_length(strength));
    // Rejects most wrong passwords before any data is read; the comparison takes the same time
    // wherever the bytes differ.
    if (!memeql_sec(st.derived + 2 * k, verifier, AES_VERIFIER_LEN)) {
        wipe(st.derived, sizeof st.derived);
        return -1;
    }
    aes_set_keys(st, strength);
    return 0;
}

void aes_decrypt(aes_state &st, uint8_t *p, size_t n)
{
    // The code covers the encrypted bytes, so the MAC must see them before the XOR overwrites p.
    hmac_sha1_update(&st.mac, n, p);
    while (n > 0) {
        if (st.used == sizeof st.blocks)
            refill(st);
        size_t take = sizeof st.blocks - st.used;
        if (take > n)
            take = n;
        memxor(p, st.blocks + st.used, take);
        // The position carries over between calls, so data may come in pieces of any size: 20
        // bytes and then 12 use stream bytes 0 to 19 and 20 to 31.
        st.used += static_cast<unsigned>(take);
        p += take;
        n -= take;
    }
}

int aes_finish(aes_state &st, const uint8_t *code)
{
    uint8_t digest[AES_CODE_LEN];
    hmac_sha1_digest(&st.mac, sizeof digest, digest);
    int same = memeql_sec(digest, code, sizeof digest);
    wipe(digest, sizeof digest);
    // The state is wiped whether or not the code matched, so it needs aes_begin before further
    // use.
    aes_wipe(st);
    return same ? 0 : -1;
}

void aes_wipe(aes_state &st)
{
    wipe(&st.aes, sizeof st.aes);
    wipe(&st.mac, sizeof st.mac);
    wipe(st.derived, sizeof st.derived);
    wipe(st.counter, sizeof st.counter);
    wipe(st.blocks, sizeof st.blocks);
    // Marks the cleared blocks as used up, so they are not taken for key stream.
    st.used = sizeof st.blocks;
    st.strength = 0;
}

#endif
