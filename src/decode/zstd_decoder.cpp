// zstd (method 93, and 20, its early number) through libzstd: the member's
// data is one or more frames, of which the skippable ones (magic
// 0x184D2A50 to 0x184D2A5F) carry no data.  Bytes after the last frame that
// do not begin another are trailing.
#include "decode/stream_methods.h"

#if QELVO_HAVE_ZSTD

#include <cstring>
#include <new>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

constexpr uint32_t FRAME_MAGIC = 0xFD2FB528;
constexpr uint32_t SKIPPABLE_MAGIC = 0x184D2A50;   // the low 4 bits are free
constexpr size_t MAGIC_SIZE = 4;
// The largest frame header: magic, descriptor, window byte, a 4-byte
// dictionary id and an 8-byte content size.
constexpr size_t FRAME_HEAD_MAX = 18;
constexpr int SMALLEST_WINDOW_LOG = 10;

uint64_t little_endian(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// The window a frame header asks for (0 when the bytes held do not tell).
uint64_t window_of(const uint8_t *head, size_t n)
{
    if (n < MAGIC_SIZE + 1)
        return 0;
    const uint8_t descriptor = head[4];
    const bool single_segment = descriptor & 0x20;
    if (!single_segment) {
        if (n < MAGIC_SIZE + 2)
            return 0;
        const unsigned exponent = head[5] >> 3, mantissa = head[5] & 7;
        const uint64_t base = uint64_t{1} << (SMALLEST_WINDOW_LOG + exponent);
        return base + base / 8 * mantissa;
    }
    // A single segment's window is its content size.
    static const size_t id_sizes[4] = {0, 1, 2, 4};
    static const size_t size_sizes[4] = {1, 2, 4, 8};
    const size_t at = MAGIC_SIZE + 1 + id_sizes[descriptor & 3];
    const size_t size_bytes = size_sizes[descriptor >> 6];
    if (n < at + size_bytes)
        return 0;
    const uint64_t size = little_endian(head + at, size_bytes);
    return size_bytes == 2 ? size + 256 : size;
}

class zstd_decoder final : public stream_decoder {
public:
    explicit zstd_decoder(const stream_params &params) : limit_(stream_window_limit(params)) {}
    ~zstd_decoder() override { ZSTD_freeDCtx(dctx_); }

    const char *name() const override { return "zstd"; }

    void restart(const stream_params &params) override
    {
        // The context and its window stay; the session starts afresh, and
        // its window limit is set again at the first call.
        limit_ = stream_window_limit(params);
        configured_ = false;
        base_ = last_end_ = 0;
        frames_ = 0;
        magic_held_ = fed_ = head_size_ = 0;
        between_ = true;
        clear_results();
    }

    stream_step decode(const uint8_t *in, size_t in_size, bool at_end, uint8_t *out,
                       size_t out_size) override
    {
        if (ended_)
            return {final_, 0, 0};
        size_t used = 0, produced = 0;
        if (!configured_) {
            stream_status s = start();
            if (s != stream_status::need_input)
                return end(s, 0, 0);
        }
        for (;;) {
            if (between_) {
                // Four bytes decide whether another frame follows.
                while (magic_held_ < MAGIC_SIZE && used < in_size)
                    head_[magic_held_++] = in[used++];
                if (magic_held_ < MAGIC_SIZE) {
                    // At the data's end, after no frame at all, that is truncated.
                    if (!at_end || frames_ == 0)
                        return taken_back(stream_status::need_input, used, produced);
                    return finish(used, produced);
                }
                const uint32_t magic = static_cast<uint32_t>(little_endian(head_, MAGIC_SIZE));
                if (magic != FRAME_MAGIC && (magic & ~0xFu) != SKIPPABLE_MAGIC) {
                    if (frames_ == 0) {
                        reason_ = ZSTD_getErrorString(ZSTD_error_prefix_unknown);
                        return end(stream_status::damaged, used, produced);
                    }
                    return finish(used, produced);
                }
                head_size_ = MAGIC_SIZE;
                fed_ = 0;
                between_ = false;
            }
            // The frame's magic, held while looking, goes in first.
            const bool from_held = fed_ < magic_held_;
            const uint8_t *src = from_held ? head_ + fed_ : in + used;
            const size_t avail = from_held ? magic_held_ - fed_ : in_size - used;
            ZSTD_inBuffer ib{src, avail, 0};
            ZSTD_outBuffer ob{out + produced, out_size - produced, 0};
            const size_t r = ZSTD_decompressStream(dctx_, &ob, &ib);
            if (ZSTD_isError(r)) {
                const ZSTD_ErrorCode code = ZSTD_getErrorCode(r);
                if (code == ZSTD_error_memory_allocation)
                    return end(stream_status::no_memory, used, produced);
                if (code == ZSTD_error_frameParameter_windowTooLarge) {
                    // The library takes no byte of a call that fails: the
                    // header is what was taken before and what it was given.
                    uint8_t header[FRAME_HEAD_MAX];
                    size_t n = head_size_;
                    std::memcpy(header, head_, n);
                    for (size_t i = 0; !from_held && i < avail && n < FRAME_HEAD_MAX; ++i)
                        header[n++] = src[i];
                    wanted_ = window_of(header, n);
                    return end(stream_status::memory_bound, used, produced);
                }
                reason_ = ZSTD_getErrorName(r);
                return end(stream_status::damaged, used, produced);
            }
            if (!from_held) {
                // The rest of the header, for the size of a window refused.
                for (size_t i = 0; i < ib.pos && head_size_ < FRAME_HEAD_MAX; ++i)
                    head_[head_size_++] = src[i];
            }
            (from_held ? fed_ : used) += ib.pos;
            produced += ob.pos;
            if (r == 0) {
                ++frames_;
                last_end_ = base_ + used;
                between_ = true;
                magic_held_ = fed_ = 0;
                continue;
            }
            if (produced == out_size)
                return taken_back(stream_status::output_full, used, produced);
            if (fed_ == magic_held_ && used == in_size)
                return taken_back(stream_status::need_input, used, produced);
            if (ib.pos == 0 && ob.pos == 0) {
                reason_ = "the library makes no progress";
                return end(stream_status::damaged, used, produced);
            }
        }
    }

private:
    stream_status start()
    {
        if (!dctx_)
            dctx_ = ZSTD_createDCtx();
        if (!dctx_)
            return stream_status::no_memory;
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
        configured_ = true;
        int log = SMALLEST_WINDOW_LOG;
        while (log < 63 && (uint64_t{1} << (log + 1)) <= limit_)
            ++log;
        const size_t r = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, log);
        if (ZSTD_isError(r)) {
            reason_ = ZSTD_getErrorName(r);
            return stream_status::damaged;
        }
        return stream_status::need_input;
    }

    // The last frame ended where the bytes held began: they are trailing.
    stream_step finish(size_t used, size_t produced)
    {
        stream_size_ = last_end_;
        return end(stream_status::stream_end, used, produced);
    }

    stream_step taken_back(stream_status s, size_t used, size_t produced)
    {
        base_ += used;
        return {s, used, produced};
    }

    ZSTD_DCtx *dctx_ = nullptr;
    uint64_t limit_;
    uint64_t base_ = 0, last_end_ = 0;
    unsigned long frames_ = 0;
    uint8_t head_[FRAME_HEAD_MAX];      // the magic looked at, then the frame's header
    size_t magic_held_ = 0, fed_ = 0, head_size_ = 0;
    bool between_ = true;
    bool configured_ = false;
};

}  // namespace

uint64_t zstd_memory_asked(const uint8_t *data, size_t n)
{
    // Skippable frames ask for nothing: the first frame of data tells.
    size_t at = 0;
    while (n - at >= 2 * MAGIC_SIZE) {
        const uint32_t magic = static_cast<uint32_t>(little_endian(data + at, MAGIC_SIZE));
        if (magic == FRAME_MAGIC)
            return window_of(data + at, n - at);
        if ((magic & ~0xFu) != SKIPPABLE_MAGIC)
            return 0;
        const uint64_t size = little_endian(data + at + MAGIC_SIZE, 4);
        if (size > n - at - 2 * MAGIC_SIZE)
            return 0;
        at += 2 * MAGIC_SIZE + static_cast<size_t>(size);
    }
    return 0;
}

std::unique_ptr<stream_decoder> make_zstd_decoder(const stream_params &params)
{
    return std::unique_ptr<stream_decoder>(new (std::nothrow) zstd_decoder(params));
}

#endif
