// The deflate decoder as it was before the one-word tables and the fast
// loop: huft_build's tables, one symbol at a time.  The fast path's tests
// run every stream through both and compare everything observable.
#include <bit>
#include <cstring>

#include "decode/decode.h"
#include "reference_inflate.h"

namespace reference_inflate {

namespace {

constexpr uint8_t EXOP_EOB = 15;
constexpr uint8_t EXOP_LIT = 16;
constexpr uint8_t EXOP_BAD = 99;

}  // namespace

namespace {


// Past the member's data every fetch yields 1 bits.  A code whose all-ones
// word is a literal or a match would then decode for ever; no stream that
// ends can take this many bytes of them in one block, so that is invalid data.
// The same holds for fetches that find the end of the file while the
// declared compressed size still has bytes to come: `dry` counts every
// fetch of the member that found no byte.
constexpr long OVERRUN = 32;

constexpr unsigned border[19] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr uint16_t cplens[31] = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0};
constexpr uint16_t cplext[31] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
// Distance symbols 30 and 31 may be given lengths but name no distance.
constexpr uint16_t cpdist[32] = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
    8193, 12289, 16385, 24577, 0, 0};
constexpr uint16_t cpdext[32] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99};

// Deflate64: length symbol 285 is 3 with 16 extra bits, distance symbols
// 30 and 31 reach to 65536.  An entry's extra-bit count 16 would read as a
// literal's: symbol 285 is built as base 0 with no extra bits, which no
// other length has.
constexpr uint16_t cplens64[31] = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 0, 0, 0};
constexpr uint16_t cplext64[31] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
constexpr uint16_t cpdist64[32] = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
    8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint16_t cpdext64[32] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// What a function needs to know of the format.  Deflate's window is one
// piece of WSIZE; Deflate64's is its reach, 64 KiB, handed out in pieces of
// WSIZE as deflate's is.  Deflate64 counts its output, to refuse a distance
// that reaches before the member's first byte.
template <bool D64>
struct format {
    static constexpr unsigned window = D64 ? 2 * WSIZE : WSIZE;
    static constexpr const uint16_t *lens = D64 ? cplens64 : cplens;
    static constexpr const uint16_t *lext = D64 ? cplext64 : cplext;
    static constexpr const uint16_t *dist = D64 ? cpdist64 : cpdist;
    static constexpr const uint16_t *dext = D64 ? cpdext64 : cpdext;
};
uint8_t window32[WSIZE];
uint8_t window64[2 * WSIZE];
uint64_t written64;     // Deflate64: the member's output so far

template <bool D64>
uint8_t *slide_of(decode_state &)
{
    if constexpr (D64)
        return window64;
    else
        return window32;
}

const uint16_t *const mask = mask_bits;

// The accumulator (the state's bb and bk): bits least significant first.
// Bits above bk are either zero or the stream's next bits (an 8-byte refill
// loads more than it counts).

huft_entry *fixed_tl, *fixed_td;
int fixed_bl, fixed_bd;
huft_entry *fixed_tl64, *fixed_td64;
int fixed_bl64, fixed_bd64;
constexpr int lbits = 9;
constexpr int dbits = 6;

// A code without any code word: every lookup hits an invalid entry.
huft_entry no_codes[1] = {{EXOP_BAD, 0, {0}}};

inline uint64_t load64le(const uint8_t *p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        x = __builtin_bswap64(x);
    return x;
}

// Makes at least n (at most 56) bits valid.  While 8 member bytes sit in the
// input buffer they are taken in one load; otherwise byte by byte through
// fetch_byte, whose -1 past the end turns into 1 bits.
[[gnu::noinline]] void fill(decode_state &ds, uint64_t &b, unsigned &k, unsigned n)
{
    if (ds.in->incnt >= 8 && ds.csize >= 8) {
        b |= load64le(ds.in->inptr) << k;
        const unsigned take = (63 - k) >> 3;
        ds.in->inptr += take;
        ds.in->incnt -= static_cast<int>(take);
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

inline void need(decode_state &ds, uint64_t &b, unsigned &k, unsigned n)
{
    if (k < n)
        fill(ds, b, k, n);
}

inline void drop(uint64_t &b, unsigned &k, unsigned n)
{
    b >>= n;
    k -= n;
}

// Hands out the window's first count bytes; true when the member's declared
// size is used up and decoding must stop.
inline bool hand_out(decode_state &ds, unsigned count)
{
    flush(ds, window32, count);
    return ds.out_overrun != 0;
}

// w has just advanced: at the end of a piece of WSIZE, the piece goes out
// (and w goes round at the window's end).  True when decoding must stop.
template <bool D64>
inline bool piece_done(decode_state &ds, unsigned &w)
{
    if constexpr (D64) {
        if ((w & (WSIZE - 1)) != 0)
            return false;
        flush(ds, window64 + w - WSIZE, WSIZE);
        w &= format<true>::window - 1;
        return ds.out_overrun != 0;
    } else {
        if (w != WSIZE)
            return false;
        w = 0;
        return hand_out(ds, WSIZE);
    }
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

// Follows link entries down to a value entry; null for an invalid code.
inline const huft_entry *through_links(const huft_entry *t, uint64_t &b, unsigned &k)
{
    unsigned e = t->exop;
    do {
        if (e == EXOP_BAD)
            return nullptr;
        drop(b, k, t->bits);
        t = t->next + (b & mask[e - EXOP_LIT]);
        e = t->exop;
    } while (e > EXOP_LIT);
    return t;
}

// Decodes literal/length and distance codes until the end-of-block code.
// One refill gives at least 48 bits: the longest length code with its extra
// bits (15 + 5) and the longest distance code with its (15 + 13).  While 8
// member bytes are left in the input buffer the refill is one load from a
// local input pointer; otherwise fill() takes the bytes through fetch_byte.
// Deflate64's lengths take up to 31 bits and its distances 29: a distance
// code word that finds fewer than 29 bits refills first, the same way.
template <bool D64>
int inflate_codes(decode_state &ds, huft_entry *tl, huft_entry *td, int bl, int bd)
{
    uint64_t b = ds.bb;
    unsigned k = ds.bk;
    unsigned w = ds.wp;
    uint8_t *const slide = slide_of<D64>(ds);
    constexpr unsigned window = format<D64>::window;
    if (tl == nullptr) {
        tl = no_codes;
        bl = 0;
    }
    if (td == nullptr) {
        td = no_codes;
        bd = 0;
    }
    const unsigned ml = mask[bl];
    const unsigned md = mask[bd];
    const long limit = (ds.csize < 0 ? ds.csize : 0) - OVERRUN;

    const uint8_t *in;
    const uint8_t *in_end;      // end of the member's bytes in the input buffer
    auto load_input = [&] {
        in = ds.in->inptr;
        const long a = ds.csize < ds.in->incnt ? ds.csize : ds.in->incnt;
        in_end = in + (a > 0 ? a : 0);
    };
    auto store_input = [&] {
        const long used = in - ds.in->inptr;
        ds.in->inptr += used;
        ds.in->incnt -= static_cast<int>(used);
        ds.csize -= used;
    };
    load_input();
    // At least 48 bits; false when the input has run out for good.
    auto refill = [&]() -> bool {
        if (in_end - in >= 8) {
            b |= load64le(in) << k;
            in += (63 - k) >> 3;
            k |= 56;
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

    int result = 0;
    for (;;) {
        if (k < 48 && !refill()) {
            result = 1;
            break;
        }
        const huft_entry *t = tl + (b & ml);
        if (t->exop > EXOP_LIT && (t = through_links(t, b, k)) == nullptr) {
            result = 1;
            break;
        }
        unsigned e = t->exop;
        drop(b, k, t->bits);
        if (e == EXOP_LIT) {
            slide[w++] = static_cast<uint8_t>(t->base);
            if constexpr (D64)
                ++written64;
            if (piece_done<D64>(ds, w)) {
                result = 1;
                break;
            }
            // Literals come in runs: a second one needs no refill while the
            // 48 bits less one code still hold a whole match.
            if (k < 48)
                continue;
            t = tl + (b & ml);
            if (t->exop != EXOP_LIT)
                continue;
            drop(b, k, t->bits);
            slide[w++] = static_cast<uint8_t>(t->base);
            if constexpr (D64)
                ++written64;
            if (piece_done<D64>(ds, w)) {
                result = 1;
                break;
            }
            continue;
        }
        if (e == EXOP_EOB)
            break;

        unsigned n;
        if (D64 && t->base == 0) {
            n = 3 + (static_cast<unsigned>(b) & 0xffff);
            drop(b, k, 16);
        } else {
            n = t->base + (static_cast<unsigned>(b) & mask[e]);
            drop(b, k, e);
        }
        if (D64 && k < 29 && !refill()) {
            result = 1;
            break;
        }

        t = td + (b & md);
        if (t->exop > EXOP_LIT && (t = through_links(t, b, k)) == nullptr) {
            result = 1;
            break;
        }
        e = t->exop;
        drop(b, k, t->bits);
        const unsigned back = t->base + (static_cast<unsigned>(b) & mask[e]);
        unsigned d = w - back;
        drop(b, k, e);
        if constexpr (D64) {
            if (back > written64) {
                result = 1;
                break;
            }
            written64 += n;
        }

        // Copy in pieces that end at the window's end for the source, or
        // at the end of a piece of WSIZE for the destination, whichever
        // comes first.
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
            if (piece_done<D64>(ds, w)) {
                result = 1;
                goto stop;
            }
        } while (n != 0);
    }
stop:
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
    uint8_t *const slide = slide_of<D64>(ds);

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
        if constexpr (D64)
            ++written64;
        drop(b, k, 8);
        if (piece_done<D64>(ds, w))
            return 1;
    }
    if (n != 0) {
        // The accumulator is empty and the next byte is at inptr: copy
        // straight from the input buffer.
        b = 0;
        while (n != 0) {
            long avail = ds.csize < ds.in->incnt ? ds.csize : ds.in->incnt;
            if (avail > 0) {
                unsigned m = WSIZE - (w & (WSIZE - 1));
                if (m > n)
                    m = n;
                if (m > avail)
                    m = static_cast<unsigned>(avail);
                std::memcpy(slide + w, ds.in->inptr, m);
                if constexpr (D64)
                    written64 += m;
                ds.in->inptr += m;
                ds.in->incnt -= static_cast<int>(m);
                ds.csize -= static_cast<long>(m);
                w += m;
                n -= m;
            } else {
                const int c = fetch_byte(ds);
                slide[w++] = c < 0 ? 0xff : static_cast<uint8_t>(c);
                if constexpr (D64)
                    ++written64;
                --n;
                if (c < 0) {
                    b = ~uint64_t{0};   // past the end every later bit is 1 too
                    if (++ds.dry > OVERRUN)
                        return 1;
                }
            }
            if (piece_done<D64>(ds, w))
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
        // The fixed code's words, all 32 distance symbols named.
        if (fixed_tl64 == nullptr) {
            unsigned l[288];
            for (unsigned s = 0; s < 288; ++s)
                l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            fixed_bl64 = 7;
            int r = huft_build(l, 288, 257, cplens64, cplext64, &fixed_tl64, &fixed_bl64,
                               nullptr);
            if (r != 0) {
                if (r == 1)
                    huft_free(fixed_tl64);
                fixed_tl64 = nullptr;
                return r;
            }
            for (unsigned s = 0; s < 32; ++s)
                l[s] = 5;
            fixed_bd64 = 5;
            r = huft_build(l, 32, 0, cpdist64, cpdext64, &fixed_td64, &fixed_bd64, nullptr);
            if (r != 0) {
                huft_free(fixed_tl64);
                fixed_tl64 = nullptr;
                return r;
            }
        }
        return inflate_codes<true>(ds, fixed_tl64, fixed_td64, fixed_bl64, fixed_bd64) != 0
                   ? 1
                   : 0;
    }
    if (fixed_tl == nullptr) {
        unsigned l[288];
        unsigned s = 0;
        for (; s < 144; ++s)
            l[s] = 8;
        for (; s < 256; ++s)
            l[s] = 9;
        for (; s < 280; ++s)
            l[s] = 7;
        for (; s < 288; ++s)
            l[s] = 8;
        fixed_bl = 7;
        int r = huft_build(l, 288, 257, cplens, cplext, &fixed_tl, &fixed_bl, nullptr);
        if (r != 0) {
            if (r == 1)
                huft_free(fixed_tl);
            fixed_tl = nullptr;
            return r;
        }
        for (s = 0; s < 30; ++s)
            l[s] = 5;
        fixed_bd = 5;
        r = huft_build(l, 30, 0, cpdist, cpdext, &fixed_td, &fixed_bd, nullptr);
        if (r > 1) {
            huft_free(fixed_tl);
            fixed_tl = nullptr;
            return r;
        }
    }
    return inflate_codes<false>(ds, fixed_tl, fixed_td, fixed_bl, fixed_bd) != 0 ? 1 : 0;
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

    huft_entry *tb;
    int bl = 7;
    int r = huft_build(ll, 19, 19, nullptr, nullptr, &tb, &bl, nullptr);
    if (r != 0) {
        if (r == 1)
            huft_free(tb);
        return r;
    }

    // The code lengths, run-length coded with the code-length code.
    const huft_entry *const tbl = tb != nullptr ? tb : no_codes;
    const unsigned mb = mask[tb != nullptr ? bl : 0];
    const unsigned n = nl + nd;
    unsigned last = 0;
    for (unsigned i = 0; i < n;) {
        need(ds, b, k, static_cast<unsigned>(bl) + 7);
        const huft_entry *t = tbl + (b & mb);
        if (t->exop == EXOP_BAD) {
            // Only a code-length code of one 1-bit code has a word no symbol owns.
            huft_free(tb);
            return 1;
        }
        drop(b, k, t->bits);
        const unsigned sym = t->base;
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
        if (i + rep > n) {
            huft_free(tb);
            return 1;
        }
        while (rep-- > 0)
            ll[i++] = val;
    }
    huft_free(tb);
    ds.bb = b;
    ds.bk = k;

    huft_entry *tl;
    int lb = lbits;
    r = huft_build(ll, nl, 257, format<D64>::lens, format<D64>::lext, &tl, &lb, nullptr);
    if (r != 0) {
        if (r == 1) {
            if (!ds.qflag)
                ds.msg->err("(incomplete l-tree)  ");
            huft_free(tl);
        }
        return r;
    }
    huft_entry *td;
    int db = dbits;
    r = huft_build(ll + nl, nd, 0, format<D64>::dist, format<D64>::dext, &td, &db, nullptr);
    if (r == 1) {
        if (!ds.qflag)
            ds.msg->err("(incomplete d-tree)  ");
    } else if (r != 0) {
        huft_free(tl);
        return r;
    }

    r = inflate_codes<D64>(ds, tl, td, lb, db);
    huft_free(tl);
    huft_free(td);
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

}  // namespace

int inflate(decode_state &ds)
{
    // A distance may reach before the member's first byte: it copies zeros,
    // never what an earlier member (perhaps a decrypted one) left behind.
    std::memset(window32, 0, WSIZE);
    ds.wp = 0;
    ds.bk = 0;
    ds.bb = 0;
    ds.dry = 0;
    int last;
    do {
        const int r = inflate_block<false>(ds, &last);
        if (r != 0)
            return r;
    } while (!last);
    hand_out(ds, ds.wp);
    return 0;
}

int inflate64(decode_state &ds)
{
    written64 = 0;
    ds.wp = 0;
    ds.bk = 0;
    ds.bb = 0;
    ds.dry = 0;
    int last;
    do {
        const int r = inflate_block<true>(ds, &last);
        if (r != 0)
            return r;
    } while (!last);
    const unsigned from = ds.wp & ~(WSIZE - 1);
    flush(ds, window64 + from, ds.wp - from);
    return 0;
}

int inflate_free()
{
    if (fixed_tl != nullptr) {
        huft_free(fixed_td);
        huft_free(fixed_tl);
        fixed_tl = nullptr;
        fixed_td = nullptr;
    }
    if (fixed_tl64 != nullptr) {
        huft_free(fixed_td64);
        huft_free(fixed_tl64);
        fixed_tl64 = nullptr;
        fixed_td64 = nullptr;
    }
    return 0;
}

}  // namespace reference_inflate
