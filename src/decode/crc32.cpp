// The CRC-32 of the ZIP format in three versions behind one selector: tables
// sixteen bytes a step on any CPU, and carry-less multiplication on 128-bit
// or (with AVX-512) 512-bit registers on x86 CPUs that have it.  Both keep the register as the byte-at-a-time update
// does: for each byte b, c = crc_32_tab[(c ^ b) & 0xFF] ^ (c >> 8).
#include "decode/crc32.h"

#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QELVO_CRC_CLMUL 1
#endif

namespace {

constexpr uint32_t POLY = 0xEDB88320u;      // x^32 + ... + 1, bit-reflected, x^32 implied

// Entry n is the register after shifting byte n through the reflected
// polynomial, eight steps.
constexpr uint32_t crc_entry(uint32_t n)
{
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
        c = (c & 1) ? POLY ^ (c >> 1) : c >> 1;
    return c;
}

// Sixteen tables for the slice-by-16 update: slice[k][n] is the register
// after byte n followed by k zero bytes.  slice[0] is the ordinary table.
using crc_slices = std::array<std::array<uint32_t, 256>, 16>;

constexpr crc_slices make_crc_slices()
{
    crc_slices t{};
    for (uint32_t n = 0; n < 256; ++n)
        t[0][n] = crc_entry(n);
    for (int k = 1; k < 16; ++k)
        for (uint32_t n = 0; n < 256; ++n)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr crc_slices crc_slice = make_crc_slices();

} // namespace

#define CRC_4(n) crc_entry(n), crc_entry(n + 1), crc_entry(n + 2), crc_entry(n + 3)
#define CRC_16(n) CRC_4(n), CRC_4(n + 4), CRC_4(n + 8), CRC_4(n + 12)
#define CRC_64(n) CRC_16(n), CRC_16(n + 16), CRC_16(n + 32), CRC_16(n + 48)
constexpr uint32_t crc_32_tab[256] = {CRC_64(0), CRC_64(64), CRC_64(128), CRC_64(192)};
#undef CRC_64
#undef CRC_16
#undef CRC_4

static_assert(crc_32_tab[0] == 0x00000000u && crc_32_tab[1] == 0x77073096u &&
              crc_32_tab[255] == 0x2D02EF8Du);
static_assert(crc_slice[0][255] == crc_32_tab[255] && crc_slice[15][1] != 0);

static uint32_t load_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

static uint32_t crc_bytes(uint32_t c, const uint8_t *p, size_t n)
{
    while (n--)
        c = crc_32_tab[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

// The register is folded into the first four bytes, and each byte's table
// carries it past the bytes that follow it.
uint32_t crc32_portable(uint32_t c, const uint8_t *p, size_t n)
{
    const auto &t = crc_slice;
    while (n >= 16) {
        uint32_t a = c ^ load_le32(p);
        uint32_t b = load_le32(p + 4);
        uint32_t d = load_le32(p + 8);
        uint32_t e = load_le32(p + 12);
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
            t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
        p += 16;
        n -= 16;
    }
    return crc_bytes(c, p, n);
}

// ---------------------------------------------------------------- carry-less multiplication
//
// The CRC is the remainder of the message times x^32 modulo P, and what
// stands d bits before the end of the message counts as itself times x^d.
// Four 128-bit lanes take 64 bytes at a time; stepping a lane over the 512
// bits that follow it multiplies its two 64-bit halves by constants x^k mod P,
// which leaves at most 96 bits, and the next 64 bytes are added in (XOR).
// At the end the four lanes fold into one, the one into 64 bits, and a
// Barrett reduction leaves the 32-bit remainder.  Bytes are bit-reflected
// (bit 0 of the first byte is the highest power), so the constants are too:
// x^k mod P reversed into 33 bits, where k is the distance in bits plus or
// minus 32 for the low and the high half (Gopal et al., "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction", Intel,
// 2009).

namespace {

// x^k mod P, bit-reflected in 33 bits (bit 32 is x^0, bit 0 is always 0).
constexpr uint64_t xpow_mod(unsigned k)
{
    uint32_t r = 0x80000000u;      // x^0
    while (k--)
        r = (r & 1) ? POLY ^ (r >> 1) : r >> 1;
    return uint64_t{r} << 1;
}

// Reverses the low 33 bits.
constexpr uint64_t reflect33(uint64_t v)
{
    uint64_t r = 0;
    for (int i = 0; i < 33; ++i)
        r |= ((v >> i) & 1) << (32 - i);
    return r;
}

// The quotient of x^64 by P, in the ordinary bit order: the Barrett constant.
constexpr uint64_t x64_div_p()
{
    constexpr uint64_t p_low = 0x04C11DB7u;     // P without its x^32
    uint64_t r = p_low << 32;                   // x^64 - P·x^32, the first step done
    uint64_t q = uint64_t{1} << 32;
    for (int i = 63; i >= 32; --i)
        if ((r >> i) & 1) {
            r ^= (p_low | uint64_t{1} << 32) << (i - 32);
            q |= uint64_t{1} << (i - 32);
        }
    return q;
}

constexpr uint64_t K_FOLD4_LO = xpow_mod(4 * 128 + 32);
constexpr uint64_t K_FOLD4_HI = xpow_mod(4 * 128 - 32);
constexpr uint64_t K_FOLD1_LO = xpow_mod(128 + 32);
constexpr uint64_t K_FOLD1_HI = xpow_mod(128 - 32);
constexpr uint64_t K_FOLD16_LO = xpow_mod(16 * 128 + 32);
constexpr uint64_t K_FOLD16_HI = xpow_mod(16 * 128 - 32);
constexpr uint64_t K_64 = xpow_mod(64);
constexpr uint64_t P_REFLECTED = uint64_t{POLY} << 1 | 1;
constexpr uint64_t MU_REFLECTED = reflect33(x64_div_p());

// The values the paper gives for this polynomial.
static_assert(K_FOLD4_LO == 0x154442BD4u && K_FOLD4_HI == 0x1C6E41596u);
static_assert(K_FOLD1_LO == 0x1751997D0u && K_FOLD1_HI == 0x0CCAA009Eu);
static_assert(K_64 == 0x163CD6124u);
static_assert(P_REFLECTED == 0x1DB710641u && MU_REFLECTED == 0x1F7011641u);

} // namespace

#ifdef QELVO_CRC_CLMUL

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CLMUL_TARGET static inline __m128i pair(uint64_t lo, uint64_t hi)
{
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

CLMUL_TARGET static inline __m128i load16(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The lane x carried over the distance whose constants k holds, plus data.
CLMUL_TARGET static inline __m128i fold(__m128i x, __m128i k, __m128i data)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), data);
}

// The four lanes of 16 consecutive bytes each, folded into one with the n
// (a multiple of 16) bytes at p that follow them, and the remainder.
CLMUL_TARGET static inline uint32_t crc_clmul_finish(__m128i x0, __m128i x1, __m128i x2,
                                                     __m128i x3, const uint8_t *p, size_t n)
{
    const __m128i k1 = pair(K_FOLD1_LO, K_FOLD1_HI);
    x0 = fold(x0, k1, x1);
    x0 = fold(x0, k1, x2);
    x0 = fold(x0, k1, x3);
    while (n >= 16) {
        x0 = fold(x0, k1, load16(p));
        p += 16;
        n -= 16;
    }

    // 128 bits to 96: the low half over the 64 bits of the high one.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k1, 0x10));
    // 96 bits to 64: the lowest 32 over the 64 above them.
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4),
                       _mm_clmulepi64_si128(_mm_and_si128(x0, low32), pair(K_64, 0), 0x00));
    // Barrett: the quotient's estimate from the low 32 bits times mu, then
    // the remainder is what is left after subtracting that multiple of P.
    const __m128i pm = pair(P_REFLECTED, MU_REFLECTED);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), pm, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), pm, 0x00);
    x0 = _mm_xor_si128(x0, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x0, 1));
}

// n is a multiple of 16, at least 64.
CLMUL_TARGET static uint32_t crc_clmul_blocks(uint32_t c, const uint8_t *p, size_t n)
{
    __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load16(p + 16);
    __m128i x2 = load16(p + 32);
    __m128i x3 = load16(p + 48);
    p += 64;
    n -= 64;

    const __m128i k4 = pair(K_FOLD4_LO, K_FOLD4_HI);
    while (n >= 64) {
        x0 = fold(x0, k4, load16(p));
        x1 = fold(x1, k4, load16(p + 16));
        x2 = fold(x2, k4, load16(p + 32));
        x3 = fold(x3, k4, load16(p + 48));
        p += 64;
        n -= 64;
    }
    return crc_clmul_finish(x0, x1, x2, x3, p, n);
}

// The same folding on 512-bit registers: each holds four 128-bit lanes, and
// four registers take 256 bytes a step (the lanes step over 2048 bits).  At
// the end the four registers fold into one over 512 bits, as the 128-bit
// lanes do, and its four lanes are those the 128-bit version ends with.
#define VCLMUL_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

VCLMUL_TARGET static inline __m512i load64(const uint8_t *p)
{
    return _mm512_loadu_si512(p);
}

// Each 128-bit lane holds lo in its low and hi in its high half.
VCLMUL_TARGET static inline __m512i pair4(uint64_t lo, uint64_t hi)
{
    const long long l = static_cast<long long>(lo);
    const long long h = static_cast<long long>(hi);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

VCLMUL_TARGET static inline __m512i fold512(__m512i x, __m512i k, __m512i data)
{
    const __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    const __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, data, 0x96);     // lo ^ hi ^ data
}

// n is a multiple of 16, at least 256.
VCLMUL_TARGET static uint32_t crc_vclmul_blocks(uint32_t c, const uint8_t *p, size_t n)
{
    const __m512i first = _mm512_inserti32x4(_mm512_setzero_si512(),
                                             _mm_cvtsi32_si128(static_cast<int>(c)), 0);
    __m512i z0 = _mm512_xor_si512(load64(p), first);
    __m512i z1 = load64(p + 64);
    __m512i z2 = load64(p + 128);
    __m512i z3 = load64(p + 192);
    p += 256;
    n -= 256;

    const __m512i k16 = pair4(K_FOLD16_LO, K_FOLD16_HI);
    while (n >= 256) {
        z0 = fold512(z0, k16, load64(p));
        z1 = fold512(z1, k16, load64(p + 64));
        z2 = fold512(z2, k16, load64(p + 128));
        z3 = fold512(z3, k16, load64(p + 192));
        p += 256;
        n -= 256;
    }

    const __m512i k4 = pair4(K_FOLD4_LO, K_FOLD4_HI);
    z1 = fold512(z0, k4, z1);
    z2 = fold512(z1, k4, z2);
    z3 = fold512(z2, k4, z3);
    while (n >= 64) {
        z3 = fold512(z3, k4, load64(p));
        p += 64;
        n -= 64;
    }
    alignas(64) __m128i lane[4];
    _mm512_store_si512(lane, z3);
    return crc_clmul_finish(lane[0], lane[1], lane[2], lane[3], p, n);
}

uint32_t crc32_clmul(uint32_t c, const uint8_t *p, size_t n)
{
    // Below four lanes' worth the tables are as fast.
    if (n < 64)
        return crc32_portable(c, p, n);
    size_t whole = n & ~size_t{15};
    c = crc_clmul_blocks(c, p, whole);
    return crc_bytes(c, p + whole, n - whole);
}

bool crc32_clmul_usable()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

uint32_t crc32_vclmul(uint32_t c, const uint8_t *p, size_t n)
{
    // Below four registers' worth the 128-bit lanes do as well.
    if (n < 256)
        return crc32_clmul(c, p, n);
    size_t whole = n & ~size_t{15};
    c = crc_vclmul_blocks(c, p, whole);
    return crc_bytes(c, p + whole, n - whole);
}

bool crc32_vclmul_usable()
{
    // The feature test of AVX-512 also asks whether the system saves the
    // 512-bit registers.
    return crc32_clmul_usable() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("vpclmulqdq");
}

#else

uint32_t crc32_clmul(uint32_t c, const uint8_t *p, size_t n)
{
    return crc32_portable(c, p, n);
}

bool crc32_clmul_usable()
{
    return false;
}

uint32_t crc32_vclmul(uint32_t c, const uint8_t *p, size_t n)
{
    return crc32_portable(c, p, n);
}

bool crc32_vclmul_usable()
{
    return false;
}

#endif

// ---------------------------------------------------------------- selector

crc32_kind crc32_choose(const char *setting, crc32_kind best)
{
    if (setting && std::strcmp(setting, "portable") == 0)
        return crc32_kind::portable;
    return best;
}

crc32_kind crc32_best()
{
    if (crc32_vclmul_usable())
        return crc32_kind::vclmul;
    return crc32_clmul_usable() ? crc32_kind::clmul : crc32_kind::portable;
}

crc32_kind crc32_selected()
{
    // Decided once; a local static is initialised exactly once even when
    // several threads make the first call together.
    static const crc32_kind kind = crc32_choose(std::getenv("QELVO_CRC"), crc32_best());
    return kind;
}

uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n)
{
    switch (crc32_selected()) {
    case crc32_kind::vclmul:
        return crc32_vclmul(crc, p, n);
    case crc32_kind::clmul:
        return crc32_clmul(crc, p, n);
    default:
        return crc32_portable(crc, p, n);
    }
}
