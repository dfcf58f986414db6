// The decoding of one member: the state it works on, the messages it
// prints and the decoders, the output stream and the cipher that take it;
// the constant tables they share.  No decoder, nor the output stream, reads
// or writes a mutable global: what a routine uses is in its arguments.  The
// password dialogue (decrypt, getp) is the exception by its nature: it uses
// the terminal and the store of secrets that the signal handler wipes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "qelvo.h"
#include "decode/byte_source.h"
#include "decode/cipher_source.h"
#include "decode/stream_decoder.h"

// ---------------------------------------------------------------- constant tables

constexpr uint64_t OUT_UNBOUNDED = ~uint64_t{0};     // no declared size binds the output
extern const uint32_t crc_32_tab[256];

struct huft_entry {
    uint8_t exop;
    uint8_t bits;
    union {
        uint16_t base;      // value entries
        huft_entry *next;   // link entries: entry 0 of the sub-table
    };
};

extern const uint16_t mask_bits[17];

// Builds the lookup tables of a prefix code; each table entry allocated is
// counted in *hufts unless it is null.
int huft_build(const unsigned *lengths, unsigned count, unsigned simple,
               const uint16_t *bases, const uint16_t *extras,
               huft_entry **root, int *root_bits, uint32_t *hufts);
int huft_free(huft_entry *root);

char *getp(const char *prompt, char *buffer, int size);
// True when fd is an open descriptor that can be read: one that may carry
// the password.
bool password_fd_readable(int fd);
// Gives the terminal its modes back and wipes the password and the keys;
// safe inside a signal handler.
void crypt_cleanup();

// ---------------------------------------------------------------- messages

// Where a member's messages go.  The serial form writes them to standard
// output and standard error at once; another form may keep them, in the
// order of the calls, to be written later.
class message_sink : public text_sink {
public:
    virtual void flush_out() = 0;
    virtual void flush_err() = 0;
    // A member's bytes for standard output (-c, -p; fd is its descriptor),
    // in order with the messages: false when they could not be written.
    virtual bool data(int fd, const uint8_t *bytes, size_t n) = 0;
    // The answer to a question just asked (the disk-full one), as
    // read_answer_line gives it: 0 at end of input.
    virtual int answer(char *buf, int max) = 0;

    void outf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void errf(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

class serial_messages final : public message_sink {
public:
    void out(const char *text) override;
    void err(const char *text) override;
    void flush_out() override;
    void flush_err() override;
    bool data(int fd, const uint8_t *bytes, size_t n) override;
    int answer(char *buf, int max) override;
};

// While a sink is given here, the driver's own messages (errorf, errputs,
// outputf and the serial sink) go to it instead of out: they are held
// until the members before them have been reported.  Null sends them
// straight out again.  Only the driver thread calls it or those routines.
void hold_messages(message_sink *sink);
// Straight out, whatever is held: the replay of held messages.
void put_stdout(const char *text);
void put_stderr(const char *text);

// ---------------------------------------------------------------- the dialogue

// What the user has answered during the run: the "A"/"N" answers of the
// replace question, the password, the disk-full answer.  One per run, kept
// by the driver; the output stream reads the disk-full state and asks
// through it when a write fails.
struct dialogue {
    int overwrite_all = 0;
    int overwrite_none = 0;
    int force_flag = 0;
    int disk_full = 0;      // 1: go on without writing; 2: stop this zipfile
    int newzip = 0;         // a new zipfile: forget the password of the last one
    int nopwd = 0;          // an empty answer did not fit: ask no more in this run
    // The password last typed (80 characters + zero), or null.  It is kept
    // in memory that core dumps leave out; a buffer handed in from malloc is
    // released with free as before.
    char *key = nullptr;
    // QELVO_PASSWORD_FD: the descriptor the password comes from instead of
    // the terminal (-1: none), read once, at the first encrypted member; the
    // password read is then the only one tried, for every zipfile.
    int password_fd = -1;
    int password_read = 0;
    // The password kept opened the last encrypted member asked about: the
    // members after it may be tried with it ahead of their turn.
    int key_fits = 0;
    char answerbuf[ANSWERSIZ] = {};
};

// ---------------------------------------------------------------- decoders' memory

// Each decoder keeps its buffers and tables in an object of its own, of a
// type defined in the decoder's file and derived from decoder_memory.  A
// decode state has one slot per kind of decoder: the object is made when
// the state decodes its first member of that kind and kept for the state's
// next members of it, so that a member costs no memory for the methods it
// does not use, and a worker allocates each decoder's memory once.
//
// A new decoder joins with a kind of its own below (before DECODER_KINDS)
// and, in its file:
//     struct lzw_memory final : decoder_memory {
//         static constexpr decoder_kind kind = decoder_kind::lzw;
//         uint8_t window[...];        // zeroed when made
//     };
//     lzw_memory *m = memory_for<lzw_memory>(ds);    // null: out of memory
enum class decoder_kind : unsigned {
    stored,
    shrink,
    reduce,
    implode,
    deflate,
    deflate64,
    // The library decoders, each with its library's context (stream_member.cpp).
    bzip2,
    lzma,
    xz,
    zstd,
};
constexpr unsigned DECODER_KINDS = static_cast<unsigned>(decoder_kind::zstd) + 1;

struct decoder_memory {
    virtual ~decoder_memory() = default;
};

// ---------------------------------------------------------------- the decode state

// Everything one member's decoding reads and changes.  The driver sets the
// member's fields before a visit (begin_member) and reads the results
// after it; the buffers are kept from one member to the next.
struct decode_state {
    // The member's bytes, its local header first: the source the archive
    // layer made with the state.
    std::unique_ptr<byte_source> input;
    // Where the member's data is read from: the input, or while the member
    // is decrypted the cipher's layer over it.
    byte_source *in = nullptr;
    // The cipher layers, made for the first member that needs one and kept.
    std::unique_ptr<traditional_source> traditional;
#if QELVO_HAVE_NETTLE
    std::unique_ptr<aes_source> aes;
#endif
    // The CRC is checked (AE-2 stores none: its authentication code is the
    // only check).
    bool check_crc = true;
    long csize = 0;         // compressed bytes of the member not yet taken; goes below 0
    long ucsize = 0;        // uncompressed size from the local header
    long used_csize = 0;    // what explode used, for its length message

    // The member.
    local_file_hdr lrec{};
    const member_info *info = nullptr;
    const char *name = "";          // as the messages show it

    // The run's options that decoding follows.
    int tflag = 0;          // test: nothing is written
    int cflag = 0;          // the output is standard output
    int qflag = 0;

    // Inflate's accumulator.
    uint64_t bb = 0;
    unsigned bk = 0;
    unsigned wp = 0;        // inflate's next write position in the window
    long dry = 0;           // inflate's fetches that found no byte

    // Each decoder's buffers and tables: the slot of its kind, empty until
    // the state decodes a member of that kind (see decoder_memory).
    std::unique_ptr<decoder_memory> memory[DECODER_KINDS];

    // Output: the text conversion's target, which a piece of up to WSIZE
    // bytes at most doubles into; cache-line aligned.
    alignas(64) uint8_t outbuf[2 * WSIZE] = {};
    int out_fd = -1;
    uint32_t crc32val = 0xFFFFFFFFu;
    int newfile = 1;
    int didCRlast = 0;
    // The declared size binds a member's output: flush takes no more than
    // out_room further bytes and sets out_overrun when a decoder offers
    // more, which tells the decoders to stop.
    uint64_t out_room = OUT_UNBOUNDED;
    int out_overrun = 0;
    // Output that has gone out already: flush counts it (CRC, size) but
    // writes it no more.  Set when the serial decoder takes a member over
    // from its chunked decoding.
    uint64_t out_skip = 0;
    // Threads the member's chunked decoding may take (below 2: none); set
    // by the driver for a member it decodes alone.
    int chunk_threads = 0;

    // Messages, and the answers a failed write asks for.
    message_sink *msg = nullptr;
    dialogue *talk = nullptr;
    // Set when the member's results are no longer wanted (the run stopped
    // before it): the output stream then takes nothing more, which ends
    // the decoding as the declared size does.
    const std::atomic<bool> *cancel = nullptr;
    // Set: a failed write asks nothing but is raised here, and the member
    // stops (a member decoded ahead of those before it may have found the
    // disk full where the serial run would not: it is written again in
    // order, and asks then).
    std::atomic<bool> *write_failed = nullptr;
    // The member was stopped by cancel or by a failed write that asked
    // nothing: it has reported nothing, and its output is incomplete.
    bool cut = false;

    // Builds the constant tables of the decoders if they are not yet built.
    decode_state(message_sink &sink, dialogue &answers);
    ~decode_state();
    decode_state(const decode_state &) = delete;
    decode_state &operator=(const decode_state &) = delete;

    // A new member: what the last one left in the CRC and the line-end
    // state goes.
    void begin_member()
    {
        newfile = 1;
        crc32val = 0xFFFFFFFFu;
    }
};

// The state's memory of the decoder kind Memory names: made, zeroed, for
// the state's first member of that kind; null when it cannot be allocated.
template <typename Memory>
Memory *memory_for(decode_state &ds)
{
    static_assert(static_cast<unsigned>(Memory::kind) < DECODER_KINDS);
    std::unique_ptr<decoder_memory> &slot = ds.memory[static_cast<unsigned>(Memory::kind)];
    if (!slot)
        slot.reset(new (std::nothrow) Memory());
    return static_cast<Memory *>(slot.get());
}

// The memory of the kind Memory names that memory_for has made.
template <typename Memory>
Memory &memory_made(decode_state &ds)
{
    return *static_cast<Memory *>(ds.memory[static_cast<unsigned>(Memory::kind)].get());
}

// Next compressed byte of the member, or -1 once its data is used up; csize
// counts every call, also those past the end.
inline int fetch_byte(decode_state &ds)
{
    if (ds.csize-- <= 0)
        return -1;
    byte_source &in = *ds.in;
    if (--in.incnt >= 0)
        return *in.inptr++;
    // Nothing was taken from the piece: incnt keeps describing what it holds.
    ++in.incnt;
    return in.next_piece(ds.csize + 1);
}

// ---------------------------------------------------------------- output stream

int flush(decode_state &ds, const uint8_t *rawbuf, unsigned size);
int disk_error(decode_state &ds);
// A write to standard output failed: the run ends with ST_DISK, with a
// message unless the pipe lost its reader.
[[noreturn]] void stdout_failed(message_sink &msg);

// ---------------------------------------------------------------- decoders

// Reduce and shrink take n (1..13) bits at a time, least significant first.
// The steps work on a bit buffer, its count of valid bits and its end flag,
// the decoder's own (legacy.h's bit_input).
inline unsigned take_bits(decode_state &ds, uint32_t &buf, int &left, uint8_t &eof, int n)
{
    if (n > left) {
        eof = 1;
        while (left <= 24) {
            int c = fetch_byte(ds);
            if (c < 0)
                break;
            // Bits taken past a stopped refill were zeros and left the
            // buffer empty; a byte that still comes (after a failed read)
            // starts it afresh.
            if (left < 0)
                left = 0;
            buf |= static_cast<uint32_t>(c) << left;
            left += 8;
            eof = 0;
        }
    }
    unsigned x = buf & mask_bits[n];
    buf >>= n;
    left -= n;
    return x;
}

// Decodes the member by its method (one that this build decodes) and
// checks its length and CRC, with every message; the output stays open.
int decode_member(const options &opt, decode_state &ds);
// Method 0 (stored): copies the member's bytes to the output; 3 when its
// memory cannot be made.
int copy_stored(decode_state &ds);

// The fixed inflate tables are built once, before any member is decoded,
// and only read afterwards.
int inflate_init();
// Method 8 (deflate).  The same with deflate64 true: method 9 (Deflate64),
// deflate with a reach of 65536 bytes, length symbol 285 as 3 with 16 extra
// bits and distance symbols 30 and 31 naming distances; a distance before
// the member's first byte is invalid data there.
int inflate(decode_state &ds);
int inflate(decode_state &ds, bool deflate64);
int explode(decode_state &ds);
int unreduce(decode_state &ds);   // 3: no memory for it

// How a member of a library's method ended: stream_end when its stream was
// whole (or the output stream stopped it), else the decoder's failure with
// its reason or the size it wanted.
struct stream_outcome {
    stream_status status;
    const char *reason;
    uint64_t wanted;
};
// Methods 12 (bzip2), 14 (LZMA), 95 (xz), 93 and 20 (zstd): the member's
// data through its library's decoder into the output stream.
stream_outcome decode_stream_member(decode_state &ds);
int unshrink(decode_state &ds);

// ---------------------------------------------------------------- cipher

void init_keys(uint32_t *keys, const char *password);
void update_keys(uint32_t *keys, int c);
int decrypt_byte(const uint32_t *keys);
// 0 when the password fits the 12 header bytes (the member's data is then
// read through the traditional cipher's layer), else -1.
int testp(decode_state &ds, const char *password, const uint8_t *header);
// The same for a member of the AES format: the key derivation from the
// password and the salt, and the verifier compared; on a match the
// member's data is read through the AES layer, its code kept for the end.
int aes_testp(decode_state &ds, const char *password, const uint8_t *salt_verifier);
// Reads the member's encryption header (the input stands on its first
// byte) and finds a password that fits, from what the user answered
// before, the descriptor or the terminal: 0 when one fits, 1 when none
// does, ST_MEMLOW.
int decrypt(decode_state &ds, const char *zipname);
// The same with only the password given, no dialogue: 0 when it fits, 1
// when not.  A worker's way in, for a member whose password the run knows.
int decrypt_with(decode_state &ds, const char *password);
// The member's data is read from the input again, and the keys of a
// member that was not read to its end are dropped.
void end_cipher(decode_state &ds);

