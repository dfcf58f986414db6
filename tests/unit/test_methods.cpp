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
        {method_listing::COLUMN, 9, 0, "Unk:009"},
        {method_listing::COLUMN, 65535, 0, "Unk:65535"},
        {method_listing::REPORT, 5, 0, "reduced (factor 4)"},
        {method_listing::REPORT, 8, 4, "deflated"},
        {method_listing::REPORT, 99, 0, "unknown (99)"},
        {method_listing::LINE, 6, 0, "i4:2"},
        {method_listing::LINE, 6, 6, "i8:3"},
        {method_listing::LINE, 8, 4, "defF"},
        {method_listing::LINE, 7, 0, "tokn"},
        {method_listing::LINE, 12, 0, "u012"},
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
    EXPECT_EQ(highest_decoded_version(), 20u);
}

TEST(Methods, ShortBufferIsCut)
{
    char buf[5];
    EXPECT_STREQ(method_name(method_listing::REPORT, 0, 0, buf, sizeof buf), "none");
}

}  // namespace
