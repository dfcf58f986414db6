// The entry model: decoding a central header and its extra field.
#include "archive/entry.h"

#include <ctime>

#include "archive/kept_name.h"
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

namespace {

// Host system 3 stores the Unix st_mode in the high 16 bits of the external
// attributes; its type field tells a symbolic link.
constexpr int HOST_UNIX = 3;
constexpr unsigned UNIX_TYPE_BITS = 0170000;
constexpr unsigned UNIX_SYMLINK = 0120000;
constexpr unsigned UNIX_PERMISSIONS = 0777;
constexpr unsigned ATTR_DIR_BIT = 0x10;

}  // namespace

int mapattr(const options &opt, const zip_entry &e, member_info &m)
{
    // The file keeps the read-only, hidden and system bits the archive
    // recorded and always gets the archive bit.
    m.attribute_byte = (e.external_attr & 0xFF) | 0x20;

    // With -K a Unix-made member brings its read, write and execute bits,
    // never setuid, setgid or sticky.  A link is written as a file holding
    // the link's text, and the bits of a link say nothing about that file.
    const unsigned mode = e.external_attr >> 16;
    m.has_unix_mode = opt.K_flag && e.host_system == HOST_UNIX && mode != 0 &&
                      (mode & UNIX_TYPE_BITS) != UNIX_SYMLINK;
    m.unix_mode = m.has_unix_mode ? mode & UNIX_PERMISSIONS : 0;

    // -K makes a link of a link, its data the target (never converted).
    m.is_link = opt.K_flag && e.host_system == HOST_UNIX &&
                (mode & UNIX_TYPE_BITS) == UNIX_SYMLINK;
    if (m.is_link)
        m.convert_text = 0;
    // DOS and Windows tools may store a directory as a name without the
    // closing '/', known by its attribute and its lack of data.
    const int host = e.version_made_by[1];
    const bool dos_like = host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
    m.is_attr_dir = opt.K_flag && dos_like && (e.external_attr & ATTR_DIR_BIT) &&
                    e.uncompressed_size == 0 && !e.name.empty() && e.name.back() != '/';

    struct timespec t;
    m.has_true_time = opt.K_flag && entry_true_time(e, t);
    m.true_sec = m.has_true_time ? t.tv_sec : 0;
    m.true_nsec = m.has_true_time ? t.tv_nsec : 0;
    m.dos_date = e.mod_date;
    m.dos_time = e.mod_time;
    return 0;
}
