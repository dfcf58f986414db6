// Huffman decoding tables, bit input and the deflate decoder (RFC 1951).
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

#include "decode/decode.h"
#include "decode/deflate_codes.h"
#include "decode/inflate_fast.h"

const uint16_t mask_bits[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
    0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

// ---------------------------------------------------------------- table builder

namespace {

constexpr unsigned BMAX = 16;      // longest code length a table can hold
constexpr unsigned N_MAX = 288;    // most symbols in one code
constexpr uint8_t EXOP_EOB = 15;
constexpr uint8_t EXOP_LIT = 16;
constexpr uint8_t EXOP_BAD = 99;

}  // namespace

// Builds the lookup tables of the canonical prefix code whose code lengths
// are lengths[0..count).  Codes arrive least significant bit first, so each
// table is indexed by the bit-reversed code.  Every table is allocated with a
// header entry in front of its entry 0; the header's `next` chains the tables
// of one build in allocation order, so the root alone is enough to free them.
int huft_build(const unsigned *lengths, unsigned count, unsigned simple,
               const uint16_t *bases, const uint16_t *extras,
               huft_entry **root, int *root_bits, uint32_t *hufts)
{
    unsigned v[N_MAX];                  // symbols sorted by code length
    unsigned c[BMAX + 1] = {};          // codes per length
    unsigned offs[BMAX + 2];            // first slot of each length in v
    huft_entry *table[BMAX];            // the open table of each level
    unsigned width[BMAX];               // index width of each level's table
    unsigned prefix[BMAX];              // low code bits under which each level opened

    if (count > N_MAX)
        return 2;
    for (unsigned s = 0; s < count; ++s) {
        if (lengths[s] > BMAX)
            return 2;
        ++c[lengths[s]];
    }
    if (c[0] == count) {
        *root = nullptr;
        *root_bits = 0;
        return 0;
    }
    // With a code of this length the end-of-block table stops where the
    // end-of-block code ends, so that lookup needs no more bits than it has.
    const unsigned eob = count > 256 ? lengths[256] : BMAX;

    unsigned kmin = 1;
    while (c[kmin] == 0)
        ++kmin;
    unsigned g = BMAX;
    while (c[g] == 0)
        --g;
    int m = *root_bits;
    if (m < static_cast<int>(kmin))
        m = static_cast<int>(kmin);
    if (m > static_cast<int>(g))
        m = static_cast<int>(g);
    *root_bits = m;

    // Check the code space; the code words no symbol uses become dummy codes
    // of the greatest length, after all real ones.
    int y = 1 << kmin;
    for (unsigned L = kmin; L < g; ++L, y <<= 1)
        if ((y -= static_cast<int>(c[L])) < 0)
            return 2;
    if ((y -= static_cast<int>(c[g])) < 0)
        return 2;
    c[g] += static_cast<unsigned>(y);

    offs[1] = 0;
    for (unsigned L = 1; L <= BMAX; ++L)
        offs[L + 1] = offs[L] + c[L];
    for (unsigned s = 0; s < count; ++s)
        if (lengths[s] != 0)
            v[offs[lengths[s]]++] = s;
    const unsigned nv = count - c[0];

    huft_entry **link = root;   // where the next allocated table is chained
    bool have_root = false;
    unsigned i = 0;             // current code, bit-reversed
    int h = -1;                 // current level
    unsigned w = 0;             // bits covered by the levels above the current one
    unsigned p = 0;             // next symbol of v

    for (unsigned k = kmin; k <= g; ++k) {
        for (unsigned a = c[k]; a-- > 0;) {
            // Open tables until one covers a code of length k.
            while (k > w + (h >= 0 ? width[h] : 0)) {
                if (h >= 0)
                    w += width[h];
                ++h;
                unsigned z = g - w;
                if (z > static_cast<unsigned>(m))
                    z = static_cast<unsigned>(m);
                unsigned j = k - w;
                unsigned f = 1u << j;
                if (f > a + 1) {
                    // Too few codes of length k to fill a j-bit table: grow it
                    // while the longer codes still leave room, up to z bits.
                    f -= a + 1;
                    unsigned L = k;
                    while (j < z) {
                        if (++j >= z)
                            break;
                        f <<= 1;
                        if (f <= c[++L])
                            break;
                        f -= c[L];
                    }
                }
                if (w + j > eob && w < eob)
                    j = eob - w;
                const unsigned size = 1u << j;
                huft_entry *q = new (std::nothrow) huft_entry[size + 1];
                if (q == nullptr) {
                    if (have_root)
                        huft_free(*root);
                    *root = nullptr;
                    return 3;
                }
                if (hufts != nullptr)
                    *hufts += size + 1;
                q->next = nullptr;
                *link = q + 1;
                link = &q->next;
                have_root = true;
                table[h] = q + 1;
                width[h] = j;
                if (h > 0) {
                    prefix[h] = i;
                    huft_entry r;
                    r.exop = static_cast<uint8_t>(EXOP_LIT + j);
                    r.bits = static_cast<uint8_t>(width[h - 1]);
                    r.next = q + 1;
                    table[h - 1][(i & ((1u << w) - 1)) >> (w - width[h - 1])] = r;
                } else {
                    prefix[h] = 0;
                }
            }

            huft_entry r;
            r.bits = static_cast<uint8_t>(k - w);
            if (p >= nv) {
                r.exop = EXOP_BAD;
                r.base = 0;
            } else {
                const unsigned x = v[p++];
                if (x < simple) {
                    r.exop = x < 256 ? EXOP_LIT : EXOP_EOB;
                    r.base = static_cast<uint16_t>(x);
                } else {
                    r.exop = static_cast<uint8_t>(extras[x - simple]);
                    r.base = bases[x - simple];
                }
            }
            const unsigned step = 1u << (k - w);
            const unsigned size = 1u << width[h];
            for (unsigned j = i >> w; j < size; j += step)
                table[h][j] = r;

            unsigned j = 1u << (k - 1);
            while (i & j) {
                i ^= j;
                j >>= 1;
            }
            i ^= j;

            while ((i & ((1u << w) - 1)) != prefix[h]) {
                --h;
                w -= width[h];
            }
        }
    }

    *root_bits = static_cast<int>(width[0]);
    return y != 0 && g != 1 ? 1 : 0;
}

int huft_free(huft_entry *root)
{
    while (root != nullptr) {
        huft_entry *header = root - 1;
        root = header->next;
        delete[] header;
    }
    return 0;
}

// ---------------------------------------------------------------- inflate

namespace {

// The window: pieces of WSIZE, each handed out when it is full, so that
// both formats hand their output out in the same pieces.  Deflate's window
// is two pieces, twice the distance a match can reach, so that the bytes
// just ahead of the write position are never history and a copy may run
// past its end; Deflate64's, for its 64 KiB reach, four.  Each has room
// after its end for what a copy writes past it.
constexpr unsigned WINDOW = 2 * WSIZE;
constexpr unsigned WINDOW64 = 4 * WSIZE;
constexpr unsigned SLACK = 64;
static_assert(WINDOW == fast_inflate::WINDOW_SIZE && SLACK >= fast_inflate::OVERSHOOT);
static_assert(WINDOW64 == fast_inflate::WINDOW_SIZE64);
static_assert(fast_inflate::INPUT_BLOCK == INBUFSIZ);

// A format's memory: the window and a dynamic block's decode tables (the
// fixed code's are built once and shared), cache-line aligned so that each
// starts on lines of its own.  The window comes first: behind the tables
// it decoded binary data about 1% slower.
template <bool D64>
struct inflate_memory final : decoder_memory {
    static constexpr decoder_kind kind = D64 ? decoder_kind::deflate64 : decoder_kind::deflate;
    static constexpr unsigned window_size = D64 ? WINDOW64 : WINDOW;
    alignas(64) uint8_t window[window_size + SLACK];
    alignas(64) fast_inflate::lit_table lit;
    fast_inflate::dist_table dist;
    unsigned older;     // Deflate64: the member's output before window position 0
};

// The memory of a member being decoded, made before its first block.
template <bool D64>
inline inflate_memory<D64> &memory(decode_state &ds)
{
    return memory_made<inflate_memory<D64>>(ds);
}

// What a decoding function needs to know of its format.
template <bool D64>
struct format {
    static constexpr unsigned window = inflate_memory<D64>::window_size;
    static uint8_t *slide(decode_state &ds) { return memory<D64>(ds).window; }
};

// Past the member's data every fetch yields 1 bits.  A code whose all-ones
// word is a literal or a match would then decode for ever; no stream that
// ends can take this many bytes of them in one block, so that is invalid data.
// The same holds for fetches that find the end of the file while the
// declared compressed size still has bytes to come: `dry` counts every
// fetch of the member that found no byte.
constexpr long OVERRUN = 32;

using namespace deflate_codes;

template <bool D64>
struct codes {
    static constexpr const uint16_t *lens = D64 ? cplens64 : cplens;
    static constexpr const uint16_t *lext = D64 ? cplext64 : cplext;
    static constexpr const uint16_t *dist = D64 ? cpdist64 : cpdist;
    static constexpr const uint16_t *dext = D64 ? cpdext64 : cpdext;
};

// The accumulator (the state's bb and bk): bits least significant first.
// Bits above bk are either zero or the stream's next bits (an 8-byte refill
// loads more than it counts).

// Codes are accepted by huft_build's rules (huft_build itself for the fixed
// code, fast_inflate::verdict for a dynamic block's three codes); blocks are
// then decoded with one-word tables of the same codes.  The fixed code's
// pair is built once, by inflate_init before any member is decoded, and
// only read afterwards; a dynamic block's pair lives in the decode state.
fast_inflate::lit_table fast_fixed_lit;
fast_inflate::dist_table fast_fixed_dist;
// Deflate64's fixed code has the same code words with its own meanings;
// built for the run's first Deflate64 member.
fast_inflate::lit_table fast_fixed_lit64;
fast_inflate::dist_table fast_fixed_dist64;
std::once_flag fixed_built;
std::once_flag fixed64_built;

// Makes at least n (at most 56) bits valid.  While 8 member bytes sit in the
// input buffer they are taken in one load; otherwise byte by byte through
// fetch_byte, whose -1 past the end turns into 1 bits.
[[gnu::noinline]] void fill(decode_state &ds, uint64_t &b, unsigned &k, unsigned n)
{
    byte_source &in = *ds.in;
    if (in.incnt >= 8 && ds.csize >= 8) {
        b |= fast_inflate::load64le(in.inptr) << k;
        const unsigned take = (63 - k) >> 3;
        in.inptr += take;
        in.incnt -= static_cast<int>(take);
        ds.csize -= static_cast<long>(take);
        k += take << 3;
        if (k >= n)
            return;
    }
    do {
        const int c = fetch_byte(ds);
        if (c < 0) {
            b |= ~uint64_t{0} << k;
            ++ds.dry;
        } else
            b |= static_cast<uint64_t>(c) << k;
        k += 8;
    } while (k < n);
}

// fill works on copies, so that the caller's accumulator, whose address
// never escapes, stays in registers.
inline void need(decode_state &ds, uint64_t &b, unsigned &k, unsigned n)
{
    if (k < n) {
        uint64_t fb = b;
        unsigned fk = k;
        fill(ds, fb, fk, n);
        b = fb;
        k = fk;
    }
}

inline void drop(uint64_t &b, unsigned &k, unsigned n)
{
    b >>= n;
    k -= n;
}

// Hands out count bytes of the window from its byte from; true when the
// member's declared size is used up and decoding must stop.
template <bool D64>
inline bool hand_out(decode_state &ds, unsigned from, unsigned count)
{
    flush(ds, format<D64>::slide(ds) + from, count);
    return ds.out_overrun != 0;
}

// A member's decoding writes into the second half only after the first
// half has gone out, except for what a copy near the first half's end may
// write past it (OVERSHOOT bytes, within the half's first HALF_HEAD).  The
// window's last byte, beyond any copy's reach, is 1 while the rest of the
// second half still holds only zeros: then the next member need clear only
// its head.
constexpr unsigned CLEAN_MARK = WINDOW + SLACK - 1;
constexpr unsigned HALF_HEAD = 64;
static_assert(CLEAN_MARK >= WINDOW + fast_inflate::OVERSHOOT &&
              HALF_HEAD >= fast_inflate::OVERSHOOT && HALF_HEAD < WSIZE);

// At the end of a piece (w a multiple of WSIZE) the piece goes out, in the
// same pieces and at the same points of decoding as through a window of
// WSIZE; w goes round at the window's end.  True when decoding must stop.
// Deflate64 keeps no zeros before the member's start: it refuses a distance
// that reaches there, and once w has gone round every distance is history.
template <bool D64>
inline bool half_done(decode_state &ds, unsigned &w)
{
    if constexpr (!D64)
        memory<false>(ds).window[CLEAN_MARK] = 0;
    const bool stop = hand_out<D64>(ds, w - WSIZE, WSIZE);
    if constexpr (D64) {
        if (w == WINDOW64)
            memory<true>(ds).older = WINDOW64;
    }
    w &= format<D64>::window - 1;
    return stop;
}

// Copies e bytes forward from src to dst inside the window, the source
// before the destination or, for a distance reaching round the window's end,
// after it.  Each byte written may be the source of a later one, as the
// format requires.  Nothing outside the e destination bytes is touched: the
// bytes just ahead of the write position are the oldest ones, which a
// distance may still reach.
inline void copy_piece(uint8_t *dst, const uint8_t *src, unsigned e)
{
    // Whole words are right when the source is 8 or more bytes behind (every
    // byte read is final) or ahead (no byte read is written before).
    const long delta = dst - src;
    if (delta >= 8 || delta <= -8) {
        if (e >= 8) {
            // Whole 8-byte words, then one last word ending at the end: its
            // source bytes are final (8 or more behind) or not yet written
            // (8 or more ahead).
            unsigned i = 0;
            for (; i + 8 <= e; i += 8) {
                uint64_t x;
                std::memcpy(&x, src + i, 8);
                std::memcpy(dst + i, &x, 8);
            }
            if (i < e) {
                uint64_t x;
                std::memcpy(&x, src + e - 8, 8);
                std::memcpy(dst + e - 8, &x, 8);
            }
        } else if (e >= 4) {
            uint32_t x, y;
            std::memcpy(&x, src, 4);
            std::memcpy(&y, src + e - 4, 4);
            std::memcpy(dst, &x, 4);
            std::memcpy(dst + e - 4, &y, 4);
        } else {
            while (e-- > 0)
                *dst++ = *src++;
        }
    } else if (delta == 1) {
        std::memset(dst, *src, e);
    } else if (delta > 0) {
        while (e-- > 0)
            *dst++ = *src++;
    } else {
        std::memmove(dst, src, e);
    }
}

// Decodes literal/length and distance codes until the end-of-block code.
// One refill gives at least 48 bits: the longest length code with its extra
// bits (15 + 5) and the longest distance code with its (15 + 13).  While 8
// member bytes are left in the input buffer the refill is one load from a
// local input pointer; otherwise fill() takes the bytes through fetch_byte.
// Deflate64's lengths take up to 31 bits (15 + 16) and its distances 29
// (15 + 14): a distance code word that finds fewer than 29 bits refills
// first, the same way.
template <bool D64>
int inflate_codes(decode_state &ds, const fast_inflate::lit_table &lit,
                  const fast_inflate::dist_table &dist)
{
    using namespace fast_inflate;
    // The state's fields live in locals for the loop and go back at its end,
    // so that the stores into the window cannot make the compiler reload them.
    uint64_t b = ds.bb;
    unsigned k = ds.bk;
    unsigned w = ds.wp;
    constexpr unsigned window = format<D64>::window;
    inflate_memory<D64> &mem = memory<D64>(ds);
    uint8_t *const slide = mem.window;
    byte_source &input = *ds.in;
    const long limit = (ds.csize < 0 ? ds.csize : 0) - OVERRUN;

    // The member's bytes that follow one another in memory: the source's
    // run, past the block held where it has the next ones at hand.  The
    // bytes taken stay those of block-by-block reading, where a refill that
    // finds fewer than 8 bytes left in the block held takes bytes one at a
    // time up to 48 bits instead of 8 at once up to 56..63: both loops see
    // where the blocks end in the run.  block_end is the end of the block
    // held, and each 2048 bytes after it another block ends.  At in_start
    // itself a block held whole (2048 bytes left) and one used up (none)
    // would look alike to the fast loop's arithmetic: that one position is
    // left to the careful loop.
    const uint8_t *in;
    const uint8_t *in_start;
    const uint8_t *in_end;
    const uint8_t *block_end;
    const uint8_t *whole_block_at;
    auto load_input = [&] {
        const long run = input.run(&in);
        in_start = in;
        const long held = input.incnt > 0 ? input.incnt : 0;
        block_end = in + held;
        whole_block_at = held == INBUFSIZ ? in : nullptr;
        const long a = ds.csize < run ? ds.csize : run;
        in_end = in + (a > 0 ? a : 0);
    };
    // Bytes left in the block that holds the byte at p (none at a block's end).
    auto left_in_block = [&](const uint8_t *p) -> long {
        return p <= block_end ? block_end - p : (block_end - p) & (INBUFSIZ - 1);
    };
    auto store_input = [&] {
        const long used = in - in_start;
        input.advance(used);
        in_start = in;
        ds.csize -= used;
    };
    load_input();

    // Makes at least 48 bits valid, as the fast loop's schedule counts on;
    // false when the input has run out for good.
    auto refill = [&]() -> bool {
        if (in_end - in >= 8) {
            b |= load64le(in) << k;
            if (left_in_block(in) >= 8) {
                in += (63 - k) >> 3;
                k |= 56;
            } else {
                // Byte by byte across the block's end, up to 48 bits.
                in += (55 - k) >> 3;
                k = 48 | (k & 7);
            }
            return true;
        }
        // Copies, so that the accumulator's address never escapes
        // and it stays in registers.
        uint64_t fb = b;
        unsigned fk = k;
        store_input();
        fill(ds, fb, fk, 48);
        load_input();
        b = fb;
        k = fk;
        return !(ds.csize < limit || ds.dry > OVERRUN);
    };

    // Copies a match of n bytes from the window position d in pieces that
    // end where the source reaches the window's end or the destination its
    // piece's end, whichever comes first; true when decoding must stop.
    auto copy = [&](unsigned n, unsigned d) -> bool {
        do {
            d &= window - 1;
            unsigned piece = WSIZE - (w & (WSIZE - 1));
            if (piece > window - d)
                piece = window - d;
            if (piece > n)
                piece = n;
            n -= piece;
            copy_piece(slide + w, slide + d, piece);
            w += piece;
            d += piece;
            if ((w & (WSIZE - 1)) == 0 && half_done<D64>(ds, w))
                return true;
        } while (n != 0);
        return false;
    };

    int result = 0;
    for (;;) {
        // The fast loop (inflate_fast.cpp) runs while neither the input
        // run nor the window's end is near and stops before the next
        // symbol; that one is decoded the careful way below.
        if (in != whole_block_at) {
            // The block ends: edge_phase + p (mod 2048) is below 8 exactly
            // where fewer than 8 bytes of the block are left at p.
            const unsigned phase = static_cast<unsigned>(
                (7 - reinterpret_cast<uintptr_t>(block_end)) & (INBUFSIZ - 1));
            const unsigned half_end = (w & ~(WSIZE - 1)) + WSIZE;
            fast_inflate::state s{in, in_end, b, k, slide, w, half_end, phase};
            status st;
            if constexpr (D64) {
                s.older = mem.older;
                st = fast_inflate::run64(s, lit, dist);
            } else {
                st = fast_inflate::run(s, lit, dist);
            }
            in = s.in;
            b = s.bitbuf;
            k = s.bitcount;
            w = s.wpos;
            if (st == END_OF_BLOCK)
                break;
            if (st == BAD_CODE) {
                result = 1;
                break;
            }
            if (D64 && st == LONG_MATCH) {
                if (copy(s.match_len, w - s.match_dist)) {
                    result = 1;
                    break;
                }
                continue;
            }
        }
        if (k < 48 && !refill()) {
            result = 1;
            break;
        }
        uint32_t e = lookup(lit.e, LIT_ROOT, b);
        if (e & INVALID) {
            result = 1;
            break;
        }
        if (e & LITERAL) {
            slide[w++] = static_cast<uint8_t>(e >> 16);
            drop(b, k, e & 0xff);
            if ((w & (WSIZE - 1)) == 0 && half_done<D64>(ds, w)) {
                result = 1;
                break;
            }
            continue;
        }
        if (e & END_BLOCK) {
            drop(b, k, e & 0xff);
            break;
        }
        const unsigned n = (e >> 16) + extra_value(e, b);
        drop(b, k, e & 0xff);
        if (D64 && k < 29 && !refill()) {
            result = 1;
            break;
        }

        e = lookup(dist.e, DIST_ROOT, b);
        if (e & INVALID) {
            result = 1;
            break;
        }
        const unsigned dist_back = (e >> 16) + extra_value(e, b);
        drop(b, k, e & 0xff);
        if (D64 && dist_back > w + mem.older) {
            result = 1;     // before the member's first byte
            break;
        }
        if (copy(n, w - dist_back)) {
            result = 1;
            break;
        }
    }
    store_input();
    if (result == 0) {
        ds.bb = b;
        ds.bk = k;
        ds.wp = w;
    }
    return result;
}

template <bool D64>
int inflate_stored(decode_state &ds)
{
    uint64_t b = ds.bb;
    unsigned k = ds.bk;
    unsigned w = ds.wp;
    uint8_t *const slide = format<D64>::slide(ds);
    byte_source &in = *ds.in;

    drop(b, k, k & 7);
    need(ds, b, k, 16);
    unsigned n = static_cast<unsigned>(b) & 0xffff;
    drop(b, k, 16);
    need(ds, b, k, 16);
    if (n != (~static_cast<unsigned>(b) & 0xffff))
        return 1;
    drop(b, k, 16);

    // Whole bytes still in the accumulator come first.
    for (; n != 0 && k != 0; --n) {
        slide[w++] = static_cast<uint8_t>(b);
        drop(b, k, 8);
        if ((w & (WSIZE - 1)) == 0 && half_done<D64>(ds, w))
            return 1;
    }
    if (n != 0) {
        // The accumulator is empty and the next byte is at inptr: copy
        // straight from the input buffer.
        b = 0;
        while (n != 0) {
            long avail = ds.csize < in.incnt ? ds.csize : in.incnt;
            if (avail > 0) {
                unsigned m = WSIZE - (w & (WSIZE - 1));
                if (m > n)
                    m = n;
                if (m > avail)
                    m = static_cast<unsigned>(avail);
                std::memcpy(slide + w, in.inptr, m);
                in.inptr += m;
                in.incnt -= static_cast<int>(m);
                ds.csize -= static_cast<long>(m);
                w += m;
                n -= m;
            } else {
                const int c = fetch_byte(ds);
                slide[w++] = c < 0 ? 0xff : static_cast<uint8_t>(c);
                --n;
                if (c < 0) {
                    b = ~uint64_t{0};   // past the end every later bit is 1 too
                    if (++ds.dry > OVERRUN)
                        return 1;
                }
            }
            if ((w & (WSIZE - 1)) == 0 && half_done<D64>(ds, w))
                return 1;
        }
    }
    ds.bb = b;
    ds.bk = k;
    ds.wp = w;
    return 0;
}

template <bool D64>
int inflate_fixed(decode_state &ds)
{
    if constexpr (D64) {
        // The same lengths as the fixed code's, all 32 distance symbols
        // named.
        std::call_once(fixed64_built, [] {
            unsigned l[288];
            for (unsigned s = 0; s < 32; ++s)
                l[s] = 5;
            fast_inflate::build_dist(fast_fixed_dist64, l, 32, cpdist64, cpdext64);
            for (unsigned s = 0; s < 288; ++s)
                l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            fast_inflate::build_lit(fast_fixed_lit64, l, 288, cplens64, cplext64);
        });
        return inflate_codes<true>(ds, fast_fixed_lit64, fast_fixed_dist64) != 0 ? 1 : 0;
    } else {
        return inflate_codes<false>(ds, fast_fixed_lit, fast_fixed_dist) != 0 ? 1 : 0;
    }
}

template <bool D64>
int inflate_dynamic(decode_state &ds)
{
    unsigned ll[288 + 32];
    uint64_t b = ds.bb;
    unsigned k = ds.bk;

    need(ds, b, k, 14);
    const unsigned nl = 257 + (static_cast<unsigned>(b) & 0x1f);
    drop(b, k, 5);
    const unsigned nd = 1 + (static_cast<unsigned>(b) & 0x1f);
    drop(b, k, 5);
    const unsigned nb = 4 + (static_cast<unsigned>(b) & 0xf);
    drop(b, k, 4);

    unsigned j = 0;
    for (; j < nb; ++j) {
        need(ds, b, k, 3);
        ll[border[j]] = static_cast<unsigned>(b) & 7;
        drop(b, k, 3);
    }
    for (; j < 19; ++j)
        ll[border[j]] = 0;

    // The code-length code, judged as huft_build judges it.  Its code words
    // have at most 7 bits: one table as wide as the longest of them holds
    // them all, as huft_build lays it out for a root of 7 bits, entries of
    // code words no symbol owns marked by 0 bits.
    fast_inflate::length_counts lc;
    fast_inflate::count_lengths(lc, ll, 19);
    int r = fast_inflate::verdict(lc, 19);
    if (r == 2)
        return 2;
    unsigned g = 7;
    while (g > 0 && lc.n[g] == 0)
        --g;
    if (r == 1)
        return 1;
    struct cl_entry {
        uint8_t sym;
        uint8_t bits;
    };
    cl_entry tab[1u << 7];
    {
        const unsigned size = 1u << g;
        if (g <= 1)
            for (unsigned i = 0; i < size; ++i)
                tab[i] = cl_entry{0, 0};    // no code word, or one word of one bit
        unsigned next[8];
        unsigned code = 0;
        for (unsigned L = 1; L <= 7; ++L) {
            next[L] = code;
            code = (code + lc.n[L]) << 1;
        }
        for (unsigned s = 0; s < 19; ++s) {
            const unsigned L = ll[s];
            if (L == 0)
                continue;
            // The code word, bit-reversed: the table is indexed by the bits
            // as they arrive.
            const unsigned rev = fast_inflate::reverse_bits(next[L]++, L);
            for (unsigned i = rev; i < size; i += 1u << L)
                tab[i] = cl_entry{static_cast<uint8_t>(s), static_cast<uint8_t>(L)};
        }
    }

    // The code lengths, run-length coded with the code-length code.
    const unsigned mb = (1u << g) - 1;
    const unsigned n = nl + nd;
    unsigned last = 0;
    for (unsigned i = 0; i < n;) {
        need(ds, b, k, g + 7);
        const cl_entry t = tab[b & mb];
        if (t.bits == 0) {
            // Only a code-length code of one 1-bit code has a word no symbol owns.
            return 1;
        }
        drop(b, k, t.bits);
        const unsigned sym = t.sym;
        unsigned rep;
        unsigned val;
        if (sym < 16) {
            ll[i++] = last = sym;
            continue;
        } else if (sym == 16) {
            rep = 3 + (static_cast<unsigned>(b) & 3);
            drop(b, k, 2);
            val = last;
        } else if (sym == 17) {
            rep = 3 + (static_cast<unsigned>(b) & 7);
            drop(b, k, 3);
            val = last = 0;
        } else {
            rep = 11 + (static_cast<unsigned>(b) & 0x7f);
            drop(b, k, 7);
            val = last = 0;
        }
        if (i + rep > n)
            return 1;
        while (rep-- > 0)
            ll[i++] = val;
    }
    ds.bb = b;
    ds.bk = k;

    // The codes are judged as huft_build judges them (its tables are not
    // needed: the fast ones below are built from the same lengths).
    fast_inflate::length_counts lit_counts, dist_counts;
    fast_inflate::count_lengths(lit_counts, ll, nl);
    fast_inflate::count_lengths(dist_counts, ll + nl, nd);
    r = fast_inflate::verdict(lit_counts, nl);
    if (r != 0) {
        if (r == 1 && !ds.qflag)
            ds.msg->err("(incomplete l-tree)  ");
        return r;
    }
    r = fast_inflate::verdict(dist_counts, nd);
    if (r == 1) {
        if (!ds.qflag)
            ds.msg->err("(incomplete d-tree)  ");
    } else if (r != 0) {
        return r;
    }
    inflate_memory<D64> &mem = memory<D64>(ds);
    fast_inflate::build_lit(mem.lit, ll, nl, lit_counts, codes<D64>::lens, codes<D64>::lext);
    fast_inflate::build_dist(mem.dist, ll + nl, nd, dist_counts, codes<D64>::dist,
                             codes<D64>::dext);
    r = inflate_codes<D64>(ds, mem.lit, mem.dist);
    return r != 0 ? 1 : 0;
}

template <bool D64>
int inflate_block(decode_state &ds, int *last_block)
{
    uint64_t b = ds.bb;
    unsigned k = ds.bk;
    need(ds, b, k, 3);
    *last_block = static_cast<int>(b & 1);
    const unsigned type = static_cast<unsigned>(b >> 1) & 3;
    drop(b, k, 3);
    ds.bb = b;
    ds.bk = k;
    switch (type) {
    case 2:
        return inflate_dynamic<D64>(ds);
    case 0:
        return inflate_stored<D64>(ds);
    case 1:
        return inflate_fixed<D64>(ds);
    default:
        return 2;
    }
}

template <bool D64>
int inflate_member(decode_state &ds)
{
    ds.wp = 0;
    ds.bk = 0;
    ds.bb = 0;
    ds.dry = 0;
    int last;
    do {
        const int r = inflate_block<D64>(ds, &last);
        if (r != 0)
            return r;
    } while (!last);
    const unsigned from = ds.wp & ~(WSIZE - 1);
    hand_out<D64>(ds, from, ds.wp - from);
    return 0;
}

}  // namespace

int inflate_init()
{
    // Every decode state calls this when it is made, perhaps two at once.
    std::call_once(fixed_built, [] {
        unsigned l[288];
        for (unsigned s = 0; s < 30; ++s)
            l[s] = 5;
        fast_inflate::build_dist(fast_fixed_dist, l, 30, cpdist, cpdext);
        for (unsigned s = 0; s < 288; ++s)
            l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        fast_inflate::build_lit(fast_fixed_lit, l, 288, cplens, cplext);
    });
    return 0;
}

int inflate(decode_state &ds)
{
    inflate_memory<false> *mem = memory_for<inflate_memory<false>>(ds);
    if (!mem)
        return 3;
    // A distance may reach before the member's first byte: it copies zeros,
    // never what an earlier member (perhaps a decrypted one) left behind.
    // Decoding starts at the window's start, so such a distance reaches
    // into the second half.
    std::memset(mem->window + WINDOW - WSIZE, 0, mem->window[CLEAN_MARK] == 1 ? HALF_HEAD : WSIZE);
    mem->window[CLEAN_MARK] = 1;
    return inflate_member<false>(ds);
}

int inflate(decode_state &ds, bool deflate64)
{
    if (!deflate64)
        return inflate(ds);
    // Zeroed when made, so that the fast copies' reads past a match's
    // source never read memory never written; what they read there is
    // never output.
    inflate_memory<true> *mem = memory_for<inflate_memory<true>>(ds);
    if (!mem)
        return 3;
    mem->older = 0;
    return inflate_member<true>(ds);
}
