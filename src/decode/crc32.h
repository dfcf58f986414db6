// The CRC-32 of the ZIP format: reflected polynomial 0xEDB88320, over the
// register as the byte-at-a-time update leaves it (the caller presets it to
// 0xFFFFFFFF and complements it at the end).
#pragma once

#include <cstddef>
#include <cstdint>

// The register after the n bytes at p; n may be 0 and p needs no alignment.
// Runs the fastest version this CPU has, chosen once, at the first call.
uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n);

// Entry n is the register after byte n has been shifted through eight steps
// of the polynomial; the cipher's key update uses it too.
extern const uint32_t crc_32_tab[256];

// ---------------------------------------------------------------- the versions behind crc32_update
// For the tests and the benchmark; the program itself calls crc32_update.

enum class crc32_kind { portable, clmul, vclmul };

// Sixteen bytes a step through tables, on any CPU.
uint32_t crc32_portable(uint32_t crc, const uint8_t *p, size_t n);

// Carry-less multiplication, 64 bytes a step; only where crc32_clmul_usable().
uint32_t crc32_clmul(uint32_t crc, const uint8_t *p, size_t n);

// Whether this CPU has PCLMULQDQ and SSE4.1 (false off x86).
bool crc32_clmul_usable();

// Carry-less multiplication on 512-bit registers, 256 bytes a step; only
// where crc32_vclmul_usable().
uint32_t crc32_vclmul(uint32_t crc, const uint8_t *p, size_t n);

// Whether this CPU and system have VPCLMULQDQ with AVX-512 besides what
// crc32_clmul needs (false off x86).
bool crc32_vclmul_usable();

// The fastest version this CPU and system can run.
crc32_kind crc32_best();

// The choice from the setting of QELVO_CRC (null when unset): "portable"
// forces the table version; anything else takes best.
crc32_kind crc32_choose(const char *setting, crc32_kind best);

// The version crc32_update runs.
crc32_kind crc32_selected();
