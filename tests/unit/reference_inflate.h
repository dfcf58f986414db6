// The deflate decoder before the fast path, kept as the tests' reference.
#pragma once

namespace reference_inflate {

int inflate();          // as ::inflate(): same globals, same results
int inflate_free();

}  // namespace reference_inflate
