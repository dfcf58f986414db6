// liblzma's results as the library decoders report them (LZMA and xz).
#pragma once

#include <lzma.h>

#include "decode/stream_decoder.h"

// The status for a result that is neither LZMA_OK nor LZMA_STREAM_END; for
// damaged data, reason gets the library's meaning of the code.
inline stream_status lzma_status_of(lzma_ret r, const char *&reason)
{
    switch (r) {
    case LZMA_MEM_ERROR:
        return stream_status::no_memory;
    case LZMA_MEMLIMIT_ERROR:
        return stream_status::memory_bound;
    case LZMA_FORMAT_ERROR:
        reason = "file format not recognized";
        break;
    case LZMA_OPTIONS_ERROR:
        reason = "unsupported options";
        break;
    case LZMA_DATA_ERROR:
        reason = "compressed data is corrupt";
        break;
    case LZMA_UNSUPPORTED_CHECK:
        reason = "unsupported integrity check";
        break;
    default:
        reason = "internal error of the library";
        break;
    }
    return stream_status::damaged;
}
