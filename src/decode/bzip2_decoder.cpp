// bzip2 (method 12) through libbz2: the member's data is one whole bzip2
// stream, "BZh" and the block size in hundreds of kilobytes ('1' to '9').
#include "decode/stream_methods.h"

#if QELVO_HAVE_BZIP2

#include <algorithm>
#include <bzlib.h>
#include <climits>
#include <new>

namespace {

// Decodes one bzip2 stream that arrives in pieces of any length, through libbz2. decode first
// gathers the four header bytes in head_; start checks them and picks a memory mode that fits
// limit_. The loop then feeds libbz2 from head_ before it turns to the caller's input, so the
// library still sees the whole stream. Each return says how much input was used and output made in
// that call, and final statuses go through end. restart drops the library's state and the counters
// so that the object can take another stream.
constexpr size_t HEAD_SIZE = 4;

// libbz2's documented needs for a block size of n * 100,000 bytes: 100 KB
// of tables and 4 bytes a block byte, or 2.5 in its slower small mode.
constexpr uint64_t fast_memory(unsigned level) { return 100000 + 400000ull * level; }
constexpr uint64_t small_memory(unsigned level) { return 100000 + 250000ull * level; }

const char *reason_of(int code)
{
    switch (code) {
    case BZ_DATA_ERROR:
        return "data integrity error in the compressed data";
    case BZ_DATA_ERROR_MAGIC:
        return "not a bzip2 stream";
    case BZ_UNEXPECTED_EOF:
        return "compressed data ends unexpectedly";
    default:
        return "internal error of the library";
    }
}

class bzip2_decoder final : public stream_decoder {
public:
    explicit bzip2_decoder(const stream_params &params) : limit_(stream_window_limit(params)) {}
    ~bzip2_decoder() override
    {
        if (started_)
            BZ2_bzDecompressEnd(&strm_);
    }

    const char *name() const override { return "bzip2"; }

    void restart(const stream_params &params) override
    {
        // libbz2 has no reset: its state is made again at the next header.
        if (started_)
            BZ2_bzDecompressEnd(&strm_);
        strm_ = bz_stream{};
        started_ = false;
        limit_ = stream_window_limit(params);
        total_in_ = 0;
        // With both counts at 0 the old bytes in head_ are never read, so they need no clearing.
        held_ = fed_ = 0;
        clear_results();
    }

    stream_step decode(const uint8_t *in, size_t in_size, bool, uint8_t *out,
                       size_t out_size) override
    {
        if (ended_)
            return {final_, 0, 0};
        size_t used = 0, produced = 0;
        // The block size comes first: it decides the memory and the mode.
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
            // The header bytes are already counted in used, so libbz2 must get them from head_.
            // With pieces of 3 and 10 bytes, the first call returns need_input with 3 used; the
            // second takes 1 more, feeds the 4 held bytes, then goes on from in + 1.
            const bool from_head = fed_ < held_;
            const uint8_t *src = from_head ? head_ + fed_ : in + used;
            // bz_stream counts in unsigned int: a larger buffer is clipped here and the loop comes
            // back for the rest.
            const size_t avail = std::min<size_t>(from_head ? held_ - fed_ : in_size - used, UINT_MAX);
            const size_t room = std::min<size_t>(out_size - produced, UINT_MAX);
            strm_.next_in = const_cast<char *>(reinterpret_cast<const char *>(src));
            strm_.avail_in = static_cast<unsigned>(avail);
            strm_.next_out = reinterpret_cast<char *>(out + produced);
            strm_.avail_out = static_cast<unsigned>(room);
            const int r = BZ2_bzDecompress(&strm_);
            const size_t taken = avail - strm_.avail_in, made = room - strm_.avail_out;
            (from_head ? fed_ : used) += taken;
            produced += made;
            // Header bytes count here as they are fed, so stream_size_ covers the stream from its
            // "BZh" on.
            total_in_ += taken;
            if (r == BZ_STREAM_END) {
                stream_size_ = total_in_;
                return end(stream_status::stream_end, used, produced);
            }
            if (r == BZ_MEM_ERROR)
                return end(stream_status::no_memory, used, produced);
            if (r != BZ_OK) {
                reason_ = reason_of(r);
                return end(stream_status::damaged, used, produced);
            }
            // Tested before the input: with both used up, libbz2 may still hold output that needs
            // only room.
            if (produced == out_size)
                return {stream_status::output_full, used, produced};
            if (fed_ == held_ && used == in_size)
                return {stream_status::need_input, used, produced};
            // Input and room were both there, yet nothing moved: another turn could repeat this
            // forever.
            if (taken == 0 && made == 0) {
                reason_ = "the library makes no progress";
                return end(stream_status::damaged, used, produced);
            }
        }
    }

private:
    stream_status start()
    {
        if (head_[0] != 'B' || head_[1] != 'Z' || head_[2] != 'h' || head_[3] < '1' || head_[3] > '9') {
            reason_ = reason_of(BZ_DATA_ERROR_MAGIC);
            return stream_status::damaged;
        }
        const unsigned level = head_[3] - '0';
        int small = 0;
        // Level 9 needs 3,700,000 bytes in fast mode and 2,350,000 in small mode. A limit of
        // 3,000,000 picks small mode; one of 2,000,000 gives memory_bound, with 2,350,000 in
        // wanted_.
        if (fast_memory(level) > limit_) {
            if (small_memory(level) > limit_) {
                wanted_ = small_memory(level);
                return stream_status::memory_bound;
            }
            small = 1;
        }
        const int r = BZ2_bzDecompressInit(&strm_, 0, small);
        if (r == BZ_MEM_ERROR)
            return stream_status::no_memory;
        if (r != BZ_OK) {
            reason_ = reason_of(r);
            return stream_status::damaged;
        }
        // Set only once the init has succeeded, since the destructor and restart end the library's
        // state on this flag.
        started_ = true;
        // Here need_input means that decoding can go on; decode takes any other status as final.
        return stream_status::need_input;
    }

    bz_stream strm_{};
    uint64_t limit_;
    uint64_t total_in_ = 0;
    uint8_t head_[HEAD_SIZE];
    size_t held_ = 0, fed_ = 0;
    bool started_ = false;
};

}  // namespace

uint64_t bzip2_memory_asked(const uint8_t *data, size_t n)
{
    if (n < HEAD_SIZE || data[0] != 'B' || data[1] != 'Z' || data[2] != 'h' || data[3] < '1' ||
        data[3] > '9')
        return 0;
    // The fast mode's figure, though start may settle for the small mode under a tighter limit.
    return fast_memory(data[3] - '0');
}

std::unique_ptr<stream_decoder> make_bzip2_decoder(const stream_params &params)
{
    // Null when there is no memory for the object, instead of an exception.
    return std::unique_ptr<stream_decoder>(new (std::nothrow) bzip2_decoder(params));
}

#endif
