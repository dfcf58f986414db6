// LZMA (method 14) through liblzma's raw LZMA1 decoder.  The member's data
// begins with 2 bytes of encoder version, a 2-byte properties size (5) and
// the 5 property bytes: lc/lp/pb as (pb * 5 + lp) * 9 + lc, then the
// dictionary size.  General-purpose bit 1 says an end marker ends the data;
// without it the declared uncompressed size does.
#include "decode/stream_methods.h"

#if QELVO_HAVE_LZMA

#include <algorithm>
#include <lzma.h>
#include <new>

#include "decode/lzma_reason.h"

namespace {

constexpr size_t HEAD_SIZE = 9;
constexpr uint16_t END_MARKER_BIT = 0x0002;
constexpr uint32_t SMALLEST_DICTIONARY = 4096;     // liblzma allocates no less

// The dictionary that the header asks for.  Without a marker no match
// reaches further back than the declared size, so a larger dictionary
// would only be memory never touched.
uint64_t dictionary_of(const uint8_t *head, bool marker, uint64_t declared)
{
    const uint64_t dictionary = head[5] | head[6] << 8 | head[7] << 16 | uint32_t{head[8]} << 24;
    if (marker)
        return dictionary;
    return std::min<uint64_t>(dictionary, std::max<uint64_t>(declared, SMALLEST_DICTIONARY));
}

class lzma_decoder final : public stream_decoder {
public:
    explicit lzma_decoder(const stream_params &params)
        : limit_(stream_window_limit(params)), marker_(params.flags & END_MARKER_BIT),
          declared_(params.declared_size)
    {
    }
    ~lzma_decoder() override { lzma_end(&strm_); }

    const char *name() const override { return "LZMA"; }

    void restart(const stream_params &params) override
    {
        // liblzma keeps the coder and its dictionary for the next
        // initialization of the same stream when the sizes allow.
        limit_ = stream_window_limit(params);
        marker_ = params.flags & END_MARKER_BIT;
        declared_ = params.declared_size;
        options_ = lzma_options_lzma{};
        held_ = 0;
        started_ = false;
        clear_results();
    }

    stream_step decode(const uint8_t *in, size_t in_size, bool at_end, uint8_t *out,
                       size_t out_size) override
    {
        if (ended_)
            return {final_, 0, 0};
        size_t used = 0, produced = 0;
        while (held_ < HEAD_SIZE && used < in_size)
            head_[held_++] = in[used++];
        if (held_ < HEAD_SIZE)
            return {stream_status::need_input, used, 0};
        if (!started_) {
            stream_status s = start();
            if (s != stream_status::need_input)
                return end(s, used, 0);
        }
        for (;;) {
            const size_t avail = in_size - used;
            size_t room = out_size - produced;
#ifndef LZMA_FILTER_LZMA1EXT
            // An older liblzma cannot be told the size: stop there ourselves.
            if (!marker_)
                room = static_cast<size_t>(std::min<uint64_t>(room, declared_ - strm_.total_out));
#endif
            strm_.next_in = in + used;
            strm_.avail_in = avail;
            strm_.next_out = out + produced;
            strm_.avail_out = room;
            const lzma_ret r = lzma_code(&strm_, at_end ? LZMA_FINISH : LZMA_RUN);
            const size_t taken = avail - strm_.avail_in, made = room - strm_.avail_out;
            used += taken;
            produced += made;
#ifndef LZMA_FILTER_LZMA1EXT
            if (r == LZMA_OK && !marker_ && strm_.total_out == declared_) {
                stream_size_ = HEAD_SIZE + strm_.total_in;
                return end(stream_status::stream_end, used, produced);
            }
#endif
            if (r == LZMA_STREAM_END) {
                stream_size_ = HEAD_SIZE + strm_.total_in;
                return end(stream_status::stream_end, used, produced);
            }
            if (r == LZMA_BUF_ERROR)       // no progress: the input ended early
                return {stream_status::need_input, used, produced};
            if (r != LZMA_OK) {
                stream_status s = lzma_status_of(r, reason_);
                return end(s, used, produced);
            }
            if (produced == out_size)
                return {stream_status::output_full, used, produced};
            if (used == in_size)
                return {stream_status::need_input, used, produced};
            if (taken == 0 && made == 0) {
                reason_ = "the library makes no progress";
                return end(stream_status::damaged, used, produced);
            }
        }
    }

private:
    stream_status start()
    {
        const unsigned props_size = head_[2] | head_[3] << 8;
        if (props_size != 5) {
            reason_ = "the properties size is not 5";
            return stream_status::damaged;
        }
        unsigned d = head_[4];
        if (d >= 9 * 5 * 5) {
            reason_ = "invalid lc/lp/pb properties";
            return stream_status::damaged;
        }
        const uint64_t dictionary = dictionary_of(head_, marker_, declared_);
        if (dictionary > limit_) {
            wanted_ = dictionary;
            return stream_status::memory_bound;
        }
        options_.lc = d % 9;
        d /= 9;
        options_.lp = d % 5;
        options_.pb = d / 5;
        // Past the declared size no output is taken, so no match that is
        // taken reaches further back than it: with a marker too, a larger
        // dictionary would only be memory never needed.
        const uint64_t needed = std::min<uint64_t>(dictionary, declared_);
        options_.dict_size = static_cast<uint32_t>(std::max<uint64_t>(needed, SMALLEST_DICTIONARY));
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options_}, {LZMA_VLI_UNKNOWN, nullptr}};
#ifdef LZMA_FILTER_LZMA1EXT
        if (!marker_) {
            filters[0].id = LZMA_FILTER_LZMA1EXT;
            lzma_set_ext_size(options_, declared_);
            // A marker right at the declared size is harmless: take it.
            options_.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        }
#endif
        const lzma_ret r = lzma_raw_decoder(&strm_, filters);
        started_ = true;
        if (r != LZMA_OK)
            return lzma_status_of(r, reason_);
        return stream_status::need_input;
    }

    lzma_stream strm_ = LZMA_STREAM_INIT;
    lzma_options_lzma options_{};
    uint64_t limit_;
    bool marker_;
    uint64_t declared_;
    uint8_t head_[HEAD_SIZE];
    size_t held_ = 0;
    bool started_ = false;
};

}  // namespace

uint64_t lzma_memory_asked(const stream_params &params, const uint8_t *data, size_t n)
{
    if (n < HEAD_SIZE)
        return 0;
    return dictionary_of(data, params.flags & END_MARKER_BIT, params.declared_size);
}

std::unique_ptr<stream_decoder> make_lzma_decoder(const stream_params &params)
{
    return std::unique_ptr<stream_decoder>(new (std::nothrow) lzma_decoder(params));
}

#endif
