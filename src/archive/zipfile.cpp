// The handling of one zipfile up to the action of the run: opening it,
// finding its end record, the checks of its offsets and the start of its
// central directory; and the records every reader of it fills.
#include <cstring>
#include <string>

#include "archive/archive.h"
#include "host/msdos.h"
#include "listing/listing.h"

// ---------------------------------------------------------------- records

const char local_hdr_sig[5] = "PK\003\004";
const char central_hdr_sig[5] = "PK\001\002";
const char end_central_sig[5] = "PK\005\006";

cdir_file_hdr crec;

host_status statbuf;


const char EndSigMsg[] =
    "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n";
const char CentSigMsg[] =
    "error:  expected central file header signature not found (file #%u).\n";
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
    zf.expect_ecrec_offset = static_cast<long>(zf.ecrec.cdir_offset) + static_cast<long>(zf.ecrec.cdir_size);
    return ST_OK;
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

// True when the end record is the stand-in of a ZIP64 archive: a count or
// an offset saturated, and the ZIP64 end-of-central-directory locator
// (PK 6 7, 20 bytes) right in front of the record.
static bool is_zip64_stand_in(zipfile &zf)
{
    block_reader &in = zf.central;
    bool saturated = zf.ecrec.entries_this_disk == 0xFFFF || zf.ecrec.total_entries == 0xFFFF ||
                     zf.ecrec.cdir_size == 0xFFFFFFFFu || zf.ecrec.cdir_offset == 0xFFFFFFFFu;
    if (!saturated || zf.real_ecrec_offset < 20)
        return false;
    char locator[4];
    return seek_file_offset(in, zf.real_ecrec_offset - 20) == ST_OK && readbuf(in, locator, 4) == 4 &&
           std::memcmp(locator, "PK\006\007", 4) == 0;
}

static int close_and(zipfile &zf, int status)
{
    host_close(zf.fd);
    zf.fd = -1;
    return status;
}

int do_seekable(const options &opt, const char *name, int retry, decode_state &ds)
{
    zipfile zf;
    zf.name = name;
    const char *prog = opt.tesquil_mode ? "tesquil" : "qelvo";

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
    ds.in.open(zf.fd);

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
            status = tq_end_central(opt, zf);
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
        if (zf.ecrec.this_disk == 1 && zf.ecrec.cdir_start_disk == 1) {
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
        } else if (zf.ecrec.this_disk != 0) {
            errorf(
                "\nerror [%s]:  zipfile is part of multi-disk archive\n  (sorry, not yet supported).\n",
                shown(zf.name).c_str());
            return close_and(zf, ST_FIND);
        }
    } else if (zf.ecrec.cdir_start_disk != zf.ecrec.this_disk) {
        errorf(
            "\n     Zipfile is part of a multi-disk archive, and this is not the disk on\n"
            "     which the central zipfile directory begins.\n");
        return close_and(zf, ST_FIND);
    }

    // The sizes and offsets of a ZIP64 archive are in records this version
    // does not read: one line says so in place of what the stand-in values
    // would make the checks below report, which still run, silently, for
    // the status; the archive goes no further than they do.
    const bool zip64 = is_zip64_stand_in(zf);
    if (zip64)
        errorf("error [%s]:  zipfile is in ZIP64 format, which this version does not read\n",
               shown(zf.name).c_str());

    zf.extra_bytes = zf.real_ecrec_offset - zf.expect_ecrec_offset;
    if (zf.extra_bytes < 0) {
        if (!zip64)
            errorf("error [%s]:  missing %ld bytes in zipfile\n  (attempting to process anyway)\n",
                   shown(zf.name).c_str(), -zf.extra_bytes);
        status = ST_ERR;
    } else if (zf.extra_bytes > 0) {
        if (zf.ecrec.cdir_offset == 0 && zf.ecrec.cdir_size != 0) {
            if (!zip64)
                errorf("error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n",
                       shown(zf.name).c_str());
            zf.ecrec.cdir_offset = static_cast<uint32_t>(zf.extra_bytes);
            zf.extra_bytes = 0;
            status = ST_ERR;
        } else {
            if (!zip64)
                errorf(
                    "warning [%s]:  extra %ld bytes at beginning or within zipfile\n  (attempting to process anyway)\n",
                    shown(zf.name).c_str(), zf.extra_bytes);
            status = ST_WARN;
        }
    }

    if (zf.expect_ecrec_offset == 0 && zf.ecrec.cdir_size == 0) {
        if (opt.tesquil_mode)
            std::printf("%sEmpty zipfile.\n", opt.lflag > 9 ? "\n  " : "");
        else
            errorf("warning [%s]:  zipfile is empty\n", shown(zf.name).c_str());
        return close_and(zf, status < ST_WARN ? ST_WARN : status);
    }

    if (zip64 && static_cast<long>(zf.ecrec.cdir_offset) + zf.extra_bytes < 0)
        return close_and(zf, ST_BADERR);    // what the seek below would say
    char sig[5];
    int r = seek_zipfile(zf, central, zf.ecrec.cdir_offset);
    if (r)
        return close_and(zf, r);
    int got = read_sig(central, sig);
    if (got < 0)
        return close_and(zf, ST_ERR);
    if (got < 4 || std::memcmp(sig, central_hdr_sig, 4) != 0) {
        long tmp = zf.extra_bytes;
        zf.extra_bytes = 0;
        r = seek_zipfile(zf, central, zf.ecrec.cdir_offset);
        if (r)
            return close_and(zf, r);
        got = read_sig(central, sig);
        if (got < 4 || std::memcmp(sig, central_hdr_sig, 4) != 0) {
            if (!zip64)
                errorf("error [%s]:  start of central directory not found;\n  zipfile corrupt.\n%s",
                       shown(zf.name).c_str(), ReportMsg);
            return close_and(zf, ST_BADERR);
        }
        if (!zip64)
            errorf(
                "error [%s]:  reported length of central directory is\n"
                "  %ld bytes too long (Atlas Packer zipfile?  Kestrel Zip 0.9\n"
                "  zipfile?).  Compensating...\n",
                shown(zf.name).c_str(), -tmp);
        status = ST_ERR;
    }
    if (zip64)
        return close_and(zf, status);

    r = seek_zipfile(zf, central, zf.ecrec.cdir_offset);
    if (r)
        return close_and(zf, r);

    int result;
    if (opt.tesquil_mode) {
        result = tesquil(opt, zf);
        if (opt.lflag > 9)
            std::printf("\n");
    } else if (opt.vflag) {
        result = list_files(opt, zf);
    } else {
        result = extract_or_test_files(opt, zf, ds);
    }
    if (result > status)
        status = result;
    return close_and(zf, status);
}
