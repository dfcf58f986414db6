// The cipher layers over a member's byte source.
#include "decode/cipher_source.h"

#include <cstring>
#include <new>

#include "decode/crc32.h"
#include "decode/decode_system.h"

namespace {

void wipe(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--)
        *v++ = 0;
}

}  // namespace

// ---------------------------------------------------------------- the layer

void cipher_source::take(const uint8_t *p, long n)
{
    if (n > static_cast<long>(INBUFSIZ))
        n = INBUFSIZ;
    std::memcpy(piece_, p, static_cast<size_t>(n));
    const long d = left_ < n ? left_ : n;
    if (d > 0) {
        decrypt(piece_, d);
        left_ -= d;
    }
    if (d < n)
        after_data(piece_ + (d > 0 ? d : 0), n - (d > 0 ? d : 0));
    inptr = piece_;
    incnt = static_cast<int>(n);
    below_.advance(n);
}

void cipher_source::start(long left)
{
    left_ = left;
    if (below_.incnt > 0) {
        take(below_.inptr, below_.incnt);
    } else {
        // Nothing held (or, past a short last block, less than nothing):
        // the count says so here as it did below.
        inptr = piece_;
        incnt = below_.incnt;
    }
}

bool cipher_source::pull()
{
    if (below_.incnt > 0)
        below_.advance(below_.incnt);
    const int c = below_.next_piece(left_);
    if (c < 0)
        return false;
    // The first byte was taken below: it goes back in front of the rest.
    --below_.inptr;
    ++below_.incnt;
    take(below_.inptr, below_.incnt);
    return true;
}

int cipher_source::next_piece(long)
{
    if (!pull())
        return -1;
    --incnt;
    return *inptr++;
}

long cipher_source::run(const uint8_t **data)
{
    *data = inptr;
    return incnt > 0 ? incnt : 0;
}

void cipher_source::advance(long n)
{
    inptr += n;
    incnt -= static_cast<int>(n);
}

// ---------------------------------------------------------------- the traditional cipher

traditional_source::traditional_source(byte_source &below) : cipher_source(below)
{
    void *p = alloc_secret(sizeof spare_);
    secret_ = p != nullptr;
    keys_ = secret_ ? static_cast<uint32_t *>(p) : spare_;
}

traditional_source::~traditional_source()
{
    wipe(keys_, sizeof spare_);
    if (secret_)
        free_secret(keys_, sizeof spare_);
}

void traditional_source::decrypt(uint8_t *p, long n)
{
    decrypt_run(keys_, p, n);
}

// The cipher is one chain of dependent steps per byte, so its speed is the
// chain's length: the keys stay in registers (through memory the byte
// stores would make the compiler reload them, a byte may alias anything),
// and the two table steps and the key-stream byte are open-coded.
void decrypt_run(uint32_t *keys, uint8_t *p, long n)
{
    uint32_t k0 = keys[0], k1 = keys[1], k2 = keys[2];
    const uint32_t *const tab = crc_32_tab;
    for (long i = 0; i < n; ++i) {
        const uint32_t t = (k2 & 0xFFFF) | 2;
        const uint8_t plain = static_cast<uint8_t>(p[i] ^ ((t * (t ^ 1)) >> 8));
        p[i] = plain;
        k0 = (k0 >> 8) ^ tab[(k0 ^ plain) & 0xFF];
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = (k2 >> 8) ^ tab[(k2 ^ (k1 >> 24)) & 0xFF];
    }
    keys[0] = k0;
    keys[1] = k1;
    keys[2] = k2;
}

// ---------------------------------------------------------------- the AES format

#if QELVO_HAVE_NETTLE

aes_source::aes_source(byte_source &below) : cipher_source(below), st_(aes_state_new()) {}

aes_source::~aes_source()
{
    aes_state_free(st_);
}

void aes_source::start_member(long data)
{
    code_got_ = 0;
    live_ = true;
    start(data);
}

void aes_source::decrypt(uint8_t *p, long n)
{
    aes_decrypt(*st_, p, static_cast<size_t>(n));
}

void aes_source::after_data(const uint8_t *p, long n)
{
    const long want = AES_CODE_LEN - code_got_;
    const long k = n < want ? n : want;
    if (k > 0) {
        std::memcpy(code_ + code_got_, p, static_cast<size_t>(k));
        code_got_ += static_cast<int>(k);
    }
}

bool aes_source::authentic()
{
    if (!live_)
        return false;
    // A decoder may stop before its data ends (trailing bytes, an error):
    // the code covers every byte, so the rest is read here, its decryption
    // unused.
    while ((left() > 0 || code_got_ < AES_CODE_LEN) && pull()) {
    }
    live_ = false;
    const bool whole = left() == 0 && code_got_ == AES_CODE_LEN;
    const bool same = aes_finish(*st_, code_) == 0;
    wipe(code_, sizeof code_);
    return whole && same;
}

void aes_source::drop()
{
    if (live_) {
        aes_wipe(*st_);
        live_ = false;
    }
}

#endif
