// The short and verbose listing of the normal mode and the whole Tesquil
// mode: option parsing, the zipfile report, the per-member driver and the
// one-line and multi-line member reports.
#include <cstdlib>
#include <cstring>

#include "listing/listing.h"
#include "archive/central_walk.h"
#include "archive/kept_name.h"
#include "decode/aes_crypt.h"
#include "decode/methods.h"
#include "host/msdos.h"


namespace {

// Prints archive listings from the central directory: the tables of the normal mode and the
// reports of the Tesquil mode, whose letters first become format, header and totals settings in
// opt. Both member loops take entries from a central_walk, pass over those select_member refuses,
// print the rest, add up sizes and then check the signature after the directory. The walk and the
// reports share zf.central as one forward reader, so a member's comment must be shown or skipped
// before the next entry is asked for. A warning is remembered in the status; anything worse ends
// the loop.
constexpr uint16_t GPF_ENCRYPTED = 0x0001;
constexpr uint16_t GPF_DESCRIPTOR = 0x0008;

// Bytes of the encryption header in front of an encrypted member's data.
constexpr uint32_t CRYPT_HEADER = 12;

// A host byte above the last known system names "unknown".
inline int clip_host(unsigned h)
{
    // 12 is the index of the "unknown" entry in the os tables of tq_long and tq_short. Both tables
    // need 13 entries in the same order, and the host switches in those functions rely on the same
    // numbers.
    return h > 11 ? 12 : static_cast<int>(h);
}

// An encrypted member of the AES format whose 0x9901 field can be used:
// the field names its real method and strength.
inline bool aes_member(const zip_entry &e)
{
    // A nonzero salt length is the test that the strength is a known one. If it fails, the entry
    // is listed under its raw method number and counted as carrying the traditional 12-byte
    // header.
    return e.method == AES_METHOD && (e.flags & GPF_ENCRYPTED) && e.fields.has_aes &&
           aes_salt_length(e.fields.aes_strength) != 0;
}

// The method a listing names: an AES member's real one.
inline unsigned listed_method(const zip_entry &e)
{
    return aes_member(e) ? e.fields.aes_method : e.method;
}

// Compressed size without what the cipher adds: the traditional
// encryption header, or the AES format's salt, verifier and code.  A
// 32-bit size below it wraps as it always has; a 64-bit one wraps within
// 64 bits.
inline uint64_t shown_csize(const zip_entry &e)
{
    // The sizes are taken as they stand here: only the encryption flag says that cipher bytes are
    // included in the count.
    if (!(e.flags & GPF_ENCRYPTED))
        return e.compressed_size;
    const uint32_t added = aes_member(e) ? static_cast<uint32_t>(aes_overhead(e.fields.aes_strength))
                                         : CRYPT_HEADER;
    // With the traditional header a stored 112 shows as 100. A stored 5 gives 5 - 12, which the
    // cast keeps as 4294967289; ratio takes such a value as growth and works in 128 bits for that
    // reason.
    if (e.compressed_size <= 0xFFFFFFFFu)
        return static_cast<uint32_t>(e.compressed_size - added);
    return e.compressed_size - added;
}

// The AES format's field in the long report.
void report_aes_field(const extra_fields &f)
{
    // Indexed by the strength only after aes_salt_length has accepted it, so the values accepted
    // there must stay within 1 to 3. The empty first entry keeps the strength numbers usable as
    // indexes.
    static const char *const bits[4] = {"", "AES-128", "AES-192", "AES-256"};
    char method[24];
    // The flags argument is 0 because this function gets the extra field alone, not the entry with
    // its general-purpose flags.
    method_name(method_listing::REPORT, f.aes_method, 0, method, sizeof method);
    std::printf("\n  The central-directory extra field contains an AES encryption field\n"
                "  (ID 0x9901) holding:\n");
    if (f.aes_version == 1 || f.aes_version == 2)
        std::printf("    version:                                        AE-%u\n",
                    static_cast<unsigned>(f.aes_version));
    else
        std::printf("    version:                                        unknown (%u)\n",
                    static_cast<unsigned>(f.aes_version));
    // This test guards the index into bits: an unknown strength is printed as a bare number and
    // never reaches the table.
    if (aes_salt_length(f.aes_strength) != 0)
        std::printf("    key strength:                                   %s (%u)\n",
                    bits[f.aes_strength], static_cast<unsigned>(f.aes_strength));
    else
        std::printf("    key strength:                                   unknown (%u)\n",
                    static_cast<unsigned>(f.aes_strength));
    std::printf("    real compression method:                        %s\n", method);
}

// The factor text of the normal listings: the magnitude rounded half up to
// a whole percent, '-' for growth.
void factor_text(char *buf, size_t size, int r)
{
    // Rounding is done on a positive number in both branches, so 455 gives " 46%" and -455 gives
    // "-46%". The sign is printed apart from the number, so -3 still shows as "-0%". The bound in
    // ratio keeps 5 - r within an int, and the longest text, "-200000000%", fits the callers' 16
    // bytes.
    if (r < 0)
        std::snprintf(buf, size, "%c%d%%", '-', (5 - r) / 10);
    else
        std::snprintf(buf, size, "%c%d%%", ' ', (r + 5) / 10);
}

// The Unix mode letters of positions 0 to 9.  long_form shows a set-group-id
// bit without group execute as 'l' (mandatory locking) instead of 'S'.
void unix_mode_text(char *p, unsigned x, bool long_form)
{
    // The top four bits give the file type. Exactly ten characters are written and no terminator,
    // so the caller's buffer must already hold one: tq_long zero-fills its buffer and tq_short
    // sets a zero at position 15. For example, octal 100755 gives "-rwxr-xr-x".
    switch (x & 0xF000) {
    case 0x4000: p[0] = 'd'; break;
    case 0x8000: p[0] = '-'; break;
    case 0xA000: p[0] = 'l'; break;
    case 0x6000: p[0] = 'b'; break;
    case 0x2000: p[0] = 'c'; break;
    case 0x1000: p[0] = 'p'; break;
    case 0xC000: p[0] = 's'; break;
    default: p[0] = '?'; break;
    }
    p[1] = (x & 0400) ? 'r' : '-';
    p[2] = (x & 0200) ? 'w' : '-';
    // One position shows two bits: a lower-case 's' means set-user-id with execute, a capital 'S'
    // means set-user-id without it. Octal 104755 gives "-rwsr-xr-x", while 104655 gives
    // "-rwSr-xr-x".
    if (x & 0100)
        p[3] = (x & 04000) ? 's' : 'x';
    else
        p[3] = (x & 04000) ? 'S' : '-';
    p[4] = (x & 040) ? 'r' : '-';
    p[5] = (x & 020) ? 'w' : '-';
    if (x & 010)
        p[6] = (x & 02000) ? 's' : 'x';
    else
        p[6] = (x & 02000) ? (long_form ? 'l' : 'S') : '-';
    p[7] = (x & 04) ? 'r' : '-';
    p[8] = (x & 02) ? 'w' : '-';
    if (x & 01)
        p[9] = (x & 01000) ? 't' : 'x';
    else
        p[9] = (x & 01000) ? 'T' : '-';
}

// One VMS protection group, letters in the order R W E D, from the three
// Unix bits read, write and execute at the given shift; returns the end.
char *vms_group(char *p, unsigned x, int shift)
{
    // Unix has no delete bit, so the write bit stands for both W and D: 7 gives "RWED", 6 gives
    // "RWD", 5 gives "RE" and 0 gives nothing. The length varies and no terminator is written, so
    // the caller must go on from the returned pointer.
    unsigned bits = (x >> shift) & 7;
    if (bits & 4) *p++ = 'R';
    if (bits & 2) *p++ = 'W';
    if (bits & 1) *p++ = 'E';
    if (bits & 2) *p++ = 'D';
    return p;
}

// The Amiga protection text: type, then h s p a r w e d.
void amiga_text(char *p, unsigned x)
{
    // Two bits above the protection byte tell a file from a directory; with both or neither set
    // the type is '?'.
    switch (x & 0x0C00) {
    case 0x0400: p[0] = '-'; break;
    case 0x0800: p[0] = 'd'; break;
    default: p[0] = '?'; break;
    }
    static const char letters[] = "hsparwed";
    // The mask moves from 0x80 down to 0x01 while k goes up, so letters[0] belongs to the highest
    // bit. Nine positions are filled, counting the type, and the terminator is left to the caller.
    for (int k = 0; k < 8; ++k)
        p[k + 1] = (x & (0x80u >> k)) ? letters[k] : '-';
}

// Fold a do_string result into the walk's status: 1 is remembered, more
// ends the walk.
inline bool fold_status(int r, int &status)
{
    // On false the caller has to return at once, and status already holds the code to return.
    if (r > ST_WARN) {
        status = r;
        return false;
    }
    if (r == ST_WARN)
        status = ST_WARN;
    // A clean result leaves status alone, so a warning from an earlier member is not lost.
    return true;
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

int ratio(uint64_t uc, uint64_t c)
{
    // Keeps the divisions below from dividing by zero, for empty members and for totals over no
    // members alike.
    if (uc == 0)
        return 0;
    // The per-mille saving, rounded half up in magnitude.  Above 2,000,000
    // bytes the sizes are first scaled down by a thousandth; the sums and
    // products are taken in 128 bits, since a compressed size may be any
    // 64-bit value, far beyond the uncompressed one.
    using wide = unsigned __int128;
    // The type is unsigned, so the code below picks the order of the subtraction by comparing
    // first; a difference taken the wrong way round would become a huge number.
    const wide u = uc, k = c;
    wide r;
    if (uc <= 2000000) {
        // Adding u / 2 before the division rounds to nearest. 1000 bytes packed to 250 give
        // (750000 + 500) / 1000 = 750, a saving of 75.0%. 10 bytes grown to 15 give (5000 + 5) /
        // 10 = 500, which is returned as -500.
        r = u >= k ? (1000 * (u - k) + u / 2) / u : (1000 * (k - u) + u / 2) / u;
    } else {
        // uc is above 2,000,000 here, so d is at least 2000 and never zero. With 4,000,000 and
        // 1,000,000, d is 4000 and the result (3000000 + 2000) / 4000 = 750.
        const wide d = u / 1000;
        r = u >= k ? ((u - k) + d / 2) / d : ((k - u) + d / 2) / d;
    }
    // A saving is at most 1000; growth is bounded at 2,000,000,000 so that
    // the listings' rounding (5 - r) and the negation stay inside an int.
    if (r > 2000000000)
        r = 2000000000;
    // The sign is put back only after the bound above, so both the cast and the negation fit an
    // int.
    return u >= k ? static_cast<int>(r) : -static_cast<int>(r);
}

// Ends the output line itself: the listings print their columns without a newline and leave the
// last column, the name, to this function.
void fnprint(const char *name)
{
    std::fputs(shown(name).c_str(), stdout);
    std::putchar('\n');
}

// ---------------------------------------------------------------- -l and -v

static const char *const Headers[2][2] = {
    {" Length    Date    Time    Name",
     " ------    ----    ----    ----"},
    {" Length  Method   Size  Ratio   Date    Time   CRC-32     Name",
     " ------  ------   ----  -----   ----    ----   ------     ----"},
};

// Each pass of the loop takes one entry, and the two ways on to the next pass both deal with the
// entry's comment, since the reader stands on it after next. The totals count selected members
// only, and the end signature is read after the walk has reached its end.
int list_files(const options &opt, zipfile &zf)
{
    block_reader &in = zf.central;
    char sig[5];

    int status = ST_OK;
    // Used as an index into Headers as well as a flag, so it has to be exactly 0 or 1; the
    // comparison yields that whatever the count in vflag.
    int verbose = opt.vflag > 1;
    int date_order = dateformat();

    // The totals below the table use the same qflag test, so header and totals appear or vanish
    // together.
    if (opt.qflag < 2) {
        // -K converts no case either: no member is marked.
        if (opt.U_flag || opt.K_flag)
            std::printf("%s\n%s\n", Headers[verbose][0], Headers[verbose][1]);
        else
            std::printf("%s (\"^\" ==> case\n%s   conversion)\n", Headers[verbose][0],
                        Headers[verbose][1]);
    }

    uint64_t total_uc = 0, total_c = 0;
    uint64_t members = 0;
    char factor[16];

    central_walk walk(opt, zf, walk_names::FOLDED, false, true);
    zip_entry e;
    for (;;) {
        int w = walk.next(e);
        if (w == central_walk::END)
            break;
        // The fault's own code replaces whatever status has been gathered, and no totals are
        // printed.
        if (w == central_walk::FAULT)
            return walk.fault();
        // The warning is moved from the walk to status, which becomes the return value, and is
        // then cleared so that the next pass sees only new ones. The entry itself is still listed.
        if (walk.warned()) {
            status = ST_WARN;
            walk.clear_warning();
        }

        // The two null arguments are the places where tesquil passes its arrays of matched
        // patterns; this listing keeps no such record.
        if (!select_member(opt, e.name.c_str(), e.lowercase_name, nullptr, nullptr)) {
            if (e.comment_length && !fold_status(walk.comment(e, SKIP), status))
                return status;
            continue;
        }

        // The DOS date packs the year since 1980 into its top seven bits, then four bits of month
        // and five of day. 0x5865 gives 44, 3 and 5; (44 + 80) % 100 makes the year 24, for 5
        // March 2024. The modulo keeps the column at two digits from 2000 on.
        unsigned yr = ((e.mod_date >> 9) + 80) % 100;
        unsigned mo = (e.mod_date >> 5) & 0x0F;
        unsigned dy = e.mod_date & 0x1F;
        unsigned hh = e.mod_time >> 11;
        unsigned mm = (e.mod_time >> 5) & 0x3F;
        // -K shows the time the file gets, in local time.
        struct timespec true_time;
        struct tm local;
        // The DOS values computed above stay in place when the entry yields no true time or the
        // conversion fails. tm_mon counts from 0, hence the 1 added below, and tm_year counts from
        // 1900, so the modulo gives the same two digits as the DOS path.
        if (opt.K_flag && entry_true_time(e, true_time) &&
            localtime_r(&true_time.tv_sec, &local)) {
            yr = static_cast<unsigned>(local.tm_year % 100);
            mo = static_cast<unsigned>(local.tm_mon + 1);
            dy = static_cast<unsigned>(local.tm_mday);
            hh = static_cast<unsigned>(local.tm_hour);
            mm = static_cast<unsigned>(local.tm_min);
        }
        unsigned d1, d2, d3;
        // For 5 March 2024, order 1 prints 05-03-24, order 2 prints 24-03-05 and any other value
        // prints 03-05-24.
        switch (date_order) {
        case 1: d1 = dy; d2 = mo; d3 = yr; break;
        case 2: d1 = yr; d2 = mo; d3 = dy; break;
        default: d1 = mo; d2 = dy; d3 = yr; break;
        }

        // The same figure goes into the column, the ratio and the total, so the total agrees with
        // the lines above it.
        uint64_t csiz = shown_csize(e);
        factor_text(factor, sizeof factor, ratio(e.uncompressed_size, csiz));

        char method[24];
        method_name(method_listing::COLUMN, listed_method(e), e.flags, method, sizeof method);
        char mark = e.lowercase_name ? '^' : ' ';

        // The columns keep their widths and grow for a value that needs more.
        if (verbose)
            std::printf("%7llu  %-7s%7llu %4s  %02u-%02u-%02u  %02u:%02u  %08lx  %c",
                        static_cast<unsigned long long>(e.uncompressed_size), method,
                        static_cast<unsigned long long>(csiz), factor, d1, d2, d3, hh, mm,
                        static_cast<unsigned long>(e.crc32), mark);
        else
            std::printf("%7llu  %02u-%02u-%02u  %02u:%02u  %c",
                        static_cast<unsigned long long>(e.uncompressed_size), d1, d2, d3, hh, mm,
                        mark);
        fnprint(e.name.c_str());

        // Called for a listed member even when the comment is not to be shown, because SKIP still
        // moves the reader past it.
        if (!fold_status(walk.comment(e, opt.qflag == 0 ? DISPLAY : SKIP), status))
            return status;

        total_uc += e.uncompressed_size;
        total_c += csiz;
        ++members;
    }

    if (opt.qflag < 2) {
        // The overall factor comes from the summed sizes, not from an average of the members'
        // factors, so large members weigh more. With nothing listed both sums are 0 and the factor
        // is " 0%".
        factor_text(factor, sizeof factor, ratio(total_uc, total_c));
        if (verbose)
            std::printf(" ------          ------  ---                              -------\n"
                        "%7llu         %7llu %4s                              %-7llu\n",
                        static_cast<unsigned long long>(total_uc),
                        static_cast<unsigned long long>(total_c), factor,
                        static_cast<unsigned long long>(members));
        else
            std::printf(" ------                    -------\n%7llu                    %-7llu\n",
                        static_cast<unsigned long long>(total_uc),
                        static_cast<unsigned long long>(members));
    }

    // The walk has stopped at the end of the entries, so the next signature should be that of a
    // record closing the directory. Failing to read one is an error, but a wrong one is only a
    // warning, as the table has already been printed.
    if (read_sig(in, sig) <= 0)
        return ST_EOF;
    if (!ends_central_dir(zf, sig)) {
        errorf("%s", EndSigMsg);
        status = ST_WARN;
    }
    return status;
}

// ---------------------------------------------------------------- Tesquil mode: options

int tq_opts(options &opt, int *pargc, char ***pargv, int (*usage)(const options &, int))
{
    // The loop works on copies; the caller's counters are written back at both exits, before usage
    // is called and before the normal return.
    int argc = *pargc;
    char **argv = *pargv;
    // Counts dashes beyond an argument's first one: in "--t" the first is passed over as the
    // option mark and the second negates the t. It lives outside both loops, so a dash that ends
    // one argument still negates the first letter of the next.
    int negative = 0;
    int error = 0;
    int hdr_lines = 1, hdr_names = 0;      // header for one-line and verbose / name formats
    int tot_lines = 1, tot_others = 0;     // totals for one-line / name and verbose formats
    // These record that -h or -t was given outright. The values alone cannot tell that, since
    // hdr_lines and tot_lines start at 1; the difference matters once member patterns follow the
    // zipfile name.
    int hdr_asked = 0, tot_asked = 0;

    // -1 means that no format has been chosen, -2 that one was negated, and 0 that only -h or -t
    // was asked for. The negative values are replaced after parsing.
    opt.lflag = -1;
    // Stops with argv on the first argument without a dash, the zipfile name, and argc counting it
    // and what follows. For "-l a.zip x y" argc ends at 3. When the arguments run out, the count
    // test fails first and argv is not advanced past the end.
    while (--argc > 0 && (*++argv)[0] == '-') {
        for (const char *s = *argv + 1; *s; ++s) {
            switch (*s) {
            case '-':
                ++negative;
                continue;
            case '1': opt.lflag = negative ? -2 : 1; break;
            case '2': opt.lflag = negative ? -2 : 2; break;
            case 's': opt.lflag = negative ? -2 : 3; break;
            case 'm': opt.lflag = negative ? -2 : 4; break;
            case 'l': opt.lflag = negative ? -2 : 5; break;
            case 'v': opt.lflag = negative ? -2 : 10; break;
            case 'h':
                if (negative) {
                    hdr_lines = hdr_names = 0;
                } else {
                    hdr_asked = 1;
                    hdr_lines = hdr_names = 1;
                    // Sets "header only" just when no format letter has come yet; a format letter
                    // further on still overrides the 0.
                    if (opt.lflag == -1)
                        opt.lflag = 0;
                }
                break;
            case 't':
                if (negative) {
                    tot_lines = tot_others = 0;
                } else {
                    tot_asked = 1;
                    tot_lines = tot_others = 1;
                    if (opt.lflag == -1)
                        opt.lflag = 0;
                }
                break;
            case 'z':
                opt.zflag = negative ? 0 : 1;
                break;
            case 'Z':
                // It chose the mode; a pending negation waits for the next letter.
                continue;
            default:
                // Parsing goes on after an unknown letter, so usage is called once, after the
                // loop, however many bad letters there are.
                error = 1;
                continue;
            }
            // A negation covers one letter only. The cases that use continue skip this line and so
            // leave a pending negation in force.
            negative = 0;
        }
    }

    // A missing zipfile name and a bad letter both end in usage, whose result is returned. With no
    // name left the caller's count becomes -1, and error stays 0 if the letters themselves were
    // good.
    if (argc <= 0 || error) {
        if (argc <= 0)
            *pargc = -1;
        else
            *pargc = argc - 1;
        *pargv = argv;
        return usage(opt, error);
    }

    // argc still counts the zipfile name here, so more than 1 means that member patterns follow
    // it.
    int patterns = argc > 1;
    // Format 3 is the default. It also replaces "header or totals only" when patterns are given,
    // since patterns call for member lines.
    if (opt.lflag < 0 || (opt.lflag == 0 && patterns))
        opt.lflag = 3;

    switch (opt.lflag) {
    case 1:
        // Format 1 prints bare names and nothing else, so even an -h, -t or -z given outright is
        // dropped.
        opt.hflag = opt.tflag = opt.zflag = 0;
        break;
    case 0:
    case 2:
        opt.hflag = hdr_names;
        opt.tflag = tot_others;
        break;
    case 3:
    case 4:
    case 5:
        // Without patterns, header and totals show unless negated; with patterns they show only if
        // asked for. So "-h a.zip x" prints a header but no totals line.
        if (!patterns) {
            opt.hflag = hdr_lines;
            opt.tflag = tot_lines;
        } else {
            opt.hflag = hdr_asked ? hdr_lines : 0;
            opt.tflag = tot_asked ? tot_lines : 0;
        }
        break;
    default:    // 10
        // The verbose report has its header by default, but its totals line only if -t was given.
        opt.hflag = hdr_lines;
        opt.tflag = tot_others;
        break;
    }

    *pargc = argc - 1;
    *pargv = argv;
    return 0;
}

// ---------------------------------------------------------------- Tesquil mode: zipfile report

int tq_end_central(const options &opt, zipfile &zf)
{
    block_reader &in = zf.central;
    int result = 0;
    const unsigned long long n = zf.total_entries;

    if (opt.hflag) {
        // A longer name gets a shorter line without the words "bytes" and "files".
        if (std::strlen(zf.name) > 38)
            std::printf("Archive:  %s   %ld   %llu\n", shown(zf.name).c_str(), zf.ziplen, n);
        else
            std::printf("Archive:  %s   %ld bytes   %llu file%s\n", shown(zf.name).c_str(),
                        zf.ziplen, n, n == 1 ? "" : "s");
    }

    if (opt.lflag > 9) {
        std::printf("\nEnd-of-central-directory record:\n");
        std::printf("-------------------------------\n\n");
        // The expected offset is where the record would begin if it directly followed the central
        // directory at its recorded place. Bytes put in front of an archive without adjusting its
        // offsets make the actual value larger by their number.
        std::printf("  Actual offset of end-of-central-dir record:   %9ld (%.8lXh)\n"
                    "  Expected offset of end-of-central-dir record: %9ld (%.8lXh)\n"
                    "  (based on the length of the central directory and its expected offset)\n\n",
                    zf.real_ecrec_offset, static_cast<unsigned long>(zf.real_ecrec_offset),
                    zf.expect_ecrec_offset, static_cast<unsigned long>(zf.expect_ecrec_offset));
        const char *entries = n == 1 ? "entry" : "entries";
        const unsigned long long size = zf.cdir_size, offset = zf.cdir_offset;
        if (zf.this_disk == 0)
            std::printf("  This zipfile constitutes the sole disk of a single-part archive; its\n"
                        "  central directory contains %llu %s.  The central directory is %llu\n"
                        "  (%.8llXh) bytes long, and its (expected) offset in bytes from the\n"
                        "  beginning of the zipfile is %llu (%.8llXh).\n\n",
                        n, entries, size, size, offset, offset);
        else
            std::printf("  This zipfile constitutes disk %lu of a multi-part archive.  The central\n"
                        "  directory starts on disk %lu; %llu of its entries %s contained within\n"
                        "  this zipfile, out of a total of %llu %s.  The entire central\n"
                        "  directory is %llu (%.8llXh) bytes long, and its offset in bytes from\n"
                        "  the beginning of the zipfile in which it begins is %llu (%.8llXh).\n\n",
                        static_cast<unsigned long>(zf.this_disk),
                        static_cast<unsigned long>(zf.cdir_start_disk),
                        static_cast<unsigned long long>(zf.entries_this_disk),
                        zf.entries_this_disk == 1 ? "is" : "are", n, entries, size, size, offset,
                        offset);
        if (zf.ecrec.comment_length == 0) {
            std::printf("  There is no zipfile comment.\n");
        } else {
            std::printf("  The zipfile comment is %u bytes long and contains the following text:\n\n",
                        static_cast<unsigned>(zf.ecrec.comment_length));
            std::printf("======================== zipfile comment begins ==========================\n");
            // Any nonzero result counts as truncation and makes this function return 1. The
            // closing line is printed either way, so the frame around the text is complete before
            // the message.
            int r = do_string(opt, in, zf.ecrec.comment_length, DISPLAY);
            std::printf("========================= zipfile comment ends ===========================\n");
            if (r) {
                std::printf("\n  The zipfile comment is truncated.\n");
                result = 1;
            }
        }
    } else if (opt.zflag && zf.ecrec.comment_length) {
        if (do_string(opt, in, zf.ecrec.comment_length, DISPLAY)) {
            // Pushes the part of the comment already printed out of the stdout buffer, so that it
            // comes ahead of the caution.
            std::fflush(stdout);
            errorf("\ncaution:  zipfile comment truncated\n");
            result = 1;
        }
    }
    return result;
}

// ---------------------------------------------------------------- Tesquil mode: the members

int tesquil(const options &opt, zipfile &zf)
{
    block_reader &in = zf.central;
    char sig[5];
    int status = ST_OK;
    uint64_t members = 0;
    uint64_t total_uc = 0, total_c = 0;

    // Which patterns selected or excluded some member; an array that cannot
    // be had only costs its cautions.
    char *fn_matched = opt.filespecs > 0
        ? static_cast<char *>(std::calloc(static_cast<size_t>(opt.filespecs), 1)) : nullptr;
    char *xn_matched = opt.xfilespecs > 0
        ? static_cast<char *>(std::calloc(static_cast<size_t>(opt.xfilespecs), 1)) : nullptr;

    // Returns from here on go through this, so the two arrays are freed on early exits too. free
    // accepts null, which covers the case of no patterns and that of a failed calloc.
    auto finish = [&](int result) {
        std::free(fn_matched);
        std::free(xn_matched);
        return result;
    };
    central_walk walk(opt, zf, walk_names::AS_STORED, false, false);
    zip_entry e;
    // The comment of a member that is not reported.
    auto skip_rest = [&]() {
        // True means that the loop may go on. On false, status holds the code to return, and the
        // callers pass it through finish.
        return !e.comment_length || fold_status(walk.comment(e, SKIP), status);
    };

    for (;;) {
        int w = walk.next(e);
        if (w == central_walk::END)
            break;
        if (w == central_walk::FAULT)
            return finish(walk.fault());
        if (walk.warned()) {
            status = ST_WARN;
            walk.clear_warning();
        }

        // Besides choosing the member, this call is given the arrays in which matched patterns are
        // marked; calloc has set them to "not matched".
        if (!select_member(opt, e.name.c_str(), 0, fn_matched, xn_matched)) {
            if (!skip_rest())
                return finish(status);
            continue;
        }

        switch (opt.lflag) {
        case 1:
        case 2:
            fnprint(e.name.c_str());
            if (!skip_rest())
                return finish(status);
            break;
        case 3:
        case 4:
        case 5:
            // tq_short and tq_long read past the member's comment themselves. Calling skip_rest
            // here as well would move the reader beyond the start of the next entry.
            if (!fold_status(tq_short(opt, in, e), status))
                return finish(status);
            break;
        case 10:
            std::printf("%s\nCentral directory entry #%llu:\n", "\f",
                        static_cast<unsigned long long>(walk.index()));
            std::printf("---------------------------\n\n");
            if (!fold_status(tq_long(opt, in, e), status))
                return finish(status);
            break;
        // Reached with format 0, header or totals only: no member line is printed, but the entries
        // are still walked for the totals.
        default:
            if (!skip_rest())
                return finish(status);
            break;
        }

        // The sum leaves out what the cipher adds, whereas the compressed size that tq_short and
        // tq_long print is the stored one.
        total_c += shown_csize(e);
        total_uc += e.uncompressed_size;
        ++members;
    }

    if (read_sig(in, sig) <= 0)
        return finish(ST_EOF);
    if (!ends_central_dir(zf, sig)) {
        errorf("%s", EndSigMsg);
        status = ST_WARN;
    }

    if (opt.tflag) {
        int r = ratio(total_uc, total_c);
        // The per-mille value is printed with one decimal, 456 as 45.6%. The sign is taken off
        // first because -5 / 10 is 0 and would lose it; this way -5 prints as "-0.5%".
        int mag = r < 0 ? -r : r;
        std::printf("%llu file%s, %llu bytes uncompressed, %llu bytes compressed:  %s%d.%d%%\n",
                    static_cast<unsigned long long>(members), members == 1 ? "" : "s",
                    static_cast<unsigned long long>(total_uc),
                    static_cast<unsigned long long>(total_c), r < 0 ? "-" : "", mag / 10, mag % 10);
    }

    std::fflush(stdout);
    // Needs the arrays, so it comes before finish frees them. It is reached only after a complete
    // walk; a listing broken off part way reports no unmatched patterns.
    report_unmatched(opt, fn_matched, xn_matched);
    return finish(status);
}

// ---------------------------------------------------------------- Tesquil mode: the verbose report

uint32_t SizeOfEAs(const uint8_t *extra, size_t length)
{
    // The OS/2 extended-attributes block: ID 0x0009, data size, then the
    // uncompressed size of the attributes.
    if (!extra || length < 8 || makeword(extra) != 0x0009)
        return 0;
    // The ID and the data size take two bytes each, so the value sits at offset 4 and ends at 8,
    // the length checked above. Only a block at the very start of the extra data is recognized.
    return makelong(extra + 4);
}

// Prints the fixed fields, then the attributes as the creating host meant them, then the extra
// field, and last the comment. Only the comment is read from the input here; the rest comes from
// the entry, which next has already filled in.
int tq_long(const options &opt, block_reader &in, const zip_entry &e)
{
    static const char *const os[13] = {
        "MS-DOS, OS/2 or NT FAT", "Amiga", "VAX VMS", "Unix", "VM/CMS", "Atari ST",
        "OS/2 or NT HPFS", "Macintosh", "Z-System", "CP/M", "TOPS-20", "NT NTFS", "unknown",
    };
    static const char *const dtype[4] = {"normal", "maximum", "fast", "superfast"};

    int status = ST_OK;
    int h = clip_host(e.version_made_by[1]);
    int n = clip_host(e.version_needed[1]);
    // The version byte holds ten times the version number, so 20 prints as 2.0 and 45 as 4.5.
    unsigned vm = e.version_made_by[0];
    unsigned vn = e.version_needed[0];
    char method[24];
    method_name(method_listing::REPORT, listed_method(e), e.flags, method, sizeof method);

    std::printf("  ");
    fnprint(e.name.c_str());
    std::printf("\n  host operating system (created on):               %s\n", os[h]);
    std::printf("  version of encoding software:                     %u.%u\n", vm / 10, vm % 10);
    std::printf("  minimum operating system compatibility required:  %s\n", os[n]);
    std::printf("  minimum software version required to extract:     %u.%u\n", vn / 10, vn % 10);
    std::printf("  compression method:                               %s\n", method);
    // Flag bits 1 and 2 mean different things for each method, so they are read only after the
    // method is known. For imploding, bit 1 selects the 8K dictionary and bit 2 the third tree.
    if (listed_method(e) == 6) {
        std::printf("  size of sliding dictionary (implosion):           %cK\n",
                    (e.flags & 0x02) ? '8' : '4');
        std::printf("  number of Shannon-Fano trees (implosion):         %c\n",
                    (e.flags & 0x04) ? '3' : '2');
    } else if (listed_method(e) == 8) {
        // The same two bits form a number from 0 to 3 for deflate: flags of 0x0002 give 1,
        // "maximum". As listed_method is tested, an encrypted AES member that is really deflated
        // gets this line too.
        std::printf("  compression sub-type (deflation):                 %s\n",
                    dtype[(e.flags >> 1) & 3]);
    }
    std::printf("  file security status:                             %sencrypted\n",
                (e.flags & GPF_ENCRYPTED) ? "" : "not ");
    std::printf("  extended local header:                            %s\n",
                (e.flags & GPF_DESCRIPTOR) ? "yes" : "no");
    std::printf("  file last modified on:                            %s\n",
                tq_time(opt, e.mod_date, e.mod_time));
    std::printf("  32-bit CRC value (hex):                           %.8lx\n",
                static_cast<unsigned long>(e.crc32));
    std::printf("  compressed size:                                  %llu bytes\n",
                static_cast<unsigned long long>(e.compressed_size));
    std::printf("  uncompressed size:                                %llu bytes\n",
                static_cast<unsigned long long>(e.uncompressed_size));
    std::printf("  length of filename:                               %u characters\n",
                static_cast<unsigned>(e.name_length));
    std::printf("  length of extra field:                            %u bytes\n",
                static_cast<unsigned>(e.extra_length));
    std::printf("  length of file comment:                           %u characters\n",
                static_cast<unsigned>(e.comment_length));
    std::printf("  disk number on which file begins:                 disk %u\n",
                static_cast<unsigned>(e.disk_start));
    std::printf("  apparent file type:                               %s\n",
                (e.internal_attr & 1) ? "text" : "binary");

    // The upper half of the external attributes belongs to the creating host, and the low byte
    // holds the MS-DOS attributes printed further down. The switch on h decides how the upper half
    // is read.
    unsigned x = e.external_attr >> 16;
    char attribs[24] = {};
    switch (h) {
    case 2: {
        char *p = attribs;
        *p++ = '(';
        // VMS has four classes, system, owner, group and world, and Unix has three, so the owner's
        // bits are used for the first two. Octal 755 gives "(RWED,RWED,RE,RE)". The longest text
        // takes 21 characters and fits attribs with its terminator.
        p = vms_group(p, x, 6);
        *p++ = ',';
        p = vms_group(p, x, 6);
        *p++ = ',';
        p = vms_group(p, x, 3);
        *p++ = ',';
        p = vms_group(p, x, 0);
        *p++ = ')';
        *p = '\0';
        std::printf("  VMS file attributes (%06o octal):               %s\n", x, attribs);
        break;
    }
    case 1:
        amiga_text(attribs, x);
        std::printf("  Amiga file attributes (%06o octal):             %s\n", x, attribs);
        break;
    case 0:
    case 6:
    case 11:
        std::printf("  non-MSDOS external file attributes:               %06lX hex\n",
                    static_cast<unsigned long>(e.external_attr >> 8));
        break;
    default:
        // Also takes host 12, the unknown ones. The zero-filled array supplies the terminator that
        // unix_mode_text does not write.
        unix_mode_text(attribs, x, true);
        std::printf("  Unix file attributes (%06o octal):              %s\n", x, attribs);
        break;
    }

    unsigned a = e.external_attr & 0xFF;
    // 0 and 1 alone are spelled out; any other value is listed bit by bit, 0x21 as "rdo arc".
    if (a == 0)
        std::printf("  MS-DOS file attributes (%02X hex):                  none\n", a);
    else if (a == 1)
        std::printf("  MS-DOS file attributes (%02X hex):                  read-only\n", a);
    else
        std::printf("  MS-DOS file attributes (%02X hex):                  %s%s%s%s%s%s\n", a,
                    (a & 0x01) ? "rdo " : "", (a & 0x02) ? "hid " : "", (a & 0x04) ? "sys " : "",
                    (a & 0x08) ? "lab " : "", (a & 0x10) ? "dir " : "", (a & 0x20) ? "arc" : "");
    std::printf("  offset of local header from start of archive:     %llu (%.8llXh) bytes\n",
                static_cast<unsigned long long>(e.local_header_offset),
                static_cast<unsigned long long>(e.local_header_offset));

    if (e.extra_length == 0) {
        std::printf("\n");
    } else if (e.fields.has_zip64) {
        // The values the ZIP64 field holds, those above in place of the
        // header's stand-ins.
        const extra_fields &f = e.fields;
        std::printf("\n  The central-directory extra field contains a ZIP64 field (ID 0x0001,\n"
                    "  %u bytes of data) holding:\n", f.zip64_length);
        // The field holds only the values it is needed for, so each one is printed under its own
        // flag, and the absence of all four gets a line of its own.
        if (f.has_ucsize)
            std::printf("    uncompressed size:                              %llu bytes\n",
                        static_cast<unsigned long long>(f.ucsize));
        if (f.has_csize)
            std::printf("    compressed size:                                %llu bytes\n",
                        static_cast<unsigned long long>(f.csize));
        if (f.has_offset)
            std::printf("    offset of local header:                         %llu (%.8llXh) bytes\n",
                        static_cast<unsigned long long>(f.offset),
                        static_cast<unsigned long long>(f.offset));
        if (f.has_disk)
            std::printf("    disk number on which file begins:               disk %lu\n",
                        static_cast<unsigned long>(f.disk));
        if (!f.has_ucsize && !f.has_csize && !f.has_offset && !f.has_disk)
            std::printf("    no value (the header stands in for none)\n");
        if (f.zip64_short)
            std::printf("    (too short for every value the header stands in for)\n");
        if (f.has_aes)
            report_aes_field(f);
        // f.fields includes the ZIP64 field and the AES one if present, so both are taken off: 3
        // fields with an AES one among them leave 1 other.
        const unsigned others = f.fields - 1 - (f.has_aes ? 1 : 0);
        if (others > 0)
            std::printf("  and %u other extra field%s (skipping).\n", others,
                        others == 1 ? "" : "s");
        std::printf("\n");
    } else if (e.fields.has_aes) {
        const extra_fields &f = e.fields;
        report_aes_field(f);
        if (f.fields > 1)
            std::printf("  and %u other extra field%s (skipping).\n", f.fields - 1,
                        f.fields == 2 ? "" : "s");
        std::printf("\n");
    } else {
        // Tried only when neither a ZIP64 nor an AES field was found; a result of 0 means that no
        // such block was recognized.
        uint32_t ea = SizeOfEAs(e.extra.data(), e.extra.size());
        if (ea)
            std::printf("\n  This file has %lu bytes of OS/2 EA's in the local extra field.\n"
                        "  (May not match OS/2 \"dir\" amount due to storage method.)\n\n",
                        static_cast<unsigned long>(ea));
        else
            std::printf("\n  There is an unknown extra field (skipping).\n");
    }

    if (e.comment_length == 0) {
        std::printf("  There is no file comment.\n");
    } else {
        std::printf("------------------------- file comment begins ----------------------------\n");
        int r = do_string(opt, in, e.comment_length, DISPLAY);
        if (r) {
            status = r;
            // A warning still gets the closing line below and is returned at the end; anything
            // worse returns here with the frame left open.
            if (r > ST_WARN)
                return status;
        }
        std::printf("-------------------------- file comment ends -----------------------------\n");
    }
    return status;
}

// ---------------------------------------------------------------- Tesquil mode: the one-line report

int tq_short(const options &opt, block_reader &in, const zip_entry &e)
{
    static const char *const os[13] = {
        "fat", "ami", "vms", "unx", "cms", "atr", "hpf", "mac", "zzz", "cpm", "t20", "ntf", "???",
    };

    int status = ST_OK;
    int h = clip_host(e.version_made_by[1]);
    unsigned v = e.version_made_by[0];

    char method[24];
    method_name(method_listing::LINE, listed_method(e), e.flags, method, sizeof method);

    // 15 positions (0 to 11 by the host, the version from 12 on), room for
    // a version of two digits and the terminating zero.
    char attribs[24];
    // The blanks keep the columns aligned, since the host cases fill different lengths from the
    // left. The zero at position 15 ends the string when no version is written.
    std::memset(attribs, ' ', 15);
    attribs[15] = '\0';
    unsigned x = e.external_attr >> 16;
    bool version = true;

    switch (h) {
    case 0:
    case 6:
    case 11: {
        unsigned a = e.external_attr & 0xFF;
        // Copies seven characters without the terminator, so the blanks after them remain. An
        // attribute byte of 0x20 ends up as "-rw-a--" and 0x21 as "-r--a--".
        std::memcpy(attribs, ".r.-...", 7);
        attribs[2] = (a & 0x01) ? '-' : 'w';
        attribs[5] = (a & 0x02) ? 'h' : '-';
        attribs[6] = (a & 0x04) ? 's' : '-';
        attribs[0] = (a & 0x10) ? 'd' : '-';
        attribs[4] = (a & 0x20) ? 'a' : '-';
        // A volume label is no file, so its mark replaces the type letter and the name is not
        // searched for an extension.
        if (a & 0x08) {
            attribs[0] = 'V';
        } else if (const char *dot = std::strrchr(e.name.c_str(), '.')) {
            ++dot;
            // The 'x' comes from the text after the name's last dot, not from an attribute bit.
            if (!zstrnicmp(dot, "com", 3) || !zstrnicmp(dot, "exe", 3) ||
                !zstrnicmp(dot, "btm", 3) || !zstrnicmp(dot, "cmd", 3) ||
                !zstrnicmp(dot, "bat", 3))
                attribs[3] = 'x';
        }
        break;
    }
    case 1:
        amiga_text(attribs, x);
        break;
    case 2: {
        char *p = attribs;
        p = vms_group(p, x, 6);
        *p++ = ',';
        // Without the system class the groups take at most 4 + 1 + 4 + 1 + 4 = 14 characters,
        // which still leaves the zero at position 15 alone. Octal 755 gives "RWED,RE,RE", 10
        // characters, and keeps the version; octal 777 needs 14 and loses it.
        p = vms_group(p, x, 3);
        *p++ = ',';
        p = vms_group(p, x, 0);
        *p = ' ';   // the last group's ',' becomes a blank
        // The groups may run into the version's place; then it is left out.
        version = p - attribs <= 11;
        break;
    }
    default:
        unix_mode_text(attribs, x, false);
        break;
    }
    // Writes from position 12 with a terminator of its own: version 20 becomes "2.0", and the
    // largest byte, 255, becomes "25.5" and ends at position 16, within the array.
    if (version)
        std::snprintf(attribs + 12, sizeof attribs - 12, "%u.%u", v / 10, v % 10);

    char first;
    // The letter tells text from binary, and a capital marks the member as encrypted.
    if (e.flags & GPF_ENCRYPTED)
        first = (e.internal_attr & 1) ? 'T' : 'B';
    else
        first = (e.internal_attr & 1) ? 't' : 'b';
    bool ext_hdr = e.flags & GPF_DESCRIPTOR;
    bool has_extra = e.extra_length != 0;
    // One letter covers two facts: 'l' a data descriptor, 'x' an extra field, 'X' both and '-'
    // neither.
    char second = ext_hdr ? (has_extra ? 'X' : 'l') : (has_extra ? 'x' : '-');

    std::printf("%s %s %7llu %c%c", attribs, os[h],
                static_cast<unsigned long long>(e.uncompressed_size), first, second);
    // Format 4 adds the ratio and format 5 the stored compressed size; format 3 prints neither.
    if (opt.lflag == 4)
        std::printf("%3d%%", (ratio(e.uncompressed_size, shown_csize(e)) + 5) / 10);
    else if (opt.lflag == 5)
        std::printf(" %7llu", static_cast<unsigned long long>(e.compressed_size));
    std::printf(" %s %s ", method, tq_time(opt, e.mod_date, e.mod_time));
    fnprint(e.name.c_str());

    // The comment is never shown on a one-line report, but it must be passed over so that the
    // reader stands at the next entry.
    if (e.comment_length) {
        int r = do_string(opt, in, e.comment_length, SKIP);
        if (r)
            status = r;
    }
    return status;
}

// The text lives in one static buffer, overwritten by the next call, so it has to be used before
// then and by one thread at a time. Only formats 3 to 5 and those above 9 write to it, which are
// the ones tq_short and tq_long run under.
const char *tq_time(const options &opt, unsigned date, unsigned time)
{
    static const char *const month[12] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
    };
    static char d_t_str[24];

    // Sixteen bits bound the fields: the year count stays at or below 207 and the hour at or below
    // 31, so the longest text, "2107 Dec 31 31:63:62", fits the buffer.
    date &= 0xFFFF;
    time &= 0xFFFF;
    unsigned yr = (date >> 9) + 80;
    unsigned mo = (date >> 5) & 0x0F;
    unsigned dy = date & 0x1F;
    unsigned hh = time >> 11;
    unsigned mm = (time >> 5) & 0x3F;
    // DOS stores seconds in steps of two: 15 means 30.
    unsigned ss = (time & 0x1F) * 2;
    // Month 0 and 13 to 15 have no name.
    const char *name = (mo >= 1 && mo <= 12) ? month[mo - 1] : "???";

    if (opt.lflag >= 3 && opt.lflag <= 5)
        std::snprintf(d_t_str, sizeof d_t_str, "%2u-%s-%u %02u:%02u", dy, name, yr, hh, mm);
    else if (opt.lflag > 9)
        std::snprintf(d_t_str, sizeof d_t_str, "%u %s %u %02u:%02u:%02u", yr + 1900, name, dy,
                      hh, mm, ss);
    return d_t_str;
}

// Filled by position, so the order must match the members of zipfile_listings. The extern
// declaration in listing.h is what gives this const object external linkage; without it the name
// would be local to the file.
const zipfile_listings listings = {tq_end_central, tesquil, list_files};
