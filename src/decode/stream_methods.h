// What the library decoders share behind stream_decoder.h: the makers the
// factory calls, and the bound each applies.
#pragma once

#include <memory>

#include "decode/stream_decoder.h"

#ifndef QELVO_HAVE_BZIP2
#define QELVO_HAVE_BZIP2 0
#endif
#ifndef QELVO_HAVE_LZMA
#define QELVO_HAVE_LZMA 0
#endif
#ifndef QELVO_HAVE_ZSTD
#define QELVO_HAVE_ZSTD 0
#endif

std::unique_ptr<stream_decoder> make_bzip2_decoder(const stream_params &params);
std::unique_ptr<stream_decoder> make_lzma_decoder(const stream_params &params);
std::unique_ptr<stream_decoder> make_xz_decoder(const stream_params &params);
std::unique_ptr<stream_decoder> make_zstd_decoder(const stream_params &params);

// What each method's header asks for (see stream_memory_asked).
uint64_t bzip2_memory_asked(const uint8_t *data, size_t n);
uint64_t lzma_memory_asked(const stream_params &params, const uint8_t *data, size_t n);
uint64_t xz_memory_asked(const uint8_t *data, size_t n);
uint64_t zstd_memory_asked(const uint8_t *data, size_t n);

// The largest dictionary or window the member may have.
inline uint64_t stream_window_limit(const stream_params &params)
{
    const uint64_t limit = params.memory_limit;
    return limit == 0 || limit > STREAM_DICTIONARY_BOUND ? STREAM_DICTIONARY_BOUND : limit;
}
