// The deflate decoder before the fast path, kept as the tests' reference.
#pragma once

#include "decode/decode.h"

namespace reference_inflate {

int inflate(decode_state &ds);  // as ::inflate(): same state, same results
int inflate64(decode_state &ds);    // as ::inflate(ds, true)
int inflate_free();

}  // namespace reference_inflate
