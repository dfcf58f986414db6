// The reduce decoder (methods 2 to 5): bytes coded through per-byte follower
// sets, carrying literals and DLE-escaped back-references into a 16 KB
// window.
#include <array>
#include <cstring>

#include "decode/legacy.h"

namespace {

constexpr unsigned RWSIZE = 16384;      // the window
constexpr int DLE = 144;

// Past the end of the data (or of the file) the bit input yields zero bits, so
// the rest of the member can only be filler.  Once this many reads have
// found nothing, the member is ended at the next window hand-out instead of
// being decoded to an uncompressed size that a damaged header may have made
// gigabytes long.
constexpr long PAST_END_LIMIT = 65536;

// The window and the follower sets of each byte.
struct reduce_memory final : decoder_memory {
    static constexpr decoder_kind kind = decoder_kind::reduce;
    alignas(64) uint8_t window[RWSIZE];
    uint8_t followers[256][64];
};

// Indexed by the compression factor; entry 0 is not used.
constexpr uint8_t L_table[5] = {0, 127, 63, 31, 15};
constexpr uint8_t D_shift[5] = {0, 7, 6, 5, 4};
constexpr uint8_t D_mask[5] = {0, 1, 3, 7, 15};

// Bits of an index into a follower set of n members: the smallest b >= 1
// with 2^b >= n.  Entry 0 is never used (an empty set is read without an index).
constexpr std::array<uint8_t, 256> make_B_table()
{
    std::array<uint8_t, 256> t{};
    t[0] = 8;
    for (unsigned n = 1; n < 256; ++n) {
        uint8_t b = 1;
        while ((1u << b) < n)
            ++b;
        t[n] = b;
    }
    return t;
}
constexpr std::array<uint8_t, 256> B_table = make_B_table();
static_assert(B_table[1] == 1 && B_table[2] == 1 && B_table[3] == 2 && B_table[4] == 2 &&
              B_table[5] == 3 && B_table[32] == 5 && B_table[33] == 6 && B_table[63] == 6 &&
              B_table[129] == 8 && B_table[255] == 8);

void LoadFollowers(bit_input &in, uint8_t *Slen, uint8_t (*followers)[64])
{
    // A damaged stream can index past a set's members; clearing the sets
    // keeps what it then reads independent of the previous member.
    std::memset(followers, 0, sizeof(reduce_memory::followers));
    for (int x = 255; x >= 0; --x) {
        unsigned n = in.get(6);
        Slen[x] = static_cast<uint8_t>(n);
        for (unsigned i = 0; i < n; ++i)
            followers[x][i] = static_cast<uint8_t>(in.get(8));
    }
}

}  // namespace

int unreduce(decode_state &ds)
{
    const int factor = ds.lrec.method - 1;
    if (factor < 1 || factor > 4)
        return 0;
    reduce_memory *mem = memory_for<reduce_memory>(ds);
    if (!mem)
        return 3;
    uint8_t *const window = mem->window;
    uint8_t (*const followers)[64] = mem->followers;
    uint8_t Slen[256];
    const unsigned len_mask = L_table[factor];
    const unsigned dist_shift = D_shift[factor];
    const unsigned dist_mask = D_mask[factor];

    bit_input in(ds);
    LoadFollowers(in, Slen, followers);

    unsigned last = 0;
    int state = 0;
    unsigned V = 0;
    unsigned Len = 0;
    unsigned w = 0;
    bool unwrapped = true;
    long s = ds.ucsize;

    // A full window goes out.  Past the end the bit reader holds no bits, so
    // its count can be reset to keep it from running away below zero.
    auto hand_out = [&]() {
        flush(ds, window, RWSIZE);
        w = 0;
        unwrapped = false;
        if (in.left < 0)
            in.left = 0;
        if (in.dry > PAST_END_LIMIT || ds.out_overrun)
            s = 0;
    };

    while (s > 0) {
        unsigned c;
        if (Slen[last] == 0) {
            c = in.get(8);
        } else if (in.get(1)) {
            c = in.get(8);
        } else {
            c = followers[last][in.get(B_table[Slen[last]])];
        }

        switch (state) {
        case 0:
            if (c != DLE) {
                --s;
                window[w++] = static_cast<uint8_t>(c);
                if (w == RWSIZE)
                    hand_out();
            } else {
                state = 1;
            }
            break;
        case 1:
            if (c == 0) {
                --s;
                window[w++] = DLE;
                if (w == RWSIZE)
                    hand_out();
                state = 0;
            } else {
                V = c;
                Len = V & len_mask;
                state = Len == len_mask ? 2 : 3;
            }
            break;
        case 2:
            Len += c;
            state = 3;
            break;
        default: {
            unsigned n = Len + 3;
            unsigned dist = ((V >> dist_shift) & dist_mask) * 256 + c + 1;
            unsigned d = w - dist;
            s -= n;
            copy_match(window, RWSIZE, w, d, n, unwrapped, hand_out);
            state = 0;
            break;
        }
        }
        last = c;
    }
    flush(ds, window, w);
    return 0;
}
