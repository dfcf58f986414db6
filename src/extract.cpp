// The extraction pass over one zipfile and the decoding of one member.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qelvo.h"

// Walks the central directory in blocks and decodes the chosen members, to files, to standard
// output or only to test them. Each round fills info with up to DIR_BLOCK accepted records, then
// visits them through pInfo by seeking to their local headers, and at last puts the input back
// where the directory reading stopped. One status runs through the whole pass by reference, while
// the headers, the member name and the input position are globals that each step overwrites. Hence
// the order matters: central header, name, selection, stored record, then local header, output
// decision, password and decoding.
member_info info[DIR_BLOCK];
member_info *pInfo = info;
char answerbuf[ANSWERSIZ];

namespace {

const char VersionMsg[] = "   skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)\n";
const char ComprMsg[] = "   skipping: %-22s  compression method %d\n";
const char FilNamMsg[] = "%s:  bad filename length (%s)\n";
const char ExtFieldMsg[] = "%s:  bad extra field length (%s)\n";
// Has one conversion although read_part passes a name and a kind; printf formatting ignores
// surplus arguments, so the three part messages can share one call.
const char CommentMsg[] = "\n%s:  bad file comment length\n";     // the kind is not shown
const char OffsetMsg[] = "file #%d:  bad zipfile offset (%s):  %ld\n";

// The last two fields are the text/binary tag and an optional newline. For a file or a test the
// line stays open, so that the result can be printed behind the member's name.
const char ExtractMsg[] = "%11s: %-22s  %s%s";
const char LengthMsg[] =
    "%s  %s:  %ld bytes required to uncompress to %lu bytes;\n"
    "       %s   supposed to require %lu bytes%s%s%s\n";

// The highest version this build can extract: 2.0 (4.2 for VMS members).
constexpr unsigned HIGHEST_EXTRACT_VERSION = 20;
constexpr unsigned VMS_VERSION = 42;

// Local state of one pass.
unsigned skipped_count;
// Members given up for a wrong password. They do not raise the status when they occur; the end of
// the pass turns a nonzero count into ST_WARN if nothing worse happened.
unsigned badpwd_count;

void raise_to(int &status, int r)
{
    // Relies on the status codes being numbered by severity, so that a later, milder result cannot
    // hide an earlier, graver one.
    if (r > status)
        status = r;
}

// Read one variable part of a header (name, extra field, comment).  A
// nonzero result raises the status; above ST_WARN it is reported with msg,
// which takes the member name and the header's kind, and the caller goes
// no further: the result is then false.
bool read_part(unsigned len, int mode, const char *msg, const char *kind, int &status)
{
    int r = do_string(len, mode);
    if (r == ST_OK)
        return true;
    // A warning is recorded here too, but the part then counts as read and the caller continues;
    // only results above ST_WARN are reported and stop it.
    raise_to(status, r);
    if (r <= ST_WARN)
        return true;
    errorf(msg, shown(filename).c_str(), kind);
    return false;
}

// Outcomes of one member visit for the pass.
enum { VISIT_NEXT = 0, VISIT_END_PASS = 1 };

// Position the input on a file offset the way seek_zipfile does, but report
// a block that cannot be read with the member's own message.
int seek_local(long request, int member_no)
{
    if (seek_file_offset(request) != ST_OK) {
        // The offset shown is the start of the input block, not the request itself: were INBUFSIZ
        // 2048, a request of 5000 would be shown as 4096.
        errorf(OffsetMsg, member_no, "lseek", (request / INBUFSIZ) * INBUFSIZ);
        return ST_BADERR;
    }
    return ST_OK;
}

// The answer to the replace question; returns 1 to write, 0 to skip,
// 2 when the user typed a new name into filename.  A status change for end
// of input goes into status.
int ask_replace(int &status)
{
    for (;;) {
        errorf("replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", shown(filename).c_str());
        std::fflush(stderr);
        if (!read_answer_line(answerbuf, ANSWERSIZ - 2)) {
            // End of input is turned into the answer N, which sets overwrite_none, so the
            // remaining members of the pass do not come back to ask a terminal that has nothing to
            // say.
            errorf(" NULL\n(assuming [N]one)\n");
            std::fflush(stderr);
            answerbuf[0] = 'N';
            answerbuf[1] = '\0';
            if (status == ST_OK)
                status = ST_WARN;
        }
        switch (answerbuf[0]) {
        case 'y':
        case 'Y':
            return 1;
        case 'n':
            return 0;
        case 'A':
            // The two flags are set as a pair so that they are never both on after an answer.
            // output_decision tests overwrite_none first, so a leftover value there would defeat
            // this answer.
            overwrite_all = 1;
            overwrite_none = 0;
            return 1;
        case 'N':
            overwrite_none = 1;
            overwrite_all = 0;
            // Otherwise a forced overwrite would remain in effect beside the refusal. store_info
            // reads this flag as well, so after this answer it asks again about VMS members.
            force_flag = 0;
            return 0;
        case 'r':
        case 'R':
            do {
                errorf("new name: ");
                std::fflush(stderr);
                // The new name replaces the member's name in filename itself, so later messages
                // and the next mapname call work on what the user typed. An empty line repeats the
                // question.
                if (!read_answer_line(filename, FILNAMSIZ - 1)) {
                    // End of input leaves nothing to name the file by: skip it
                    // rather than ask forever.
                    errorf("\n");
                    if (status == ST_OK)
                        status = ST_WARN;
                    return 0;
                }
            } while (filename[0] == '\0');
            return 2;
        default:
            // An empty line shows as the newline it was.
            errorf("error:  invalid response [%c]\n", answerbuf[0] ? answerbuf[0] : '\n');
            break;
        }
    }
}

// Where the member goes and whether it may be written: 1 to write, 0 to skip.
int output_decision(int &status)
{
    // Becomes 1 once the user has typed a name. The loop then maps and checks that name like the
    // first one, but fflag and uflag no longer cause a skip, since the user asked for this file
    // explicitly.
    int user_named = 0;
    for (;;) {
        int r = mapname(user_named);
        if (r == MAP_DIR_MADE || r == MAP_SKIP)
            return 0;
        if (r == MAP_LABEL_SKIP) {
            errorf("   skipping: %-22s  %svolume label\n", shown(filename).c_str(),
                   volflag ? "hard disk " : "");
            return 0;
        }
        // Results up to MAP_TRUNC still leave a usable name and go on; those above it, apart from
        // the ones handled before, cost the member and raise the status.
        if (r > MAP_TRUNC) {
            raise_to(status, ST_ERR);
            return 0;
        }

        // The sign drives the rest: below 0 no question is needed and only fflag can prevent
        // writing; above 0 uflag skips the member; whatever remains is settled by the overwrite
        // flags or by asking.
        int e = check_for_newer(filename);
        if (e < 0)
            return (fflag && !user_named) ? 0 : 1;
        // Must precede the test of overwrite_all and force_flag, so that a general refusal wins
        // over a forced overwrite.
        if (overwrite_none)
            return 0;
        if (e > 0 && uflag && !user_named)
            return 0;
        if (overwrite_all || force_flag)
            return 1;
        int a = ask_replace(status);
        if (a != 2)
            return a;
        user_named = 1;
    }
}

// One member of the block; pInfo designates its record.
int visit_member(int member_no, int &status)
{
    // extra_bytes corrects for bytes in front of the archive, which stored offsets may not count.
    // The sum can be negative because store_info keeps the offset as a signed 32-bit value.
    long request = pInfo->local_offset + extra_bytes;
    if (request < 0) {
        errorf(SeekMsg, shown(zipfn).c_str(), ReportMsg);
        status = ST_BADERR;
        return VISIT_NEXT;
    }
    if (seek_local(request, member_no) != ST_OK) {
        status = ST_BADERR;
        return VISIT_NEXT;
    }
    if (read_sig() <= 0) {
        errorf(OffsetMsg, member_no, "EOF", request);
        status = ST_BADERR;
        return VISIT_NEXT;
    }
    if (std::memcmp(sig, local_hdr_sig, 4) != 0) {
        errorf(OffsetMsg, member_no, "local header sig", request);
        status = ST_ERR;
        if (member_no == 0) {
            // The first member may show that the stored offsets already
            // count the bytes in front of the archive: try once without.
            errorf("  (attempting to re-compensate)\n");
            // Cleared for the rest of the pass, not just for this member, because later visits add
            // the same variable. With 100 bytes in front and a stored offset of 100, the first try
            // looks at 200 and this one at 100.
            extra_bytes = 0;
            int r = seek_zipfile(pInfo->local_offset);
            if (r != ST_OK) {
                status = r;
                return VISIT_END_PASS;
            }
            int got = read_sig();
            if (got <= 0 || std::memcmp(sig, local_hdr_sig, 4) != 0) {
                errorf(OffsetMsg, member_no, got <= 0 ? "EOF" : "local header sig",
                             request);
                status = ST_BADERR;
                return VISIT_NEXT;
            }
        }
    }

    int r = process_local_file_hdr();
    if (r != ST_OK) {
        errorf("\nfile #%d:  bad local header\n", member_no);
        status = r;
        return VISIT_NEXT;
    }
    // From here on filename holds the name from the local header, replacing whatever the directory
    // reading left there; the output path and the messages below are built from it.
    if (!read_part(lrec.name_length, FILENAME, FilNamMsg, "local", status))
        return VISIT_NEXT;
    std::free(extra_field);
    // Nulled so that the free in the next visit stays harmless if reading the new field sets no
    // pointer.
    extra_field = nullptr;
    if (!read_part(lrec.extra_length, EXTRA_FIELD, ExtFieldMsg, "local", status))
        return VISIT_NEXT;

    // Testing and writing to standard output need no path, so they skip the mapping and the
    // replace question altogether.
    if (!tflag && !cflag && !output_decision(status))
        return VISIT_NEXT;

    // Comes after the output decision, so that a member which will not be written does not cause a
    // password to be asked for or tried.
    if (pInfo->is_encrypted) {
        r = decrypt();
        if (r == ST_MEMLOW) {
            errorf("   skipping: %-22s  unable to get password\n", shown(filename).c_str());
            raise_to(status, ST_MEMLOW);
            return VISIT_NEXT;
        }
        if (r != 0) {
            errorf("   skipping: %-22s  incorrect password\n", shown(filename).c_str());
            ++badpwd_count;
            return VISIT_NEXT;
        }
    }

    // Reset for each member. After decoding, 2 means that the user chose to stop, which ends the
    // pass; 1 lets the next member be tried.
    disk_full = 0;
    r = extract_or_test_member();
    raise_to(status, r);
    if (disk_full == 2)
        return VISIT_END_PASS;
    return VISIT_NEXT;
}

const char *plural(unsigned n)
{
    return n == 1 ? "" : "s";
}

} // namespace

// Runs the pass and returns its status. The input must stand at the first central directory entry,
// and ecrec.total_entries bounds how many are read.
int extract_or_test_files()
{
    pInfo = info;
    unsigned entries_left = ecrec.total_entries;
    unsigned entries_read = 0;
    newzip = 1;
    int status = ST_OK;
    // Starts at -1 so that member_no + 1 is the number of visited members, 0 if there were none.
    int member_no = -1;
    int block_no = 0;
    skipped_count = 0;
    badpwd_count = 0;

    char *pattern_hit = filespecs > 0 ? static_cast<char *>(std::calloc(filespecs, 1)) : nullptr;
    char *xpattern_hit = xfilespecs > 0 ? static_cast<char *>(std::calloc(xfilespecs, 1)) : nullptr;
    // Without the flag arrays the unmatched-pattern report is not made.
    bool report_patterns = (filespecs == 0 || pattern_hit) && (xfilespecs == 0 || xpattern_hit);

    while (entries_left > 0) {
        // Counts accepted members only. A rejected entry leaves j alone, so the next entry reuses
        // its slot in info and the visits below see no gaps.
        int j = 0;
        while (entries_left > 0 && j < DIR_BLOCK) {
            --entries_left;
            pInfo = &info[j];
            unsigned entry_index = entries_read++;
            if (read_sig() <= 0) {
                status = ST_EOF;
                // Setting this to 0 ends the directory reading but not the work: members already
                // collected in this block are still visited below. The other failures in this loop
                // do the same.
                entries_left = 0;
                break;
            }
            if (std::memcmp(sig, central_hdr_sig, 4) != 0) {
                errorf(CentSigMsg, entry_index);
                errorf("%s", ReportMsg);
                status = ST_BADERR;
                entries_left = 0;
                break;
            }
            int r = process_cdir_file_hdr();
            if (r != ST_OK) {
                status = r;
                entries_left = 0;
                break;
            }
            if (!read_part(crec.name_length, FILENAME, FilNamMsg, "central", status) ||
                !read_part(crec.extra_length, EXTRA_FIELD, ExtFieldMsg, "central", status) ||
                !read_part(crec.comment_length, SKIP, CommentMsg, "central", status)) {
                entries_left = 0;
                break;
            }

            bool selected = process_all_files != 0;
            if (!selected) {
                for (int i = 0; pfnames[i]; ++i) {
                    if (match(filename, pfnames[i], pInfo->lowercase_name)) {
                        selected = true;
                        // The first match ends the search, so a name is credited to one pattern
                        // only. The bound keeps the index inside the array, which has filespecs
                        // elements.
                        if (pattern_hit && i < filespecs)
                            pattern_hit[i] = 1;
                        break;
                    }
                }
                // Exclusions are tried only on names already selected, so an exclusion pattern
                // counts as matched only if it really removed something from the selection.
                if (selected) {
                    for (int i = 0; pxnames[i]; ++i) {
                        if (match(filename, pxnames[i], pInfo->lowercase_name)) {
                            selected = false;
                            if (xpattern_hit && i < xfilespecs)
                                xpattern_hit[i] = 1;
                            break;
                        }
                    }
                }
            }
            if (selected) {
                // A rejected entry, including a VMS member the user declined, counts as skipped
                // and so leads to at least a warning at the end.
                if (store_info())
                    ++j;
                else
                    ++skipped_count;
            }
        }

        // Visit the block, then come back to the central directory.
        long saved_bufstart = cur_zipfile_bufstart;
        // Kept as an offset rather than a pointer, together with the block's file position and the
        // remaining count: the visits seek elsewhere and refill inbuf, so all three are needed to
        // resume the directory.
        long saved_offset = inptr - inbuf;
        int saved_incnt = incnt;
        for (int i = 0; i < j; ++i) {
            pInfo = &info[i];
            // Every block except the last is full, so the numbers run on without gaps over the
            // accepted members. Were DIR_BLOCK 64, the third member of the second block would be 1
            // * 64 + 2 = 66.
            member_no = block_no * DIR_BLOCK + i;
            // Ends everything at once: the pattern report, the end signature check and the summary
            // are left out, and the flag arrays are freed here because the normal exit is not
            // reached.
            if (visit_member(member_no, status) == VISIT_END_PASS) {
                std::free(pattern_hit);
                std::free(xpattern_hit);
                return status;
            }
        }
        if (cur_zipfile_bufstart != saved_bufstart || j > 0) {
            // The old block is read again from its start before inptr and incnt are restored;
            // without the read they would point into the data of the last visited member.
            cur_zipfile_bufstart = host_seek(zipfd, saved_bufstart);
            host_read(zipfd, inbuf, INBUFSIZ);
            inptr = inbuf + saved_offset;
            incnt = saved_incnt;
        }
        ++block_no;
    }

    if (report_patterns) {
        for (int i = 0; i < filespecs; ++i)
            if (!pattern_hit[i])
                errorf("caution: filename not matched:  %s\n", shown(pfnames[i]).c_str());
        for (int i = 0; i < xfilespecs; ++i)
            if (!xpattern_hit[i])
                errorf("caution: excluded filename not matched:  %s\n",
                       shown(pxnames[i]).c_str());
    }
    std::free(pattern_hit);
    std::free(xpattern_hit);

    // After the last entry the input stands at the end-of-directory record, so its signature
    // confirms that the entry count and the entries' lengths agreed.
    int got = read_sig();
    if (got <= 0)
        status = ST_EOF;
    if (got <= 0 || std::memcmp(sig, end_central_sig, 4) != 0) {
        errorf("%s", EndSigMsg);
        errorf("%s", ReportMsg);
        if (status == ST_OK)
            status = ST_WARN;
    }

    if (tflag && qflag < 2) {
        // Ten accepted members, two of them with a wrong password, give 9 + 1 - 2 = 8. Other
        // failed visits are not subtracted, but they leave a status other than ST_OK and so take
        // the branch that prints no number.
        int tested = member_no + 1 - static_cast<int>(badpwd_count);
        if (status != ST_OK)
            std::printf("At least one %serror was detected in %s.\n",
                        status == ST_WARN ? "warning-" : "", shown(zipfn).c_str());
        else if (tested == 0)
            std::printf("Caution:  zero files tested in %s.\n", shown(zipfn).c_str());
        else if (process_all_files && skipped_count == 0 && badpwd_count == 0)
            std::printf("No errors detected in compressed data of %s.\n", shown(zipfn).c_str());
        else
            std::printf("No errors detected in %s for the %d file%s tested.\n",
                        shown(zipfn).c_str(), tested, tested == 1 ? "" : "s");
        if (skipped_count > 0)
            std::printf("%u file%s skipped because of unsupported compression or encoding.\n",
                        skipped_count, plural(skipped_count));
        if (badpwd_count > 0)
            std::printf("%u file%s skipped because of incorrect password.\n", badpwd_count,
                        plural(badpwd_count));
    }

    // Only a clean status is changed, so skipped members cannot lower an error to a warning.
    if ((skipped_count || badpwd_count) && status == ST_OK)
        status = ST_WARN;
    return status;
}

// Fills the record at pInfo from the central header in crec and returns 1 to keep it or 0 to
// reject it. Some fields are written before the checks; that does no harm, since a rejected slot
// is filled again by the next entry.
int store_info()
{
    pInfo->is_encrypted = crec.flags & 1;
    pInfo->has_descriptor = (crec.flags >> 3) & 1;
    pInfo->zip_says_text = crec.internal_attr & 1;
    pInfo->central_crc = crec.crc32;
    pInfo->central_csize = crec.compressed_size;
    // An aflag of 0 converts nothing, 1 converts the members marked as text, and anything higher
    // converts all of them.
    pInfo->convert_text = aflag == 0 ? 0 : aflag == 1 ? pInfo->zip_says_text : 1;

    // The version is held as tens and units in one number: 45 exceeds the limit of 20 and is shown
    // as 4.5 against 2.0.
    unsigned v = crec.version_needed[0];
    if (crec.version_needed[1] == 2) {
        if (v > VMS_VERSION) {
            errorf(VersionMsg, shown(filename).c_str(), "VMS", v / 10, v % 10, VMS_VERSION / 10,
                         VMS_VERSION % 10);
            return 0;
        }
        // Testing writes nothing and force_flag counts as consent, so neither asks. At end of
        // input the emptied answer counts as no.
        if (!tflag && !force_flag) {
            errorf("\n%s:  stored in VMS format.  Extract anyway? (y/n) ", shown(filename).c_str());
            std::fflush(stderr);
            if (!read_answer_line(answerbuf, ANSWERSIZ - 2))
                answerbuf[0] = '\0';
            if (answerbuf[0] != 'y' && answerbuf[0] != 'Y')
                return 0;
        }
    } else if (v > HIGHEST_EXTRACT_VERSION) {
        errorf(VersionMsg, shown(filename).c_str(), "PK", v / 10, v % 10,
               HIGHEST_EXTRACT_VERSION / 10, HIGHEST_EXTRACT_VERSION % 10);
        return 0;
    }

    // Lets methods 0 to 6 and 8 through, so 7 and everything from 9 up is rejected before any
    // visit.
    if (crec.method > 6 && crec.method != 8) {
        errorf(ComprMsg, shown(filename).c_str(), crec.method);
        return 0;
    }

    mapattr();
    // Offsets from 2^31 up turn negative, for example 0xFFFFFFFF into -1; visit_member refuses the
    // member if adding extra_bytes does not bring the sum back to 0 or more.
    pInfo->local_offset = static_cast<int32_t>(crec.local_header_offset);
    return 1;
}

namespace {

// Reports a decoder's failure: e is 3 for lack of memory, anything else
// for invalid data.  Quiet runs name the member in the text itself.
int method_failure(int e, const char *quiet_mem, const char *quiet_bad, const char *mem,
                   const char *bad)
{
    if (qflag)
        errorf("  error:  %s%s\n", e == 3 ? quiet_mem : quiet_bad, shown(filename).c_str());
    else
        errorf("\n  error:  %s\n", e == 3 ? mem : bad);
    return e == 3 ? ST_MEMLOW : ST_ERR;
}

}  // namespace

// Decodes the member whose header is in lrec, with the input standing at its data, and returns its
// status. The decoders, flush and the file routines communicate through globals, so these are
// reset first; afterwards a user's stop is handled before the file is finished, and the CRC is
// judged last.
int extract_or_test_member()
{
    bits_left = 0;
    bitbuf = 0;
    zipeof = 0;
    newfile = 1;
    // The CRC runs from all ones and is complemented at the end, as CRC-32 requires. A member
    // without data thus ends at ~0xFFFFFFFF = 0, the CRC of empty data.
    crc32val = 0xFFFFFFFFu;
    int r = ST_OK;
    bool to_file = !tflag && !cflag;

    const char *verb;
    // The method is checked again although store_info did so, because this one comes from the
    // local header and the two headers may differ. A null verb marks a method without a decoder.
    switch (lrec.method) {
    case 0: verb = "extracting"; break;
    case 1: verb = "unshrinking"; break;
    case 2: case 3: case 4: case 5: verb = "unreducing"; break;
    case 6: verb = "exploding"; break;
    case 8: verb = "inflating"; break;
    default: verb = nullptr; break;
    }

    // The method is known before any output is opened: a member that
    // cannot be decoded creates no file and leaves an old one alone.
    if (tflag) {
        if (!qflag) {
            std::printf(ExtractMsg, "testing", shown(filename).c_str(), "", "");
            std::fflush(stdout);
        }
    } else if (verb && !cflag) {
        if (open_outfile())
            return ST_DISK;
    } else if (verb) {
        // Standard output takes raw bytes through its descriptor; nothing
        // buffered may follow them out of order.
        std::fflush(stdout);
        outfile = stdout;
    }
    if (!verb) {
        errorf("%s:  unknown compression method\n", shown(filename).c_str());
        return ST_WARN;
    }
    if (!tflag && !qflag) {
        const char *tag = "";
        if (aflag == 1) {
            if (lrec.method == 0 && lrec.uncompressed_size == 0)
                tag = "[empty] ";
            else
                tag = pInfo->zip_says_text ? "[text]  " : "[binary]";
        }
        std::printf(ExtractMsg, verb, shown(filename).c_str(), tag, cflag ? "\n" : "");
        std::fflush(stdout);
    }

    switch (lrec.method) {
    case 0: {
        // Copy straight from the input buffer; refills go through fetch_byte,
        // which decrypts them.  After a failed write that the user chose to
        // go on from, the rest is still read, unwritten, so that the CRC
        // covers the whole member and an intact member is not called bad.
        uint8_t *const slide = area.slide;
        outptr = slide;
        outcnt = 0;
        while (disk_full != 2) {
            // The block copy takes the smallest of the buffered input, the member's remaining
            // bytes and the room in the window: 2048, 5000 and 768 give 768. Room is never 0 here,
            // since a full window is flushed at the end of each round.
            if (csize > 0 && incnt > 0) {
                long n = incnt < csize ? incnt : csize;
                long room = static_cast<long>(WSIZE - outcnt);
                if (n > room)
                    n = room;
                std::memcpy(outptr, inptr, static_cast<size_t>(n));
                inptr += n;
                incnt -= static_cast<int>(n);
                csize -= n;
                outptr += n;
                outcnt += static_cast<unsigned>(n);
            } else {
                // Reached when the buffer or the member is used up. After a refill one byte is
                // stored and the next round copies in bulk again; a negative result is the loop's
                // normal end.
                int c = fetch_byte();
                if (c < 0)
                    break;
                *outptr++ = static_cast<uint8_t>(c);
                ++outcnt;
            }
            // Testing for equality is enough: the block copy is limited to the room left and the
            // other path adds a single byte, so outcnt cannot jump past WSIZE.
            if (outcnt == WSIZE) {
                flush(slide, WSIZE, 0);
                outptr = slide;
                outcnt = 0;
            }
        }
        if (outcnt)
            flush(slide, outcnt, 0);
        break;
    }
    case 1:
        // A nonzero result is reported as lack of memory only. Damaged data is not reported by the
        // decoder and shows in the CRC comparison below.
        r = unshrink();
        if (r != ST_OK) {
            if (qflag)
                errorf("  error:  not enough memory to unshrink %s\n", shown(filename).c_str());
            else
                errorf("\n  error:  not enough memory for unshrink operation\n");
        }
        break;
    case 6: {
        int e = explode();
        if (e == 5) {
            bool warn = static_cast<long>(lrec.compressed_size) >= used_csize;
            r = warn ? ST_WARN : ST_ERR;
            errorf(LengthMsg, qflag ? "" : "\n", warn ? "warning" : "error", used_csize,
                         static_cast<unsigned long>(lrec.uncompressed_size), warn ? "  " : "",
                         static_cast<unsigned long>(lrec.compressed_size), qflag ? " [" : "",
                         qflag ? shown(filename).c_str() : "", qflag ? "]" : ".");
        } else if (e != 0) {
            r = method_failure(e, "not enough memory to explode ",
                               "invalid compressed (imploded) data for ",
                               "not enough memory for explode operation",
                               "invalid compressed data for explode format");
        }
        break;
    }
    case 8: {
        int e = inflate();
        if (e != 0) {
            r = method_failure(e, "not enough memory to inflate ",
                               "invalid compressed (deflated) data for ",
                               "not enough memory for inflate operation",
                               "invalid compressed data for inflate format");
        }
        break;
    }
    // Only methods 2 to 5 get here, because a null verb has already returned for the unknown ones.
    // The decoder gives no result, so damage is again left to the CRC.
    default:    // reduced, factors 1 to 4
        unreduce();
        break;
    }

    // Comes before the CRC comparison, which would only report a deliberately unfinished member as
    // damaged.
    if (disk_full == 2) {
        // The user chose to stop: the partial file is closed, not finished.
        if (to_file)
            close_partial_outfile();
        return ST_DISK;
    }
    if (disk_full == 1)
        r = ST_WARN;

    if (to_file)
        close_outfile();

    // A member whose decoder failed has been reported already, so its CRC is not compared and no
    // second message appears. A warning still gets the comparison.
    if (r == ST_OK || r == ST_WARN) {
        crc32val = ~crc32val;
        if (crc32val != lrec.crc32) {
            if (qflag)
                errorf("%-22s ", shown(filename).c_str());
            errorf(" bad CRC %08lx  (should be %08lx)\n",
                         static_cast<unsigned long>(crc32val), static_cast<unsigned long>(lrec.crc32));
            std::fflush(stderr);
            return ST_ERR;
        }
        if (tflag) {
            if (!qflag)
                std::printf(" OK\n");
        } else if (!qflag && r == ST_OK) {
            std::printf("\n");
        }
    }
    return r;
}
