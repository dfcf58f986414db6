// The one walk of the central directory: extraction and testing, -l and
// -v, and the Tesquil reports all read the members through it, and select
// them through one routine.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "archive/entry.h"

// How the walk reads the names: the normal mode shows the names of
// case-folding hosts in lower case (unless -U or -K), Tesquil as stored.
enum class walk_names { FOLDED, AS_STORED };

class central_walk {
public:
    // Outcomes of next().
    enum { ENTRY = 1, END = 0, FAULT = -1 };

    // report_parts: a name or extra field that cannot be read is reported
    // with the member's name and "central"; sig_report: ReportMsg follows
    // a missing signature's CentSigMsg.
    central_walk(const options &opt, zipfile &zf, walk_names names, bool report_parts,
                 bool sig_report);

    // Reads the next central header with its name and extra field into e:
    // ENTRY, END once the central directory's count is reached, or FAULT,
    // and then fault() is the walk's status and it goes no further.  A
    // name cut short (ST_WARN) is counted in warned().  The comment is
    // left for comment().
    int next(zip_entry &e);
    // The entry's comment: SKIP or DISPLAY; a do_string result.
    int comment(const zip_entry &e, int mode);

    uint64_t index() const { return index_; }       // of the entry last read
    uint64_t entries_left() const { return left_; }
    int fault() const { return fault_; }
    // The fault was in the entry's name or extra field (not its signature
    // or fixed part).
    bool fault_in_parts() const { return fault_in_parts_; }
    bool warned() const { return warned_; }
    void clear_warning() { warned_ = false; }

private:
    int stop(int status);

    const options &opt_;
    block_reader &in_;
    walk_names names_;
    bool report_parts_;
    bool sig_report_;
    uint64_t left_;
    uint64_t index_ = 0;
    uint64_t read_ = 0;
    int fault_ = ST_OK;
    bool fault_in_parts_ = false;
    bool warned_ = false;
};

// Whether the signature read after the last central header is the one
// that ends the central directory: the end record's, or in a ZIP64
// archive the ZIP64 end record's.
bool ends_central_dir(const zipfile &zf, const char *sig);

// Whether name is selected: some include pattern matches it and no exclude
// pattern does (all are when no pattern was given).  The patterns that hit
// are marked in the arrays given (null for none).
bool select_member(const options &opt, const char *name, int ignore_case, char *include_hit,
                   char *exclude_hit);
// The cautions for the patterns that selected or excluded nothing.
void report_unmatched(const options &opt, const char *include_hit, const char *exclude_hit);
