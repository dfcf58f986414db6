// Under -K a member's name and time as a Linux user expects them: names
// made readable as UTF-8, the true UTC time from the extra field.
#pragma once

#include <cstdint>
#include <ctime>

#include "archive/entry.h"

// Opens the code page that names from DOS and Windows hosts are read in:
// the one QELVO_CODEPAGE names, else CP437.  False, with the message
// printed, when no conversion from it is known.
bool open_name_codepage();
// Replaces e.name, as the header stores it, by the name under -K: the
// Unicode path field's when its CRC matches the stored name, the stored
// bytes when bit 11 says they are UTF-8, else (from a DOS or Windows host,
// when not valid UTF-8) the name converted from the code page.
void make_name_readable(zip_entry &e);
// The entry's modification time in UTC from the extended timestamp, else
// from the NTFS times (to 100 ns); false when neither is there.
bool entry_true_time(const zip_entry &e, struct timespec &t);
// Whether the n bytes at p are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(const char *p, size_t n);
