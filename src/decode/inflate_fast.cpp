// The deflate decoder's fast path (RFC 1951): one-word decode tables and
// the loop that decodes while no symbol can run into the end of the input
// run or of the window.
#include "decode/inflate_fast.h"

#include <bit>
#include <cstring>

namespace fast_inflate {

namespace {

constexpr unsigned MAX_BITS = 15;

// Fills t (root of 2^root entries, sub-tables after it) for the canonical
// code of the given lengths; value(sym) gives a symbol's entry without its
// bit counts, extra(sym) its extra bit count.
template <typename Value, typename Extra>
void build(uint32_t *t, unsigned root, const unsigned *lengths, unsigned count,
           const length_counts &counts, Value value, Extra extra)
{
    const unsigned *const n_len = counts.n;
    // The symbols in canonical order: by code length, then by symbol.
    // Unused symbols go after them all, so that placing a symbol takes no
    // branch (which lengths are 0 follows no pattern a predictor learns).
    // The symbols before the split and those after it are placed side by
    // side, each half from its own positions, so that a run of one length
    // does not make each placing wait for the one before.
    unsigned at[MAX_BITS + 2];
    at[1] = 0;
    for (unsigned L = 1; L <= MAX_BITS; ++L)
        at[L + 1] = at[L] + n_len[L];
    at[0] = at[MAX_BITS + 1];
    unsigned at_hi[MAX_BITS + 1];
    for (unsigned L = 0; L <= MAX_BITS; ++L)
        at_hi[L] = at[L] + counts.first[L];
    uint16_t sorted[288];
    const unsigned split = counts.split;
    for (unsigned s = 0; s < split; ++s) {
        sorted[at[lengths[s]]++] = static_cast<uint16_t>(s);
        sorted[at_hi[lengths[split + s]]++] = static_cast<uint16_t>(split + s);
    }
    if (2 * split < count)
        sorted[at_hi[lengths[count - 1]]++] = static_cast<uint16_t>(count - 1);
    auto entry = [&](unsigned sym, unsigned L) {
        uint32_t v = value(sym);
        if (!(v & INVALID))
            v |= (L << 8) | (L + extra(sym));
        return v;
    };

    // Code words are read least significant bit first, so the tables are
    // indexed by the bit-reversed code: its low root bits pick the root
    // entry, the bits above them the sub-table entry.  The root grows by
    // doubling: a table for the codes up to L bits, copied once, holds
    // every shorter code at both its places for L + 1 bits, and each code
    // of L + 1 bits takes one entry.  Code words no symbol owns stay
    // INVALID from the start.
    t[0] = t[1] = INVALID;
    unsigned size = 2;
    unsigned code = 0;
    unsigned next = 0;
    for (unsigned L = 1; L <= root; ++L) {
        if (L > 1) {
            std::memcpy(t + size, t, size * sizeof *t);
            size <<= 1;
        }
        for (unsigned j = 0; j < n_len[L]; ++j, ++code) {
            const unsigned sym = sorted[next++];
            t[reverse_bits(code, L)] = entry(sym, L);
        }
        code <<= 1;
    }

    // Longer codes: a sub-table under each root prefix, as wide as the
    // longest code under it.
    if (next == at[MAX_BITS + 1])     // every symbol placed
        return;
    const unsigned first_long = next;
    const unsigned root_size = 1u << root;
    uint8_t longest[1u << LIT_ROOT];
    std::memset(longest, 0, root_size);
    unsigned rev[288];
    unsigned c = code;
    for (unsigned L = root + 1, k = first_long; L <= MAX_BITS; ++L, c <<= 1)
        for (unsigned j = 0; j < n_len[L]; ++j, ++c, ++k) {
            rev[k] = reverse_bits(c, L);
            longest[rev[k] & (root_size - 1)] = static_cast<uint8_t>(L);
        }
    unsigned long space = 0;
    for (unsigned L = 1; L <= MAX_BITS; ++L)
        space += static_cast<unsigned long>(n_len[L]) << (MAX_BITS - L);
    const bool complete = space == 1ul << MAX_BITS;
    unsigned offset = root_size;
    for (unsigned L = root + 1, k = first_long; L <= MAX_BITS; ++L)
        for (unsigned j = 0; j < n_len[L]; ++j, ++k) {
            const unsigned p = rev[k] & (root_size - 1);
            if (!(t[p] & LINK)) {
                const unsigned width = longest[p] - root;
                t[p] = LINK | (offset << 16) | (width << 8) | root;
                if (!complete)
                    for (unsigned i = 0; i < (1u << width); ++i)
                        t[offset + i] = INVALID;
                offset += 1u << width;
            }
            const uint32_t link = t[p];
            const unsigned base = link >> 16;
            const unsigned sub = 1u << ((link >> 8) & 15);
            const uint32_t v = entry(sorted[k], L);
            for (unsigned i = rev[k] >> root; i < sub; i += 1u << (L - root))
                t[base + i] = v;
        }
}

// Copies m (below 8) bytes between runs that do not overlap.
inline void copy_short(uint8_t *dst, const uint8_t *src, unsigned m)
{
    if (m >= 4) {
        uint32_t x, y;
        std::memcpy(&x, src, 4);
        std::memcpy(&y, src + m - 4, 4);
        std::memcpy(dst, &x, 4);
        std::memcpy(dst + m - 4, &y, 4);
    } else if (m != 0) {
        dst[0] = src[0];
        if (m > 1) {
            dst[1] = src[1];
            if (m > 2)
                dst[2] = src[2];
        }
    }
}

// Copies n bytes forward in whole words of W bytes, the last one ending
// where the copy ends (it may rewrite bytes with their own values).  Right
// when the source is W or more bytes behind the destination (every byte a
// word reads is final) or ahead of it (no byte a word reads is written
// before it is read); n is at least W.
template <unsigned W>
inline void copy_words(uint8_t *dst, const uint8_t *src, unsigned n)
{
    unsigned i = 0;
    do {
        uint8_t x[W];
        std::memcpy(x, src + i, W);
        std::memcpy(dst + i, x, W);
        i += W;
    } while (i + W <= n);
    if (i < n) {
        uint8_t x[W];
        std::memcpy(x, src + n - W, W);
        std::memcpy(dst + n - W, x, W);
    }
}

// Copies a match whose source lies dist bytes behind its destination in
// one run of memory.  A distance below 8 repeats a pattern of dist bytes:
// each copy of it doubles the run the next copy may read from.
inline void copy_behind(uint8_t *dst, unsigned dist, unsigned n)
{
    const uint8_t *const src = dst - dist;
    if (dist == 1) {
        std::memset(dst, *src, n);
        return;
    }
    while (dist < 8) {
        if (n <= dist) {
            copy_short(dst, src, n);
            return;
        }
        copy_short(dst, src, dist);
        dst += dist;
        n -= dist;
        dist <<= 1;
    }
    if (n >= 16 && dist >= 16)
        copy_words<16>(dst, dst - dist, n);
    else if (n >= 8)
        copy_words<8>(dst, dst - dist, n);
    else
        copy_short(dst, dst - dist, n);
}

// Copies n bytes forward from a source at or ahead of the destination.
inline void copy_ahead(uint8_t *dst, const uint8_t *src, unsigned n)
{
    const long ahead = src - dst;
    if (ahead >= 16 && n >= 16) {
        copy_words<16>(dst, src, n);
    } else if (ahead >= 8 && n >= 8) {
        copy_words<8>(dst, src, n);
    } else if (ahead >= static_cast<long>(n)) {
        copy_short(dst, src, n);
    } else {
        // Ahead by less than the length: a byte read is never one written.
        std::memmove(dst, src, n);
    }
}

}  // namespace

void count_lengths(length_counts &c, const unsigned *lengths, unsigned count)
{
    // The two halves counted side by side: a run of one length then adds
    // to two counters by turns, not to one that each addition must wait for.
    unsigned n[2][MAX_BITS + 1] = {};
    const unsigned split = count / 2;
    for (unsigned s = 0; s < split; ++s) {
        ++n[0][lengths[s]];
        ++n[1][lengths[split + s]];
    }
    if (2 * split < count)
        ++n[1][lengths[count - 1]];
    for (unsigned L = 0; L <= MAX_BITS; ++L) {
        c.n[L] = n[0][L] + n[1][L];
        c.first[L] = n[0][L];
    }
    c.split = split;
}

int verdict(const length_counts &c, unsigned count)
{
    const unsigned *const n_len = c.n;
    if (n_len[0] == count)
        return 0;
    unsigned long space = 0;
    unsigned longest = 0;
    for (unsigned L = 1; L <= MAX_BITS; ++L) {
        space += static_cast<unsigned long>(n_len[L]) << (MAX_BITS - L);
        if (n_len[L] != 0)
            longest = L;
    }
    if (space > 1ul << MAX_BITS)
        return 2;
    return space != 1ul << MAX_BITS && longest != 1 ? 1 : 0;
}

void build_lit(lit_table &t, const unsigned *lengths, unsigned count,
               const uint16_t *length_base, const uint16_t *length_extra)
{
    length_counts c;
    count_lengths(c, lengths, count);
    build_lit(t, lengths, count, c, length_base, length_extra);
}

void build_dist(dist_table &t, const unsigned *lengths, unsigned count,
                const uint16_t *dist_base, const uint16_t *dist_extra)
{
    length_counts c;
    count_lengths(c, lengths, count);
    build_dist(t, lengths, count, c, dist_base, dist_extra);
}

void build_lit(lit_table &t, const unsigned *lengths, unsigned count, const length_counts &c,
               const uint16_t *length_base, const uint16_t *length_extra)
{
    build(
        t.e, LIT_ROOT, lengths, count, c,
        [&](unsigned s) -> uint32_t {
            if (s < 256)
                return LITERAL | (s << 16);
            if (s == 256)
                return END_BLOCK;
            if (length_extra[s - 257] == 99)
                return INVALID;
            return static_cast<uint32_t>(length_base[s - 257]) << 16;
        },
        [&](unsigned s) -> unsigned { return s > 256 ? length_extra[s - 257] : 0; });
}

void build_dist(dist_table &t, const unsigned *lengths, unsigned count, const length_counts &c,
                const uint16_t *dist_base, const uint16_t *dist_extra)
{
    build(
        t.e, DIST_ROOT, lengths, count, c,
        [&](unsigned s) -> uint32_t {
            if (dist_extra[s] == 99)
                return INVALID;
            return static_cast<uint32_t>(dist_base[s]) << 16;
        },
        [&](unsigned s) -> unsigned { return dist_extra[s]; });
}

namespace {

// Two bit counts run side by side.  The decoding reads its bits from
// (b, kr, in_r), refilled without a branch at the top of each round and
// again before a match that follows literals: bit kr of b is always the
// first bit of *in_r, so a load ORs in each bit at its own place.  The
// careful loop's schedule (a refill to 56..63 bits before each literal/
// length code word that finds fewer than 48) decides how many bytes are
// taken: its bit count ks follows it by arithmetic alone, off the
// decoding's chain of dependencies.  At every stop the real reader holds at
// least the bits the schedule counts (both end on the same bit, and a
// refill to 56 bits takes the most bytes the schedule can have taken), so
// with lag = kr - ks, 8 times the bytes the real reader has taken beyond
// the schedule, (b, ks, in_r - lag / 8) is the state the careful loop would
// have.
//
// Rounds start while the reader is at or before in_stop, which lies at
// least 4 * INPUT_SLACK bytes before in_end: from a test of in_stop to the
// stop the reader refills at most three times (7 bytes each), and the stop
// once more.  EDGE: the schedule looks for the ends of the input's blocks;
// without it, no schedule position may come within 8 bytes of one.
//
// D64 (Deflate64): a length takes up to 31 bits (15 + 16 extra) and a
// distance up to 29 (15 + 14), more than the careful loop's 48 bits hold
// together, so it refills once more before a distance code word that finds
// fewer than 29; the schedule does the same.  The real reader needs no
// more: every match starts just after a refill, which leaves all 64 bits of
// the buffer valid.  A match too long to end before out_end is left to the
// caller; a distance before the member's first byte is BAD_CODE.
template <bool EDGE, bool D64>
status rounds(state &s, const lit_table &lit, const dist_table &dist, const uint8_t *in_stop)
{
    const uint8_t *in_r = s.in;
    uint64_t b = s.bitbuf;
    unsigned kr = s.bitcount;
    // The schedule's count: consumed bits lower both counts, refills of
    // the real reader leave it alone.
    unsigned ks = kr;
    uint8_t *const win = s.window;
    unsigned w = s.wpos;
    constexpr unsigned size = D64 ? WINDOW_SIZE64 : WINDOW_SIZE;
    const unsigned older = s.older;
    // A round writes up to 3 literals and a match.
    const unsigned w_limit = s.out_end - MAX_MATCH - 3;
    const uint32_t *const lt = lit.e;
    const uint32_t *const dt = dist.e;

    auto refill = [&] {
        b |= load64le(in_r) << kr;
        in_r += (63 - kr) >> 3;
        kr |= 56;
    };
    // The schedule at the start of a literal/length code word; its byte
    // position is in_r - (kr - ks) / 8.
    const unsigned phase = s.edge_phase;
    auto schedule_below = [&](unsigned want) {
        if constexpr (EDGE) {
            const unsigned at =
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(in_r - ((kr - ks) >> 3)));
            const unsigned refilled =
                ((at + phase) & (INPUT_BLOCK - 1)) < 8 ? 48 | (ks & 7) : ks | 56;
            ks = ks < want ? refilled : ks;
        } else {
            ks = ks < want ? ks | 56 : ks;
        }
    };
    auto schedule = [&] { schedule_below(48); };
    auto consume = [&](unsigned n) {
        b >>= n;
        kr -= n;
        ks -= n;
    };

    // The literal/length root entry; a link is followed only off the
    // literals' path, since root literals are by far the most common.
    auto root = [&] { return lt[b & ((1u << LIT_ROOT) - 1)]; };

    status result = MORE;
    bool far = false;     // a distance before the member's first byte
    if (!(w < w_limit && in_r <= in_stop))
        return result;
    refill();
    uint32_t e = root();
    // Each round starts with at least 56 bits and e looked up in the root.
    for (;;) {
        schedule();
        if (e & LITERAL) {
            // 56 bits hold three literal code words.
            win[w++] = static_cast<uint8_t>(e >> 16);
            consume(e & 0xff);
            schedule();
            e = root();
            if (e & LITERAL) {
                win[w++] = static_cast<uint8_t>(e >> 16);
                consume(e & 0xff);
                schedule();
                e = root();
                if (e & LITERAL) {
                    win[w++] = static_cast<uint8_t>(e >> 16);
                    consume(e & 0xff);
                    if (!(w < w_limit && in_r <= in_stop))
                        break;
                    refill();
                    e = root();
                    continue;
                }
            }
            // A match needs 48 bits; e was found with the 15 it can need.
            refill();
        }
        // Lengths in the root, the common case, pass one test.
        if (e & (LINK | END_BLOCK | INVALID)) {
            if (e & LINK) {
                e = lookup(lt, LIT_ROOT, b);
                if (e & LITERAL) {
                    // A literal of a long code word takes a round of its own.
                    win[w++] = static_cast<uint8_t>(e >> 16);
                    consume(e & 0xff);
                    if (!(w < w_limit && in_r <= in_stop))
                        break;
                    refill();
                    e = root();
                    continue;
                }
            }
            if (e & (END_BLOCK | INVALID)) {
                if (e & INVALID) {
                    result = BAD_CODE;
                    break;
                }
                consume(e & 0xff);
                result = END_OF_BLOCK;
                break;
            }
        }
        const unsigned n = (e >> 16) + extra_value(e, b);
        consume(e & 0xff);
        if constexpr (D64)
            schedule_below(29);

        e = dt[b & ((1u << DIST_ROOT) - 1)];
        if (e & (LINK | INVALID)) {
            if (e & LINK)
                e = dt[(e >> 16) + ((b >> DIST_ROOT) & ((1u << ((e >> 8) & 15)) - 1))];
            if (e & INVALID) {
                result = BAD_CODE;
                break;
            }
        }
        const unsigned d = (e >> 16) + extra_value(e, b);
        consume(e & 0xff);
        if constexpr (D64) {
            if (d > w + older) {
                // Unlike an invalid code word, a whole match was decoded:
                // the stop is the careful loop's state after it.
                far = true;
                result = BAD_CODE;
                break;
            }
            if (w + n >= s.out_end) {
                s.match_len = n;
                s.match_dist = d;
                result = LONG_MATCH;
                break;
            }
        }
        // The next round's bits and entry, while the copy runs.
        refill();
        e = root();

        // Most matches have 16 bytes or more between source and
        // destination, behind or (round the window's end) ahead, and a
        // source that does not run round the end: whole 16-byte words for
        // both, the last one running past the end (the bytes ahead of the
        // write position are not history, and the window has room after
        // its end).  8 to 15 bytes behind, 8-byte words.
        const unsigned from = (w - d) & (size - 1);
        uint8_t *const dst = win + w;
        const uint8_t *const src = win + from;
        if (d >= 16 && from + n <= size) {
            // Two words whatever the length: most matches are short, and
            // a length that varies about 16 would make the loop's exit a
            // guess.  Each word is read after the one before is written.
            uint8_t x[16];
            std::memcpy(x, src, 16);
            std::memcpy(dst, x, 16);
            std::memcpy(x, src + 16, 16);
            std::memcpy(dst + 16, x, 16);
            for (unsigned i = 32; i < n; i += 16) {
                std::memcpy(x, src + i, 16);
                std::memcpy(dst + i, x, 16);
            }
        } else if (d >= 8 && d <= w) {
            uint64_t x;
            std::memcpy(&x, src, 8);
            std::memcpy(dst, &x, 8);
            std::memcpy(&x, src + 8, 8);
            std::memcpy(dst + 8, &x, 8);
            for (unsigned i = 16; i < n; i += 8) {
                std::memcpy(&x, src + i, 8);
                std::memcpy(dst + i, &x, 8);
            }
        } else if (d <= w) {
            copy_behind(dst, d, n);
        } else {
            // The source starts round the window's end, ahead of the
            // destination, and may come back to the window's start.
            unsigned first = size - from;
            if (first > n)
                first = n;
            copy_ahead(dst, src, first);
            if (first < n)
                copy_behind(dst + first, w + first, n - first);
        }
        w += n;
        if (!(w < w_limit && in_r <= in_stop))
            break;
    }
    // The two counts differ only after a round, which leaves 11 bytes to
    // load from; before any round nothing may be loaded.
    if ((result != BAD_CODE || far) && kr != ks)
        refill();
    s.in = in_r - ((kr - ks) >> 3);
    s.bitbuf = b;
    s.bitcount = ks;
    s.wpos = w;
    return result;
}

// The schedule looks for block ends only near them, from 48 bytes before a
// block's end to 8 or more after it.  After a test of in_stop the reader
// moves at most 21 bytes, and the schedule is at most 5 bytes ahead of it
// within a round and at most 8 behind it at a stop: plain rounds that stop
// 40 bytes before an end never see the schedule within 8 bytes of it.
// Deflate64's schedule may refill once more in a round, before a distance,
// and so run up to 7 bytes further ahead: its plain rounds stop 56 bytes
// before an end.
template <bool D64>
status run_rounds(state &s, const lit_table &lit, const dist_table &dist)
{
    constexpr long in_margin = 4 * INPUT_SLACK;
    constexpr unsigned near_edge = D64 ? 64 : 48;
    const unsigned w_limit = s.out_end - MAX_MATCH - 3;
    for (;;) {
        if (s.in_end - s.in < in_margin || s.wpos >= w_limit)
            return MORE;
        const uint8_t *const last = s.in_end - in_margin;
        const unsigned at = static_cast<unsigned>(reinterpret_cast<uintptr_t>(s.in));
        const unsigned left = (7 - ((at + s.edge_phase) & (INPUT_BLOCK - 1))) & (INPUT_BLOCK - 1);
        const uint8_t *const block_end = s.in + left;
        status r;
        if (left >= near_edge) {
            const uint8_t *const stop = block_end - (near_edge - 8);
            r = rounds<false, D64>(s, lit, dist, stop < last ? stop : last);
        } else {
            const uint8_t *const stop = block_end + 16;
            r = rounds<true, D64>(s, lit, dist, stop < last ? stop : last);
        }
        if (r != MORE)
            return r;
    }
}

}  // namespace

// The loops start on a cache line of their own, so that their speed does
// not depend on the size of the code before them (a few percent either way).
[[gnu::aligned(64)]] status run(state &s, const lit_table &lit, const dist_table &dist)
{
    return run_rounds<false>(s, lit, dist);
}

[[gnu::aligned(64)]] status run64(state &s, const lit_table &lit, const dist_table &dist)
{
    return run_rounds<true>(s, lit, dist);
}

}  // namespace fast_inflate
