// The pattern language shared by zipfile wildcards and member patterns.
#include "host/match.h"

namespace {

// Matches a whole string against a pattern by walking both in step; a star tries the rest of the
// pattern at successive positions by recursion. Both entry points go through recmatch_u: recmatch
// hands on its three-way result, match reduces it to yes or no. Case folding covers only A to Z,
// whatever the locale.
inline int fold(int c, int ic)
{
    return (ic && c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// The "]" that closes a bracket list starting at p (just after "[" and any
// negation mark); a backslash makes the next character ordinary.  Null
// when the list is not closed.
const unsigned char *list_end(const unsigned char *p)
{
    for (; *p; ++p) {
        if (*p == '\\') {
            // Stopping here keeps the loop's own step from passing the terminating zero.
            if (!*++p)
                return nullptr;
        } else if (*p == ']') {
            return p;
        }
    }
    return nullptr;
}

}  // namespace

// 1: match; 0: no match; 2: a star ran out of string, so no outer star can
// do better either.
static int recmatch_u(const unsigned char *p, const unsigned char *s, int ic)
{
    for (;;) {
        unsigned c = *p++;
        if (c == 0)
            return *s == 0;
        if (c == '?') {
            if (*s == 0)
                return 0;
            ++s;
            continue;
        }
        if (c == '*') {
            if (*p == 0)
                return 1;
            for (; *s; ++s) {
                // With "*b*c" on "abd", the second star finds no "c" and gives 2, which ends the
                // first star's search too, before it tries "d".
                int r = recmatch_u(p, s, ic);
                if (r != 0)
                    return r;
            }
            return 2;
        }
        if (c == '[') {
            if (*s == 0)
                return 0;
            int negate = 0;
            if (*p == '!' || *p == '^') {
                negate = 1;
                ++p;
            }
            const unsigned char *end = list_end(p);
            if (!end)
                return 0;
            int sc = fold(*s, ic);
            int found = 0;
            int range_start = -1;
            // A '-' that opens the list is ordinary, so it starts as if escaped.
            int escaped = (*p == '-');
            for (const unsigned char *q = p; q < end; ++q) {
                if (!escaped && *q == '\\') {
                    escaped = 1;
                    continue;
                }
                if (!escaped && *q == '-') {
                    range_start = q[-1];
                    continue;
                }
                // A character before '-' waits as the low end: in "a-c", 'a' is passed over, '-'
                // stores it, and 'c' then tests a to c.
                if (q[1] != '-' || q + 1 == end) {
                    int lo = range_start >= 0 ? range_start : *q;
                    for (int v = lo; v <= *q; ++v) {
                        if (fold(v, ic) == sc) {
                            found = 1;
                            break;
                        }
                    }
                    if (found)
                        break;
                    range_start = -1;
                }
                escaped = 0;
            }
            if (found == negate)
                return 0;
            p = end + 1;
            ++s;
            continue;
        }
        if (c == '\\') {
            c = *p++;
            if (c == 0)
                return 0;
        }
        if (*s == 0 || fold(c, ic) != fold(*s, ic))
            return 0;
        ++s;
    }
}

int recmatch(const char *pattern, const char *string, int ignore_case)
{
    // As unsigned bytes, characters above 0x7F stay positive and cannot be taken for the -1 that
    // means no range.
    return recmatch_u(reinterpret_cast<const unsigned char *>(pattern),
                      reinterpret_cast<const unsigned char *>(string), ignore_case);
}

int match(const char *string, const char *pattern, int ignore_case)
{
    // A result of 2 is nonzero yet no match, so only 1 counts.
    return recmatch(pattern, string, ignore_case) == 1;
}
