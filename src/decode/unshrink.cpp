// The shrink decoder (method 1): dynamic LZW with codes of 9 to 13 bits, a
// code-size increase signal and partial clearing of the string table.
#include <cstring>

#include "decode/legacy.h"

namespace {

constexpr int FIRST_ENT = 257;      // the first string code; 256 is the control code
constexpr int MAX_BITS = 13;
constexpr int maxcodemax = 8192;

// The string table (each code's prefix code and last byte), the stack that
// a string is spelled out on, last byte first, and the output gathered
// until a hand-out.
struct shrink_memory final : decoder_memory {
    static constexpr decoder_kind kind = decoder_kind::shrink;
    int16_t prefix_of[maxcodemax];
    uint8_t suffix_of[maxcodemax];
    uint8_t stack[8192];
    uint8_t out[OUTBUFSIZ];
};
constexpr unsigned STACK_SIZE = sizeof(shrink_memory::stack);

// Frees the string codes that no other code uses as a prefix.  Every code
// below free_ent is in use, so each of them carries a prefix of 0..8191.
void partial_clear(int16_t *code_prefix, int &free_ent)
{
    for (int cd = FIRST_ENT; cd < free_ent; ++cd)
        code_prefix[cd] = static_cast<int16_t>(code_prefix[cd] | 0x8000);
    for (int cd = FIRST_ENT; cd < free_ent; ++cd) {
        int p = code_prefix[cd] & 0x7FFF;
        // Only the codes below free_ent carry the mark.  In damaged data a
        // prefix can name a free code at or above it, whose -1 must stay -1.
        if (p > 256 && p < free_ent)
            code_prefix[p] = static_cast<int16_t>(code_prefix[p] & 0x7FFF);
    }
    for (int cd = FIRST_ENT; cd < free_ent; ++cd)
        if (code_prefix[cd] < 0)
            code_prefix[cd] = -1;
    int cd = FIRST_ENT;
    while (cd < maxcodemax && code_prefix[cd] != -1)
        ++cd;
    free_ent = cd;
}

}  // namespace

int unshrink(decode_state &ds)
{
    shrink_memory *mem = memory_for<shrink_memory>(ds);
    if (!mem)
        return ST_MEMLOW;
    int16_t *const code_prefix = mem->prefix_of;
    uint8_t *const code_suffix = mem->suffix_of;
    uint8_t *const decode_stack = mem->stack;
    uint8_t *const outbuf = mem->out;
    int codesize = 9;
    int free_ent = FIRST_ENT;

    std::memset(code_prefix + 256, 0xFF, (8192 - 256) * sizeof *code_prefix);
    // The suffix of the control code is read when a damaged first code
    // becomes a prefix; keep it defined.
    std::memset(code_suffix + 256, 0, 8192 - 256);
    for (int c = 0; c < 256; ++c) {
        code_prefix[c] = 0;
        code_suffix[c] = static_cast<uint8_t>(c);
    }

    // The reader's and the output's state live in locals for the loop.
    bit_input in(ds);
    uint8_t *op = outbuf;
    unsigned cnt = 0;

    int prev = static_cast<int>(in.get(codesize));
    if (in.eof)
        return ST_OK;
    int first = prev & 0xFF;
    *op++ = static_cast<uint8_t>(first);
    ++cnt;

    uint8_t *const stack_end = decode_stack + STACK_SIZE;
    for (;;) {
        int code = static_cast<int>(in.get(codesize));
        if (in.eof)
            break;
        while (code == 256) {
            unsigned sub = in.get(codesize);
            if (sub == 1) {
                // Codes never grow past 13 bits: a further signal is ignored.
                if (codesize < MAX_BITS)
                    ++codesize;
            } else if (sub == 2) {
                partial_clear(code_prefix, free_ent);
            }
            code = static_cast<int>(in.get(codesize));
            if (in.eof)
                goto done;
        }

        {
            const int cur = code;
            uint8_t *sp = stack_end;
            if (code_prefix[code] == -1) {
                // Not defined yet: the string being defined in this pass, the
                // previous string followed by its own first byte.
                *--sp = static_cast<uint8_t>(first);
                code = prev;
            }
            // A damaged table can hold a chain longer than the stack, or one
            // that never reaches a single byte (free codes standing for free
            // codes); such a member ends here and its CRC shows the damage.
            while (code > 256) {
                if (sp == decode_stack)
                    goto done;
                int p = code_prefix[code];
                if (p == -1) {
                    *--sp = static_cast<uint8_t>(first);
                    code = prev;
                } else {
                    *--sp = code_suffix[code];
                    code = p;
                }
            }
            if (sp == decode_stack)
                goto done;
            first = code_suffix[code];
            *--sp = static_cast<uint8_t>(first);

            unsigned len = static_cast<unsigned>(stack_end - sp);
            if (cnt + len < OUTBUFSIZ) {
                if (len <= 16) {
                    for (unsigned i = 0; i < len; ++i)
                        op[i] = sp[i];
                } else {
                    std::memcpy(op, sp, len);
                }
                op += len;
                cnt += len;
            } else {
                // The 65536-byte hand-out falls inside this string.
                while (sp < stack_end) {
                    *op++ = *sp++;
                    if (++cnt == OUTBUFSIZ) {
                        flush(ds, outbuf, OUTBUFSIZ);
                        cnt = 0;
                        op = outbuf;
                        if (ds.out_overrun)
                            goto done;
                    }
                }
            }

            if (free_ent < maxcodemax) {
                code_prefix[free_ent] = static_cast<int16_t>(prev);
                code_suffix[free_ent] = static_cast<uint8_t>(first);
                do
                    ++free_ent;
                while (free_ent < maxcodemax && code_prefix[free_ent] != -1);
            }
            prev = cur;
        }
    }
done:
    if (cnt)
        flush(ds, outbuf, cnt);
    return ST_OK;
}
