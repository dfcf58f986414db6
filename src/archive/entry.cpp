// The entry model: decoding a central header and its extra field.
#include "archive/entry.h"

#include "qelvo.h"

bool host_folds_case(int host_system)
{
    switch (host_system) {
    case 0: case 4: case 5: case 9: case 10:
        return true;
    default:
        return false;
    }
}

void decode_central_header(const uint8_t *b, zip_entry &e)
{
    e.version_made_by[0] = b[0];
    e.version_made_by[1] = b[1];
    e.version_needed[0] = b[2];
    e.version_needed[1] = b[3];
    e.flags = makeword(b + 4);
    e.method = makeword(b + 6);
    e.mod_time = makeword(b + 8);
    e.mod_date = makeword(b + 10);
    e.crc32 = makelong(b + 12);
    e.compressed_size = makelong(b + 16);
    e.uncompressed_size = makelong(b + 20);
    e.name_length = makeword(b + 24);
    e.extra_length = makeword(b + 26);
    e.comment_length = makeword(b + 28);
    e.disk_start = makeword(b + 30);
    e.internal_attr = makeword(b + 32);
    e.external_attr = makelong(b + 34);
    e.local_header_offset = makelong(b + 38);
    const int host = b[1];
    e.host_system = host > 11 ? 12 : host;
}

void resolve_extra(zip_entry &e)
{
    zip64_stand_ins sat;
    sat.ucsize = e.uncompressed_size == 0xFFFFFFFFu;
    sat.csize = e.compressed_size == 0xFFFFFFFFu;
    sat.offset = e.local_header_offset == 0xFFFFFFFFu;
    sat.disk = e.disk_start == 0xFFFFu;
    parse_extra_fields(e.extra.data(), e.extra.size(), sat, false, e.fields);
    const extra_fields &f = e.fields;
    if (f.has_ucsize)
        e.uncompressed_size = f.ucsize;
    if (f.has_csize)
        e.compressed_size = f.csize;
    if (f.has_offset)
        e.local_header_offset = f.offset;
    if (f.has_disk)
        e.disk_start = f.disk;
}
