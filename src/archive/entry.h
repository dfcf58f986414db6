// The entry model: one member as its central-directory header describes
// it, built once per header and read by extraction, testing and both
// listings alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qelvo.h"
#include "archive/extra_field.h"

// Members made on these hosts have names stored in capitals that are shown,
// matched and extracted in lower case (unless -U or -K).
bool host_folds_case(int host_system);

struct zip_entry {
    // The header's fields.  Sizes, offset and disk are the member's own:
    // a value that stands in for the ZIP64 field is replaced by the field's.
    uint8_t version_made_by[2] = {};   // [0] version, [1] host system
    uint8_t version_needed[2] = {};
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t mod_time = 0;
    uint16_t mod_date = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint16_t name_length = 0;
    uint16_t extra_length = 0;
    uint16_t comment_length = 0;
    uint32_t disk_start = 0;
    uint16_t internal_attr = 0;
    uint32_t external_attr = 0;
    uint64_t local_header_offset = 0;

    int host_system = 0;            // 0..11, 12 for anything above
    unsigned lowercase_name : 1 = 0;
    unsigned is_volume_label : 1 = 0;

    // The name as the listings, the patterns and the messages show it:
    // cut to 80 characters without -K, in lower case when lowercase_name.
    std::string name;
    std::vector<uint8_t> extra;     // the extra field's bytes as stored
    extra_fields fields;            // ... and what they say
};

// Decodes the 42 bytes after a central header's signature into e (the
// name and extra field are read after them).
void decode_central_header(const uint8_t *b, zip_entry &e);
// Parses e.extra and puts the ZIP64 field's values in place of the
// header values that stand in for them.
void resolve_extra(zip_entry &e);
// The attributes (and the -K mode, link, directory and time) that the
// member's file gets, from its entry.
int mapattr(const options &opt, const zip_entry &e, member_info &m);

// A file offset from an archive's 64-bit value: values beyond any file
// become one that no read reaches, so that adding the bytes in front of
// the archive never overflows.
constexpr long OFFSET_BEYOND = 1L << 62;
inline long file_offset(uint64_t v)
{
    return v > static_cast<uint64_t>(OFFSET_BEYOND) ? OFFSET_BEYOND : static_cast<long>(v);
}
