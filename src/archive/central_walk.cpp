// The walk of the central directory and the selection of members.
#include "archive/central_walk.h"

#include <cstring>

#include "archive/kept_name.h"
#include "host/match.h"

namespace {

// Steps through the central headers in file order, turns each into a zip_entry, and decides by
// include and exclude patterns which members are wanted. The reader's position is the shared
// state: next() leaves it behind the extra field, so comment() has to consume the comment before
// the following next(), which would otherwise take comment bytes for a signature. Callers gather
// the pattern hits over the whole walk and hand them to report_unmatched at the end.
const char FilNamMsg[] = "%s:  bad filename length (%s)\n";
const char ExtFieldMsg[] = "%s:  bad extra field length (%s)\n";

}  // namespace

central_walk::central_walk(const options &opt, zipfile &zf, walk_names names, bool report_parts,
                           bool sig_report)
    : opt_(opt), in_(zf.central), names_(names), report_parts_(report_parts),
      sig_report_(sig_report), left_(zf.total_entries)
{
}

int central_walk::stop(int status)
{
    // With the count zeroed, a further next() returns END rather than FAULT, so a caller must look
    // at the first FAULT or at fault().
    fault_ = status;
    left_ = 0;
    return FAULT;
}

int central_walk::next(zip_entry &e)
{
    if (left_ == 0)
        return END;
    // Counted before anything is read: while the last entry is being handled entries_left() is
    // already 0, which the extraction pass uses to recognize the last member.
    --left_;
    index_ = read_++;
    char sig[5];
    if (read_sig(in_, sig) <= 0)
        return stop(ST_EOF);
    if (std::memcmp(sig, central_hdr_sig, 4) != 0) {
        errorf(CentSigMsg, static_cast<unsigned long>(index_));
        if (sig_report_)
            errorf("%s", ReportMsg);
        return stop(ST_BADERR);
    }
    uint8_t b[CREC_SIZE];
    // A header cut off by the end of the file counts as not there.
    if (readbuf(in_, reinterpret_cast<char *>(b), CREC_SIZE) != CREC_SIZE)
        return stop(ST_EOF);
    decode_central_header(b, e);
    // Reset for each entry, because a caller may pass the same object again, as the extraction
    // pass does.
    e.lowercase_name = 0;
    // -K keeps every name in the case it was stored in, whatever its host.
    if (names_ == walk_names::FOLDED && !opt_.U_flag && !opt_.K_flag)
        e.lowercase_name = host_folds_case(e.host_system);
    const bool dos_like = e.host_system == 0 || e.host_system == 5 || e.host_system == 6 ||
                          e.host_system == 11;
    e.is_volume_label = (e.external_attr & 0x08) && dos_like;
    if (e.is_volume_label)
        e.lowercase_name = 0;

    int r = read_name(opt_, in_, e.name_length, e);
    if (r == ST_WARN) {
        // A shortened name is still an entry; only other results end the walk.
        warned_ = true;
    } else if (r != ST_OK) {
        if (report_parts_)
            errorf(FilNamMsg, shown(e.name.c_str()).c_str(), "central");
        // The extraction pass raises its status for such a fault, but sets it for one in the
        // signature or fixed part.
        fault_in_parts_ = true;
        return stop(r);
    }
    r = read_extra(in_, e.extra_length, e.extra);
    if (r != ST_OK) {
        if (report_parts_)
            errorf(ExtFieldMsg, shown(e.name.c_str()).c_str(), "central");
        fault_in_parts_ = true;
        return stop(r);
    }
    // Needs both the decoded header and the raw extra bytes, so it follows read_extra.
    resolve_extra(e);
    // Tesquil shows names as stored; -K shows and extracts them readable.
    if (opt_.K_flag && names_ == walk_names::FOLDED && !e.is_volume_label)
        make_name_readable(e);
    return ENTRY;
}

int central_walk::comment(const zip_entry &e, int mode)
{
    return do_string(opt_, in_, e.comment_length, mode);
}

bool ends_central_dir(const zipfile &zf, const char *sig)
{
    return std::memcmp(sig, end_central_sig, 4) == 0 ||
           (zf.zip64 && std::memcmp(sig, "PK\006\006", 4) == 0);
}

bool select_member(const options &opt, const char *name, int ignore_case, char *include_hit,
                   char *exclude_hit)
{
    // Returns before the exclude list is looked at, and marks no hits.
    if (opt.process_all_files)
        return true;
    bool selected = false;
    for (int i = 0; opt.pfnames[i]; ++i) {
        if (match(name, opt.pfnames[i], ignore_case)) {
            selected = true;
            // The list ends at a null pointer but the hit array has filespecs elements, hence the
            // separate bound. Only the first matching pattern is marked.
            if (include_hit && i < opt.filespecs)
                include_hit[i] = 1;
            break;
        }
    }
    if (!selected)
        return false;
    // Reached only by included names, so an exclude pattern that fits nothing but unselected names
    // is later reported as unmatched.
    for (int i = 0; opt.pxnames[i]; ++i) {
        if (match(name, opt.pxnames[i], ignore_case)) {
            if (exclude_hit && i < opt.xfilespecs)
                exclude_hit[i] = 1;
            return false;
        }
    }
    return true;
}

void report_unmatched(const options &opt, const char *include_hit, const char *exclude_hit)
{
    if (include_hit)
        for (int i = 0; i < opt.filespecs; ++i)
            if (!include_hit[i])
                errorf("caution: filename not matched:  %s\n", shown(opt.pfnames[i]).c_str());
    if (exclude_hit)
        for (int i = 0; i < opt.xfilespecs; ++i)
            if (!exclude_hit[i])
                errorf("caution: excluded filename not matched:  %s\n",
                       shown(opt.pxnames[i]).c_str());
}
