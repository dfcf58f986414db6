// The decoders that a compression library does for us: bzip2 (method 12),
// LZMA (14), zstd (20 and 93) and xz (95).  Each is push-style: the caller
// hands in the next piece of the member's compressed data and an output
// buffer, the decoder takes what it can and writes what it can, and says why
// it stopped.  No decoder reads a byte it was not handed, none keeps a
// pointer to the caller's buffers between calls, and each keeps its state in
// its own object: any number may run at once on different threads.
//
// A library that was missing at build time leaves its methods out: the
// factory then gives null, and stream_method_built_in says so beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

enum class stream_status {
    need_input,     // every byte handed in was taken; at the data's end this means truncated
    output_full,    // the output buffer is full; hand another
    stream_end,     // the stream is complete (stream_size() tells where it ended)
    damaged,        // invalid data: reason() says what the library found
    no_memory,      // the library could not allocate what it needs
    memory_bound,   // the member asks for more than the bound: wanted() bytes
};

// What one call did: the bytes taken from the input (all of them on
// need_input) and written to the output.
struct stream_step {
    stream_status status;
    size_t consumed;
    size_t produced;
};

// Dictionaries and windows past this are refused, whatever the caller's
// limit: a member's header alone must never make the process allocate it.
constexpr uint64_t STREAM_DICTIONARY_BOUND = uint64_t{1} << 30;

struct stream_params {
    uint16_t method = 0;
    uint16_t flags = 0;             // the general-purpose bits (LZMA: bit 1, an end marker ends the data)
    uint64_t declared_size = 0;     // the uncompressed size (LZMA without an end marker stops there)
    // The most a member's dictionary or window may be (bzip2: its block
    // memory); 0 or anything above STREAM_DICTIONARY_BOUND means the bound.
    uint64_t memory_limit = 0;
};

class stream_decoder {
public:
    virtual ~stream_decoder() = default;
    stream_decoder() = default;
    stream_decoder(const stream_decoder &) = delete;
    stream_decoder &operator=(const stream_decoder &) = delete;

    // Decodes from in[0..in_size) into out[0..out_size).  at_end says that
    // no byte of the member's data follows these; once said, every later
    // call must hand in the rest of them (what was not consumed) and say it
    // again, as liblzma's finishing requires.  After stream_end,
    // damaged, no_memory or memory_bound every further call returns the same
    // status and takes nothing.
    virtual stream_step decode(const uint8_t *in, size_t in_size, bool at_end,
                               uint8_t *out, size_t out_size) = 0;

    // The method's name for messages ("bzip2", "LZMA", "xz", "zstd").
    virtual const char *name() const = 0;

    // Makes the decoder ready for another member of its method, as if new,
    // keeping what the library lets it keep (its context, its buffers).
    virtual void restart(const stream_params &params) = 0;

    // After damaged: the library's reason, as text (never null).
    const char *reason() const { return reason_; }
    // After memory_bound: the bytes the member's dictionary or window asks for.
    uint64_t wanted() const { return wanted_; }
    // After stream_end: the bytes of the member's data, from the first one
    // handed in, that the stream took.  Bytes after these (handed in or not)
    // are trailing: not part of any stream of the method.
    uint64_t stream_size() const { return stream_size_; }

protected:
    // The results of the last member go.
    void clear_results()
    {
        ended_ = false;
        final_ = stream_status::need_input;
        reason_ = "";
        wanted_ = 0;
        stream_size_ = 0;
    }

    // Ends the stream with a final status, which every later call gives
    // again without taking a byte.
    stream_step end(stream_status s, size_t used, size_t produced)
    {
        ended_ = true;
        final_ = s;
        return {s, used, produced};
    }

    bool ended_ = false;
    stream_status final_ = stream_status::need_input;
    const char *reason_ = "";
    uint64_t wanted_ = 0;
    uint64_t stream_size_ = 0;
};

// Whether this build decodes the method through a library.
bool stream_method_built_in(uint16_t method);

// A decoder for the member, or null when its method is not one of these or
// not built in.  Allocates only the small state: what the member's header
// asks for is allocated when decode has read the header and found it within
// the bound.
std::unique_ptr<stream_decoder> make_stream_decoder(const stream_params &params);

// The memory in bytes that the dictionary or window of the member asks for,
// as its first n bytes of data tell it (the first stream or frame's header),
// or 0 when they do not tell (too few of them, not this method's, not built
// in).  A size-ended LZMA member's is bounded by its declared size.
uint64_t stream_memory_asked(const stream_params &params, const uint8_t *data, size_t n);
