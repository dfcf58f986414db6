// The implode decoder (method 6): a sliding dictionary of 4 or 8 KB with
// matches and literals coded by two or three Shannon-Fano trees.
#include <array>
#include <bit>
#include <cstring>

#include "decode/legacy.h"

namespace {

// The sliding dictionary, of the larger kind's 8 KB inside one piece of
// output.
struct implode_memory final : decoder_memory {
    static constexpr decoder_kind kind = decoder_kind::implode;
    uint8_t slide[WSIZE];
};

// Past the end of the data (or of the file) the bit buffer reads as 1 bits,
// which decode as a run of literals.  Once this many fetches have found no
// byte, the member is ended at the next window hand-out instead of being
// decoded to an uncompressed size that a damaged header may have made
// gigabytes long; the size check then reports the mismatch as usual.
constexpr long PAST_END_LIMIT = 65536;

template <int Add>
constexpr std::array<uint16_t, 64> linear(unsigned step)
{
    std::array<uint16_t, 64> t{};
    for (unsigned i = 0; i < 64; ++i)
        t[i] = static_cast<uint16_t>(step * i + Add);
    return t;
}

// Length bases for a minimum match of 2 (no literal tree) or 3.
constexpr std::array<uint16_t, 64> cplen2 = linear<2>(1);
constexpr std::array<uint16_t, 64> cplen3 = linear<3>(1);
// The last length symbol is followed by an 8-bit addition.
constexpr std::array<uint16_t, 64> extra = [] {
    std::array<uint16_t, 64> t{};
    t[63] = 8;
    return t;
}();
// Distance bases above the raw low bits: 6 of them for 4 KB, 7 for 8 KB.
constexpr std::array<uint16_t, 64> cpdist4 = linear<1>(64);
constexpr std::array<uint16_t, 64> cpdist8 = linear<1>(128);
static_assert(cplen3[63] == 66 && cpdist4[63] == 4033 && cpdist8[63] == 8065);

// Reads one tree description: a count byte, then bytes that each give a
// code length (low nibble + 1) for a run of symbols (high nibble + 1).
int get_tree(decode_state &ds, unsigned *lengths, unsigned count)
{
    // A count byte of -1 (no data) makes 0, which wraps to a run without
    // limit: it ends when the lengths overflow count.
    unsigned bytes = static_cast<unsigned>(fetch_byte(ds) + 1);
    unsigned k = 0;
    do {
        int b = fetch_byte(ds);
        unsigned len = static_cast<unsigned>(b & 15) + 1;
        unsigned rep = (static_cast<unsigned>(b & 240) >> 4) + 1;
        if (k + rep > count)
            return 4;
        for (unsigned i = 0; i < rep; ++i)
            lengths[k++] = len;
    } while (--bytes);
    return k != count ? 4 : 0;
}

// The accumulator: bits least significant first, ones past the data's end.
// While 8 of the member's bytes sit in the input buffer, a refill is one
// load through a local input pointer (the bytes beyond those counted are
// real data too, ORed in again at the same place later); otherwise bytes
// come one at a time through fetch_byte, only as far as n bits need, so
// that csize counts exactly the fetches past the end.
#define NEEDBITS(n)                                                        \
    do {                                                                   \
        if (k < static_cast<unsigned>(n)) {                                \
            if (in_end - in >= 8) {                                        \
                uint64_t x_;                                               \
                std::memcpy(&x_, in, 8);                                   \
                if constexpr (std::endian::native == std::endian::big)     \
                    x_ = __builtin_bswap64(x_);                            \
                b |= x_ << k;                                              \
                unsigned take_ = (63 - k) >> 3;                            \
                in += take_;                                               \
                k += take_ << 3;                                           \
            } else {                                                       \
                store_input();                                             \
                do {                                                       \
                    int c_ = fetch_byte(ds);                               \
                    dry += c_ < 0;                                         \
                    b |= static_cast<uint64_t>(static_cast<int64_t>(c_)) << k; \
                    k += 8;                                                \
                } while (k < static_cast<unsigned>(n));                    \
                load_input();                                              \
            }                                                              \
        }                                                                  \
    } while (0)
#define DUMPBITS(n)     \
    do {                \
        b >>= (n);      \
        k -= (n);       \
    } while (0)

// One symbol of a tree; the code words are stored complemented.
#define DECODE(t, root, mask)                                              \
    do {                                                                   \
        NEEDBITS(bits_of_##root);                                          \
        t = root + ((~b) & mask);                                          \
        while (t->exop > 16) {                                             \
            if (t->exop == 99)                                             \
                goto invalid;                                              \
            DUMPBITS(t->bits);                                             \
            unsigned x_ = t->exop - 16u;                                   \
            NEEDBITS(x_);                                                  \
            t = t->next + ((~b) & mask_bits[x_]);                          \
        }                                                                  \
        DUMPBITS(t->bits);                                                 \
    } while (0)

// The decoding loop of all four variants: Lit says whether literals are
// coded with a tree, Big whether the dictionary is 8 KB (7 raw distance
// bits) or 4 KB (6).  The length bases were chosen when the tree was built.
template <bool Lit, bool Big>
int explode_loop(decode_state &ds, const huft_entry *tl, const huft_entry *tlen,
                 const huft_entry *td, int bl, int blen, int bd)
{
    constexpr unsigned dbits = Big ? 7 : 6;
    uint8_t *const slide = memory_made<implode_memory>(ds).slide;
    byte_source &input = *ds.in;
    [[maybe_unused]] const unsigned bits_of_tl = static_cast<unsigned>(bl);
    const unsigned bits_of_tlen = static_cast<unsigned>(blen);
    const unsigned bits_of_td = static_cast<unsigned>(bd);
    [[maybe_unused]] const unsigned ml = mask_bits[bl];
    const unsigned mlen = mask_bits[blen];
    const unsigned md = mask_bits[bd];

    uint64_t b = 0;
    unsigned k = 0;
    long dry = 0;       // fetches that found no byte
    unsigned w = 0;
    bool unwrapped = true;
    long s = ds.ucsize;
    const huft_entry *t;

    // The member's bytes in the input buffer, taken through a local pointer.
    const uint8_t *in;
    const uint8_t *in_end;
    auto load_input = [&] {
        in = input.inptr;
        long a = ds.csize < input.incnt ? ds.csize : input.incnt;
        in_end = in + (a > 0 ? a : 0);
    };
    auto store_input = [&] {
        long used = in - input.inptr;
        input.inptr += used;
        input.incnt -= static_cast<int>(used);
        ds.csize -= used;
    };
    load_input();

    while (s > 0) {
        NEEDBITS(1);
        unsigned lit = b & 1;
        DUMPBITS(1);
        if (lit) {
            --s;
            if constexpr (Lit) {
                DECODE(t, tl, ml);
                slide[w++] = static_cast<uint8_t>(t->base);
            } else {
                NEEDBITS(8);
                slide[w++] = static_cast<uint8_t>(b);
                DUMPBITS(8);
            }
            if (w == WSIZE) {
                flush(ds, slide, WSIZE);
                w = 0;
                unwrapped = false;
                if (dry > PAST_END_LIMIT || ds.out_overrun)
                    break;
            }
        } else {
            NEEDBITS(dbits);
            unsigned low = b & mask_bits[dbits];
            DUMPBITS(dbits);
            DECODE(t, td, md);
            unsigned d = w - low - t->base;
            DECODE(t, tlen, mlen);
            unsigned n = t->base;
            if (t->exop) {
                NEEDBITS(8);
                n += b & 0xFF;
                DUMPBITS(8);
            }
            s -= n;
            copy_match(slide, WSIZE, w, d, n, unwrapped, [&] {
                flush(ds, slide, WSIZE);
                w = 0;
                unwrapped = false;
            });
            if (ds.out_overrun || (w == 0 && dry > PAST_END_LIMIT))
                break;
        }
    }

    store_input();
    flush(ds, slide, w);
    {
        long left = ds.csize + static_cast<long>(k >> 3);
        if (left != 0) {
            ds.used_csize = static_cast<long>(ds.lrec.compressed_size) - left;
            return 5;
        }
    }
    return 0;

invalid:
    // Only full windows have been handed out.
    store_input();
    return 1;
}

#undef DECODE
#undef DUMPBITS
#undef NEEDBITS

int explode_lit8(decode_state &ds, huft_entry *tb, huft_entry *tl, huft_entry *td, int bb, int bl,
                int bd)
{
    return explode_loop<true, true>(ds, tb, tl, td, bb, bl, bd);
}

int explode_lit4(decode_state &ds, huft_entry *tb, huft_entry *tl, huft_entry *td, int bb, int bl,
                int bd)
{
    return explode_loop<true, false>(ds, tb, tl, td, bb, bl, bd);
}

int explode_nolit8(decode_state &ds, huft_entry *tl, huft_entry *td, int bl, int bd)
{
    return explode_loop<false, true>(ds, nullptr, tl, td, 0, bl, bd);
}

int explode_nolit4(decode_state &ds, huft_entry *tl, huft_entry *td, int bl, int bd)
{
    return explode_loop<false, false>(ds, nullptr, tl, td, 0, bl, bd);
}

}  // namespace

int explode(decode_state &ds)
{
    unsigned l[256];    // code lengths of the tree being read
    huft_entry *tb = nullptr;   // literal tree
    huft_entry *tl = nullptr;   // length tree
    huft_entry *td = nullptr;   // distance tree
    int bb = 9;
    int bl = 7;
    int bd = ds.csize > 200000L ? 8 : 7;
    const bool lit_tree = (ds.lrec.flags & 4) != 0;
    const bool big = (ds.lrec.flags & 2) != 0;
    int r;

    if (!memory_for<implode_memory>(ds))
        return 3;
    // huft_build leaves nothing to free on an over-subscribed code or a
    // failed allocation; an incomplete code's tables are built and refused.
    auto build = [&](unsigned count, unsigned simple, const uint16_t *bases,
                     huft_entry **root, int *bits) {
        int rb = huft_build(l, count, simple, bases, extra.data(), root, bits, nullptr);
        if (rb == 1)
            huft_free(*root);
        if (rb != 0)
            *root = nullptr;
        return rb;
    };

    if (lit_tree) {
        if ((r = get_tree(ds, l, 256)) != 0)
            return r;
        r = huft_build(l, 256, 256, nullptr, nullptr, &tb, &bb, nullptr);
        if (r == 1)
            huft_free(tb);
        if (r != 0)
            return r;
    }
    if ((r = get_tree(ds, l, 64)) == 0)
        r = build(64, 0, lit_tree ? cplen3.data() : cplen2.data(), &tl, &bl);
    if (r == 0 && (r = get_tree(ds, l, 64)) == 0)
        r = build(64, 0, big ? cpdist8.data() : cpdist4.data(), &td, &bd);
    if (r == 0) {
        if (lit_tree)
            r = big ? explode_lit8(ds, tb, tl, td, bb, bl, bd)
                    : explode_lit4(ds, tb, tl, td, bb, bl, bd);
        else
            r = big ? explode_nolit8(ds, tl, td, bl, bd) : explode_nolit4(ds, tl, td, bl, bd);
    }
    huft_free(td);
    huft_free(tl);
    huft_free(tb);
    return r;
}
