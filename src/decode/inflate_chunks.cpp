// The chunked decoding of one large deflated member (see inflate_chunks.h).
//
// A chunk decoded without its history writes wide symbols: 0..255 are
// bytes, 256 + j stands for byte j of the 32 KiB (Deflate64: 64 KiB) before
// the chunk's first byte.  Once a whole window of output holds no stand-in,
// no later byte can refer to one, and the chunk goes on in plain bytes.
// The driver takes the chunks in order: it checks that each starts where
// the last ended, puts the bytes in for the stand-ins and hands the output
// on; any other case is decoded by the driver from the last confirmed
// block start with the true history, and anything that decoder does not
// accept as the serial one would makes the serial decoder take over.
#include "decode/inflate_chunks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/crc32.h"
#include "decode/decode.h"
#include "decode/decode_system.h"
#include "decode/deflate_codes.h"
#include "decode/inflate_fast.h"

namespace chunked_inflate {

namespace {

// -1 until the environment is read.
std::atomic<long> forced{-1};

}  // namespace

long forced_chunk_bytes()
{
    long n = forced.load(std::memory_order_relaxed);
    if (n < 0) {
        const char *v = std::getenv("QELVO_CHUNK_BYTES");
        n = v ? std::strtol(v, nullptr, 10) : 0;
        if (n < 0)
            n = 0;
        long unset = -1;
        forced.compare_exchange_strong(unset, n, std::memory_order_relaxed);
        n = forced.load(std::memory_order_relaxed);
    }
    return n;
}

void force_chunk_bytes(long n)
{
    forced.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

namespace {

// The CRC-32 polynomial, reflected: bit 31 is x^0.
constexpr uint32_t POLY = 0xEDB88320u;

// a * b modulo the polynomial, both reflected.
uint32_t mul_mod(uint32_t a, uint32_t b)
{
    uint32_t p = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m)
            p ^= b;
        b = (b & 1) ? (b >> 1) ^ POLY : b >> 1;
    }
    return p;
}

// x^(2^k) modulo the polynomial, k = 0..63.
struct power_table {
    uint32_t p[64];
    power_table()
    {
        p[0] = 1u << 30;    // x^1
        for (int k = 1; k < 64; ++k)
            p[k] = mul_mod(p[k - 1], p[k - 1]);
    }
};

}  // namespace

uint32_t crc32_join(uint32_t after_a, uint32_t b_from_zero, uint64_t n)
{
    // Shifting a register through n zero bytes multiplies it by x^(8n);
    // the register is linear in its start, so B's own part adds on.
    static const power_table powers;
    uint32_t x = 1u << 31;      // x^0
    const uint64_t bits = n * 8;
    for (int k = 0; k < 64; ++k)
        if ((bits >> k) & 1)
            x = mul_mod(x, powers.p[k]);
    return mul_mod(x, after_a) ^ b_from_zero;
}

namespace {

using namespace fast_inflate;

using namespace deflate_codes;

template <bool D64>
struct format {
    static constexpr unsigned window = D64 ? 65536 : 32768;
    // The longest match.
    static constexpr unsigned longest = D64 ? 65538 : 258;
    using wide = std::conditional_t<D64, uint32_t, uint16_t>;
    static constexpr const uint16_t *lens = D64 ? cplens64 : cplens;
    static constexpr const uint16_t *lext = D64 ? cplext64 : cplext;
    static constexpr const uint16_t *dist = D64 ? cpdist64 : cpdist;
    static constexpr const uint16_t *dext = D64 ? cpdext64 : cpdext;
    static constexpr unsigned fixed_dists = D64 ? 32 : 30;
};
static_assert(format<false>::window + 256 <= 65536);

// Room a copy may write past its end.
constexpr size_t SLACK = 64;

// Bits of the member's compressed data, least significant first.  Past the
// end it gives 0 bits; a decoding that took any of them is refused.
struct bit_input {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;     // next byte to load; may pass size
    uint64_t b = 0;
    unsigned k = 0;

    void seek(uint64_t bit)
    {
        pos = static_cast<size_t>(bit >> 3);
        b = 0;
        k = 0;
        refill();
        drop(static_cast<unsigned>(bit & 7));
    }
    uint64_t position() const { return uint64_t{pos} * 8 - k; }
    bool overrun() const { return position() > uint64_t{size} * 8; }
    // At least 56 valid bits.
    void refill()
    {
        if (pos + 8 <= size) {
            b |= load64le(data + pos) << k;
            pos += (63 - k) >> 3;
            k |= 56;
            return;
        }
        while (k <= 56) {
            const uint64_t c = pos < size ? data[pos] : 0;
            b |= c << k;
            ++pos;
            k += 8;
        }
    }
    void need(unsigned n)
    {
        if (k < n)
            refill();
    }
    void drop(unsigned n)
    {
        b >>= n;
        k -= n;
    }
    unsigned take(unsigned n)
    {
        need(n);
        const unsigned x = static_cast<unsigned>(b & ((uint64_t{1} << n) - 1));
        drop(n);
        return x;
    }
};

// The n bits at bit position bit (n at most 56), 0 bits past the end.
inline uint64_t peek_bits(const uint8_t *data, size_t size, uint64_t bit, unsigned n)
{
    const size_t at = static_cast<size_t>(bit >> 3);
    uint64_t x;
    if (at + 8 <= size) {
        x = load64le(data + at);
    } else {
        x = 0;
        for (size_t i = 0; i < 8 && at + i < size; ++i)
            x |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    }
    return (x >> (bit & 7)) & ((uint64_t{1} << n) - 1);
}

}  // namespace

// Whether a block plausibly starts at bit: a dynamic block whose header
// counts are those an encoder writes and whose code-length code is
// complete, or a stored block whose padding is zero and whose length has
// its complement after it.  Fixed blocks are not looked for: their three
// header bits say nothing, and what follows them decodes as almost
// anything.  Final blocks are not looked for either: a stream has one.  A
// block missed here is found by the chunk before, decoding on.  Deflate64
// has 32 distance codes, and its encoders write all of them.
bool plausible_start(const uint8_t *data, size_t size, uint64_t bit, bool deflate64)
{
    const uint64_t h = peek_bits(data, size, bit, 17);
    if ((h & 1) != 0)
        return false;
    const unsigned type = static_cast<unsigned>(h >> 1) & 3;
    if (type == 2) {
        if (((h >> 3) & 31) > 29 || (!deflate64 && ((h >> 8) & 31) > 29))
            return false;
        const unsigned nb = 4 + static_cast<unsigned>((h >> 13) & 15);
        const uint64_t lengths = peek_bits(data, size, bit + 17, 3 * nb);
        unsigned space = 0;     // in units of 2^-7
        for (unsigned i = 0; i < nb; ++i) {
            const unsigned L = static_cast<unsigned>(lengths >> (3 * i)) & 7;
            if (L != 0)
                space += 128u >> L;
        }
        return space == 128;
    }
    if (type == 0) {
        const uint64_t after = bit + 3;
        const unsigned pad = static_cast<unsigned>((8 - (after & 7)) & 7);
        if (peek_bits(data, size, after, pad) != 0)
            return false;
        const uint64_t lens = peek_bits(data, size, after + pad, 32);
        return (lens & 0xffff) == (~(lens >> 16) & 0xffff);
    }
    return false;
}

namespace {

// The space four code lengths of the code-length code take (3 bits each,
// the first lowest), in units of 2^-7.
struct precode_space {
    uint16_t s[4096] = {};
    constexpr precode_space()
    {
        for (unsigned x = 0; x < 4096; ++x)
            for (unsigned i = 0; i < 4; ++i) {
                const unsigned L = (x >> (3 * i)) & 7;
                if (L != 0)
                    s[x] += static_cast<uint16_t>(128u >> L);
            }
    }
};
inline constexpr precode_space precode4{};

}  // namespace

// The first bit from `bit` on, and before end, where plausible_start holds;
// end when there is none.  Positions go 32 at a time: masks over a word
// of the data mark those whose first 13 bits a dynamic header may have (a
// few in a hundred), and those before a stored block's length: the bytes
// whose next two bytes complement them, seen a byte at a time, with the
// zero bits before them.  Only a dynamic header's code-length code is
// summed, four lengths a lookup.
uint64_t next_start(const uint8_t *data, size_t size, uint64_t bit, uint64_t end, bool deflate64)
{
    const uint64_t any_dists = deflate64 ? ~uint64_t{0} : 0;
    while (bit < end) {
        const size_t p = static_cast<size_t>(bit >> 3);
        if (p + 16 > size)
            break;
        const uint64_t base = uint64_t{p} * 8;
        const uint64_t v = load64le(data + p);
        // Final clear, type 2, neither count field 30 or 31 (in Deflate64
        // the distance count's may be).
        uint64_t dyn = ~v & ~(v >> 1) & (v >> 2) & ~((v >> 4) & (v >> 5) & (v >> 6) & (v >> 7)) &
                       (any_dists | ~((v >> 9) & (v >> 10) & (v >> 11) & (v >> 12)));
        uint64_t stored = 0;
        for (unsigned q = 1; q <= 5; ++q) {
            const uint32_t lens = static_cast<uint32_t>(load64le(data + p + q));
            if (((lens ^ (lens >> 16)) & 0xffff) != 0xffff)
                continue;
            // Three header bits and the padding, all zero, end at the
            // length: the run of zeros before it holds the starts.
            const unsigned at = 8 * q;
            const uint64_t below = v & ((uint64_t{1} << at) - 1);
            const unsigned top = below ? 64 - static_cast<unsigned>(std::countl_zero(below)) : 0;
            const unsigned first = at > 10 ? std::max(top, at - 10) : top;
            if (first + 3 <= at)
                stored |= ((uint64_t{1} << (at - 2 - first)) - 1) << first;
        }
        uint64_t window = 0xffffffffull & ~((uint64_t{1} << (bit - base)) - 1);
        if (end - base < 32)
            window &= (uint64_t{1} << (end - base)) - 1;
        dyn &= window;
        stored &= window;
        uint64_t m = dyn | stored;
        while (m != 0) {
            const unsigned r = static_cast<unsigned>(std::countr_zero(m));
            m &= m - 1;
            if ((stored >> r) & 1)
                return base + r;
            const uint64_t x = v >> r;
            const unsigned nb = 4 + static_cast<unsigned>((x >> 13) & 15);
            const uint64_t lengths_at = base + r + 17;
            uint64_t y = load64le(data + (lengths_at >> 3)) >> (lengths_at & 7);
            y &= (uint64_t{1} << (3 * nb)) - 1;
            const unsigned space = precode4.s[y & 4095] + precode4.s[(y >> 12) & 4095] +
                                   precode4.s[(y >> 24) & 4095] + precode4.s[(y >> 36) & 4095] +
                                   precode4.s[y >> 48];
            if (space == 128)
                return base + r;
        }
        bit = base + 32;
    }
    for (; bit < end; ++bit)
        if (plausible_start(data, size, bit, deflate64))
            return bit;
    return end;
}

namespace {

enum class outcome {
    boundary,       // stopped at a block start at or past the stop bit
    stream_end,     // the final block ended
    clean,          // a whole window without stand-ins: go on in bytes
    bad,            // not a stream the serial decoder takes the same way
    too_large,      // the output bound was reached
};

// Where a decoding writes: a buffer of cap symbols.  In bytes, the buffer
// starts with the window's history; a decoding in order hands out what it
// has (all but the history) when the buffer fills.
//
// A chunk's output may grow past cap, up to limit, as far as the member's
// memory budget lets it (more, when set): p starts base bytes into a
// region whose first charged bytes it may write.
struct region_grant;
template <class Sym>
struct output {
    Sym *p = nullptr;
    size_t pos = 0;
    size_t cap = 0;
    region_grant *more = nullptr;
    size_t base = 0;
    size_t limit = 0;
};

// A region and the bytes of it charged to the member's budget: the most
// of it that may be resident.  Growing it takes from the budget, or fails.
struct region_grant {
    void *p = nullptr;
    size_t charge = 0;
    std::atomic<size_t> *held = nullptr;
    size_t budget = 0;
    size_t region_bytes = 0;
    // Once the budget has said no, the output stays within what it has:
    // asking on every symbol near its end would cost more than the chunk.
    bool refused = false;

    // Bytes of the region from its start that may be written: n or more.
    bool cover(size_t n);
    template <class Sym>
    void set_cap(output<Sym> &o) const
    {
        const size_t have = charge > o.base ? (charge - o.base) / sizeof(Sym) : 0;
        o.cap = std::min(o.limit, have);
    }
};

// What a decoding in order does with bytes it has finished.
struct byte_taker {
    virtual ~byte_taker() = default;
    virtual bool take(const uint8_t *p, size_t n) = 0;    // false: stop
};

struct tables {
    lit_table lit;
    dist_table dist;
};

// The fixed codes, built once.
struct fixed_codes {
    tables t32, t64;
    fixed_codes()
    {
        unsigned l[288];
        for (unsigned s = 0; s < 288; ++s)
            l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        build_lit(t32.lit, l, 288, cplens, cplext);
        build_lit(t64.lit, l, 288, cplens64, cplext64);
        for (unsigned s = 0; s < 32; ++s)
            l[s] = 5;
        build_dist(t32.dist, l, 30, cpdist, cpdext);
        build_dist(t64.dist, l, 32, cpdist64, cpdext64);
    }
};

const fixed_codes &fixed()
{
    static const fixed_codes f;
    return f;
}

// One decoding run: from a bit position to the first block start at or
// past stop_bit, or the stream's end.
template <bool D64>
class decoder {
public:
    using F = format<D64>;
    using wide = typename F::wide;
    static constexpr unsigned W = F::window;

    decoder(const uint8_t *data, size_t size) : tabs_(new tables)
    {
        in_.data = data;
        in_.size = size;
    }

    // Where the last run stopped.
    uint64_t end_bit = 0;
    // In bytes: the buffer's first `unreal` bytes come before the member's
    // first byte, and a distance that reaches them is refused (Deflate64;
    // deflate copies the zeros there).
    size_t unreal = 0;
    // The earliest byte of the window before the last run in stand-ins
    // that a stand-in stands for (W: none).
    long deepest() const { return deepest_; }
    // When the last run's first block was stored: the byte where its length
    // is, else NOT_STORED.
    static constexpr uint64_t NOT_STORED = ~uint64_t{0};
    uint64_t first_stored_at = NOT_STORED;

    // In stand-ins from bit: stops at outcome::clean once a window's worth
    // of output holds none.
    outcome run_wide(uint64_t bit, uint64_t stop_bit, output<wide> &o)
    {
        in_.seek(bit);
        last_stand_in_ = 0;
        deepest_ = W;
        return blocks<wide>(stop_bit, o, nullptr, true);
    }
    // In bytes, the buffer holding the window's history before o.pos.
    outcome run_bytes(uint64_t stop_bit, output<uint8_t> &o, byte_taker *taker)
    {
        return blocks<uint8_t>(stop_bit, o, taker, false);
    }
    outcome run_bytes_from(uint64_t bit, uint64_t stop_bit, output<uint8_t> &o,
                           byte_taker *taker)
    {
        in_.seek(bit);
        return run_bytes(stop_bit, o, taker);
    }

private:
    bit_input in_;
    std::unique_ptr<tables> tabs_;
    size_t last_stand_in_ = 0;      // one past the last stand-in written
    long deepest_ = W;              // the earliest window byte a stand-in stands for
    size_t handed_ = 0;             // bytes a run in order has handed out before o.pos

    template <class Sym>
    outcome blocks(uint64_t stop_bit, output<Sym> &o, byte_taker *taker, bool wide_run)
    {
        bool first = true;
        first_stored_at = NOT_STORED;
        for (;;) {
            const uint64_t here = in_.position();
            if (in_.overrun())
                return outcome::bad;
            if (!first && here >= stop_bit) {
                end_bit = here;
                return outcome::boundary;
            }
            if (wide_run && !first && o.pos >= W && last_stand_in_ + W <= o.pos) {
                end_bit = here;
                return outcome::clean;
            }
            in_.need(3);
            const bool last = in_.b & 1;
            const unsigned type = static_cast<unsigned>(in_.b >> 1) & 3;
            in_.drop(3);
            outcome r;
            if (type == 0 && first)
                first_stored_at = (in_.position() + 7) / 8;
            first = false;
            if (type == 0)
                r = stored(o, taker);
            else if (type == 1)
                r = codes(o, taker, D64 ? fixed().t64 : fixed().t32);
            else if (type == 2)
                r = dynamic(o, taker);
            else
                r = outcome::bad;
            if (r != outcome::boundary)
                return r;
            if (last) {
                if (in_.overrun())
                    return outcome::bad;
                end_bit = in_.position();
                return outcome::stream_end;
            }
        }
    }

    // Makes room for n more symbols; false when the run must stop (the
    // bound, or input taken past the end).
    template <class Sym>
    bool room(output<Sym> &o, size_t n, byte_taker *taker, outcome &why)
    {
        if (o.pos + n + SLACK <= o.cap)
            return true;
        if (in_.overrun()) {
            why = outcome::bad;
            return false;
        }
        if constexpr (std::is_same_v<Sym, uint8_t>) {
            if (taker && o.pos > W) {
                // Hand out all but the history, which moves to the front.
                if (!taker->take(o.p + W, o.pos - W)) {
                    why = outcome::bad;
                    return false;
                }
                std::memmove(o.p, o.p + o.pos - W, W);
                unreal = unreal > o.pos - W ? unreal - (o.pos - W) : 0;
                o.pos = W;
                if (o.pos + n + SLACK <= o.cap)
                    return true;
            }
        }
        if (o.more && o.pos + n + SLACK <= o.limit &&
            o.more->cover(o.base + (o.pos + n + SLACK) * sizeof(Sym))) {
            o.more->set_cap(o);
            return true;
        }
        why = outcome::too_large;
        return false;
    }

    template <class Sym>
    outcome stored(output<Sym> &o, byte_taker *taker)
    {
        in_.drop(in_.k & 7);
        const unsigned n = in_.take(16);
        const unsigned c = in_.take(16);
        if (n != (~c & 0xffff))
            return outcome::bad;
        outcome why = outcome::bad;
        if (!room(o, n, taker, why))
            return why;
        // Whole bytes still in the accumulator, then straight from the data.
        unsigned left = n;
        while (left != 0 && in_.k != 0) {
            o.p[o.pos++] = static_cast<uint8_t>(in_.b);
            in_.drop(8);
            --left;
        }
        if (left != 0) {
            if (in_.pos + left > in_.size)
                return outcome::bad;
            const uint8_t *src = in_.data + in_.pos;
            if constexpr (std::is_same_v<Sym, uint8_t>) {
                std::memcpy(o.p + o.pos, src, left);
            } else {
                for (unsigned i = 0; i < left; ++i)
                    o.p[o.pos + i] = src[i];
            }
            o.pos += left;
            in_.pos += left;
            in_.b = 0;
        }
        return outcome::boundary;
    }

    template <class Sym>
    outcome dynamic(output<Sym> &o, byte_taker *taker)
    {
        unsigned ll[288 + 32];
        in_.need(14);
        const unsigned nl = 257 + in_.take(5);
        const unsigned nd = 1 + in_.take(5);
        const unsigned nb = 4 + in_.take(4);
        unsigned j = 0;
        for (; j < nb; ++j)
            ll[border[j]] = in_.take(3);
        for (; j < 19; ++j)
            ll[border[j]] = 0;

        // The code-length code, accepted as the serial decoder accepts it.
        length_counts lc;
        count_lengths(lc, ll, 19);
        if (verdict(lc, 19) != 0)
            return outcome::bad;
        unsigned g = 7;
        while (g > 0 && lc.n[g] == 0)
            --g;
        struct cl_entry {
            uint8_t sym;
            uint8_t bits;
        };
        cl_entry tab[1u << 7];
        const unsigned size = 1u << g;
        for (unsigned i = 0; i < size; ++i)
            tab[i] = cl_entry{0, 0};
        {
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
                const unsigned rev = reverse_bits(next[L]++, L);
                for (unsigned i = rev; i < size; i += 1u << L)
                    tab[i] = cl_entry{static_cast<uint8_t>(s), static_cast<uint8_t>(L)};
            }
        }
        const unsigned mb = size - 1;
        const unsigned n = nl + nd;
        unsigned last = 0;
        for (unsigned i = 0; i < n;) {
            in_.need(g + 7);
            const cl_entry t = tab[in_.b & mb];
            if (t.bits == 0)
                return outcome::bad;
            in_.drop(t.bits);
            unsigned rep, val;
            if (t.sym < 16) {
                ll[i++] = last = t.sym;
                continue;
            } else if (t.sym == 16) {
                rep = 3 + in_.take(2);
                val = last;
            } else if (t.sym == 17) {
                rep = 3 + in_.take(3);
                val = last = 0;
            } else {
                rep = 11 + in_.take(7);
                val = last = 0;
            }
            if (i + rep > n)
                return outcome::bad;
            while (rep-- > 0)
                ll[i++] = val;
        }
        // An incomplete code has the serial decoder say so (and, for the
        // literal code, stop): left to it.
        length_counts lit_counts, dist_counts;
        count_lengths(lit_counts, ll, nl);
        count_lengths(dist_counts, ll + nl, nd);
        if (verdict(lit_counts, nl) != 0 || verdict(dist_counts, nd) != 0)
            return outcome::bad;
        build_lit(tabs_->lit, ll, nl, lit_counts, F::lens, F::lext);
        build_dist(tabs_->dist, ll + nl, nd, dist_counts, F::dist, F::dext);
        return codes(o, taker, *tabs_);
    }

    template <class Sym>
    outcome codes(output<Sym> &o, byte_taker *taker, const tables &t)
    {
        constexpr bool wide_out = !std::is_same_v<Sym, uint8_t>;
        // The bit input and the output position live in locals: the stores
        // into the output may alias the object's fields.
        uint64_t b = in_.b;
        unsigned k = in_.k;
        size_t ip = in_.pos;
        const uint8_t *const data = in_.data;
        const size_t fast_end = in_.size >= 8 ? in_.size - 8 : 0;
        Sym *p = o.p;
        size_t pos = o.pos;
        size_t room_end = o.cap > F::longest + SLACK ? o.cap - F::longest - SLACK : 0;
        size_t last_stand_in = last_stand_in_;
        auto save = [&] {
            in_.b = b;
            in_.k = k;
            in_.pos = ip;
            o.pos = pos;
            last_stand_in_ = last_stand_in;
        };
        auto load = [&] {
            b = in_.b;
            k = in_.k;
            ip = in_.pos;
            p = o.p;
            pos = o.pos;
            room_end = o.cap > F::longest + SLACK ? o.cap - F::longest - SLACK : 0;
        };
        auto refill = [&] {
            if (ip <= fast_end) {
                b |= load64le(data + ip) << k;
                ip += (63 - k) >> 3;
                k |= 56;
            } else {
                save();
                in_.refill();
                b = in_.b;
                k = in_.k;
                ip = in_.pos;
            }
        };
        auto drop = [&](unsigned n) {
            b >>= n;
            k -= n;
        };
        outcome why = outcome::bad;
        for (;;) {
            if constexpr (!wide_out) {
                // The fast loop, on a window that is the stretch of the
                // buffer ending at pos: it starts half-way and stops
                // before the end, so that no distance goes round it.
                constexpr unsigned half = F::window;
                constexpr size_t need_room = half + MAX_MATCH + OVERSHOOT + SLACK;
                if (pos + need_room > o.cap) {
                    save();
                    if (room(o, need_room, taker, why))
                        load();
                }
                const bool history_ok = unreal == 0 || pos - unreal >= half;
                if (pos + need_room <= o.cap && history_ok && ip + 4 * INPUT_SLACK < in_.size) {
                    fast_inflate::state st{data + ip, data + in_.size, b, k, p + pos - half,
                                           half, 2 * half, 0};
                    st.older = unreal ? static_cast<unsigned>(pos - unreal - half) : half;
                    const status r = D64 ? run64(st, t.lit, t.dist) : run(st, t.lit, t.dist);
                    ip = static_cast<size_t>(st.in - data);
                    b = st.bitbuf;
                    k = st.bitcount;
                    pos += st.wpos - half;
                    if (r == END_OF_BLOCK) {
                        save();
                        return outcome::boundary;
                    }
                    if (r == BAD_CODE) {
                        save();
                        return outcome::bad;
                    }
                    if (D64 && r == LONG_MATCH) {
                        // Copied here, byte by byte: its source may run into it.
                        const unsigned n = st.match_len;
                        const unsigned d = st.match_dist;
                        save();
                        if (!room(o, n, taker, why))
                            return why;
                        load();
                        for (unsigned i = 0; i < n; ++i)
                            p[pos + i] = p[pos - d + i];
                        pos += n;
                        continue;
                    }
                }
            }
            if constexpr (wide_out) {
                // The common symbols in a loop of their own while the input
                // has 8 bytes for every refill and the output room for any
                // match; anything else is left to the careful steps below,
                // the symbol not yet taken.  As in the bytes' fast loop, a
                // refill gives three literals' bits, and the next entry is
                // looked up before a match's copy.
                const size_t ip_stop = in_.size > 40 ? in_.size - 40 : 0;
                const uint32_t *const lt = t.lit.e;
                const uint32_t *const dt = t.dist.e;
                constexpr uint64_t HIGH = sizeof(Sym) == 2 ? 0xFF00FF00FF00FF00ull
                                                           : 0xFFFFFF00FFFFFF00ull;
                auto fill = [&] {
                    b |= load64le(data + ip) << k;
                    ip += (63 - k) >> 3;
                    k |= 56;
                };
                if (pos <= room_end && ip <= ip_stop) {
                    fill();
                    uint32_t e = lt[b & ((1u << LIT_ROOT) - 1)];
                    while (pos <= room_end && ip <= ip_stop) {
                        if (e & LITERAL) {
                            p[pos++] = static_cast<Sym>(e >> 16);
                            drop(e & 0xff);
                            e = lt[b & ((1u << LIT_ROOT) - 1)];
                            if (e & LITERAL) {
                                p[pos++] = static_cast<Sym>(e >> 16);
                                drop(e & 0xff);
                                e = lt[b & ((1u << LIT_ROOT) - 1)];
                                if (e & LITERAL) {
                                    p[pos++] = static_cast<Sym>(e >> 16);
                                    drop(e & 0xff);
                                    fill();
                                    e = lt[b & ((1u << LIT_ROOT) - 1)];
                                    continue;
                                }
                            }
                            fill();
                        }
                        if (e & (LINK | END_BLOCK | INVALID)) {
                            e = lookup(lt, LIT_ROOT, b);
                            if (e & LITERAL) {
                                p[pos++] = static_cast<Sym>(e >> 16);
                                drop(e & 0xff);
                                fill();
                                e = lt[b & ((1u << LIT_ROOT) - 1)];
                                continue;
                            }
                            if (e & (END_BLOCK | INVALID))
                                break;
                        }
                        const unsigned len = (e >> 16) + extra_value(e, b);
                        const uint32_t de = lookup(dt, DIST_ROOT, b >> (e & 0xff));
                        if ((de & INVALID) || (D64 && k - (e & 0xff) < 29))
                            break;
                        drop(e & 0xff);
                        const unsigned d = (de >> 16) + extra_value(de, b);
                        drop(de & 0xff);
                        fill();
                        e = lt[b & ((1u << LIT_ROOT) - 1)];
                        Sym *dst = p + pos;
                        if (d > pos) {
                            if (unreal) {
                                save();
                                return outcome::bad;
                            }
                            const long from = static_cast<long>(pos) - static_cast<long>(d);
                            if (from + static_cast<long>(W) < deepest_)
                                deepest_ = from + static_cast<long>(W);
                            for (unsigned i = 0; i < len; ++i) {
                                const long s = from + static_cast<long>(i);
                                dst[i] = s < 0 ? static_cast<Sym>(256 + W + s) : p[s];
                            }
                            last_stand_in = pos + len;
                        } else if (d >= 16) {
                            // Sixteen symbols a step, each read final; the
                            // bits above a byte's show a stand-in (perhaps
                            // one just past the match, which only keeps
                            // stand-in mode longer).
                            const Sym *src = dst - d;
                            uint64_t high = 0;
                            for (unsigned i = 0; i < len; i += 16) {
                                uint64_t x[2 * sizeof(Sym)];
                                std::memcpy(x, src + i, sizeof x);
                                std::memcpy(dst + i, x, sizeof x);
                                for (uint64_t v : x)
                                    high |= v;
                            }
                            if (high & HIGH)
                                last_stand_in = pos + len;
                        } else if (d >= 8) {
                            const Sym *src = dst - d;
                            uint64_t high = 0;
                            for (unsigned i = 0; i < len; i += 8) {
                                uint64_t x[sizeof(Sym)];
                                std::memcpy(x, src + i, sizeof x);
                                std::memcpy(dst + i, x, sizeof x);
                                for (uint64_t v : x)
                                    high |= v;
                            }
                            if (high & HIGH)
                                last_stand_in = pos + len;
                        } else {
                            const Sym *src = dst - d;
                            unsigned all = 0;
                            for (unsigned i = 0; i < len; ++i) {
                                dst[i] = src[i];
                                all |= dst[i];
                            }
                            if (all >= 256)
                                last_stand_in = pos + len;
                        }
                        pos += len;
                    }
                }
            }
            if (pos > room_end) {
                save();
                if (!room(o, F::longest, taker, why))
                    return why;
                load();
            }
            if (k < 48)
                refill();
            uint32_t e = lookup(t.lit.e, LIT_ROOT, b);
            if (e & LITERAL) {
                p[pos++] = static_cast<Sym>(e >> 16);
                drop(e & 0xff);
                continue;
            }
            if (e & END_BLOCK) {
                drop(e & 0xff);
                save();
                return outcome::boundary;
            }
            if (e & INVALID) {
                save();
                return outcome::bad;
            }
            const unsigned len = (e >> 16) + extra_value(e, b);
            drop(e & 0xff);
            if (D64 && k < 29)
                refill();
            e = lookup(t.dist.e, DIST_ROOT, b);
            if (e & INVALID) {
                save();
                return outcome::bad;
            }
            const unsigned d = (e >> 16) + extra_value(e, b);
            drop(e & 0xff);
            Sym *dst = p + pos;
            if constexpr (wide_out) {
                if (d > pos) {
                    if (unreal) {
                        save();
                        return outcome::bad;
                    }
                    // Reaches before the chunk: stand-ins for the window's bytes.
                    const long from = static_cast<long>(pos) - static_cast<long>(d);
                    if (from + static_cast<long>(W) < deepest_)
                        deepest_ = from + static_cast<long>(W);
                    for (unsigned i = 0; i < len; ++i) {
                        const long s = from + static_cast<long>(i);
                        dst[i] = s < 0 ? static_cast<Sym>(256 + W + s) : p[s];
                    }
                    last_stand_in = pos + len;
                } else {
                    const Sym *src = dst - d;
                    if (d >= 8) {
                        // Eight symbols at a time: each read is final.
                        for (unsigned i = 0; i < len; i += 8)
                            std::memcpy(dst + i, src + i, 8 * sizeof(Sym));
                    } else {
                        for (unsigned i = 0; i < len; ++i)
                            dst[i] = src[i];
                    }
                    unsigned all = 0;
                    for (unsigned i = 0; i < len; ++i)
                        all |= dst[i];
                    if (all >= 256)
                        last_stand_in = pos + len;
                }
            } else {
                if (d > pos - unreal) {
                    save();
                    return outcome::bad;
                }
                const uint8_t *src = dst - d;
                if (d >= 8) {
                    for (unsigned i = 0; i < len; i += 8) {
                        uint64_t x;
                        std::memcpy(&x, src + i, 8);
                        std::memcpy(dst + i, &x, 8);
                    }
                } else if (d == 1) {
                    std::memset(dst, *src, len);
                } else {
                    for (unsigned i = 0; i < len; ++i)
                        dst[i] = src[i];
                }
            }
            pos += len;
        }
    }
};

// ---------------------------------------------------------------- the chunks

// The memory of chunks' outputs, in regions of one size, kept for the
// next chunk while the member is decoded: fresh pages would cost a fault
// and a clearing each.  A region's pages count only as far as a chunk
// wrote; all are given back when the member is done.
//
// What the regions may hold resident is bounded: every region carries a
// charge, the bytes from its start that may have been written since it
// was last shrunk, and the charges together stay within the budget.  A
// chunk's output grows its charge a step at a time; a chunk that finds
// the budget spent is given up and its stretch decoded in order, so the
// bound holds on any data, however compressible.
class region_pool {
public:
    // A chunk's stand-ins, two bytes a symbol (Deflate64: four), may be as
    // many as its bytes (Deflate64: half as many); its bytes follow them.
    static constexpr size_t BYTES = 3 * CHUNK_OUTPUT_MAX + 8192;
    static constexpr size_t KEPT = 2u << 20;

    explicit region_pool(size_t budget) : budget_(budget) {}

    // The pages past KEPT of a region given back are returned by a worker
    // between its jobs (trim), not where it was given back (the driver,
    // whose time every worker waits for): most chunks write less, and a
    // region kept whole would hold the most any chunk wrote.
    region_grant get()
    {
        region_grant r;
        bool dirty = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!free_.empty()) {
                r = free_.back();
                free_.pop_back();
            } else if (!dirty_.empty()) {
                r = dirty_.back();
                dirty_.pop_back();
                dirty = true;
            }
        }
        if (dirty)
            shrink(r);
        r.refused = false;
        if (!r.p) {
            decode_system *sys = the_decode_system();
            r.p = sys ? sys->map_memory(BYTES) : nullptr;
            r.charge = 0;
        }
        r.held = &held_;
        r.budget = budget_;
        r.region_bytes = BYTES;
        return r;
    }
    void put(const region_grant &r)
    {
        std::lock_guard<std::mutex> g(lock_);
        dirty_.push_back(r);
    }
    void trim()
    {
        std::vector<region_grant> some;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (dirty_.empty())
                return;
            some.swap(dirty_);
        }
        for (region_grant &r : some)
            shrink(r);
        std::lock_guard<std::mutex> g(lock_);
        free_.insert(free_.end(), some.begin(), some.end());
    }
    // Whether a chunk opened now would find memory: a region already
    // charged, or a step of the budget.
    bool has_room()
    {
        std::lock_guard<std::mutex> g(lock_);
        return !free_.empty() || !dirty_.empty() ||
               held_.load(std::memory_order_relaxed) + STEP <= budget_;
    }
    ~region_pool()
    {
        for (const region_grant &r : free_)
            the_decode_system()->unmap(r.p, BYTES);
        for (const region_grant &r : dirty_)
            the_decode_system()->unmap(r.p, BYTES);
    }

    // The budget's grain.
    static constexpr size_t STEP = 256u << 10;

private:
    std::mutex lock_;
    std::vector<region_grant> free_;
    std::vector<region_grant> dirty_;     // given back, not yet shrunk
    std::atomic<size_t> held_{0};
    const size_t budget_;

    void shrink(region_grant &r)
    {
        the_decode_system()->release_pages(static_cast<uint8_t *>(r.p) + KEPT, BYTES - KEPT);
        if (r.charge > KEPT) {
            held_.fetch_sub(r.charge - KEPT, std::memory_order_relaxed);
            r.charge = KEPT;
        }
    }
};


bool region_grant::cover(size_t n)
{
    if (n <= charge)
        return true;
    if (n > region_bytes || refused)
        return false;
    // A step more than asked where the budget has it, else just enough.
    const size_t want = std::min(region_bytes, (n + region_pool::STEP - 1) /
                                                   region_pool::STEP * region_pool::STEP);
    size_t now = held->load(std::memory_order_relaxed);
    for (;;) {
        size_t to = want;
        if (now + (to - charge) > budget) {
            to = n;
            if (now + (to - charge) > budget) {
                refused = true;
                return false;
            }
        }
        if (held->compare_exchange_weak(now, now + (to - charge), std::memory_order_relaxed)) {
            charge = to;
            return true;
        }
    }
}

// A chunk's output buffer: a region of the member's pool.
template <class T>
class big_array {
public:
    big_array() = default;
    ~big_array() { reset(); }
    big_array(const big_array &) = delete;
    big_array &operator=(const big_array &) = delete;
    big_array(big_array &&o) noexcept : r_(o.r_), pool_(o.pool_) { o.r_.p = nullptr; }
    big_array &operator=(big_array &&o) noexcept
    {
        if (this != &o) {
            reset();
            r_ = o.r_;
            pool_ = o.pool_;
            o.r_.p = nullptr;
        }
        return *this;
    }
    bool allocate(region_pool &pool, size_t n)
    {
        reset();
        if (n * sizeof(T) > region_pool::BYTES)
            return false;
        pool_ = &pool;
        r_ = pool.get();
        return r_.p != nullptr;
    }
    void reset()
    {
        if (r_.p)
            pool_->put(r_);
        r_.p = nullptr;
    }
    T *get() const { return static_cast<T *>(r_.p); }
    explicit operator bool() const { return r_.p != nullptr; }
    // The region's charge, which an output in it grows.
    region_grant *grant() { return &r_; }

private:
    region_grant r_;
    region_pool *pool_ = nullptr;
};

// One chunk's work and what it found.
template <bool D64>
struct chunk {
    using wide = typename format<D64>::wide;
    static constexpr unsigned W = format<D64>::window;
    uint64_t from_bit = 0;      // where its search starts
    uint64_t stop_bit = 0;      // the next chunk's search start
    // Results.
    bool found = false;         // a decoding that reached stop_bit or the end
    bool stream_end = false;
    uint64_t start_bit = 0;
    uint64_t stored_at = decoder<D64>::NOT_STORED;     // its first block's, if stored
    uint64_t end_bit = 0;
    // The earliest window byte its stand-ins stand for (W: none): Deflate64
    // refuses a distance before the member's first byte.
    long deepest = W;
    // The output in stand-ins, nsyms of them; once resolved, the same
    // memory holds the bytes (nsyms of them).
    big_array<wide> syms;
    size_t nsyms = 0;
    // The output after it, in bytes: bytes[W .. nbytes) (the W before are
    // the end of the stand-in part), or none when nbytes is 0.  In the
    // same region, after the stand-ins (alone in it in the first chunk):
    // a chunk's memory is one region.
    uint8_t *bytes = nullptr;
    size_t nbytes = 0;
    uint32_t bytes_crc = 0;     // bytes[W .. nbytes) from a register of 0
    bool done = false;
    // The resolution: the history before the chunk, then its bytes.
    std::unique_ptr<uint8_t[]> history_before;
    uint32_t syms_crc = 0;      // the resolved bytes from a register of 0
    bool resolved = false;
    bool discarded = false;     // of no more use to the driver

    uint8_t *resolved_bytes() const { return reinterpret_cast<uint8_t *>(syms.get()); }
};

template <bool D64>
class chunk_run {
public:
    using F = format<D64>;
    using wide = typename F::wide;
    static constexpr unsigned W = F::window;

    chunk_run(const uint8_t *data, size_t size, long chunk_bytes, int threads, bool want_crc)
        : pool_(MEMORY_BUDGET), data_(data), size_(size), want_crc_(want_crc)
    {
        const size_t per = static_cast<size_t>(chunk_bytes);
        const size_t count = (size + per - 1) / per;
        chunks_.resize(count);
        for (size_t k = 0; k < count; ++k) {
            chunks_[k].from_bit = uint64_t{k * per} * 8;
            chunks_[k].stop_bit = k + 1 < count ? uint64_t{(k + 1) * per} * 8 : ~uint64_t{0};
        }
        // The chunks whose output has not gone out count in it too: a few
        // wait for their resolution while the workers go on.
        ahead_ = static_cast<size_t>(threads) + std::min<size_t>(static_cast<size_t>(threads) / 2, 4) + 2;
        try {
            for (int i = 0; i < threads; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (...) {
            // No thread to be had: those started stop, and the member is
            // decoded serially.
            stop();
            throw;
        }
    }

    ~chunk_run() { stop(); }

    size_t count() const { return chunks_.size(); }
    // Set before the workers start, never changed.
    uint64_t from_bit(size_t k) const { return chunks_[k].from_bit; }
    uint64_t stop_bit(size_t k) const { return chunks_[k].stop_bit; }

    // Waits for chunk k's decoding.
    chunk<D64> &get(size_t k)
    {
        std::unique_lock<std::mutex> g(lock_);
        done_cv_.wait(g, [&] { return chunks_[k].done; });
        return chunks_[k];
    }

    // Has a worker put the bytes in for chunk k's stand-ins, with the
    // history before it (W bytes).
    void resolve(size_t k, const uint8_t *history)
    {
        chunk<D64> &c = chunks_[k];
        c.history_before.reset(new uint8_t[W]);
        std::memcpy(c.history_before.get(), history, W);
        {
            std::lock_guard<std::mutex> g(lock_);
            resolve_queue_.push_back(k);
        }
        work_cv_.notify_one();
    }
    // Waits for chunk k's resolution.
    chunk<D64> &get_resolved(size_t k)
    {
        std::unique_lock<std::mutex> g(lock_);
        done_cv_.wait(g, [&] { return chunks_[k].resolved; });
        return chunks_[k];
    }
    // Waits for chunk k's decoding or, when first is a chunk (not NONE),
    // for chunk first's resolution: true once chunk k is decoded.
    static constexpr size_t NONE = ~size_t{0};
    bool wait_decoded_or_resolved(size_t k, size_t first)
    {
        std::unique_lock<std::mutex> g(lock_);
        done_cv_.wait(g, [&] {
            return chunks_[k].done || (first != NONE && chunks_[first].resolved);
        });
        return chunks_[k].done;
    }
    bool is_resolved(size_t k)
    {
        std::lock_guard<std::mutex> g(lock_);
        return chunks_[k].resolved;
    }

    // The driver holds chunks from k on (the oldest whose output has not
    // gone out): the workers may decode up to k + ahead_, which bounds the
    // chunks' memory.
    void advance(size_t k)
    {
        size_t opened = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (k > base_) {
                opened = k - base_;
                base_ = k;
            }
        }
        // A worker for each chunk the window opens, not all of them: the
        // rest would only queue for the lock the driver needs next.
        if (opened >= workers_.size())
            work_cv_.notify_all();
        else
            while (opened-- > 0)
                work_cv_.notify_one();
    }
    // The driver is done with chunk k: its memory goes now, or when its
    // worker is done with it.
    void discard(size_t k)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            chunks_[k].discarded = true;
            if (!chunks_[k].done)
                return;
            free(chunks_[k]);
        }
        // Its memory may be what a worker waits for to open the next.
        work_cv_.notify_one();
    }

private:
    // First, so that it outlives every chunk's buffer.
    region_pool pool_;
    const uint8_t *data_;
    size_t size_;
    bool want_crc_;
    std::vector<chunk<D64>> chunks_;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable work_cv_, done_cv_;
    std::vector<size_t> resolve_queue_;
    size_t next_ = 0;
    size_t base_ = 0;
    size_t ahead_ = 2;
    bool quit_ = false;

    void stop()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            quit_ = true;
        }
        work_cv_.notify_all();
        for (std::thread &t : workers_)
            t.join();
        workers_.clear();
    }

    static void free(chunk<D64> &c)
    {
        c.syms.reset();
        c.bytes = nullptr;
        c.history_before.reset();
    }

    void work()
    {
        decoder<D64> dec(data_, size_);
        for (;;) {
            size_t k;
            bool resolving = false;
            {
                std::unique_lock<std::mutex> g(lock_);
                work_cv_.wait(g, [&] {
                    return quit_ || !resolve_queue_.empty() ||
                           (next_ < chunks_.size() && next_ < base_ + ahead_ &&
                            pool_.has_room());
                });
                if (quit_)
                    return;
                if (!resolve_queue_.empty()) {
                    // Resolutions first: the driver waits for them in order.
                    k = resolve_queue_.front();
                    resolve_queue_.erase(resolve_queue_.begin());
                    resolving = true;
                } else {
                    k = next_++;
                }
            }
            chunk<D64> &c = chunks_[k];
            if (resolving)
                resolve_here(c);
            else
                decode(dec, c, k == 0);
            {
                std::lock_guard<std::mutex> g(lock_);
                if (resolving)
                    c.resolved = true;
                else
                    c.done = true;
                if (!resolving && c.discarded)
                    free(c);
            }
            done_cv_.notify_all();
            pool_.trim();
        }
    }

    // In place: byte i is written where symbol i's first byte was, never
    // past a symbol not yet read.  Every symbol indexes one table, the
    // bytes 0..255 followed by the history, so that no branch depends on
    // the data.
    void resolve_here(chunk<D64> &c)
    {
        std::unique_ptr<uint8_t[]> table(new uint8_t[256 + W]);
        for (unsigned i = 0; i < 256; ++i)
            table[i] = static_cast<uint8_t>(i);
        std::memcpy(table.get() + 256, c.history_before.get(), W);
        const wide *s = c.syms.get();
        uint8_t *out = c.resolved_bytes();
        const uint8_t *t = table.get();
        const size_t n = c.nsyms;
        // Sixteen symbols a step, read before any is written: a step
        // without a stand-in (most of them, the stand-ins coming in runs)
        // narrows them as they are.  The CRC follows a piece behind, while
        // its bytes are still in the cache.
        constexpr size_t STEP = 16;
        constexpr size_t PIECE = 16384;
        uint32_t crc = 0;
        size_t i = 0;
        while (i < n) {
            const size_t piece = i;
            const size_t piece_end = std::min(n, i + PIECE);
            for (; i + STEP <= piece_end; i += STEP) {
#if defined(__SSE2__)
                if constexpr (sizeof(wide) == 2) {
                    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
                    const __m128i hi =
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 8));
                    const __m128i high = _mm_srli_epi16(_mm_or_si128(lo, hi), 8);
                    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xffff) {
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                                         _mm_packus_epi16(lo, hi));
                        continue;
                    }
                }
#endif
                wide w[STEP];
                std::memcpy(w, s + i, sizeof w);
                wide all = 0;
                for (wide x : w)
                    all |= x;
                uint8_t b[STEP];
                if (all < 256) {
                    for (size_t j = 0; j < STEP; ++j)
                        b[j] = static_cast<uint8_t>(w[j]);
                } else {
                    for (size_t j = 0; j < STEP; ++j)
                        b[j] = t[w[j]];
                }
                std::memcpy(out + i, b, STEP);
            }
            for (; i < piece_end; ++i)
                out[i] = t[s[i]];
            if (want_crc_)
                crc = crc32_update(crc, out + piece, piece_end - piece);
        }
        if (want_crc_)
            c.syms_crc = crc;
    }

    // The bytes part of chunk c from where its stand-ins end (or from its
    // start with the member's history, first): outcome::boundary or
    // stream_end when it is there.
    outcome go_on_in_bytes(decoder<D64> &dec, chunk<D64> &c, outcome r)
    {
        if (!c.syms && !c.syms.allocate(pool_, 0))
            return outcome::too_large;
        const size_t off = (c.nsyms * sizeof(wide) + 63) / 64 * 64;
        c.bytes = reinterpret_cast<uint8_t *>(c.syms.get()) + off;
        output<uint8_t> o{c.bytes, 0, 0, c.syms.grant(), off, region_pool::BYTES - off};
        if (!o.more->cover(off + std::min(o.limit, region_pool::STEP))) {
            c.bytes = nullptr;
            return outcome::too_large;
        }
        o.more->set_cap(o);
        o.pos = W;
        if (c.nsyms > 0) {
            for (unsigned i = 0; i < W; ++i)
                o.p[i] = static_cast<uint8_t>(c.syms.get()[c.nsyms - W + i]);
        } else {
            std::memset(o.p, 0, W);     // before the member's first byte: zeros
        }
        if (r == outcome::clean) {
            r = dec.run_bytes(c.stop_bit, o, nullptr);
        } else {
            r = dec.run_bytes_from(c.start_bit, c.stop_bit, o, nullptr);
            c.stored_at = dec.first_stored_at;
        }
        if (r != outcome::boundary && r != outcome::stream_end) {
            c.bytes = nullptr;
            return r;
        }
        c.nbytes = o.pos;
        c.stream_end = r == outcome::stream_end;
        c.end_bit = dec.end_bit;
        if (want_crc_)
            c.bytes_crc = crc32_update(0, c.bytes + W, c.nbytes - W);
        return r;
    }

    void decode(decoder<D64> &dec, chunk<D64> &c, bool first)
    {
        if (first) {
            // The member's start: nothing unknown before it.
            c.start_bit = 0;
            dec.unreal = D64 ? W : 0;
            const outcome r = go_on_in_bytes(dec, c, outcome::bad);
            c.found = r == outcome::boundary || r == outcome::stream_end;
            dec.unreal = 0;
            return;
        }
        // As many symbols as the bytes part may hold bytes (in Deflate64
        // half as many): a stretch of long matches keeps its stand-ins
        // the longest, and a chunk given up is decoded in order.
        const size_t cap = 2 * CHUNK_OUTPUT_MAX / sizeof(wide);
        big_array<wide> syms;
        if (!syms.allocate(pool_, cap + SLACK))
            return;
        const uint64_t end = std::min<uint64_t>(c.stop_bit, uint64_t{size_} * 8);
        for (uint64_t bit = c.from_bit;; ++bit) {
            bit = next_start(data_, size_, bit, end, D64);
            if (bit >= end)
                break;
            output<wide> o{syms.get(), 0, 0, syms.grant(), 0, cap + SLACK};
            if (!o.more->cover(std::min(o.limit * sizeof(wide), region_pool::STEP)))
                return;
            o.more->set_cap(o);
            const outcome r = dec.run_wide(bit, c.stop_bit, o);
            if (r == outcome::bad)
                continue;
            if (r == outcome::too_large)
                return;
            c.start_bit = bit;
            c.stored_at = dec.first_stored_at;
            c.deepest = dec.deepest();
            c.nsyms = o.pos;
            c.syms = std::move(syms);
            if (r == outcome::clean) {
                const outcome rb = go_on_in_bytes(dec, c, r);
                if (rb == outcome::boundary || rb == outcome::stream_end) {
                    c.found = true;
                    return;
                }
                if (rb != outcome::bad) {
                    c.syms.reset();
                    c.nsyms = 0;
                    return;
                }
                // A false start whose first blocks passed for a stream:
                // the search goes on after it.
                syms = std::move(c.syms);
                c.nsyms = 0;
                c.stored_at = decoder<D64>::NOT_STORED;
                c.deepest = W;
                continue;
            }
            c.found = true;
            c.stream_end = r == outcome::stream_end;
            c.end_bit = dec.end_bit;
            return;
        }
    }
};

// Where the member's output goes.  Under -t only its CRC and length are
// kept.  Into a file, the chunks' bytes are placed while they end within
// the declared size: written at their offsets in the file on a thread of
// their own while the driver goes on confirming chunks, and counted (CRC,
// room) as the output stream counts what it writes.  The writes of one
// file go one at a time whoever makes them (the file's lock), so that a
// worker writing would wait for the others' writes instead of decoding.  A
// write that fails ends the chunked decoding: the serial decoder takes
// over from the last byte known written, meets the failure where the
// serial run meets it and asks as it asks.  Otherwise, and past the
// declared size, the output goes to the output stream in order, in the
// pieces the serial decoder hands out (whole 32 KiB pieces of the output,
// counted from the member's first byte), so that every write and every
// check of the declared size is the same.
class member_output final : public byte_taker {
public:
    static constexpr size_t NO_CHUNK = ~size_t{0};

    explicit member_output(decode_state &ds)
        : ds_(ds), room_(ds.out_room), stage_(new uint8_t[WSIZE])
    {
        decode_system *sys = the_decode_system();
        placing_ = sys && !ds.tflag && !ds.cflag && ds.out_fd >= 0 && !ds.info->convert_text &&
                   !ds.info->is_link && ds.out_skip == 0 && ds.talk->disk_full == 0;
        if (placing_)
            sys_ = sys;
    }
    ~member_output() { stop_placing(); }
    member_output(const member_output &) = delete;
    member_output &operator=(const member_output &) = delete;

    uint64_t total = 0;             // bytes taken: placed, written or staged
    uint32_t crc = 0xFFFFFFFFu;     // -t: the register over the output
    bool halted = false;            // a take said stop

    // Bytes in order; false when decoding must stop (the declared size
    // was passed, the run was stopped or a placed write failed).
    bool take(const uint8_t *p, size_t n) override
    {
        if (fits(n)) {
            // The decoder writes over its buffer once this returns.
            if (!place(p, n, nullptr, 0, crc32_update(0, p, n), NO_CHUNK) || !wait_placed()) {
                halted = true;
                return false;
            }
            return true;
        }
        if (!to_in_order() || !bytes(p, n)) {
            halted = true;
            return false;
        }
        return true;
    }
    // A chunk's bytes with their CRC from a register of 0.
    bool take(const uint8_t *p, size_t n, uint32_t crc_from_zero)
    {
        if (!ds_.tflag)
            return take(p, n);
        crc = crc32_join(crc, crc_from_zero, n);
        total += n;
        if (stopped() || total > room_) {
            halted = true;
            return false;
        }
        return true;
    }

    bool placing() const { return placing_; }
    // n more bytes may be placed.
    bool fits(uint64_t n) const { return placing_ && total + n <= room_; }
    // The writing thread, which hands each chunk it has written to
    // give_back.
    void start_placing(std::function<void(size_t)> give_back)
    {
        if (!placing_ || writer_.joinable())
            return;
        give_back_ = std::move(give_back);
        writer_ = std::thread([this] { write_placed(); });
    }
    // Everything given is written (or, after a failed write, passed over)
    // and the thread has ended.
    void stop_placing()
    {
        if (!writer_.joinable())
            return;
        {
            std::lock_guard<std::mutex> g(lock_);
            quit_ = true;
        }
        work_cv_.notify_all();
        writer_.join();
    }
    // Bytes [p, p + n) and then [q, q + m) go next, their CRC from a
    // register of 0 given; chunk (or NO_CHUNK) is handed back once they
    // are written.  False when the run was stopped or a write failed.
    bool place(const uint8_t *p, size_t n, const uint8_t *q, size_t m, uint32_t crc_from_zero,
               size_t chunk)
    {
        if (stopped()) {
            ds_.out_overrun = 1;
            return false;
        }
        {
            std::unique_lock<std::mutex> g(lock_);
            done_cv_.wait(g, [&] { return jobs_.size() < JOBS_MAX || failed_; });
            if (failed_)
                return false;
            jobs_.push_back(job{p, n, q, m, total, chunk});
        }
        work_cv_.notify_one();
        ds_.crc32val = crc32_join(ds_.crc32val, crc_from_zero, n + m);
        ds_.out_room -= n + m;
        total += n + m;
        return true;
    }
    // Waits until everything given is written: false when a write failed.
    bool wait_placed()
    {
        std::unique_lock<std::mutex> g(lock_);
        done_cv_.wait(g, [&] { return jobs_.empty(); });
        return !failed_;
    }
    // A placed write failed (read once the thread has ended).
    bool place_failed() const { return failed_; }

    // Before the serial decoder goes over the output again from the
    // start: what it will write again is taken out of the file (it hands
    // out whole pieces only, and none after invalid data); the bytes it is
    // to pass over.  The writing thread has ended.
    uint64_t kept_for_serial()
    {
        const uint64_t written = placing_ ? written_ : total - staged_;
        const uint64_t keep = written - written % WSIZE;
        // After a failed write that was asked about, nothing more is written.
        if (sys_ && ds_.talk->disk_full == 0) {
            sys_->truncate(ds_.out_fd, keep);
            sys_->seek(ds_.out_fd, keep);
        }
        return keep;
    }
    // The end of the member: the last piece (perhaps empty) goes out.
    void finish()
    {
        if (!ds_.tflag && !placing_)
            piece(stage_.get(), static_cast<unsigned>(staged_));
    }

private:
    struct job {
        const uint8_t *p;
        size_t n;
        const uint8_t *q;
        size_t m;
        uint64_t at;
        size_t chunk;
    };
    // Chunks written or waiting for it: their memory stays bounded.
    static constexpr size_t JOBS_MAX = 4;

    decode_state &ds_;
    // -t: past the declared size the serial decoder stops; so does this.
    const uint64_t room_;
    std::unique_ptr<uint8_t[]> stage_;
    size_t staged_ = 0;
    bool placing_ = false;
    decode_system *sys_ = nullptr;      // once placing
    std::function<void(size_t)> give_back_;
    std::thread writer_;
    std::mutex lock_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<job> jobs_;
    bool quit_ = false;
    bool failed_ = false;
    uint64_t written_ = 0;      // the output known to be in the file

    bool write_at(const uint8_t *p, size_t n, uint64_t at)
    {
        return n == 0 || sys_->write_at(ds_.out_fd, p, n, at) == static_cast<long>(n);
    }

    void write_placed()
    {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            work_cv_.wait(g, [&] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            const job j = jobs_.front();
            const bool skip = failed_;
            g.unlock();
            const bool ok = !skip && write_at(j.p, j.n, j.at) && write_at(j.q, j.m, j.at + j.n);
            if (ok && j.chunk != NO_CHUNK)
                give_back_(j.chunk);
            g.lock();
            jobs_.pop_front();
            if (ok)
                written_ = j.at + j.n + j.m;
            else
                failed_ = true;
            done_cv_.notify_all();
        }
    }

    // From here on in order: the placed writes done first, the file's
    // position after them.
    bool to_in_order()
    {
        if (!placing_)
            return true;
        if (!wait_placed())
            return false;
        stop_placing();
        placing_ = false;
        sys_->seek(ds_.out_fd, total);
        return true;
    }

    bool bytes(const uint8_t *p, size_t n)
    {
        if (ds_.tflag) {
            crc = crc32_update(crc, p, n);
            total += n;
            return !stopped() && total <= room_;
        }
        while (n != 0) {
            // The piece that the staged bytes begin: it ends where the
            // serial decoder's ends.
            const uint64_t start = total - staged_;
            const size_t cap = WSIZE - static_cast<size_t>(start % WSIZE);
            if (staged_ == 0 && n >= cap) {
                total += cap;
                if (!piece(p, static_cast<unsigned>(cap)))
                    return false;
                p += cap;
                n -= cap;
                continue;
            }
            const size_t m = std::min(n, cap - staged_);
            std::memcpy(stage_.get() + staged_, p, m);
            staged_ += m;
            total += m;
            p += m;
            n -= m;
            if (staged_ == cap) {
                staged_ = 0;
                if (!piece(stage_.get(), static_cast<unsigned>(cap)))
                    return false;
            }
        }
        return true;
    }

    bool stopped() const { return ds_.cancel && ds_.cancel->load(std::memory_order_relaxed); }
    bool piece(const uint8_t *p, unsigned n)
    {
        flush(ds_, p, n);
        return ds_.out_overrun == 0;
    }
};

// The writing thread of a member's placed output, for as long as the
// chunks it gives back exist.
class placing_scope {
public:
    placing_scope(member_output &out, std::function<void(size_t)> give_back) : out_(out)
    {
        out_.start_placing(std::move(give_back));
    }
    ~placing_scope() { out_.stop_placing(); }
    placing_scope(const placing_scope &) = delete;
    placing_scope &operator=(const placing_scope &) = delete;

private:
    member_output &out_;
};

// The last bytes of the output, as far back as a distance reaches; zeros
// before the member's start (what such a distance copies).
template <unsigned W>
struct history {
    std::unique_ptr<uint8_t[]> h{new uint8_t[W]()};
    void keep(const uint8_t *p, size_t n)
    {
        if (n >= W) {
            std::memcpy(h.get(), p + n - W, W);
        } else {
            std::memmove(h.get(), h.get() + n, W - n);
            std::memcpy(h.get() + W - n, p, n);
        }
    }
};

// The output of a decoding in order: kept as history and handed on.
template <unsigned W>
class in_order_taker final : public byte_taker {
public:
    in_order_taker(history<W> &h, member_output &out) : h_(h), out_(out) {}
    uint64_t taken = 0;
    bool take(const uint8_t *p, size_t n) override
    {
        h_.keep(p, n);
        taken += n;
        return out_.take(p, n);
    }

private:
    history<W> &h_;
    member_output &out_;
};

// The outcome of the driver's work.
enum class verdict_of_run { done, stopped, serial };

// Whether a decoding from bit at reads what one from a stored block
// header whose length is at byte stored_at reads: the header's bits and
// the padding before that byte are zero from at on, the same stored block
// either way.
bool same_stored_block(const uint8_t *data, size_t size, uint64_t at, uint64_t stored_at)
{
    if ((at + 3 + 7) / 8 != stored_at)
        return false;
    return peek_bits(data, size, at, static_cast<unsigned>(stored_at * 8 - at)) == 0;
}

// Past the empty blocks that start at bit at, up to limit: a flush writes
// them (an empty fixed block, or an empty stored one), and they are what a
// chunk's search passes over most often, fixed blocks not being looked
// for.  Their output is nothing, so a chunk that starts after them starts
// where the decoding in order is.
uint64_t past_empty_blocks(const uint8_t *data, size_t size, uint64_t at, uint64_t limit)
{
    while (at < limit) {
        if (peek_bits(data, size, at, 10) == 0x2) {    // not final, fixed, end of block
            at += 10;
            continue;
        }
        if (peek_bits(data, size, at, 3) == 0) {       // not final, stored
            const uint64_t len_at = (at + 3 + 7) / 8 * 8;
            if (peek_bits(data, size, at + 3, static_cast<unsigned>(len_at - at - 3)) == 0 &&
                peek_bits(data, size, len_at, 32) == 0xffff0000u) {
                at = len_at + 32;
                continue;
            }
        }
        break;
    }
    return at;
}

template <bool D64>
verdict_of_run drive(decode_state &ds, const uint8_t *data, size_t size, long chunk_bytes,
                     int threads, member_output &out, const std::function<void(size_t)> &done_to)
{
    using wide = typename format<D64>::wide;
    constexpr unsigned W = format<D64>::window;
    chunk_run<D64> run(data, size, chunk_bytes, threads, ds.tflag != 0 || out.placing());
    // The chunks placed are given back as they are written; every write
    // is done (or dropped) before the chunks go.
    const placing_scope placing(out, [&run](size_t j) { run.discard(j); });
    decoder<D64> dec(data, size);
    history<W> hist;
    in_order_taker<W> in_order(hist, out);
    std::unique_ptr<uint8_t[]> tail(new uint8_t[W]);
    // The buffer of the stretches decoded in order, beside the chunks'
    // budget: it is written whole, whatever a charge says.
    region_pool serial_pool(0);
    big_array<uint8_t> serial_buf;
    // Confirmed chunks whose output has not gone out yet, in order.  They
    // count in the workers' window, so their memory is bounded with the
    // chunks in decoding; the driver never waits for a resolution while
    // a chunk it can confirm is decoded: it would hold up every worker
    // behind the window for the time a worker takes to finish its chunk.
    std::vector<size_t> pending;
    uint64_t at = 0;            // the confirmed block start
    uint64_t produced = 0;      // the output before it
    size_t k = 0;

    // Chunk j's output goes out, once its stand-ins are resolved: counted,
    // once its worker has placed it, or else in order.
    auto emit_first = [&]() -> bool {
        const size_t j = pending.front();
        pending.erase(pending.begin());
        chunk<D64> &c = run.get(j);
        if (c.nsyms > 0)
            run.get_resolved(j);
        if (out.fits(c.nsyms + (c.nbytes > W ? c.nbytes - W : 0))) {
            const size_t n2 = c.nbytes > W ? c.nbytes - W : 0;
            const uint32_t crc = n2 ? crc32_join(c.syms_crc, c.bytes_crc, n2) : c.syms_crc;
            return out.place(c.resolved_bytes(), c.nsyms, n2 ? c.bytes + W : nullptr, n2,
                             crc, j);
        }
        if (c.nsyms > 0) {
            if (!out.take(c.resolved_bytes(), c.nsyms, c.syms_crc))
                return false;
        }
        if (c.nbytes > W && !out.take(c.bytes + W, c.nbytes - W, c.bytes_crc))
            return false;
        run.discard(j);
        return true;
    };
    auto ready = [&](size_t j) { return run.get(j).nsyms == 0 || run.is_resolved(j); };
    auto emit_ready = [&]() -> bool {
        while (!pending.empty() && ready(pending.front()))
            if (!emit_first())
                return false;
        return true;
    };
    auto oldest = [&] { return pending.empty() ? k : pending.front(); };

    for (;;) {
        // Chunks whose stretch lies behind the confirmed start are of no use.
        while (k < run.count() && run.stop_bit(k) <= at)
            run.discard(k++);
        if (k >= run.count())
            return verdict_of_run::serial;    // past the data without its end
        run.advance(oldest());
        done_to(static_cast<size_t>(std::min<uint64_t>(at, run.from_bit(k)) / 8));
        while (!run.wait_decoded_or_resolved(k, pending.empty() ? run.NONE : pending.front())) {
            if (!emit_ready())
                return verdict_of_run::stopped;
            run.advance(oldest());
        }
        chunk<D64> &c = run.get(k);
        if (c.found && c.start_bit > at && c.start_bit <= at + 4096) {
            const uint64_t past = past_empty_blocks(data, size, at, c.start_bit);
            if (past == c.start_bit)
                at = past;
        }
        // Deflate64 has nothing before the member's first byte to refer to.
        const bool reach_ok = !D64 || produced >= W ||
                              c.deepest >= static_cast<long>(W - produced);
        if (c.found && reach_ok &&
            (c.start_bit == at || (c.stored_at != decoder<D64>::NOT_STORED &&
                                   same_stored_block(data, size, at, c.stored_at)))) {
            produced += c.nsyms + (c.nbytes > W ? c.nbytes - W : 0);
            // The history after it: its bytes' end, or its stand-ins'
            // end resolved here (a window's worth at most), before a
            // worker resolves them in place.
            size_t m = 0;
            if (c.nbytes <= W) {
                m = std::min<size_t>(W, c.nsyms);
                const wide *s = c.syms.get() + c.nsyms - m;
                for (size_t i = 0; i < m; ++i)
                    tail[i] = s[i] < 256 ? static_cast<uint8_t>(s[i]) : hist.h[s[i] - 256];
            }
            if (c.nsyms > 0)
                run.resolve(k, hist.h.get());
            if (c.nbytes > W)
                hist.keep(c.bytes, c.nbytes);
            else
                hist.keep(tail.get(), m);
            pending.push_back(k);
            at = c.end_bit;
            const bool end = c.stream_end;
            ++k;
            if (!emit_ready())
                return verdict_of_run::stopped;
            if (end) {
                while (!pending.empty())
                    if (!emit_first())
                        return verdict_of_run::stopped;
                return verdict_of_run::done;
            }
            continue;
        }
        // In order, with the true history, to the next chunk's start.
        while (!pending.empty())
            if (!emit_first())
                return verdict_of_run::stopped;
        if (!serial_buf && !serial_buf.allocate(serial_pool, CHUNK_OUTPUT_MAX + SLACK))
            return verdict_of_run::serial;
        output<uint8_t> o{serial_buf.get(), W, CHUNK_OUTPUT_MAX + SLACK};
        std::memcpy(o.p, hist.h.get(), W);
        dec.unreal = D64 && produced < W ? W - produced : 0;
        const uint64_t taken_before = in_order.taken;
        const outcome r = dec.run_bytes_from(at, c.stop_bit, o, &in_order);
        if (r != outcome::boundary && r != outcome::stream_end)
            return out.halted ? verdict_of_run::stopped : verdict_of_run::serial;
        if (o.pos > W && !in_order.take(o.p + W, o.pos - W))
            return verdict_of_run::stopped;
        produced += in_order.taken - taken_before;
        at = dec.end_bit;
        run.discard(k++);
        if (r == outcome::stream_end)
            return verdict_of_run::done;
    }
}

}  // namespace
}  // namespace chunked_inflate

bool inflate_chunked(decode_state &ds, bool deflate64, int *result)
{
    using namespace chunked_inflate;
    ds.out_skip = 0;
    if (ds.chunk_threads < 2 || !ds.info || ds.info->is_encrypted)
        return false;
    int fd = -1;
    long data_start = 0;
    if (!ds.in || !ds.in->file_place(&fd, &data_start) || ds.csize <= 0)
        return false;
    const long forced = forced_chunk_bytes();
    const long chunk_bytes = forced > 0 ? forced : CHUNK_BYTES;
    if (forced == 0 && (ds.csize < MEMBER_MIN || ds.chunk_threads < THREADS_MIN))
        return false;
    if (ds.csize < 2 * chunk_bytes)
        return false;

    // The member's data, mapped: a chunk's worker reads where its stretch
    // is, and the driver gives back the pages behind it.
    decode_system *sys = the_decode_system();
    const size_t size = static_cast<size_t>(ds.csize);
    const void *map = sys ? sys->map_file(fd, data_start, size) : nullptr;
    if (!map)
        return false;
    const uint8_t *data = static_cast<const uint8_t *>(map);
    size_t given_back = 0;
    auto done_to = [&](size_t byte) {
        if (byte > given_back + (2u << 20)) {
            // From a little before the last end: the page it fell in goes
            // only once wholly behind (no page is larger than this).
            const size_t from = given_back > (64u << 10) ? given_back - (64u << 10) : 0;
            sys->release_pages(data + from, byte - from);
            given_back = byte;
        }
    };

    const uint64_t room = ds.out_room;
    verdict_of_run v;
    member_output out(ds);
    try {
        v = deflate64 ? drive<true>(ds, data, size, chunk_bytes,
                                    std::min(ds.chunk_threads, DEFLATE64_THREADS_MAX), out, done_to)
                      : drive<false>(ds, data, size, chunk_bytes, ds.chunk_threads, out, done_to);
    } catch (const std::exception &) {
        // Memory or a thread not to be had.
        v = verdict_of_run::serial;
    }
    sys->unmap(map, size);

    if (ds.tflag) {
        // Nothing went out: the serial decoder can start afresh.
        if (v == verdict_of_run::serial || out.total > room)
            return false;
        ds.out_room = room - out.total;
        ds.crc32val = out.crc;
        *result = v == verdict_of_run::done ? 0 : 1;
        if (v != verdict_of_run::done)
            ds.out_overrun = 1;
        return true;
    }
    // A placed write failed: the serial decoder meets it again.
    if (out.place_failed())
        v = verdict_of_run::serial;
    if (v == verdict_of_run::done) {
        // The last piece goes out after the decoding, whatever it finds:
        // the result stays 0, as the serial decoder's does.
        out.finish();
        *result = 0;
        return true;
    }
    if (v == verdict_of_run::stopped || ds.out_overrun) {
        *result = 1;
        return true;
    }
    // The serial decoder goes over the output again from the start; what
    // has gone out is not written twice.
    ds.out_skip = out.kept_for_serial();
    ds.crc32val = 0xFFFFFFFFu;
    ds.out_room = room;
    ds.newfile = 1;
    return false;
}
