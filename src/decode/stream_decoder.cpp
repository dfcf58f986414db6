// The factory of the library decoders: one maker per method, present when
// its library was found at build time.
#include "decode/stream_methods.h"

namespace {

enum : uint16_t { M_BZIP2 = 12, M_LZMA = 14, M_ZSTD_OLD = 20, M_ZSTD = 93, M_XZ = 95 };

}  // namespace

// Each QELVO_HAVE macro must be defined even for an absent library, as 0, since it is used as a
// value here and not only in #if.
bool stream_method_built_in(uint16_t method)
{
    switch (method) {
    case M_BZIP2:
        return QELVO_HAVE_BZIP2;
    case M_LZMA:
    case M_XZ:
        return QELVO_HAVE_LZMA;
    case M_ZSTD_OLD:
    case M_ZSTD:
        return QELVO_HAVE_ZSTD;
    default:
        return false;
    }
}

// The cases of an absent library are not compiled, so its maker needs no definition and its
// methods reach default: without zstd, both 20 and 93 give null.
std::unique_ptr<stream_decoder> make_stream_decoder(const stream_params &params)
{
    switch (params.method) {
#if QELVO_HAVE_BZIP2
    case M_BZIP2:
        return make_bzip2_decoder(params);
#endif
#if QELVO_HAVE_LZMA
    case M_LZMA:
        return make_lzma_decoder(params);
    case M_XZ:
        return make_xz_decoder(params);
#endif
#if QELVO_HAVE_ZSTD
    case M_ZSTD_OLD:
    case M_ZSTD:
        return make_zstd_decoder(params);
#endif
    default:
        return nullptr;
    }
}

uint64_t stream_memory_asked(const stream_params &params, const uint8_t *data, size_t n)
{
    switch (params.method) {
#if QELVO_HAVE_BZIP2
    case M_BZIP2:
        return bzip2_memory_asked(data, n);
#endif
#if QELVO_HAVE_LZMA
    case M_LZMA:
        return lzma_memory_asked(params, data, n);
    case M_XZ:
        return xz_memory_asked(data, n);
#endif
#if QELVO_HAVE_ZSTD
    case M_ZSTD_OLD:
    case M_ZSTD:
        return zstd_memory_asked(data, n);
#endif
    // With no library built in, no case uses data or n; the casts keep them from being reported as
    // unused.
    default:
        (void)data;
        (void)n;
        return 0;
    }
}
