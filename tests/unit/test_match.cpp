// The pattern language and the case-blind comparison.
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "host/match.h"
#include "host/msdos.h"
#include "listing/listing.h"
#include "test_support.h"

namespace {

struct MatchCase {
    const char *name;
    const char *pattern;
    int ignore_case;
    int expected;
};

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, Matches)
{
    const MatchCase &c = GetParam();
    EXPECT_EQ(match(c.name, c.pattern, c.ignore_case), c.expected)
        << "name '" << c.name << "' pattern '" << c.pattern << "' ic " << c.ignore_case;
}

INSTANTIATE_TEST_SUITE_P(Patterns, MatchTable, ::testing::Values(
    MatchCase{"B.ZIP", "*.zip", 1, 1},
    MatchCase{"B.ZIP", "*.zip", 0, 0},
    MatchCase{"b1", "[a-c]*", 0, 1},
    MatchCase{"B1", "[a-c]*", 1, 1},
    MatchCase{"B1", "[a-c]*", 0, 0},
    MatchCase{"b1", "[!a-c]*", 0, 0},
    MatchCase{"d1", "[^a-c]*", 0, 1},
    MatchCase{"a", "[a-]", 0, 0},           // the unfinished range is dropped
    MatchCase{"-", "[-a]", 0, 1},
    MatchCase{"a", "[-a]", 0, 1},
    MatchCase{"]", "[\\]]", 0, 1},
    MatchCase{"c", "[c-a]", 0, 0},          // a range whose start is above its end is empty
    MatchCase{"abc", "abc\\", 0, 0},        // a trailing backslash matches nothing
    MatchCase{"*", "\\*", 0, 1},
    MatchCase{"x", "\\*", 0, 0},
    MatchCase{"a", "a*", 0, 1},
    MatchCase{"a/b/c", "a*", 0, 1},
    MatchCase{"a", "a**", 0, 0},            // the second star finds no character to start from
    MatchCase{"ab", "a**", 0, 1},
    MatchCase{"", "?", 0, 0},
    MatchCase{"ab", "abc", 0, 0},
    MatchCase{"dir/x.txt", "*.txt", 0, 1},
    MatchCase{"x.txt", "x.t?t", 0, 1},
    MatchCase{"x", "[x", 0, 0},             // an unclosed list matches nothing
    MatchCase{"\xe9", "[\xe0-\xef]", 0, 1}  // ranges work on byte values above 127
), [](const ::testing::TestParamInfo<MatchCase> &info) {
    return test_support::case_name(info.index, {info.param.name, info.param.pattern,
                                                info.param.ignore_case ? "ic" : ""});
});

TEST(Recmatch, StarThatRunsOutReportsTwo)
{
    EXPECT_EQ(recmatch("*x", "abc", 0), 2);
    EXPECT_EQ(recmatch("a", "b", 0), 0);
    EXPECT_EQ(recmatch("*c", "abc", 0), 1);
}

TEST(Zstrnicmp, FoldsOnlyAsciiCapitals)
{
    EXPECT_EQ(zstrnicmp("Tesquil2", "tesquil", 7), 0);
    EXPECT_EQ(zstrnicmp("abc", "abd", 3), -1);
    EXPECT_EQ(zstrnicmp("abd", "ABC", 3), 1);
    EXPECT_EQ(zstrnicmp("ab", "ab", 10), 0);         // stops at the terminating zero
    EXPECT_EQ(zstrnicmp("abX", "abY", 2), 0);        // stops after n characters
    EXPECT_EQ(zstrnicmp("\xc9", "\xe9", 1), -1);     // no folding above ASCII; signed compare
    EXPECT_EQ(zstrnicmp("a", "\x80", 1), 1);         // 0x80 is negative as a signed byte
}

}  // namespace
