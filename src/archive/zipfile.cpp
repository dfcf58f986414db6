// The handling of one zipfile up to the action of the run: opening it,
// finding its end record, the checks of its offsets and the start of its
// central directory; and the records every reader of it fills.
#include <cstring>
#include <string>

#include "archive/archive.h"
#include "host/msdos.h"

// ---------------------------------------------------------------- records

const char local_hdr_sig[5] = "PK\003\004";
const char central_hdr_sig[5] = "PK\001\002";
const char end_central_sig[5] = "PK\005\006";


const char EndSigMsg[] =
    "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n";
const char CentSigMsg[] =
    "error:  expected central file header signature not found (file #%lu).\n";
const char SeekMsg[] =
    "error [%s]:  attempt to seek before beginning of zipfile\n%s";
const char ReportMsg[] =
    "  (please check that you have transferred or created the zipfile in the\n"
    "  appropriate BINARY mode and that you have compiled qelvo properly)\n";

// ---------------------------------------------------------------- one zipfile

static int no_ecrec;

// True when the 4 bytes at p are the end-of-central-directory signature.
static inline bool is_end_sig(const uint8_t *p)
{
    return p[0] == 'P' && std::memcmp(p, end_central_sig, 4) == 0;
}

// The highest position from top down to 0 at which inbuf holds the
// end-of-central-directory signature, or -1 (none when top is negative).
static long find_sig_down(const uint8_t *inbuf, long top)
{
    for (long p = top; p >= 0; --p)
        if (is_end_sig(inbuf + p))
            return p;
    return -1;
}

static void read_zip64_end(zipfile &zf);

int find_end_central_dir(const options &opt, zipfile &zf, long max_search)
{
    block_reader &in = zf.central;
    long p = -1;
    in.input_ended = 0;    // every read below follows a seek
    uint8_t *const inbuf = in.inbuf;

    if (zf.ziplen <= INBUFSIZ) {
        reader_seek(in, 0);
        long r = reader_read(in, inbuf, static_cast<size_t>(zf.ziplen));
        in.incnt = r > 0 ? static_cast<int>(r) : 0;
        in.cur_zipfile_bufstart = 0;
        if (r == zf.ziplen)
            p = find_sig_down(inbuf, zf.ziplen - 22);
    } else {
        long tail = zf.ziplen % INBUFSIZ;
        // The look-ahead bytes for the last full block lie beyond the end of
        // the file when the tail is not read; a signature there could not
        // hold a whole record anyway.
        std::memset(in.hold, 0, 4);
        bool failed = false;
        if (tail >= 19) {
            in.cur_zipfile_bufstart = reader_seek(in, zf.ziplen - tail);
            long r = reader_read(in, inbuf, static_cast<size_t>(tail));
            in.incnt = r > 0 ? static_cast<int>(r) : 0;
            if (r != tail) {
                failed = true;
            } else {
                p = find_sig_down(inbuf, tail - 22);
                std::memcpy(in.hold, inbuf, 3);
            }
        } else {
            in.cur_zipfile_bufstart = zf.ziplen - tail;
        }
        long blocks = (max_search - tail + (INBUFSIZ - 1)) / INBUFSIZ;
        for (long i = 1; !failed && p < 0 && i <= blocks; ++i) {
            in.cur_zipfile_bufstart -= INBUFSIZ;
            if (in.cur_zipfile_bufstart < 0)
                break;
            reader_seek(in, in.cur_zipfile_bufstart);
            if (reader_read(in, inbuf, INBUFSIZ) != INBUFSIZ)
                break;
            in.incnt = INBUFSIZ;
            p = find_sig_down(inbuf, INBUFSIZ - 1);
            std::memcpy(in.hold, inbuf, 3);
        }
    }
    if (p < 0) {
        if (opt.qflag || (opt.tesquil_mode && !opt.hflag))
            errorf("[%s]\n", shown(zf.name).c_str());
        errorf(
            "  End-of-central-directory signature not found.  Either this file is not\n"
            "  a zipfile, or it constitutes one disk of a multi-part archive.  In the\n"
            "  latter case the central directory and zipfile comment will be found on\n"
            "  the last disk(s) of this archive.\n\n");
        return ST_ERR;
    }

    // The data read ends at incnt; the record starts at p.
    in.incnt -= static_cast<int>(p);
    in.inptr = inbuf + p;
    zf.real_ecrec_offset = in.cur_zipfile_bufstart + p;
    uint8_t rec[22];
    // A record cut off by the end of the file has no fields to trust.
    if (readbuf(in, reinterpret_cast<char *>(rec), 22) != 22)
        return ST_EOF;
    zf.ecrec.this_disk = makeword(rec + 4);
    zf.ecrec.cdir_start_disk = makeword(rec + 6);
    zf.ecrec.entries_this_disk = makeword(rec + 8);
    zf.ecrec.total_entries = makeword(rec + 10);
    zf.ecrec.cdir_size = makelong(rec + 12);
    zf.ecrec.cdir_offset = makelong(rec + 16);
    zf.ecrec.comment_length = makeword(rec + 20);
    zf.this_disk = zf.ecrec.this_disk;
    zf.cdir_start_disk = zf.ecrec.cdir_start_disk;
    zf.entries_this_disk = zf.ecrec.entries_this_disk;
    zf.total_entries = zf.ecrec.total_entries;
    zf.cdir_size = zf.ecrec.cdir_size;
    zf.cdir_offset = zf.ecrec.cdir_offset;
    zf.expect_ecrec_offset = static_cast<long>(zf.ecrec.cdir_offset) + static_cast<long>(zf.ecrec.cdir_size);
    read_zip64_end(zf);
    return ST_OK;
}

// ---------------------------------------------------------------- ZIP64

namespace {

constexpr long Z64_LOCATOR_SIZE = 20;
constexpr long Z64_RECORD_MIN = 56;     // signature, size and the fixed fields
constexpr uint64_t Z64_FIXED = 44;      // what the size counts of the fixed fields
constexpr uint64_t CREC_MIN = 4 + CREC_SIZE;   // the smallest central header

inline uint64_t le64(const uint8_t *p)
{
    return static_cast<uint64_t>(makelong(p)) | (static_cast<uint64_t>(makelong(p + 4)) << 32);
}

// Reads n bytes at a file offset, leaving the central reader where it is
// (on the comment): false when the file does not hold them all.
bool read_at(const zipfile &zf, long offset, uint8_t *buf, unsigned n)
{
    return offset >= 0 && host_read_at(zf.fd, buf, n, offset) == static_cast<long>(n);
}

}  // namespace

// The ZIP64 end-of-central-directory locator right in front of the 32-bit
// record points at the ZIP64 end record, which holds the central
// directory's 64-bit count, size and offset.  Like the 32-bit record's
// offsets, the locator's may be off by bytes in front of the archive: the
// record is looked for where the locator says and, failing that, right in
// front of the locator (where it is when it has no extensible data), and
// the difference is those bytes.  Every value is checked against the
// others and the file before it is believed, so that a damaged record
// costs one message, never a huge allocation or a long walk.
static void read_zip64_end(zipfile &zf)
{
    const long locator_at = zf.real_ecrec_offset - Z64_LOCATOR_SIZE;
    uint8_t loc[Z64_LOCATOR_SIZE];
    if (locator_at < 0 || !read_at(zf, locator_at, loc, sizeof loc) ||
        std::memcmp(loc, "PK\006\007", 4) != 0)
        return;
    zf.zip64 = true;
    const uint32_t record_disk = makelong(loc + 4);
    const uint64_t record_offset = le64(loc + 8);
    const uint32_t total_disks = makelong(loc + 16);
    if (record_disk != 0 || total_disks > 1) {
        zf.zip64_fault = "its locator names another disk";
        return;
    }

    uint8_t rec[Z64_RECORD_MIN];
    long record_at = -1;
    // Where the locator says, ending at the locator.
    if (record_offset <= static_cast<uint64_t>(locator_at) &&
        read_at(zf, static_cast<long>(record_offset), rec, sizeof rec) &&
        std::memcmp(rec, "PK\006\006", 4) == 0 && le64(rec + 4) >= Z64_FIXED &&
        le64(rec + 4) == static_cast<uint64_t>(locator_at) - record_offset - 12)
        record_at = static_cast<long>(record_offset);
    // Right in front of the locator, the locator's offset off by the bytes
    // in front of the archive.
    if (record_at < 0 && locator_at >= Z64_RECORD_MIN &&
        static_cast<uint64_t>(locator_at - Z64_RECORD_MIN) > record_offset &&
        read_at(zf, locator_at - Z64_RECORD_MIN, rec, sizeof rec) &&
        std::memcmp(rec, "PK\006\006", 4) == 0 && le64(rec + 4) == Z64_FIXED)
        record_at = locator_at - Z64_RECORD_MIN;
    if (record_at < 0) {
        zf.zip64_fault = "no ZIP64 end record where its locator points";
        return;
    }
    const long prefix = record_at - static_cast<long>(record_offset);

    const uint32_t this_disk = makelong(rec + 16);
    const uint32_t cdir_disk = makelong(rec + 20);
    const uint64_t entries_here = le64(rec + 24);
    const uint64_t entries = le64(rec + 32);
    const uint64_t size = le64(rec + 40);
    const uint64_t offset = le64(rec + 48);
    zf.this_disk = this_disk;
    zf.cdir_start_disk = cdir_disk;
    if (this_disk != 0 || cdir_disk != 0)
        return;     // the multi-disk checks say so
    // The central directory lies in front of the record, right up to it.
    if (offset > record_offset || size != record_offset - offset) {
        zf.zip64_fault = "its central directory does not end where the record begins";
        return;
    }
    if (entries_here != entries) {
        zf.zip64_fault = "its counts of entries disagree";
        return;
    }
    if (entries > size / CREC_MIN) {
        zf.zip64_fault = "more entries than its central directory can hold";
        return;
    }
    zf.entries_this_disk = entries_here;
    zf.total_entries = entries;
    zf.cdir_size = size;
    zf.cdir_offset = offset;
    // The 32-bit record's own check then finds the bytes in front.
    zf.expect_ecrec_offset = zf.real_ecrec_offset - prefix;
}

static int qv_end_central(const options &opt, zipfile &zf)
{
    block_reader &in = zf.central;
    if (zf.ecrec.comment_length && (opt.zflag > 0 || (opt.zflag == 0 && opt.qflag == 0))) {
        if (do_string(opt, in, zf.ecrec.comment_length, DISPLAY) != ST_OK) {
            errorf("\ncaution:  zipfile comment truncated\n");
            return ST_WARN;
        }
    }
    return ST_OK;
}

static int close_and(zipfile &zf, int status)
{
    host_close(zf.fd);
    zf.fd = -1;
    return status;
}

int do_seekable(const options &opt, const char *name, int retry, decode_state &ds,
                const zipfile_listings &listings)
{
    zipfile zf;
    zf.name = name;
    const char *prog = opt.tesquil_mode ? "tesquil" : "qelvo";

    host_status statbuf;
    bool found = host_stat(zf.name, &statbuf) == 0;
    if (!found || statbuf.is_dir) {
        if (retry) {
            if (no_ecrec)
                errorf(
                    "%s:  can't find zipfile directory in %s,\n        %sand can't find %s, period.\n",
                    prog, shown(opt.wildzipfn).c_str(), opt.tesquil_mode ? "  " : "",
                    shown(zf.name).c_str());
            else
                errorf("%s:  can't find either %s or %s, so there.\n",
                       prog, shown(opt.wildzipfn).c_str(), shown(zf.name).c_str());
        }
        return found ? ST_DIR : ST_NOZIP;
    }
    zf.ziplen = statbuf.size;
    int executable = statbuf.owner_exec;

    if (open_input_file(zf))
        return ST_NOZIP;
    // The central directory has the zipfile's reader; the members are read
    // through the decode state's own.
    block_reader &central = zf.central;
    central.open(zf.fd);
    central.cur_zipfile_bufstart = 0;
    member_input(ds).open(zf.fd);

    if (!opt.qflag && !opt.tesquil_mode)
        std::printf("Archive:  %s\n", shown(zf.name).c_str());

    int status;
    bool failed;
    if (!opt.tesquil_mode) {
        status = find_end_central_dir(opt, zf, zf.ziplen < 66000 ? zf.ziplen : 66000);
        failed = status != ST_OK;
        if (!failed) {
            status = qv_end_central(opt, zf);
            failed = status > ST_WARN;
        }
    } else {
        status = find_end_central_dir(opt, zf, zf.ziplen);
        failed = status != ST_OK;
        if (!failed) {
            status = listings.tesquil_end_central(opt, zf);
            failed = status > ST_WARN;
        }
    }
    if (failed) {
        close_and(zf, 0);
        if (executable)
            errorf("note:  %s may be an executable, not an archive\n", shown(zf.name).c_str());
        if (retry)
            return status;
        no_ecrec = 1;
        return ST_NOZIP;
    }

    if (!opt.tesquil_mode && opt.zflag > 0)
        return close_and(zf, status);

    if (!opt.tesquil_mode) {
        if (zf.this_disk == 1 && zf.cdir_start_disk == 1) {
            errorf(
                "\n     Warning:  zipfile claims to be second disk of a two-part archive;\n"
                "     attempting to process anyway.  If no further errors occur, this\n"
                "     archive was probably created by Ferrox Archiver 1.1, which writes\n"
                "     the disk numbers of a single-disk archive this way; its makers\n"
                "     were told of the fault in March 1991 and had not mended it by\n"
                "     mid-1992.  (If further errors do occur, the archive is probably\n"
                "     one part of a multi-part archive made by Ferrox Archiver 2.0\n"
                "     or later; Qelvo does not yet support multi-part archives.)\n\n");
            if (status < ST_WARN)
                status = ST_WARN;
        } else if (zf.this_disk != 0) {
            errorf(
                "\nerror [%s]:  zipfile is part of multi-disk archive\n  (sorry, not yet supported).\n",
                shown(zf.name).c_str());
            return close_and(zf, ST_FIND);
        }
    } else if (zf.cdir_start_disk != zf.this_disk) {
        errorf(
            "\n     Zipfile is part of a multi-disk archive, and this is not the disk on\n"
            "     which the central zipfile directory begins.\n");
        return close_and(zf, ST_FIND);
    }

    if (zf.zip64_fault) {
        errorf("error [%s]:  ZIP64 end-of-central-directory record damaged:\n  %s\n",
               shown(zf.name).c_str(), zf.zip64_fault);
        return close_and(zf, ST_BADERR);
    }

    zf.extra_bytes = zf.real_ecrec_offset - zf.expect_ecrec_offset;
    if (zf.extra_bytes < 0) {
        errorf("error [%s]:  missing %ld bytes in zipfile\n  (attempting to process anyway)\n",
               shown(zf.name).c_str(), -zf.extra_bytes);
        status = ST_ERR;
    } else if (zf.extra_bytes > 0) {
        if (zf.cdir_offset == 0 && zf.cdir_size != 0) {
            errorf("error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n",
                   shown(zf.name).c_str());
            zf.cdir_offset = static_cast<uint64_t>(zf.extra_bytes);
            zf.extra_bytes = 0;
            status = ST_ERR;
        } else {
            errorf(
                "warning [%s]:  extra %ld bytes at beginning or within zipfile\n  (attempting to process anyway)\n",
                shown(zf.name).c_str(), zf.extra_bytes);
            status = ST_WARN;
        }
    }

    // A ZIP64 archive's central directory never starts at its end record.
    const bool empty = zf.cdir_size == 0 &&
                       (zf.zip64 ? zf.total_entries == 0 : zf.expect_ecrec_offset == 0);
    if (empty) {
        if (opt.tesquil_mode)
            std::printf("%sEmpty zipfile.\n", opt.lflag > 9 ? "\n  " : "");
        else
            errorf("warning [%s]:  zipfile is empty\n", shown(zf.name).c_str());
        return close_and(zf, status < ST_WARN ? ST_WARN : status);
    }

    const long cdir_offset = file_offset(zf.cdir_offset);
    char sig[5];
    int r = seek_zipfile(zf, central, cdir_offset);
    if (r)
        return close_and(zf, r);
    int got = read_sig(central, sig);
    if (got < 0)
        return close_and(zf, ST_ERR);
    if (got < 4 || std::memcmp(sig, central_hdr_sig, 4) != 0) {
        long tmp = zf.extra_bytes;
        zf.extra_bytes = 0;
        r = seek_zipfile(zf, central, cdir_offset);
        if (r)
            return close_and(zf, r);
        got = read_sig(central, sig);
        if (got < 4 || std::memcmp(sig, central_hdr_sig, 4) != 0) {
            errorf("error [%s]:  start of central directory not found;\n  zipfile corrupt.\n%s",
                   shown(zf.name).c_str(), ReportMsg);
            return close_and(zf, ST_BADERR);
        }
        errorf(
            "error [%s]:  reported length of central directory is\n"
            "  %ld bytes too long (Atlas Packer zipfile?  Kestrel Zip 0.9\n"
            "  zipfile?).  Compensating...\n",
            shown(zf.name).c_str(), -tmp);
        status = ST_ERR;
    }

    r = seek_zipfile(zf, central, cdir_offset);
    if (r)
        return close_and(zf, r);

    int result;
    if (opt.tesquil_mode) {
        result = listings.tesquil(opt, zf);
        if (opt.lflag > 9)
            std::printf("\n");
    } else if (opt.vflag) {
        result = listings.list_files(opt, zf);
    } else {
        result = extract_or_test_files(opt, zf, ds);
    }
    if (result > status)
        status = result;
    return close_and(zf, status);
}
