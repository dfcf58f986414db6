// The listing helpers and the Tesquil-mode reports that work on a decoded
// central header alone: ratio, fnprint, tq_time, SizeOfEAs, tq_opts, and
// the one-line and verbose member reports of members without extra field
// or comment (so that no archive input is needed).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/cli.h"
#include "host/msdos.h"
#include "listing/listing.h"
#include "../run_options.h"
#include "test_support.h"

namespace {

using test_support::Words;

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Packs a date as year minus 1980 from bit 9 up, month in bits 5 to 8 and day in the low five
// bits: (1995, 3, 15) gives 7680 + 96 + 15 = 7791. Nothing is range-checked, which lets the tests
// build months 0, 13 and 15. Year 2107 gives 127, the largest offset that still fits in 16 bits.
constexpr unsigned dos_date(unsigned y, unsigned m, unsigned d)
{
    return ((y - 1980) << 9) | (m << 5) | d;
}

// Packs hours from bit 11, minutes from bit 5 and half-seconds in the low five bits, so an odd
// second is lost: 3 is stored as 1 and reads back as 2. (31, 63, 62) sets all 16 bits, which is
// how the tests reach times no clock shows.
constexpr unsigned dos_time(unsigned h, unsigned m, unsigned s)
{
    return (h << 11) | (m << 5) | (s / 2);
}

// ---------------------------------------------------------------- ratio

TEST(Ratio, PerMilleRoundedHalfUpInMagnitude)
{
    // The fields are the uncompressed size, the compressed size and the expected saving in tenths
    // of a percent, which is negative when the member grew.
    struct Case { uint32_t uc, c; int r; };
    // The result is (uc - c) * 1000 / uc, rounded on the magnitude before the sign goes back on.
    // In the last row 4292967295 * 1000 / 2000000 is 2146483.6, hence -2146484. The row before it
    // would exceed four million million, so it shows the bound of -2000000000, which keeps the
    // result inside an int.
    const Case cases[] = {
        {0, 0, 0},
        {0, 500, 0},                    // nothing to compare with
        {100, 100, 0},                  // stored
        {100, 0, 1000},                 // vanished
        {100, 150, -500},               // grew by half
        {1000, 456, 544},
        {1000, 544, 456},
        {1000, 546, 454},
        {1000, 1455, -455},
        {3, 1, 667},                    // (2000 + 1) / 3
        {2000000, 1000000, 500},        // the last size of the exact branch
        {3000000, 1000000, 667},        // d = 3000: (2,000,000 + 1500) / 3000
        {3000000, 4500000, -500},
        {4294967295u, 0, 1000},
        {4294967295u, 4294967295u, 0},
        // Growth beyond what 32-bit products can hold: the magnitude is
        // computed exactly and then bounded.
        {1000, 5000000, -4999000},
        {1, 4294967295u, -2000000000},
        {2000000, 4294967295u, -2146484},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ratio(k.uc, k.c), k.r) << k.uc << " " << k.c;
}

// ---------------------------------------------------------------- fnprint

TEST(Fnprint, ControlCharactersShownAsCaretLetters)
{
    // The expected text includes the newline that fnprint adds, so even the empty name prints one
    // character.
    struct Case { const char *name, *shown; };
    // The letter after the caret is the control code with bit 6 flipped: 0x09 becomes 0x49 'I',
    // 0x1b becomes '[' and 0x7f becomes '?'. When adding rows, remember that a \x escape swallows
    // all hex digits that follow it, so a name going on with a to f or a digit needs a split
    // literal.
    const Case cases[] = {
        {"plain.txt", "plain.txt\n"},
        {"a\tb", "a^Ib\n"},
        {"\x01x", "^Ax\n"},
        {"esc\x1b", "esc^[\n"},
        {"\x1f", "^_\n"},
        {"del\x7f", "del^?\n"},
        {"caf\xe9", "caf\xe9\n"},         // high bytes stay as they are
        {"\xff\x80", "\xff\x80\n"},
        {"", "\n"},
    };
    for (const Case &k : cases) {
        // The capture has to end before the expectation runs, otherwise a failure message would
        // land in the captured text. GetCapturedStdout, evaluated as the macro's argument, ends it
        // in time.
        CaptureStdout();
        fnprint(k.name);
        EXPECT_EQ(GetCapturedStdout(), k.shown) << k.name;
    }
}

// ---------------------------------------------------------------- tq_time

TEST(TqTime, ShortAndLongForms)
{
    // Here lflag is the format to select, while date and time are the packed 16-bit values, given
    // raw where a row needs a particular bit pattern.
    struct Case { int lflag; unsigned date, time; const char *text; };
    const Case cases[] = {
        {3, dos_date(1995, 3, 15), dos_time(13, 5, 42), "15-Mar-95 13:05"},
        {4, dos_date(1995, 3, 5), dos_time(1, 2, 3), " 5-Mar-95 01:02"},
        {5, dos_date(2000, 12, 31), dos_time(23, 59, 58), "31-Dec-100 23:59"},
        {10, dos_date(1995, 3, 15), dos_time(13, 5, 42), "1995 Mar 15 13:05:42"},
        {10, dos_date(2000, 1, 1), dos_time(0, 0, 0), "2000 Jan 1 00:00:00"},
        {10, dos_date(2107, 6, 9), 29, "2107 Jun 9 00:00:58"},      // second field 29
        // Month fields without a name.
        {3, dos_date(1995, 0, 15), 0, "15-??" "?-95 00:00"},
        {10, dos_date(1995, 13, 15), 0, "1995 ??? 15 00:00:00"},
        {10, dos_date(1995, 15, 31), dos_time(31, 63, 62), "1995 ??? 31 31:63:62"},
    };
    for (const Case &k : cases) {
        // tq_time chooses its form by the current lflag, so it must be set before each call. The
        // value stays set after the test, and later tests must set their own.
        lflag = k.lflag;
        EXPECT_STREQ(tq_time(run_opt, k.date, k.time), k.text) << k.lflag;
    }
    // Other formats leave the text of the last call.
    lflag = 10;
    // The text is copied into a std::string because the next call may return the same buffer, and
    // comparing two pointers to it would then prove nothing. Under format 1 the 1980 date has to
    // be ignored and "1999 Sep 9 00:00:00" come back.
    std::string last = tq_time(run_opt, dos_date(1999, 9, 9), 0);
    lflag = 1;
    EXPECT_EQ(tq_time(run_opt, dos_date(1980, 1, 1), 0), last);
}

// ---------------------------------------------------------------- SizeOfEAs

TEST(SizeOfEAs, OnlyAnOs2BlockOfEightBytesOrMore)
{
    // extra is a raw extra field, low byte first: a two-byte ID, a two-byte block length, then the
    // four-byte size that is expected back.
    struct Case { std::vector<uint8_t> extra; uint32_t size; };
    // 34 12 00 00 read low byte first is 0x1234, or 4660. The first row's block length says 12
    // although only four bytes follow, and the size is still returned. Bytes after the eighth are
    // ignored, as in the second row. The last row differs only in the high byte of the ID, so both
    // ID bytes must be compared.
    const Case cases[] = {
        {{0x09, 0x00, 0x0C, 0x00, 0x34, 0x12, 0x00, 0x00}, 4660},
        {{0x09, 0x00, 0x0C, 0x00, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB}, 0x12345678},
        {{0x09, 0x00, 0x0C, 0x00, 0x34, 0x12, 0x00}, 0},                // too short
        {{0x0A, 0x00, 0x0C, 0x00, 0x34, 0x12, 0x00, 0x00}, 0},          // another ID
        {{0x09, 0x01, 0x0C, 0x00, 0x34, 0x12, 0x00, 0x00}, 0},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(SizeOfEAs(k.extra.data(), k.extra.size()), k.size);
    }
    // The length of 8 would be enough for a block, so the zero here can come only from the null
    // pointer being checked.
    EXPECT_EQ(SizeOfEAs(nullptr, 8), 0u);
}

// ---------------------------------------------------------------- tq_opts

struct OptsResult {
    // rc is what tq_opts returned and argc what it left behind: the number of words after the
    // zipfile name, or -1 when there was nothing to list. The four flags are copies of the globals
    // taken after the parse.
    int rc, argc, lflag, hflag, tflag, zflag;
    std::string name;   // the word argv designates after the parse
};

// Runs tq_opts on the words with a program name put in front and gathers the state it leaves. The
// three switches are cleared first so that one row can't influence the next. lflag isn't cleared,
// so the value a row expects has to be set by the parse itself, whatever the previous row left.
OptsResult parse_tq(std::vector<std::string> words)
{
    words.insert(words.begin(), "tesquil");
    Words w(words);
    hflag = tflag = zflag = 0;
    int argc = w.argc();
    char **argv = w.argv();
    // Usage and error texts are captured and thrown away, since these tests look only at the
    // return code and the resulting state. Both captures end before the caller's expectations can
    // print anything.
    CaptureStdout();
    CaptureStderr();
    int rc = tq_opts(run_opt, &argc, &argv, usage);
    GetCapturedStdout();
    GetCapturedStderr();
    // argv is looked at only when argc isn't negative, because after a usage exit it need not
    // designate a name. The word is copied here since words and w are destroyed on return.
    std::string name = argc >= 0 && argv && *argv ? *argv : "";
    return {rc, argc, lflag, hflag, tflag, zflag, name};
}

// With no member patterns, formats 3 to 5 switch on both header and totals unless one of them was
// named, and with patterns they switch on neither. A lone -h or -t without a format gives lflag 0,
// but with patterns it falls back to format 3. Format 10 turns on the header alone, and in the -1
// row all three switches end up cleared.
TEST(TqOpts, FormatsAndTheirHeaderAndTotalsDefaults)
{
    // The four numbers are the state expected after the parse; a return code of 0 and the name
    // "a.zip" are required of each row as well.
    struct Case { std::vector<std::string> words; int lflag, hflag, tflag, zflag; };
    // A '-' inside or at the end of a word negates the next option, even across words: in "-s-"
    // "-h" the trailing '-' applies to h, so the header is off and the totals stay on by default.
    // A negated switch therefore counts as a choice, not as absence. "-h-h" ends at format 0 with
    // both off, because h was given without a format.
    const Case cases[] = {
        {{"a.zip"}, 3, 1, 1, 0},
        {{"-s", "a.zip"}, 3, 1, 1, 0},
        {{"-m", "a.zip"}, 4, 1, 1, 0},
        {{"-l", "a.zip"}, 5, 1, 1, 0},
        {{"-s", "a.zip", "x*"}, 3, 0, 0, 0},                 // patterns: neither
        {{"a.zip", "-x", "y"}, 3, 0, 0, 0},
        {{"-s", "-h", "-t", "a.zip", "x*"}, 3, 1, 1, 0},     // unless asked
        {{"-sh", "a.zip", "x*"}, 3, 1, 0, 0},
        {{"-v", "a.zip"}, 10, 1, 0, 0},
        {{"-vt", "a.zip"}, 10, 1, 1, 0},
        {{"-v", "a.zip", "x*"}, 10, 1, 0, 0},
        {{"-1", "-h", "-t", "-z", "a.zip"}, 1, 0, 0, 0},
        {{"-2", "a.zip"}, 2, 0, 0, 0},
        {{"-2", "-h", "a.zip"}, 2, 1, 0, 0},
        {{"-2tz", "a.zip"}, 2, 0, 1, 1},
        {{"-h", "a.zip"}, 0, 1, 0, 0},                       // header only
        {{"-t", "a.zip"}, 0, 0, 1, 0},
        {{"-h", "a.zip", "x*"}, 3, 1, 0, 0},
        {{"-h", "-v", "a.zip"}, 10, 1, 0, 0},
        {{"-z", "a.zip"}, 3, 1, 1, 1},
        {{"-z-z", "a.zip"}, 3, 1, 1, 0},
        // Negation.
        {{"--v", "a.zip"}, 3, 1, 1, 0},
        {{"-v", "--v", "a.zip"}, 3, 1, 1, 0},
        {{"-s-h", "a.zip"}, 3, 0, 1, 0},
        {{"-s-", "-h", "a.zip"}, 3, 0, 1, 0},
        {{"-s-t", "a.zip"}, 3, 1, 0, 0},
        {{"-h-h", "a.zip"}, 0, 0, 0, 0},
        {{"-Z", "-v", "a.zip"}, 10, 1, 0, 0},
        {{"-Z-v", "a.zip"}, 3, 1, 1, 0},
        {{"--Zv", "a.zip"}, 3, 1, 1, 0},        // Z leaves the negation pending
    };
    for (const Case &k : cases) {
        OptsResult r = parse_tq(k.words);
        // Several expectations share these source lines for all rows, so the words are added to
        // each message to tell which row failed.
        std::string what = testing::PrintToString(k.words);
        EXPECT_EQ(r.rc, 0) << what;
        EXPECT_EQ(r.lflag, k.lflag) << what;
        EXPECT_EQ(r.hflag, k.hflag) << what;
        EXPECT_EQ(r.tflag, k.tflag) << what;
        EXPECT_EQ(r.zflag, k.zflag) << what;
        EXPECT_EQ(r.name, "a.zip") << what;
    }
}

TEST(TqOpts, ArgumentsLeftAndErrors)
{
    // After the parse argc is 3 for p1, -x and p2: the zipfile name isn't counted, and -x is left
    // in place for whoever handles the member patterns.
    OptsResult r = parse_tq({"-v", "a.zip", "p1", "-x", "p2"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.argc, 3);
    EXPECT_EQ(r.name, "a.zip");

    // The return code is ST_OK, the same as for a good parse, so a caller has to test for argc of
    // -1 to learn that usage was printed and there is nothing to list.
    r = parse_tq({"-s"});                   // no zipfile name: usage on stdout
    EXPECT_EQ(r.rc, ST_OK);
    EXPECT_EQ(r.argc, -1);

    // With no words at all only the program name is passed, and the outcome matches that of
    // options without a zipfile name.
    r = parse_tq({});
    EXPECT_EQ(r.rc, ST_OK);
    EXPECT_EQ(r.argc, -1);

    r = parse_tq({"-q", "a.zip"});          // unknown letter
    EXPECT_EQ(r.rc, ST_PARAM);
    // An unknown letter between two known ones still fails the whole word; it isn't skipped in
    // favour of the letters around it.
    r = parse_tq({"-sqv", "a.zip"});
    EXPECT_EQ(r.rc, ST_PARAM);
}

// ---------------------------------------------------------------- tq_short

// The entry the reports below are given.
zip_entry entry;

// A member without extra field or comment, so that the report reads
// nothing from the archive.
void set_member(unsigned host, unsigned version, uint32_t external_attr)
{
    // Starting from a fresh entry drops whatever the last case set, such as flags, method or name.
    // Callers must therefore change fields after this call, not before it.
    entry = zip_entry{};
    entry.version_made_by[0] = static_cast<uint8_t>(version);
    // The host goes into the high byte and the version, times ten, into the low byte, so 19 is
    // reported as 1.9. The expected host names and attribute styles depend on this byte.
    entry.version_made_by[1] = static_cast<uint8_t>(host);
    entry.version_needed[0] = 20;
    entry.version_needed[1] = 0;
    entry.mod_date = static_cast<uint16_t>(dos_date(1995, 3, 15));
    entry.mod_time = static_cast<uint16_t>(dos_time(13, 5, 42));
    // Equal sizes make the ratio 0 and give the "100" column in the expected lines; tests about
    // sizes overwrite both.
    entry.uncompressed_size = 100;
    entry.compressed_size = 100;
    entry.external_attr = external_attr;
}

// Prints one member line in the given one-line format and returns it with its newline. It works on
// the shared entry, so set_member and any field changes must come first. The return code is
// checked with EXPECT because an ASSERT can't be used in a function that returns a value.
std::string short_line(int format, const char *name)
{
    lflag = format;
    entry.name = name;
    block_reader in;    // the header has no extra field or comment to read
    CaptureStdout();
    int r = tq_short(run_opt, in, entry);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, ST_OK);
    return out;
}

// Places a Unix mode in the high 16 bits of the external attributes: 0100755 is 0x81ED and becomes
// 0x81ED0000. The low half stays zero, so a DOS attribute byte can be added with a bitwise or.
constexpr uint32_t unix_attr(unsigned mode)
{
    return static_cast<uint32_t>(mode) << 16;
}

TEST(TqShort, AttributeStringsOfEveryHost)
{
    // line is the complete expected output, spacing and newline included, so a shift of any column
    // makes the row fail.
    struct Case { unsigned host, version; uint32_t attr; const char *name, *line; };
    // In the FAT rows 0x21 is 0x01 read-only plus 0x20 archive, hence "r-" and "a"; the x comes
    // from the name. It depends on the first three letters after the last dot, in either case, so
    // x.COMMAND gets it while x.co doesn't, and a volume label never does. In the VMS rows a write
    // bit shows as W and D. "RWED,RWED,RE" is exactly 12 characters and so takes the place of the
    // version.
    const Case cases[] = {
        // FAT family: the DOS attribute byte.
        {0, 20, 0x21, "RUN.EXE", "-r-xa--     2.0 fat     100 b- stor 15-Mar-95 13:05 RUN.EXE\n"},
        {0, 20, 0x00, "read.me", "-rw----     2.0 fat     100 b- stor 15-Mar-95 13:05 read.me\n"},
        {0, 20, 0x16, "SUB", "drw--hs     2.0 fat     100 b- stor 15-Mar-95 13:05 SUB\n"},
        {0, 20, 0x08, "LABEL.EXE", "Vrw----     2.0 fat     100 b- stor 15-Mar-95 13:05 LABEL.EXE\n"},
        {0, 20, 0x28, "DISK", "Vrw-a--     2.0 fat     100 b- stor 15-Mar-95 13:05 DISK\n"},
        {0, 20, 0x20, "a.b.Bat", "-rwxa--     2.0 fat     100 b- stor 15-Mar-95 13:05 a.b.Bat\n"},
        {0, 20, 0x20, "x.COMMAND", "-rwxa--     2.0 fat     100 b- stor 15-Mar-95 13:05 x.COMMAND\n"},
        {0, 20, 0x20, "x.cmd", "-rwxa--     2.0 fat     100 b- stor 15-Mar-95 13:05 x.cmd\n"},
        {0, 20, 0x20, "x.btm", "-rwxa--     2.0 fat     100 b- stor 15-Mar-95 13:05 x.btm\n"},
        {0, 20, 0x20, "x.co", "-rw-a--     2.0 fat     100 b- stor 15-Mar-95 13:05 x.co\n"},
        {0, 20, 0x20, "exe.txt", "-rw-a--     2.0 fat     100 b- stor 15-Mar-95 13:05 exe.txt\n"},
        {6, 20, 0x01, "A.EXE", "-r-x---     2.0 hpf     100 b- stor 15-Mar-95 13:05 A.EXE\n"},
        {11, 25, 0x20, "b", "-rw-a--     2.5 ntf     100 b- stor 15-Mar-95 13:05 b\n"},
        // Unix and the hosts shown the Unix way.
        {3, 19, unix_attr(0100755), "run", "-rwxr-xr-x  1.9 unx     100 b- stor 15-Mar-95 13:05 run\n"},
        {3, 19, unix_attr(0104755), "su", "-rwsr-xr-x  1.9 unx     100 b- stor 15-Mar-95 13:05 su\n"},
        {3, 19, unix_attr(0104644), "su", "-rwSr--r--  1.9 unx     100 b- stor 15-Mar-95 13:05 su\n"},
        {3, 19, unix_attr(0102644), "lk", "-rw-r-Sr--  1.9 unx     100 b- stor 15-Mar-95 13:05 lk\n"},
        {3, 19, unix_attr(0102654), "sg", "-rw-r-sr--  1.9 unx     100 b- stor 15-Mar-95 13:05 sg\n"},
        {3, 19, unix_attr(0101644), "st", "-rw-r--r-T  1.9 unx     100 b- stor 15-Mar-95 13:05 st\n"},
        {3, 19, unix_attr(041777), "tmp", "drwxrwxrwt  1.9 unx     100 b- stor 15-Mar-95 13:05 tmp\n"},
        {3, 30, unix_attr(0120777), "ln", "lrwxrwxrwx  3.0 unx     100 b- stor 15-Mar-95 13:05 ln\n"},
        {3, 30, unix_attr(060660), "b", "brw-rw----  3.0 unx     100 b- stor 15-Mar-95 13:05 b\n"},
        {3, 30, unix_attr(020620), "c", "crw--w----  3.0 unx     100 b- stor 15-Mar-95 13:05 c\n"},
        {3, 30, unix_attr(010600), "p", "prw-------  3.0 unx     100 b- stor 15-Mar-95 13:05 p\n"},
        {3, 30, unix_attr(0140777), "s", "srwxrwxrwx  3.0 unx     100 b- stor 15-Mar-95 13:05 s\n"},
        {3, 30, 0x21, "n", "?---------  3.0 unx     100 b- stor 15-Mar-95 13:05 n\n"},
        {30, 20, unix_attr(0100644), "u", "-rw-r--r--  2.0 ???     100 b- stor 15-Mar-95 13:05 u\n"},
        {7, 20, unix_attr(0100644), "m", "-rw-r--r--  2.0 mac     100 b- stor 15-Mar-95 13:05 m\n"},
        {5, 20, unix_attr(0100644), "a", "-rw-r--r--  2.0 atr     100 b- stor 15-Mar-95 13:05 a\n"},
        {3, 100, unix_attr(0100644), "v", "-rw-r--r--  10.0 unx     100 b- stor 15-Mar-95 13:05 v\n"},
        // VMS: the groups push the version out when they reach position 12.
        {2, 20, unix_attr(0755), "V.COM", "RWED,RE,RE  2.0 vms     100 b- stor 15-Mar-95 13:05 V.COM\n"},
        {2, 20, unix_attr(0775), "W", "RWED,RWED,RE    vms     100 b- stor 15-Mar-95 13:05 W\n"},
        {2, 20, unix_attr(0777), "X", "RWED,RWED,RWED  vms     100 b- stor 15-Mar-95 13:05 X\n"},
        {2, 20, unix_attr(0640), "Y", "RWD,R,      2.0 vms     100 b- stor 15-Mar-95 13:05 Y\n"},
        // Amiga.
        {1, 20, unix_attr(0x04F0), "f", "-hspa----   2.0 ami     100 b- stor 15-Mar-95 13:05 f\n"},
        {1, 20, unix_attr(0x080F), "d", "d----rwed   2.0 ami     100 b- stor 15-Mar-95 13:05 d\n"},
        {1, 20, unix_attr(0x0C00), "q", "?--------   2.0 ami     100 b- stor 15-Mar-95 13:05 q\n"},
    };
    for (const Case &k : cases) {
        // The entry is rebuilt for each row; only host, version and attributes vary, while date,
        // sizes and method stay the same in the expected lines.
        set_member(k.host, k.version, k.attr);
        EXPECT_EQ(short_line(3, k.name), k.line);
    }
}

TEST(TqShort, MethodTexts)
{
    struct Case { unsigned method, flags; const char *text; };
    // For method 6, flag 0x2 selects the 8K dictionary and flag 0x4 three trees, so 6 gives "i8:3"
    // and 4 gives "i4:3". For methods 8 and 9 the same two bits, shifted down by one, index the
    // letters N, X, F, S: 4 >> 1 = 2 gives F. Methods 2 to 5 show the method minus one as the
    // factor. An unknown method is padded to three digits, but 65535 widens the column instead of
    // being cut.
    const Case cases[] = {
        {0, 0, "stor"}, {1, 0, "shrk"}, {2, 0, "re:1"}, {3, 0, "re:2"}, {4, 0, "re:3"},
        {5, 0, "re:4"}, {6, 6, "i8:3"}, {6, 0, "i4:2"}, {6, 2, "i8:2"}, {6, 4, "i4:3"},
        {7, 0, "tokn"}, {8, 0, "defN"}, {8, 2, "defX"}, {8, 4, "defF"}, {8, 6, "defS"},
        {9, 0, "d64N"}, {9, 6, "d64S"}, {12, 0, "bzp2"}, {14, 0, "lzma"}, {95, 0, "xz  "},
        {93, 0, "zstd"}, {97, 0, "wavp"}, {13, 0, "u013"}, {65535, 0, "u65535"},
    };
    for (const Case &k : cases) {
        set_member(3, 20, unix_attr(0100644));
        entry.method = static_cast<uint16_t>(k.method);
        entry.flags = static_cast<uint16_t>(k.flags);
        // The texts are normally four characters wide, "xz  " with its padding, so the date starts
        // in the same column; only u65535 moves it.
        std::string expected = std::string("-rw-r--r--  2.0 unx     100 b- ") + k.text +
                               " 15-Mar-95 13:05 f\n";
        EXPECT_EQ(short_line(3, "f"), expected);
    }
}

TEST(TqShort, FlagLettersAndTheMediumAndLongForms)
{
    // format is the lflag value. The uncompressed size is kept out of tail because the loop
    // formats it separately.
    struct Case {
        int format;
        unsigned flags, internal;
        uint32_t usize, csize;
        const char *tail;   // what follows the uncompressed size
    };
    // The first letter is t or b for text or binary and a capital when encrypted; the second is l
    // when flag 0x8 is set. The medium form turns tenths into percent by adding 5 and dividing by
    // 10: 544 gives 54, while -500 gives -495 / 10 = -49. It also takes the 12 encryption bytes
    // off first, so 112 against 100 is 0%, whereas the long form prints 112 unchanged.
    const Case cases[] = {
        {3, 0x0009, 1, 100, 112, " Tl stor"},       // encrypted text, extended header
        {3, 0x0001, 0, 100, 112, " B- stor"},
        {3, 0x0000, 1, 100, 100, " t- stor"},
        {3, 0x0008, 0, 100, 100, " bl stor"},
        {4, 0x0000, 0, 100, 150, " b--49% stor"},    // r = -500 rounds toward zero
        {4, 0x0000, 0, 100, 100, " b-  0% stor"},
        {4, 0x0000, 0, 100, 0, " b-100% stor"},
        {4, 0x0000, 0, 1000, 456, " b- 54% stor"},
        {4, 0x0001, 0, 100, 112, " B-  0% stor"},    // without the encryption header
        {5, 0x0001, 0, 100, 112, " B-     112 stor"}, // as stored
        {5, 0x0000, 0, 100, 4000000000u, " b- 4000000000 stor"},
    };
    for (const Case &k : cases) {
        set_member(3, 20, unix_attr(0100644));
        entry.flags = static_cast<uint16_t>(k.flags);
        entry.internal_attr = static_cast<uint16_t>(k.internal);
        entry.uncompressed_size = k.usize;
        entry.compressed_size = k.csize;
        char size[16];
        // Seven columns match the report's size field. The cast is needed because %lu expects an
        // unsigned long, which uint32_t need not be, and ten digits plus the terminator fit easily
        // in 16 bytes.
        std::snprintf(size, sizeof size, "%7lu", static_cast<unsigned long>(k.usize));
        std::string expected = std::string("-rw-r--r--  2.0 unx ") + size + k.tail +
                               " 15-Mar-95 13:05 f\n";
        EXPECT_EQ(short_line(k.format, "f"), expected);
    }
}

// ---------------------------------------------------------------- tq_long

std::string long_report(const char *name)
{
    // Format 10 also makes the modification date come out in the long form with seconds, so it has
    // to be set before tq_long runs.
    lflag = 10;
    entry.name = name;
    block_reader in;
    CaptureStdout();
    int r = tq_long(run_opt, in, entry);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, ST_OK);
    return out;
}

TEST(TqLong, WholeReportOfAUnixMember)
{
    // Both halves of the attributes are filled so that the report has a Unix line from the high
    // half and "arc" from the 0x20 in the low half.
    set_member(3, 23, unix_attr(0100644) | 0x20);
    entry.version_needed[0] = 20;
    entry.version_needed[1] = 0;
    entry.method = 8;
    entry.flags = 0x0002;
    entry.crc32 = 0x0badcafe;
    entry.compressed_size = 60;
    entry.uncompressed_size = 100;
    // The length is reported from this field, not counted from what is printed: the name holds 9
    // characters, but its tab is shown as ^I, which makes 10 on screen.
    entry.name_length = 9;
    entry.internal_attr = 1;
    entry.disk_start = 0;
    entry.local_header_offset = 1234;
    // The whole text is compared at once, so the order of the lines, the blank lines and the
    // closing remark about the comment are all fixed by this test. The offset appears twice, 1234
    // being 4D2 in hex.
    EXPECT_EQ(long_report("a\tb/c.txt"),
              "  a^Ib/c.txt\n"
              "\n  host operating system (created on):               Unix\n"
              "  version of encoding software:                     2.3\n"
              "  minimum operating system compatibility required:  MS-DOS, OS/2 or NT FAT\n"
              "  minimum software version required to extract:     2.0\n"
              "  compression method:                               deflated\n"
              "  compression sub-type (deflation):                 maximum\n"
              "  file security status:                             not encrypted\n"
              "  extended local header:                            no\n"
              "  file last modified on:                            1995 Mar 15 13:05:42\n"
              "  32-bit CRC value (hex):                           0badcafe\n"
              "  compressed size:                                  60 bytes\n"
              "  uncompressed size:                                100 bytes\n"
              "  length of filename:                               9 characters\n"
              "  length of extra field:                            0 bytes\n"
              "  length of file comment:                           0 characters\n"
              "  disk number on which file begins:                 disk 0\n"
              "  apparent file type:                               text\n"
              "  Unix file attributes (100644 octal):              -rw-r--r--\n"
              "  MS-DOS file attributes (20 hex):                  arc\n"
              "  offset of local header from start of archive:     1234 (000004D2h) bytes\n"
              "\n"
              "  There is no file comment.\n");
}

// The report lines that contain `key`, in order.
std::vector<std::string> lines_with(const std::string &report, const std::string &key)
{
    // Splits at newlines and keeps the lines containing the key, without their newline. Matching
    // is by substring, so a key may select more lines than its wording suggests: "compressed size"
    // also finds the uncompressed size, after the compressed one.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        // A last line without a newline ends at the end of the report; start then passes the size
        // and the loop stops.
        if (end == std::string::npos)
            end = report.size();
        std::string line = report.substr(start, end - start);
        if (line.find(key) != std::string::npos)
            out.push_back(line);
        start = end + 1;
    }
    return out;
}

TEST(TqLong, HostsVersionsAndAttributeLines)
{
    struct Case { unsigned host; uint32_t attr; const char *line; };
    // The long VMS form has four groups, the first repeating the owner's: 0750 gives RWED twice,
    // then RE, then nothing. The non-MSDOS line shows the attributes shifted right by 8, so
    // 0xABCD1221 prints ABCD12, its low byte being left to the DOS line. Host 200 has no name of
    // its own and is shown the Unix way.
    const Case cases[] = {
        {3, unix_attr(0100644), "  Unix file attributes (100644 octal):              -rw-r--r--"},
        // Set-group-id without group execute is mandatory locking here.
        {3, unix_attr(0102644), "  Unix file attributes (102644 octal):              -rw-r-lr--"},
        {3, unix_attr(0102654), "  Unix file attributes (102654 octal):              -rw-r-sr--"},
        {3, unix_attr(0104755), "  Unix file attributes (104755 octal):              -rwsr-xr-x"},
        {3, unix_attr(041777), "  Unix file attributes (041777 octal):              drwxrwxrwt"},
        {200, unix_attr(0100600), "  Unix file attributes (100600 octal):              -rw-------"},
        {2, unix_attr(0750), "  VMS file attributes (000750 octal):               (RWED,RWED,RE,)"},
        {2, unix_attr(0777), "  VMS file attributes (000777 octal):               (RWED,RWED,RWED,RWED)"},
        {1, unix_attr(0x04F0), "  Amiga file attributes (002360 octal):             -hspa----"},
        {0, 0xABCD1221, "  non-MSDOS external file attributes:               ABCD12 hex"},
        {6, 0x00000021, "  non-MSDOS external file attributes:               000000 hex"},
        {11, 0x01000010, "  non-MSDOS external file attributes:               010000 hex"},
    };
    for (const Case &k : cases) {
        set_member(k.host, 20, k.attr);
        auto got = lines_with(long_report("f"), "file attributes");
        // The key matches both the host's own line and the MS-DOS line that follows it. The count
        // is asserted first so that indexing can't run past the end, and only the first line is
        // compared here.
        ASSERT_EQ(got.size(), 2u) << k.line;
        EXPECT_EQ(got[0], k.line);
    }
}

TEST(TqLong, DosAttributeLineForEveryHost)
{
    struct Case { unsigned host; uint32_t attr; const char *line; };
    // "read-only" is written out when 0x01 is the only bit; with others it shrinks to "rdo". Each
    // abbreviation except arc brings its own trailing space, so 0x12 ends in one. 0x40 isn't zero
    // but has no name, so the text is empty rather than "none".
    const Case cases[] = {
        {0, 0x21, "  MS-DOS file attributes (21 hex):                  rdo arc"},
        {0, 0x01, "  MS-DOS file attributes (01 hex):                  read-only"},
        {0, 0x00, "  MS-DOS file attributes (00 hex):                  none"},
        {0, 0x3F, "  MS-DOS file attributes (3F hex):                  rdo hid sys lab dir arc"},
        {0, 0x12, "  MS-DOS file attributes (12 hex):                  hid dir "},
        {3, unix_attr(0100644) | 0x40, "  MS-DOS file attributes (40 hex):                  "},
    };
    for (const Case &k : cases) {
        set_member(k.host, 20, k.attr);
        auto got = lines_with(long_report("f"), "MS-DOS file attributes");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], k.line);
    }
}

TEST(TqLong, HostNamesVersionsAndMethods)
{
    set_member(0, 20, 0);
    entry.version_needed[0] = 20;
    entry.version_needed[1] = 0;
    std::string r = long_report("f");
    EXPECT_EQ(lines_with(r, "created on")[0],
              "  host operating system (created on):               MS-DOS, OS/2 or NT FAT");
    EXPECT_EQ(lines_with(r, "software version required")[0],
              "  minimum software version required to extract:     2.0");

    // Versions are split into tens and units without a range check: 255 becomes 25.5 and 9 becomes
    // 0.9. The hosts 250 and 12 are both beyond the named ones, one for the creating system and
    // one for the required system.
    set_member(250, 255, 0);
    entry.version_needed[0] = 9;
    entry.version_needed[1] = 12;
    r = long_report("f");
    EXPECT_EQ(lines_with(r, "created on")[0],
              "  host operating system (created on):               unknown");
    EXPECT_EQ(lines_with(r, "encoding software")[0],
              "  version of encoding software:                     25.5");
    EXPECT_EQ(lines_with(r, "compatibility required")[0],
              "  minimum operating system compatibility required:  unknown");
    EXPECT_EQ(lines_with(r, "software version required")[0],
              "  minimum software version required to extract:     0.9");

    // lines lists what the report should say about compression: the method first, then any
    // implosion lines, then any deflation line.
    struct Case { unsigned method, flags; std::vector<std::string> lines; };
    const Case cases[] = {
        {0, 0, {"  compression method:                               none (stored)"}},
        {5, 0, {"  compression method:                               reduced (factor 4)"}},
        {6, 6, {"  compression method:                               imploded",
                "  size of sliding dictionary (implosion):           8K",
                "  number of Shannon-Fano trees (implosion):         3"}},
        {6, 0, {"  compression method:                               imploded",
                "  size of sliding dictionary (implosion):           4K",
                "  number of Shannon-Fano trees (implosion):         2"}},
        {7, 0, {"  compression method:                               tokenized"}},
        {8, 6, {"  compression method:                               deflated",
                "  compression sub-type (deflation):                 superfast"}},
        {8, 0, {"  compression method:                               deflated",
                "  compression sub-type (deflation):                 normal"}},
        {11, 0, {"  compression method:                               unknown (11)"}},
        {65535, 0, {"  compression method:                               unknown (65535)"}},
    };
    for (const Case &k : cases) {
        set_member(3, 20, unix_attr(0100644));
        entry.method = static_cast<uint16_t>(k.method);
        entry.flags = static_cast<uint16_t>(k.flags);
        r = long_report("f");
        // The lines are collected key by key to match the order of the expected vector. Comparing
        // whole vectors also catches a line too many, such as a sub-type printed for a stored
        // member.
        std::vector<std::string> got = lines_with(r, "compression method");
        for (const auto &l : lines_with(r, "(implosion)"))
            got.push_back(l);
        for (const auto &l : lines_with(r, "(deflation)"))
            got.push_back(l);
        EXPECT_EQ(got, k.lines);
    }
}

TEST(TqLong, FlagLines)
{
    set_member(3, 20, unix_attr(0100644));
    // 0x0009 is 0x1 for encryption plus 0x8 for the extended local header.
    entry.flags = 0x0009;
    // The report gives 112 as stored, without the 12 bytes that the medium one-line form deducts
    // before it works out the percentage.
    entry.compressed_size = 112;
    std::string r = long_report("f");
    EXPECT_EQ(lines_with(r, "security")[0],
              "  file security status:                             encrypted");
    EXPECT_EQ(lines_with(r, "extended local header")[0],
              "  extended local header:                            yes");
    // The key is also part of "uncompressed size"; index 0 is the right line because the
    // compressed size is printed first.
    EXPECT_EQ(lines_with(r, "compressed size")[0],
              "  compressed size:                                  112 bytes");
    // set_member leaves the internal attributes at their reset value and this test doesn't set the
    // text bit, so the member counts as binary.
    EXPECT_EQ(lines_with(r, "apparent file type")[0],
              "  apparent file type:                               binary");
}

}  // namespace
