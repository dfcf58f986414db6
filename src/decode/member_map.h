// A member's compressed data mapped into memory, for the decoders that
// take it on several threads: each reads where its part lies, and the
// pages behind what is done are given back as the decoding goes on.
#pragma once

#include <cstddef>
#include <cstdint>

struct decode_state;
class decode_system;

class member_map {
public:
    // Maps the member data that ds.in stands on, ds.csize bytes: possible
    // when they lie as they are in a regular file (not decrypted).
    explicit member_map(const decode_state &ds);
    ~member_map();
    member_map(const member_map &) = delete;
    member_map &operator=(const member_map &) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    // The bytes before byte n are no longer wanted.
    void done_to(size_t n);

private:
    decode_system *sys_ = nullptr;
    size_t given_back_ = 0;     // the pages before it went back
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
};
