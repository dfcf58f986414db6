// A large member of a library's method decoded on several threads, where
// its format splits into parts that decode apart: bzip2's and xz's blocks.
#pragma once

#include "decode/decode.h"

// Decodes the member in ds on ds.chunk_threads threads when its method
// allows it, it is large enough and not encrypted.  True: *outcome is what
// decode_stream_member would have returned and ds (CRC, sizes, output) is
// as it would have left it.  False: it was not tried, or the data is not
// what the serial decoder takes whole; the serial decoder then runs as
// usual, its first ds.out_skip bytes of output already handed out.
bool decode_stream_threaded(decode_state &ds, stream_outcome *outcome);
