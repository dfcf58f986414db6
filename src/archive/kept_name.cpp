// Names and times under -K.
#include "archive/kept_name.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <iconv.h>

#include "decode/crc32.h"
#include "qelvo.h"

namespace {

constexpr uint16_t UTF8_NAME_FLAG = 1u << 11;

// The code page of the run; (iconv_t)-1 until opened.
iconv_t codepage = reinterpret_cast<iconv_t>(-1);

bool dos_or_windows_host(int host)
{
    // 0 FAT, 6 HPFS, 14 VFAT; 10 and 11 are both NTFS in one table or the
    // other.  A host above 11 is held as 12: the stored byte is not kept,
    // so 14 is taken from the made-by field.
    return host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
}

// Appends the conversion of the n bytes at p; a sequence that does not
// convert keeps its bytes, one at a time, and the conversion goes on after.
void convert_name(const char *p, size_t n, std::string &out)
{
    iconv(codepage, nullptr, nullptr, nullptr, nullptr);
    char buf[256];
    char *in = const_cast<char *>(p);
    size_t left = n;
    while (left > 0) {
        char *o = buf;
        size_t room = sizeof buf;
        const size_t r = iconv(codepage, &in, &left, &o, &room);
        out.append(buf, static_cast<size_t>(o - buf));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL (a sequence cut off by the end)
            out += *in;
            ++in;
            --left;
            iconv(codepage, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char *o = buf;
    size_t room = sizeof buf;
    iconv(codepage, nullptr, nullptr, &o, &room);
    out.append(buf, static_cast<size_t>(o - buf));
}

}  // namespace

bool open_name_codepage()
{
    if (codepage != reinterpret_cast<iconv_t>(-1))
        return true;
    const char *named = std::getenv("QELVO_CODEPAGE");
    const char *cp = named && *named ? named : "CP437";
    codepage = iconv_open("UTF-8", cp);
    if (codepage == reinterpret_cast<iconv_t>(-1)) {
        errorf("error:  QELVO_CODEPAGE names no known code page: %s\n", shown(cp).c_str());
        return false;
    }
    return true;
}

bool is_valid_utf8(const char *s, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len || p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return false;
        i += len;
    }
    return true;
}

void make_name_readable(zip_entry &e)
{
    const extra_fields &f = e.fields;
    if (f.has_unicode_path && f.unicode_path_version == 1 &&
        f.unicode_path_crc == ~crc32_update(0xFFFFFFFFu,
                                            reinterpret_cast<const uint8_t *>(e.name.data()),
                                            e.name.size())) {
        const char *u = reinterpret_cast<const char *>(e.extra.data() + f.unicode_path_at);
        // The name ends at a zero byte, as a header's does.
        e.name.assign(u, strnlen(u, f.unicode_path_length));
        return;
    }
    if (e.flags & UTF8_NAME_FLAG)
        return;
    if (!dos_or_windows_host(e.version_made_by[1]) || is_valid_utf8(e.name.data(), e.name.size()))
        return;
    if (!open_name_codepage())
        return;
    std::string out;
    out.reserve(e.name.size() * 2);
    convert_name(e.name.data(), e.name.size(), out);
    e.name.swap(out);
}

bool entry_true_time(const zip_entry &e, struct timespec &t)
{
    const extra_fields &f = e.fields;
    if (f.has_mtime) {
        t.tv_sec = static_cast<time_t>(f.mtime);
        t.tv_nsec = 0;
        return true;
    }
    if (f.has_ntfs_times) {
        // 100 ns ticks since 1601-01-01 UTC; 11644473600 s lie before 1970.
        constexpr uint64_t TICKS = 10000000;
        constexpr int64_t EPOCH_GAP = 11644473600;
        t.tv_sec = static_cast<time_t>(static_cast<int64_t>(f.ntfs_mtime / TICKS) - EPOCH_GAP);
        t.tv_nsec = static_cast<long>(f.ntfs_mtime % TICKS) * 100;
        return true;
    }
    return false;
}
