// The deflate decoder's fast path: one-word decode tables and the loop that
// runs while the input and the window leave room for a whole symbol.  It
// works on explicit arguments only; the caller keeps the bit input's slow
// refill, the window's hand-out and the end-of-data bounds.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// A decode entry, one 32-bit word:
//   bits 0-7    bits the entry consumes: code word and extra bits (value
//               entries), or the root table's width (link entries)
//   bits 8-11   code word length (value entries), sub-table width (links)
//   bit 12      literal          bit 13  end of block
//   bit 14      link             bit 15  invalid code word
//   bits 16-31  literal, length or distance base; for links the sub-table's
//               offset in the same array
// Value entries of sub-tables count their bits from the code word's first
// bit, so every decoded entry is consumed the same way.
namespace fast_inflate {

// Eight input bytes as one little-endian word.
inline uint64_t load64le(const uint8_t *p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        x = __builtin_bswap64(x);
    return x;
}

constexpr uint32_t LITERAL = 1u << 12;
constexpr uint32_t END_BLOCK = 1u << 13;
constexpr uint32_t LINK = 1u << 14;
constexpr uint32_t INVALID = 1u << 15;

constexpr unsigned LIT_ROOT = 11;   // root index width, literal/length code
constexpr unsigned DIST_ROOT = 8;   // root index width, distance code

// Every code word longer than the root sits in a sub-table under its root
// prefix.  A sub-table holds at most 2^(15 - root) entries and at most one
// exists per symbol, a bound far above what a real code needs.
constexpr unsigned LIT_SIZE = (1u << LIT_ROOT) + 288 * (1u << (15 - LIT_ROOT));
constexpr unsigned DIST_SIZE = (1u << DIST_ROOT) + 32 * (1u << (15 - DIST_ROOT));

struct lit_table {
    uint32_t e[LIT_SIZE];
};
struct dist_table {
    uint32_t e[DIST_SIZE];
};

// Each byte with its bits in reverse order.
struct byte_reversal {
    uint8_t r[256];
    constexpr byte_reversal() : r{}
    {
        for (unsigned x = 0; x < 256; ++x) {
            unsigned y = 0;
            for (unsigned i = 0; i < 8; ++i)
                y |= ((x >> i) & 1) << (7 - i);
            r[x] = static_cast<uint8_t>(y);
        }
    }
};
inline constexpr byte_reversal reversed{};

// The len (1..15) low bits of code in reverse order.
inline unsigned reverse_bits(unsigned code, unsigned len)
{
    const unsigned x = (static_cast<unsigned>(reversed.r[code & 0xff]) << 8) |
                       reversed.r[(code >> 8) & 0xff];
    return x >> (16 - len);
}

// How many of a code's lengths are 0, 1, .. 15, and how many of those
// before the symbol `split` (half the count, rounded down).
struct length_counts {
    unsigned n[16];
    unsigned first[16];
    unsigned split;
};
void count_lengths(length_counts &c, const unsigned *lengths, unsigned count);

// Builds the table of the canonical code with code lengths lengths[0..count)
// (each 0..15), for a code that the general table builder accepted: a
// complete code, or an incomplete one where it lets decoding go on.  Code
// words no symbol owns decode as INVALID.  Literal/length symbols: 0-255
// literals, 256 end of block, 257.. lengths with the given bases and extra
// bit counts; distances: symbols with their bases and extra bit counts.  An
// extra count of 99 marks a symbol that names nothing (INVALID).
void build_lit(lit_table &t, const unsigned *lengths, unsigned count,
               const uint16_t *length_base, const uint16_t *length_extra);
void build_dist(dist_table &t, const unsigned *lengths, unsigned count,
                const uint16_t *dist_base, const uint16_t *dist_extra);
// The same with the lengths' counts already known (c counts lengths[0..count)).
void build_lit(lit_table &t, const unsigned *lengths, unsigned count, const length_counts &c,
               const uint16_t *length_base, const uint16_t *length_extra);
void build_dist(dist_table &t, const unsigned *lengths, unsigned count, const length_counts &c,
                const uint16_t *dist_base, const uint16_t *dist_extra);

// What the general table builder (huft_build) answers for the code lengths
// that c counts (each 0..15, count at most 288), without building anything:
// 0 for a complete code, for one without any code word and for a single
// code word of one bit; 1 for another incomplete code; 2 for an
// over-subscribed one.
int verdict(const length_counts &c, unsigned count);

// The full entry for the bits b: the root entry, or for a link the entry of
// its sub-table.
inline uint32_t lookup(const uint32_t *t, unsigned root, uint64_t b)
{
    uint32_t e = t[b & ((1u << root) - 1)];
    if (e & LINK)
        e = t[(e >> 16) + ((b >> root) & ((1u << ((e >> 8) & 15)) - 1))];
    return e;
}

// The entry's extra bits: the bits after its code word, up to its total.
inline unsigned extra_value(uint32_t e, uint64_t b)
{
    const unsigned total = e & 0xff;
    const unsigned code = (e >> 8) & 15;
    return static_cast<unsigned>((b & ((uint64_t{1} << total) - 1)) >> code);
}

// One 8-byte load of the bit buffer; the fast loop keeps four of them in
// hand.  Before out_end it keeps room for a round (three literals and the
// longest match) with one byte to spare, so that no symbol fills the output
// up to there (the caller hands it out there).
constexpr long INPUT_SLACK = 8;
constexpr unsigned MAX_MATCH = 258;
// A match copy may write up to this many bytes past its end, and read as
// many past its source's end: the window needs that room after its end.
constexpr unsigned OVERSHOOT = 32;
// The circular window: twice the longest distance, so that the bytes just
// ahead of the write position are never history.  Deflate64 reaches 65536
// bytes back: its window is twice that.
constexpr unsigned WINDOW_SIZE = 65536;
constexpr unsigned WINDOW_SIZE64 = 131072;
// Deflate64's length symbol 285 has 16 extra bits: a match may be 65538
// bytes long.  The fast loop leaves one that would reach out_end to the
// caller, decoded but not copied (LONG_MATCH).

// The archive is read in blocks of this size.
constexpr unsigned INPUT_BLOCK = 2048;

enum status { MORE, END_OF_BLOCK, BAD_CODE, LONG_MATCH };

struct state {
    const uint8_t *in;          // next byte to load
    const uint8_t *in_end;      // end of the bytes that may be loaded
    uint64_t bitbuf;            // bits least significant first
    unsigned bitcount;          // valid bits; those above are 0 or the next ones
    uint8_t *window;            // WINDOW_SIZE (Deflate64: WINDOW_SIZE64) bytes and OVERSHOOT more
    unsigned wpos;              // next write position
    unsigned out_end;           // where the caller hands out: wpos < out_end <= the window's size
    // Where the input's blocks end: (edge_phase + address) mod INPUT_BLOCK
    // is below 8 where fewer than 8 bytes of a block are left.
    unsigned edge_phase;
    // Deflate64 only.  The output before window position 0: a distance
    // beyond wpos + older reaches before the member's first byte.
    unsigned older = 0;
    // LONG_MATCH: the match decoded last, for the caller to copy.
    unsigned match_len = 0;
    unsigned match_dist = 0;
};

// Decodes symbols while 4 * INPUT_SLACK bytes are left before in_end and
// MAX_MATCH + 4 bytes before out_end.  It takes input
// exactly as the careful loop does: before each literal/length code word
// that finds fewer than 48 valid bits, and in Deflate64 also before a
// distance code word that finds fewer than 29, whole bytes up to 56..63
// bits, or up to 48..55 where fewer than 8 bytes of the block are left; the
// state it leaves is the careful loop's state at the same symbol.
// END_OF_BLOCK: the end-of-block code was consumed.  BAD_CODE: an invalid
// code word, or in Deflate64 a distance before the member's first byte, was
// met (the state's input position is where decoding stopped; its bits are
// of no further use).  MORE: the next symbol needs the careful loop.
// LONG_MATCH (Deflate64): a match that would run to out_end or past it was
// decoded; match_len and match_dist say what the caller copies next.
status run(state &s, const lit_table &lit, const dist_table &dist);
status run64(state &s, const lit_table &lit, const dist_table &dist);

}  // namespace fast_inflate
