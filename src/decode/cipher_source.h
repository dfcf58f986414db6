// Decryption as a byte source: a layer over the member's own source that
// hands on its pieces decrypted.  The decoders read through it as through
// any source and never learn that their input was encrypted.
#pragma once

#include <cstdint>

#include "qelvo.h"
#include "decode/aes_crypt.h"
#include "decode/byte_source.h"

// The pieces are those of the source below, one for one: each is copied
// into the layer's own buffer as it is reached and decrypted there, so that
// the bytes below stay those of the file (a block of the file read again
// is read as it is) and every piece ends where it would without the layer.
// Only the member's encrypted bytes are decrypted; what follows them in the
// last piece is handed on as it is, and never feeds the cipher.
class cipher_source : public byte_source {
public:
    explicit cipher_source(byte_source &below) : below_(below) {}

    // Takes over the piece the source below holds, inptr on: the member's
    // next encrypted bytes, of which left remain (at most; the rest of a
    // cut member is simply not there).  The source below is left past it.
    void start(long left);

    int next_piece(long left) override;
    long run(const uint8_t **data) override;
    void advance(long n) override;
    // Decrypted bytes come only a piece at a time.
    long peek_pieces(const uint8_t **) override { return 0; }
    void take_pieces(long) override {}

protected:
    // Decrypts n bytes of the member in place.
    virtual void decrypt(uint8_t *p, long n) = 0;
    // The n bytes that follow the encrypted ones, as they come.
    virtual void after_data(const uint8_t *, long) {}
    // Takes the next piece from below into the buffer without handing it
    // on; false at the end of the file.
    bool pull();
    long left() const { return left_; }

private:
    // The piece at p (n bytes) into the buffer, decrypted as far as the
    // member's encrypted bytes go.
    void take(const uint8_t *p, long n);

    byte_source &below_;
    long left_ = 0;
    alignas(64) uint8_t piece_[INBUFSIZ + 8] = {};
};

// The traditional cipher.  The keys are secrets: they live in memory that
// core dumps leave out, wiped when the layer goes.
class traditional_source final : public cipher_source {
public:
    explicit traditional_source(byte_source &below);
    ~traditional_source() override;
    uint32_t *keys() { return keys_; }

protected:
    void decrypt(uint8_t *p, long n) override;

private:
    uint32_t *keys_;
    uint32_t spare_[3] = {};
    bool secret_ = false;
};

// Decrypts n bytes in place with the traditional cipher; each plain byte
// feeds the keys.
void decrypt_run(uint32_t *keys, uint8_t *p, long n);

#if QELVO_HAVE_NETTLE

// The AES format's data: the bytes after salt and verifier, the
// authentication code at their end.  The code is taken as its bytes pass
// (or, for a member whose decoder stopped early, by reading on to it).
class aes_source final : public cipher_source {
public:
    explicit aes_source(byte_source &below);
    ~aes_source() override;
    aes_state &state() { return *st_; }
    bool usable() const { return st_ != nullptr; }
    // The member's encrypted bytes start at the piece held below; data of
    // them, then the code.
    void start_member(long data);
    // Reads the rest of the encrypted data and the code and compares it
    // with the MAC of all the data: true when it matches.  Once per member.
    bool authentic() override;
    // Forgets the member's keys (one not read to its end).
    void drop();

protected:
    void decrypt(uint8_t *p, long n) override;
    void after_data(const uint8_t *p, long n) override;

private:
    aes_state *st_;
    uint8_t code_[AES_CODE_LEN] = {};
    int code_got_ = 0;
    bool live_ = false;
};

#endif
