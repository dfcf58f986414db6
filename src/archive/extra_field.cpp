// The extra-field parser: a sequence of fields, each an ID (2), a data
// size (2) and that many data bytes.
#include "archive/extra_field.h"

namespace {

// Turns the raw extra-field bytes of a local or central header into typed values.
// parse_extra_fields clears the result, walks the fields and checks each declared length against
// the area, so the decoders need to check only against their own n. A decoder that returns false
// makes its field count as unknown. Values are assembled byte by byte, so neither alignment nor
// the host's byte order matters.
constexpr uint16_t EF_ZIP64 = 0x0001;
constexpr uint16_t EF_OS2_EA = 0x0009;
constexpr uint16_t EF_NTFS = 0x000a;
constexpr uint16_t EF_TIMESTAMP = 0x5455;
constexpr uint16_t EF_UNICODE_PATH = 0x7075;
constexpr uint16_t EF_UNIX_IDS = 0x7875;
constexpr uint16_t EF_AES = 0x9901;

inline uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before the shift, since a top byte of 0x80 or more would overflow a
    // signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t le64(const uint8_t *p)
{
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// A little-endian value of n bytes (0 to 8).
uint64_t le_n(const uint8_t *p, unsigned n)
{
    uint64_t v = 0;
    // Runs from the highest byte down: 01 02 03 with n = 3 gives 0x030201, and n = 0 gives 0.
    for (unsigned i = n; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

void zip64_field(const uint8_t *d, unsigned n, const zip64_stand_ins &sat, bool local,
                 extra_fields &out)
{
    out.has_zip64 = true;
    out.zip64_length = n;
    // A local field too short for both holds only what stands in, as a
    // central one does.
    const bool both_sizes = local && (sat.ucsize || sat.csize) && n >= 16;
    unsigned at = 0;
    // The values stand in fixed places: once one is missing, so are those
    // after it.
    auto take64 = [&](bool wanted, bool &has, uint64_t &v) {
        // An unwanted value takes no room: if only csize and offset stand in, csize is at 0 and
        // offset at 8. With n = 12 csize is taken, offset is not, and zip64_short is set.
        if (!wanted || out.zip64_short)
            return;
        if (at + 8 > n) {
            out.zip64_short = true;
            return;
        }
        has = true;
        v = le64(d + at);
        at += 8;
    };
    take64(sat.ucsize || both_sizes, out.has_ucsize, out.ucsize);
    take64(sat.csize || both_sizes, out.has_csize, out.csize);
    take64(sat.offset, out.has_offset, out.offset);
    // The disk number takes 4 bytes here, against 2 in the header.
    if (sat.disk && !out.zip64_short) {
        if (at + 4 > n) {
            out.zip64_short = true;
        } else {
            out.has_disk = true;
            out.disk = le32(d + at);
        }
    }
}

bool timestamp_field(const uint8_t *d, unsigned n, extra_fields &out)
{
    if (n < 1)
        return false;
    out.has_timestamp = true;
    out.timestamp_flags = d[0];
    unsigned at = 1;
    // Each time named by the flags, in order, as far as the data goes.
    auto take = [&](unsigned bit, bool &has, int64_t &v) {
        // The flags may name more times than are stored: flags 7 with n = 5 yields mtime alone.
        if (!(d[0] & bit) || at + 4 > n)
            return;
        has = true;
        // The signed cast keeps times before 1970: 0xFFFFFFFF becomes -1.
        v = static_cast<int32_t>(le32(d + at));
        at += 4;
    };
    take(1, out.has_mtime, out.mtime);
    take(2, out.has_atime, out.atime);
    take(4, out.has_ctime, out.ctime);
    return true;
}

bool ntfs_field(const uint8_t *d, unsigned n, extra_fields &out)
{
    if (n < 4)
        return false;
    // The first 4 bytes are reserved; tagged attributes follow.
    for (unsigned at = 4; at + 4 <= n;) {
        const unsigned tag = le16(d + at), size = le16(d + at + 2);
        at += 4;
        // The loop condition keeps at within n, so the subtraction cannot wrap. Times found before
        // a cut attribute are kept.
        if (size > n - at)
            break;
        if (tag == 1 && size >= 24) {
            out.has_ntfs_times = true;
            out.ntfs_mtime = le64(d + at);
            out.ntfs_atime = le64(d + at + 8);
            out.ntfs_ctime = le64(d + at + 16);
        }
        at += size;
    }
    return true;
}

bool unix_ids_field(const uint8_t *d, unsigned n, extra_fields &out)
{
    if (n < 2)
        return false;
    const unsigned uid_size = d[1];
    // Ensures that the gid's size byte lies inside the data before it is read. With two 4-byte ids
    // the field needs 3 + 4 + 4 = 11 bytes.
    if (uid_size > 8 || 2 + uid_size + 1 > n)
        return false;
    const unsigned gid_size = d[2 + uid_size];
    if (gid_size > 8 || 3 + uid_size + gid_size > n)
        return false;
    out.has_unix_ids = true;
    out.uid = le_n(d + 2, uid_size);
    out.gid = le_n(d + 3 + uid_size, gid_size);
    return true;
}

}  // namespace

void parse_extra_fields(const uint8_t *p, size_t len, const zip64_stand_ins &sat, bool local,
                        extra_fields &out)
{
    // Clears what an earlier header left when the caller uses the object again.
    out = extra_fields{};
    size_t at = 0;
    // Fewer than 4 bytes left cannot hold a field's ID and size: a writer's
    // padding, not a field.
    while (len - at >= 4) {
        const uint16_t id = le16(p + at);
        const unsigned n = le16(p + at + 2);
        const uint8_t *d = p + at + 4;
        // Compared by subtraction, which cannot wrap as at least 4 bytes are left. This also keeps
        // at from passing len, on which the loop condition relies.
        if (n > len - at - 4) {
            out.overrun = true;
            return;
        }
        bool known = true;
        switch (id) {
        case EF_ZIP64:
            // A short ZIP64 field still counts as known; zip64_short tells of it.
            zip64_field(d, n, sat, local, out);
            break;
        case EF_OS2_EA:
            known = at == 0 && n >= 4;
            if (known) {
                out.has_os2_ea = true;
                out.os2_ea_size = le32(d);
            }
            break;
        case EF_TIMESTAMP:
            known = timestamp_field(d, n, out);
            break;
        case EF_NTFS:
            known = ntfs_field(d, n, out);
            break;
        case EF_UNICODE_PATH:
            known = n >= 5;
            if (known) {
                out.has_unicode_path = true;
                out.unicode_path_version = d[0];
                out.unicode_path_crc = le32(d + 1);
                // Relative to p, past the 4-byte field header and the 5 bytes of version and CRC:
                // a field at 0 with n = 13 has its name at 9, length 8.
                out.unicode_path_at = at + 4 + 5;
                out.unicode_path_length = n - 5;
            }
            break;
        case EF_UNIX_IDS:
            known = unix_ids_field(d, n, out);
            break;
        case EF_AES:
            // Only the length is checked here; vendor, version and strength are stored as found.
            known = n >= 7;
            if (known) {
                out.has_aes = true;
                out.aes_version = le16(d);
                out.aes_vendor[0] = static_cast<char>(d[2]);
                out.aes_vendor[1] = static_cast<char>(d[3]);
                out.aes_strength = d[4];
                out.aes_method = le16(d + 5);
            }
            break;
        default:
            known = false;
            break;
        }
        ++out.fields;
        if (!known)
            ++out.unknown;
        at += 4 + n;
    }
}
