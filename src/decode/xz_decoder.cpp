// xz (method 95) through liblzma's stream decoder.  The member's data is an
// .xz file: one or more streams, each of which may be followed by stream
// padding (zero bytes, a multiple of four).  liblzma could take the
// concatenation itself, but it would then call bytes after the last stream
// corrupt data; the streams are taken one at a time here so that such bytes
// are reported as trailing.
#include "decode/stream_methods.h"

#if QELVO_HAVE_LZMA

#include <cstring>
#include <lzma.h>
#include <new>

#include "decode/lzma_reason.h"

namespace {

constexpr uint8_t STREAM_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// liblzma counts its own state besides the dictionary: a few tens of
// kilobytes of probabilities, the block and index decoders.
constexpr uint64_t STATE_ALLOWANCE = uint64_t{1} << 20;

class xz_decoder final : public stream_decoder {
public:
    explicit xz_decoder(const stream_params &params)
        : memlimit_(stream_window_limit(params) + STATE_ALLOWANCE)
    {
    }
    ~xz_decoder() override { lzma_end(&strm_); }

    const char *name() const override { return "xz"; }

    void restart(const stream_params &params) override
    {
        // liblzma keeps the coder for the next initialization of the stream.
        memlimit_ = stream_window_limit(params) + STATE_ALLOWANCE;
        base_ = last_end_ = zeros_ = 0;
        held_size_ = fed_ = 0;
        started_ = between_ = false;
        clear_results();
    }

    stream_step decode(const uint8_t *in, size_t in_size, bool at_end, uint8_t *out,
                       size_t out_size) override
    {
        if (ended_)
            return {final_, 0, 0};
        size_t used = 0, produced = 0;
        for (;;) {
            if (between_) {
                scan(in, in_size, used);
                if (ended_)
                    return {final_, used, produced};
                if (between_) {
                    if (!at_end)
                        return taken_back(stream_status::need_input, used, produced);
                    // What stays of the padding or of a magic begun is trailing.
                    stream_size_ = last_end_ + (zeros_ & ~uint64_t{3});
                    return end(stream_status::stream_end, used, produced);
                }
            }
            if (!started_) {
                const lzma_ret r = lzma_stream_decoder(&strm_, memlimit_, 0);
                if (r != LZMA_OK)
                    return end(lzma_status_of(r, reason_), used, produced);
                started_ = true;
            }
            // A magic read while looking past the last stream goes in first.
            const bool from_held = fed_ < held_size_;
            const uint8_t *src = from_held ? held_ + fed_ : in + used;
            const size_t avail = from_held ? held_size_ - fed_ : in_size - used;
            const size_t room = out_size - produced;
            strm_.next_in = src;
            strm_.avail_in = avail;
            strm_.next_out = out + produced;
            strm_.avail_out = room;
            const lzma_ret r = lzma_code(&strm_, at_end && !from_held ? LZMA_FINISH : LZMA_RUN);
            const size_t taken = avail - strm_.avail_in, made = room - strm_.avail_out;
            (from_held ? fed_ : used) += taken;
            produced += made;
            if (r == LZMA_STREAM_END) {
                last_end_ = base_ + used;
                zeros_ = 0;
                held_size_ = fed_ = 0;
                between_ = true;
                started_ = false;
                continue;
            }
            if (r == LZMA_BUF_ERROR)       // no progress: the input ended early
                return taken_back(stream_status::need_input, used, produced);
            if (r == LZMA_MEMLIMIT_ERROR)
                wanted_ = lzma_memusage(&strm_);
            if (r != LZMA_OK)
                return end(lzma_status_of(r, reason_), used, produced);
            if (produced == out_size)
                return taken_back(stream_status::output_full, used, produced);
            if (fed_ == held_size_ && used == in_size)
                return taken_back(stream_status::need_input, used, produced);
            if (taken == 0 && made == 0) {
                reason_ = "the library makes no progress";
                return end(stream_status::damaged, used, produced);
            }
        }
    }

private:
    // Past the end of a stream: zero bytes of padding, then either the
    // magic of the next stream (which the decoder is then restarted on) or
    // the trailing bytes.
    void scan(const uint8_t *in, size_t in_size, size_t &used)
    {
        while (used < in_size) {
            const uint8_t b = in[used];
            if (held_size_ == 0 && b == 0) {
                ++zeros_;
                ++used;
                continue;
            }
            if (b != STREAM_MAGIC[held_size_]) {
                trailing();
                return;
            }
            held_[held_size_++] = b;
            ++used;
            if (held_size_ == sizeof STREAM_MAGIC) {
                if (zeros_ % 4 != 0) {
                    trailing();
                    return;
                }
                between_ = false;
                fed_ = 0;
                return;
            }
        }
    }

    void trailing()
    {
        stream_size_ = last_end_ + (zeros_ & ~uint64_t{3});
        ended_ = true;
        final_ = stream_status::stream_end;
    }

    // Counts what this call took before returning a status that lets the
    // caller go on.
    stream_step taken_back(stream_status s, size_t used, size_t produced)
    {
        base_ += used;
        return {s, used, produced};
    }

    lzma_stream strm_ = LZMA_STREAM_INIT;
    uint64_t memlimit_;
    uint64_t base_ = 0;         // the bytes taken by the calls before this one
    uint64_t last_end_ = 0;     // where the last complete stream ended
    uint64_t zeros_ = 0;        // zero bytes since then
    uint8_t held_[sizeof STREAM_MAGIC];
    size_t held_size_ = 0, fed_ = 0;
    bool started_ = false, between_ = false;
};

}  // namespace

// The stream header (12 bytes) is followed by the first block's header:
// its size byte, its flags (the filter count less one in bits 0-1, the
// sizes present in bits 6 and 7), the sizes as variable-length integers,
// then each filter's id, properties size and properties.  LZMA2's one
// property byte gives its dictionary.
uint64_t xz_memory_asked(const uint8_t *data, size_t n)
{
    constexpr size_t STREAM_HEADER = 12;
    constexpr uint64_t LZMA2_ID = 0x21;
    if (n < STREAM_HEADER + 2 || std::memcmp(data, STREAM_MAGIC, sizeof STREAM_MAGIC) != 0 ||
        data[STREAM_HEADER] == 0)
        return 0;
    size_t at = STREAM_HEADER + 1;
    const uint8_t flags = data[at++];
    auto number = [&](uint64_t &v) {
        v = 0;
        for (unsigned shift = 0; at < n && shift < 63; shift += 7) {
            const uint8_t b = data[at++];
            v |= uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80))
                return true;
        }
        return false;
    };
    uint64_t v;
    if ((flags & 0x40) && !number(v))
        return 0;
    if ((flags & 0x80) && !number(v))
        return 0;
    for (unsigned f = 0; f <= (flags & 3u); ++f) {
        uint64_t id, size;
        if (!number(id) || !number(size) || size > n - at)
            return 0;
        if (id == LZMA2_ID && size == 1) {
            const unsigned bits = data[at];
            if (bits > 40)
                return 0;
            return bits == 40 ? 0xFFFFFFFFu : uint64_t{2u | (bits & 1u)} << (bits / 2 + 11);
        }
        at += static_cast<size_t>(size);
    }
    return 0;
}

std::unique_ptr<stream_decoder> make_xz_decoder(const stream_params &params)
{
    return std::unique_ptr<stream_decoder>(new (std::nothrow) xz_decoder(params));
}

#endif
