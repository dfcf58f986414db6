// The method table: the names the listings print for each method and its
// flags, the methods that are decoded, and the version the build can do.
#include <gtest/gtest.h>

#include <string>

#include "decode/methods.h"

namespace {

std::string name(method_listing listing, unsigned method, unsigned flags = 0)
{
    char buf[24];
    return method_name(listing, method, flags, buf, sizeof buf);
}

TEST(Methods, NamesByListingAndFlags)
{
    struct row {
        method_listing listing;
        unsigned method, flags;
        const char *want;
    };
    const row rows[] = {
        {method_listing::COLUMN, 0, 0, "Stored"},
        {method_listing::COLUMN, 8, 0, "Defl:N"},
        {method_listing::COLUMN, 8, 2, "Defl:X"},
        {method_listing::COLUMN, 8, 6, "Defl:S"},
        {method_listing::COLUMN, 6, 6, "Implode"},
        {method_listing::COLUMN, 9, 2, "Def64:X"},
        {method_listing::COLUMN, 10, 0, "Unk:010"},
        {method_listing::COLUMN, 65535, 0, "Unk:65535"},
        {method_listing::REPORT, 5, 0, "reduced (factor 4)"},
        {method_listing::REPORT, 8, 4, "deflated"},
        {method_listing::REPORT, 99, 0, "unknown (99)"},
        {method_listing::LINE, 6, 0, "i4:2"},
        {method_listing::LINE, 6, 6, "i8:3"},
        {method_listing::LINE, 8, 4, "defF"},
        {method_listing::LINE, 7, 0, "tokn"},
        {method_listing::LINE, 12, 0, "bzp2"},
        {method_listing::LINE, 9, 0, "d64N"},
        {method_listing::LINE, 95, 0, "xz  "},
        {method_listing::LINE, 13, 0, "u013"},
        {method_listing::REPORT, 98, 0, "PPMd"},
    };
    for (const row &r : rows)
        EXPECT_EQ(name(r.listing, r.method, r.flags), r.want) << r.method << " flags " << r.flags;
}

TEST(Methods, DecodedMethodsAndTheirVersion)
{
    for (unsigned m : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
        const method_row *row = method_of(m);
        ASSERT_TRUE(method_decoded(row)) << m;
        EXPECT_NE(row->verb, nullptr);
    }
    // Tokenizing is listed but never decoded; an unknown method has no row.
    ASSERT_NE(method_of(7), nullptr);
    EXPECT_FALSE(method_decoded(method_of(7)));
    EXPECT_EQ(method_of(13), nullptr);
    EXPECT_FALSE(method_decoded(nullptr));
    EXPECT_EQ(highest_decoded_version(), 63u);
}

// Every name fits its listing's column: seven wide in the verbose short
// listing, four in the one-line listing, whatever the flags.
TEST(Methods, NamesFitTheirColumns)
{
    for (unsigned m = 0; m < 100; ++m) {
        if (!method_of(m))
            continue;
        for (unsigned flags : {0u, 2u, 4u, 6u}) {
            EXPECT_LE(name(method_listing::COLUMN, m, flags).size(), 7u) << m;
            EXPECT_EQ(name(method_listing::LINE, m, flags).size(), 4u) << m;
        }
    }
}

// A member of the first methods may need version 2.0 at most; one of a
// later method, any version up to the highest decoded; a later method
// known and not decoded, and an unknown one, only what the first do.
TEST(Methods, VersionFollowsTheMethod)
{
    struct row {
        unsigned method;
        unsigned version;
        bool later;
    };
    const row rows[] = {
        {0, 20, false}, {8, 20, false}, {7, 20, false},
        {9, 63, true}, {12, 63, true}, {14, 63, true}, {20, 63, true}, {93, 63, true},
        {95, 63, true}, {98, 20, true}, {96, 20, true},
    };
    for (const row &r : rows) {
        const method_row *m = method_of(r.method);
        ASSERT_NE(m, nullptr) << r.method;
        EXPECT_EQ(later_method(m), r.later) << r.method;
        // Without the library a later method is known and not decoded.
        const unsigned want = method_decoded(m) ? r.version : 20u;
        EXPECT_EQ(version_decoded(m), want) << r.method;
    }
    EXPECT_EQ(version_decoded(nullptr), 20u);
    EXPECT_FALSE(later_method(nullptr));
    for (unsigned m : {96u, 97u, 98u})
        EXPECT_FALSE(method_decoded(method_of(m))) << m;
}

TEST(Methods, ShortBufferIsCut)
{
    char buf[5];
    EXPECT_STREQ(method_name(method_listing::REPORT, 0, 0, buf, sizeof buf), "none");
}

}  // namespace
