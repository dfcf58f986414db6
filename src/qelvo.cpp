// The helpers every layer uses: fields, messages and shown names.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "qelvo.h"

namespace {

// Formats in two passes: the first only measures, the second writes into a string of that size.
// The first pass uses up ap, so the second needs its own copy. A format error or an empty result
// gives an empty string.
std::string formatted(const char *format, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

}  // namespace

// Reads two bytes, low byte first, at any alignment: 0x34 0x12 gives 0x1234.
uint16_t makeword(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t makelong(const uint8_t *p)
{
    // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit an int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

namespace {

text_sink *held = nullptr;

}  // namespace

void hold_text(text_sink *sink)
{
    // Only the pointer is kept, so the sink must live until another call replaces it.
    held = sink;
}

int errorf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n;
    if (held) {
        std::string text = formatted(format, ap);
        held->err(text.c_str());
        n = static_cast<int>(text.size());
    } else {
        std::fflush(stdout);
        n = std::vfprintf(stderr, format, ap);
    }
    va_end(ap);
    return n;
}

int errputs(const char *text)
{
    if (held) {
        held->err(text);
        return 0;
    }
    std::fflush(stdout);
    return std::fputs(text, stderr);
}

int outputf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n;
    if (held) {
        std::string text = formatted(format, ap);
        held->out(text.c_str());
        n = static_cast<int>(text.size());
    } else {
        n = std::vprintf(format, ap);
    }
    va_end(ap);
    return n;
}

std::string shown(const char *text)
{
    std::string s;
    // Bytes are read as unsigned, or those from 0x80 up could be negative and pass for control
    // bytes.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (is_control_byte(*p)) {
            s += '^';
            s += static_cast<char>(*p ^ 0x40);
        } else {
            s += static_cast<char>(*p);
        }
    }
    return s;
}

// ---------------------------------------------------------------- zstrnicmp

int zstrnicmp(const char *s1, const char *s2, int n)
{
    for (; n > 0; --n, ++s1, ++s2) {
        // As signed values, bytes from 0x80 up sort before ASCII: 0xE9 is -23, below 'a'.
        signed char c1 = static_cast<signed char>(*s1);
        signed char c2 = static_cast<signed char>(*s2);
        if (c1 >= 'A' && c1 <= 'Z')
            c1 = static_cast<signed char>(c1 + 32);
        if (c2 >= 'A' && c2 <= 'Z')
            c2 = static_cast<signed char>(c2 + 32);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        // Both strings end here together, so nothing past their zeros is read even if n is larger.
        if (c1 == 0)
            return 0;
    }
    return 0;
}
