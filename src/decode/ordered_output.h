// The output of a member decoded in parts on several threads, taken in
// order: under -t only its CRC and length are kept, the parts' CRCs joined;
// otherwise it goes to the output stream in whole pieces of WSIZE bytes,
// as the serial decoder hands them out when its input keeps up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/decode.h"

// How the decoding in parts ended.
enum class parts_verdict {
    done,       // every part, the member whole
    stopped,    // the output stream stopped the member, or the run did
    serial,     // a part the serial decoder would not take as it is
};

class ordered_output {
public:
    explicit ordered_output(decode_state &ds);

    uint64_t total = 0;             // the output so far
    uint64_t flushed = 0;           // what of it went to the output stream
    uint32_t crc = 0xFFFFFFFFu;     // -t: the register over the output

    // -t: a part's CRC from a register of 0 and its length; false once the
    // declared size is passed.
    bool join(uint32_t crc_from_zero, uint64_t n);
    // Bytes in order; false when the output stream stopped the member (the
    // declared size, a failed write, a cancel).
    bool bytes(const uint8_t *p, size_t n);
    // The last piece, perhaps short; false as bytes.
    bool finish();
    // The run's results are no longer wanted.
    bool cancelled() const;

    // Leaves ds as the serial decoder would have left it and says true,
    // or else (serial) makes it ready for the serial decoder to go over
    // the member again from its start, the output that went out not
    // written again, and says false.
    bool settle(parts_verdict v);

private:
    decode_state &ds_;
    const uint64_t room_;
    std::unique_ptr<uint8_t[]> stage_;
    size_t staged_ = 0;

    bool piece(const uint8_t *p, unsigned n);
};
