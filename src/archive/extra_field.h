// The extra field of a header: its fields found by one routine, the ones
// the reader knows decoded into typed values, the raw bytes kept beside
// them for whoever shows the field as it is.
#pragma once

#include <cstddef>
#include <cstdint>

// A header's 32-bit fields that stand in for the ZIP64 field: a value of
// 0xFFFFFFFF (0xFFFF for the disk) means that the real one is there.
struct zip64_stand_ins {
    bool ucsize = false;
    bool csize = false;
    bool offset = false;
    bool disk = false;
};

// What the extra field says.  A field whose data runs past the end of the
// area ends the parse: it and whatever follows are not decoded (the raw
// bytes still hold them), and overrun is set.
struct extra_fields {
    // 0x0001, ZIP64: the values of the stand-ins that it holds, in the
    // fixed order; a value the field is too short for is left out.
    bool has_zip64 = false;
    unsigned zip64_length = 0;          // its data bytes
    bool zip64_short = false;           // too short for the stand-ins
    bool has_ucsize = false, has_csize = false, has_offset = false, has_disk = false;
    uint64_t ucsize = 0, csize = 0, offset = 0;
    uint32_t disk = 0;

    // 0x0009, OS/2 extended attributes, only as the first field: the
    // uncompressed size of the attributes.
    bool has_os2_ea = false;
    uint32_t os2_ea_size = 0;

    // 0x5455, extended timestamp: flags bit 0 mtime, 1 atime, 2 ctime; the
    // times that are there (the central copy often holds only mtime).
    bool has_timestamp = false;
    uint8_t timestamp_flags = 0;
    bool has_mtime = false, has_atime = false, has_ctime = false;
    int64_t mtime = 0, atime = 0, ctime = 0;   // seconds since 1970 UTC

    // 0x000a, NTFS: tag 1's times, in 100 ns since 1601-01-01 UTC.
    bool has_ntfs_times = false;
    uint64_t ntfs_mtime = 0, ntfs_atime = 0, ntfs_ctime = 0;

    // 0x7075, Unicode path: version 1, the CRC-32 of the header's name,
    // then the UTF-8 name, as an offset and length in the raw bytes.
    bool has_unicode_path = false;
    uint8_t unicode_path_version = 0;
    uint32_t unicode_path_crc = 0;
    size_t unicode_path_at = 0, unicode_path_length = 0;

    // 0x7875, Unix user and group: sizes of up to 8 bytes each.
    bool has_unix_ids = false;
    uint64_t uid = 0, gid = 0;

    // 0x9901, the AES format: vendor version (1 AE-1, 2 AE-2), vendor id
    // "AE", strength (1, 2, 3 for 128, 192, 256 bits), the real method.
    bool has_aes = false;
    uint16_t aes_version = 0;
    char aes_vendor[2] = {};
    uint8_t aes_strength = 0;
    uint16_t aes_method = 0;

    unsigned fields = 0;        // fields found, known or not
    unsigned unknown = 0;       // of them, fields of IDs not decoded here
    bool overrun = false;       // a field's length ran past the end of the area
};

// Parses the len bytes at p.  sat names the header's stand-ins; in a local
// header (local true) the ZIP64 field holds both sizes when either stands
// in.  A field that is there but malformed for its ID (a known field too
// short for what it must hold) counts as unknown.
void parse_extra_fields(const uint8_t *p, size_t len, const zip64_stand_ins &sat, bool local,
                        extra_fields &out);
