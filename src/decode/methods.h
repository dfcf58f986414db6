// The compression methods: one row for each method this program knows,
// with every fact about it that the extraction and the listings use.  A
// method without a row is unknown: it is listed by its number and skipped.
#pragma once

#include <cstddef>
#include <cstdint>

struct decode_state;

// The three listings that name a method, each in its own width.
enum class method_listing {
    COLUMN,     // the verbose short listing: "Stored", "Defl:N", "Unk:099"
    REPORT,     // the long report of each member: "none (stored)", "unknown (99)"
    LINE,       // the one-line listing: "stor", "def N", "u099"
};

struct method_row {
    uint16_t id;
    // What a member's line calls its decoding ("inflating"); null for a
    // method that is only listed.
    const char *verb;
    // Its name in each listing, before the general-purpose flags' part:
    // imploding's dictionary and trees, deflating's level.
    const char *column_name;
    const char *report_name;
    const char *line_name;
    // The version of the format that a member of the method needs (tens
    // and units: 20 is 2.0).
    unsigned version_needed;
    // Whether this build decodes it.
    bool available;
    // The member's bytes are its data: cheap enough to check where they
    // are read, and with none of them the member is shown as empty.
    bool verbatim;
    // Decodes a member of the method, with the method's own failure
    // messages: an ST_ status.
    int (*decode)(decode_state &ds);
};

// The method's row, or null when it is unknown.
const method_row *method_of(unsigned method);
// The row's method is decoded here: a member of it can be extracted.
inline bool method_decoded(const method_row *row)
{
    return row && row->available && row->decode;
}
// The highest version of the format whose methods this build decodes.
unsigned highest_decoded_version();
// The version of the format that the first methods (up to deflating) were
// defined by: what a member of one of them, or of a method unknown here,
// may need at most.
constexpr unsigned FIRST_METHODS_VERSION = 20;
// Whether the method was defined after those: a member of it that cannot
// be decoded here is skipped with a line naming its method.
inline bool later_method(const method_row *row)
{
    return row && row->version_needed > FIRST_METHODS_VERSION;
}
// The highest version that a member of the method (null: unknown) may
// need and still be decoded.  A writer gives a member of a later method
// the version it gives all the later methods it writes, so such a member
// may need any version up to the highest that this build decodes.
unsigned version_decoded(const method_row *row);
// The method's name in a listing, into buf (24 bytes hold any): its
// flags-dependent part filled in, an unknown method by its number.
const char *method_name(method_listing listing, unsigned method, unsigned flags, char *buf,
                        size_t size);
