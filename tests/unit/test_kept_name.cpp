// -K's names and times: the UTF-8 check that decides whether a DOS or
// Windows name is converted, the conversion, and the true time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/kept_name.h"

namespace {

TEST(KeptName, ValidUtf8)
{
    struct { const char *bytes; bool valid; } cases[] = {
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xe6\x97\xa5\xe6\x9c\xac", true},         // two CJK characters
        {"\xf0\x9f\x98\x80", true},                 // U+1F600
        {"\xef\xbf\xbf", true},                     // U+FFFF
        {"\xf4\x8f\xbf\xbf", true},                 // U+10FFFF
        {"caf\x82", false},                         // CP437 e-acute
        {"\xc3", false},                            // cut off
        {"\xe6\x97", false},
        {"\xc0\xaf", false},                        // overlong '/'
        {"\xc1\xbf", false},
        {"\xe0\x80\xaf", false},                    // overlong, three bytes
        {"\xf0\x80\x80\xaf", false},                // overlong, four bytes
        {"\xed\xa0\x80", false},                    // a surrogate
        {"\xf4\x90\x80\x80", false},                // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xc3\x28", false},                        // no continuation byte
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes, std::strlen(c.bytes)), c.valid) << c.bytes;
}

zip_entry entry(const std::string &name, int host, uint16_t flags = 0)
{
    zip_entry e;
    e.name = name;
    e.version_made_by[1] = static_cast<uint8_t>(host);
    e.host_system = host > 11 ? 12 : host;
    e.flags = flags;
    return e;
}

TEST(KeptName, ConvertedOnlyFromDosAndWindowsHosts)
{
    ASSERT_TRUE(open_name_codepage());
    struct { int host; uint16_t flags; const char *stored; const char *shown; } cases[] = {
        {0, 0, "CAF\x82.TXT", "CAF\xc3\xa9.TXT"},
        {6, 0, "\x9c", "\xc2\xa3"},                 // pound sign
        {14, 0, "\x8e", "\xc3\x84"},                // A-umlaut; host 14 as stored
        {10, 0, "\x99", "\xc3\x96"},
        {11, 0, "\xe1", "\xc3\x9f"},                // sharp s
        {11, 0, "caf\xc3\xa9", "caf\xc3\xa9"},      // valid UTF-8 stays
        {0, 0x800, "\x82", "\x82"},                 // bit 11: UTF-8 as it is
        {3, 0, "caf\xe9", "caf\xe9"},               // Unix: bytes kept
        {0, 0, "a\x01" "b", "a\x01" "b"},           // control bytes stay bytes
    };
    for (const auto &c : cases) {
        zip_entry e = entry(c.stored, c.host, c.flags);
        make_name_readable(e);
        EXPECT_EQ(e.name, c.shown) << "host " << c.host << " " << c.stored;
    }
}

TEST(KeptName, TrueTime)
{
    zip_entry e;
    struct timespec t = {};
    EXPECT_FALSE(entry_true_time(e, t));

    e.fields.has_ntfs_times = true;
    e.fields.ntfs_mtime = 116444736000000000ull + 16000000000000000ull + 9999999;
    ASSERT_TRUE(entry_true_time(e, t));
    EXPECT_EQ(t.tv_sec, 1600000000);
    EXPECT_EQ(t.tv_nsec, 999999900);

    // Before 1970 in NTFS ticks: whole seconds below, the rest above.
    e.fields.ntfs_mtime = 116444736000000000ull - 10000000;
    ASSERT_TRUE(entry_true_time(e, t));
    EXPECT_EQ(t.tv_sec, -1);
    EXPECT_EQ(t.tv_nsec, 0);

    // The extended timestamp wins, and is signed.
    e.fields.has_mtime = true;
    e.fields.mtime = -86400;
    ASSERT_TRUE(entry_true_time(e, t));
    EXPECT_EQ(t.tv_sec, -86400);
    EXPECT_EQ(t.tv_nsec, 0);
}

}  // namespace
