// The extra-field parser: every field it knows, fields cut short, and the
// ZIP64 field with every combination of stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/entry.h"
#include "archive/extra_field.h"

namespace {

using bytes = std::vector<uint8_t>;

void put(bytes &b, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bytes field(uint16_t id, const bytes &data)
{
    bytes b(4 + data.size());
    b[0] = static_cast<uint8_t>(id);
    b[1] = static_cast<uint8_t>(id >> 8);
    b[2] = static_cast<uint8_t>(data.size());
    b[3] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

bytes le(std::initializer_list<std::pair<uint64_t, int>> values)
{
    bytes b;
    for (auto [v, n] : values)
        put(b, v, n);
    return b;
}

extra_fields parse(const bytes &b, zip64_stand_ins sat = {}, bool local = false)
{
    extra_fields f;
    parse_extra_fields(b.data(), b.size(), sat, local, f);
    return f;
}

constexpr uint64_t U = 0x1122334455667788u, C = 0x99AABBCCDDEEFF00u, O = 0x0102030405060708u;
constexpr uint32_t D = 0x0A0B0C0Du;

// The ZIP64 field holds only the values whose header field stands in for
// them, always in the order ucsize, csize, offset, disk.
TEST(ExtraField, Zip64HoldsTheStandInsInOrder)
{
    for (int mask = 0; mask < 16; ++mask) {
        zip64_stand_ins sat;
        sat.ucsize = mask & 1;
        sat.csize = mask & 2;
        sat.offset = mask & 4;
        sat.disk = mask & 8;
        bytes data;
        if (sat.ucsize) put(data, U, 8);
        if (sat.csize) put(data, C, 8);
        if (sat.offset) put(data, O, 8);
        if (sat.disk) put(data, D, 4);
        SCOPED_TRACE(mask);
        extra_fields f = parse(field(0x0001, data), sat);
        EXPECT_TRUE(f.has_zip64);
        EXPECT_FALSE(f.zip64_short);
        EXPECT_FALSE(f.overrun);
        EXPECT_EQ(f.zip64_length, data.size());
        EXPECT_EQ(f.has_ucsize, sat.ucsize);
        EXPECT_EQ(f.has_csize, sat.csize);
        EXPECT_EQ(f.has_offset, sat.offset);
        EXPECT_EQ(f.has_disk, sat.disk);
        EXPECT_EQ(f.ucsize, sat.ucsize ? U : 0);
        EXPECT_EQ(f.csize, sat.csize ? C : 0);
        EXPECT_EQ(f.offset, sat.offset ? O : 0);
        EXPECT_EQ(f.disk, sat.disk ? D : 0);
        EXPECT_EQ(f.unknown, 0u);
    }
}

TEST(ExtraField, Zip64TooShortGivesWhatItHolds)
{
    zip64_stand_ins all{true, true, true, true};
    struct Case {
        size_t length;
        bool u, c, o, d;
    } cases[] = {
        {0, false, false, false, false},
        {7, false, false, false, false},
        {8, true, false, false, false},
        {23, true, true, false, false},
        {24, true, true, true, false},
        {27, true, true, true, false},
        {28, true, true, true, true},
    };
    bytes whole = le({{U, 8}, {C, 8}, {O, 8}, {D, 4}});
    for (const Case &k : cases) {
        SCOPED_TRACE(k.length);
        bytes data(whole.begin(), whole.begin() + static_cast<long>(k.length));
        extra_fields f = parse(field(0x0001, data), all);
        EXPECT_TRUE(f.has_zip64);
        EXPECT_EQ(f.zip64_short, k.length < 28);
        EXPECT_EQ(f.has_ucsize, k.u);
        EXPECT_EQ(f.has_csize, k.c);
        EXPECT_EQ(f.has_offset, k.o);
        EXPECT_EQ(f.has_disk, k.d);
    }
}

TEST(ExtraField, Zip64WithoutStandInsGivesNothing)
{
    // A writer's field of sizes the header does not stand in for is kept,
    // and says nothing.
    extra_fields f = parse(field(0x0001, le({{U, 8}, {C, 8}})));
    EXPECT_TRUE(f.has_zip64);
    EXPECT_FALSE(f.has_ucsize || f.has_csize || f.has_offset || f.has_disk);
    EXPECT_FALSE(f.zip64_short);
}

TEST(ExtraField, LocalZip64HoldsBothSizes)
{
    // In a local header both sizes are there when either stands in...
    zip64_stand_ins only_c;
    only_c.csize = true;
    extra_fields f = parse(field(0x0001, le({{U, 8}, {C, 8}})), only_c, true);
    EXPECT_TRUE(f.has_ucsize && f.has_csize);
    EXPECT_EQ(f.ucsize, U);
    EXPECT_EQ(f.csize, C);
    // ... unless the field is too short for both: then it holds the one.
    f = parse(field(0x0001, le({{C, 8}})), only_c, true);
    EXPECT_FALSE(f.has_ucsize);
    EXPECT_TRUE(f.has_csize);
    EXPECT_EQ(f.csize, C);
    // The same bytes in a central header give what stands in only.
    f = parse(field(0x0001, le({{U, 8}, {C, 8}})), only_c, false);
    EXPECT_FALSE(f.has_ucsize);
    EXPECT_EQ(f.csize, U);
}

TEST(ExtraField, EveryKnownField)
{
    bytes ntfs = le({{0, 4}, {1, 2}, {24, 2}, {111, 8}, {222, 8}, {333, 8}});
    bytes area;
    for (const bytes &b : {field(0x5455, le({{7, 1}, {1000, 4}, {0xFFFFFFFFu, 4}, {3000, 4}})),
                           field(0x000a, ntfs),
                           field(0x7075, le({{1, 1}, {0xDEADBEEFu, 4}, {'n', 1}, {'e', 1}})),
                           field(0x7875, le({{1, 1}, {4, 1}, {1000, 4}, {2, 1}, {50, 2}})),
                           field(0x9901, le({{2, 2}, {'A', 1}, {'E', 1}, {3, 1}, {8, 2}})),
                           field(0xCAFE, le({{1, 3}}))})
        area.insert(area.end(), b.begin(), b.end());
    extra_fields f = parse(area);
    EXPECT_EQ(f.fields, 6u);
    EXPECT_EQ(f.unknown, 1u);
    EXPECT_FALSE(f.overrun);

    EXPECT_TRUE(f.has_timestamp);
    EXPECT_EQ(f.timestamp_flags, 7);
    EXPECT_TRUE(f.has_mtime && f.has_atime && f.has_ctime);
    EXPECT_EQ(f.mtime, 1000);
    EXPECT_EQ(f.atime, -1);     // signed 32-bit seconds
    EXPECT_EQ(f.ctime, 3000);

    EXPECT_TRUE(f.has_ntfs_times);
    EXPECT_EQ(f.ntfs_mtime, 111u);
    EXPECT_EQ(f.ntfs_atime, 222u);
    EXPECT_EQ(f.ntfs_ctime, 333u);

    EXPECT_TRUE(f.has_unicode_path);
    EXPECT_EQ(f.unicode_path_version, 1);
    EXPECT_EQ(f.unicode_path_crc, 0xDEADBEEFu);
    EXPECT_EQ(std::string(area.begin() + static_cast<long>(f.unicode_path_at),
                          area.begin() + static_cast<long>(f.unicode_path_at + f.unicode_path_length)),
              "ne");

    EXPECT_TRUE(f.has_unix_ids);
    EXPECT_EQ(f.uid, 1000u);
    EXPECT_EQ(f.gid, 50u);

    EXPECT_TRUE(f.has_aes);
    EXPECT_EQ(f.aes_version, 2);
    EXPECT_EQ(std::string(f.aes_vendor, 2), "AE");
    EXPECT_EQ(f.aes_strength, 3);
    EXPECT_EQ(f.aes_method, 8);
    EXPECT_FALSE(f.has_zip64 || f.has_os2_ea);
}

TEST(ExtraField, TimestampWithOnlyTheTimesThatAreThere)
{
    // The central copy names all three times and holds only mtime.
    extra_fields f = parse(field(0x5455, le({{7, 1}, {42, 4}})));
    EXPECT_TRUE(f.has_timestamp && f.has_mtime);
    EXPECT_FALSE(f.has_atime || f.has_ctime);
    EXPECT_EQ(f.mtime, 42);
    // Only atime named: the first time is atime.
    f = parse(field(0x5455, le({{2, 1}, {43, 4}})));
    EXPECT_FALSE(f.has_mtime);
    EXPECT_TRUE(f.has_atime);
    EXPECT_EQ(f.atime, 43);
}

TEST(ExtraField, Os2EasOnlyAsTheFirstField)
{
    extra_fields f = parse(field(0x0009, le({{4660, 4}, {0, 2}})));
    EXPECT_TRUE(f.has_os2_ea);
    EXPECT_EQ(f.os2_ea_size, 4660u);
    bytes later = field(0xCAFE, le({{0, 1}}));
    bytes ea = field(0x0009, le({{4660, 4}}));
    later.insert(later.end(), ea.begin(), ea.end());
    f = parse(later);
    EXPECT_FALSE(f.has_os2_ea);
    EXPECT_EQ(f.unknown, 2u);
}

// Known fields too short for what they must hold count as unknown and
// decode nothing; the fields after them are still read.
TEST(ExtraField, MalformedKnownFieldsAreUnknown)
{
    struct Case {
        const char *what;
        bytes data;
        uint16_t id;
    } cases[] = {
        {"timestamp", bytes(), 0x5455},
        {"ntfs", le({{0, 3}}), 0x000a},
        {"unicode path", le({{1, 1}, {0, 3}}), 0x7075},
        {"unix ids, no gid size", le({{1, 1}, {4, 1}, {1000, 4}}), 0x7875},
        {"unix ids, uid of 9 bytes", le({{1, 1}, {9, 1}, {0, 8}, {0, 1}, {0, 1}}), 0x7875},
        {"unix ids, gid past the end", le({{1, 1}, {1, 1}, {5, 1}, {4, 1}, {0, 2}}), 0x7875},
        {"aes", le({{2, 2}, {'A', 1}, {'E', 1}, {3, 1}}), 0x9901},
        {"os2 ea", le({{1, 3}}), 0x0009},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        bytes area = field(k.id, k.data);
        bytes after = field(0x5455, le({{1, 1}, {7, 4}}));
        area.insert(area.end(), after.begin(), after.end());
        extra_fields f = parse(area);
        EXPECT_EQ(f.fields, 2u);
        EXPECT_EQ(f.unknown, 1u);
        EXPECT_FALSE(f.has_unix_ids || f.has_aes || f.has_unicode_path || f.has_ntfs_times ||
                     f.has_os2_ea);
        EXPECT_TRUE(f.has_timestamp && f.has_mtime);
        EXPECT_EQ(f.mtime, 7);
    }
}

// A field whose length runs past the end of the area ends the parse: it
// and what follows are not decoded.
TEST(ExtraField, FieldRunningPastTheEnd)
{
    bytes area = field(0x5455, le({{1, 1}, {9, 4}}));
    bytes cut = field(0x0001, le({{U, 8}}));
    cut.pop_back();
    area.insert(area.end(), cut.begin(), cut.end());
    zip64_stand_ins sat;
    sat.ucsize = true;
    extra_fields f = parse(area, sat);
    EXPECT_TRUE(f.overrun);
    EXPECT_TRUE(f.has_timestamp);
    EXPECT_FALSE(f.has_zip64 || f.has_ucsize);
    EXPECT_EQ(f.fields, 1u);
    // Fewer than 4 bytes left are no field at all.
    f = parse(le({{0x0001, 2}, {0, 1}}), sat);
    EXPECT_FALSE(f.overrun);
    EXPECT_EQ(f.fields, 0u);
    f = parse({}, sat);
    EXPECT_EQ(f.fields, 0u);
}

// The entry takes the ZIP64 field's values in place of its stand-ins and
// keeps the header's values that stand in for nothing.
TEST(ExtraField, EntryResolvesItsStandIns)
{
    zip_entry e;
    e.uncompressed_size = 0xFFFFFFFFu;
    e.compressed_size = 1234;
    e.local_header_offset = 0xFFFFFFFFu;
    e.disk_start = 0;
    e.extra = field(0x0001, le({{5ull << 30, 8}, {6ull << 30, 8}}));
    resolve_extra(e);
    EXPECT_EQ(e.uncompressed_size, 5ull << 30);
    EXPECT_EQ(e.compressed_size, 1234u);
    EXPECT_EQ(e.local_header_offset, 6ull << 30);
    EXPECT_EQ(e.disk_start, 0u);
    // Without the field a stand-in is the value it says.
    zip_entry plain;
    plain.compressed_size = 0xFFFFFFFFu;
    resolve_extra(plain);
    EXPECT_EQ(plain.compressed_size, 0xFFFFFFFFu);
}

}  // namespace
