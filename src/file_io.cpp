// Archive input through one 2048-byte buffer, the header and string readers,
// the output stream with its CRC-32, DOS timestamps and the signal handler.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "qelvo.h"

// ---------------------------------------------------------------- archive input

int zipfd = -1;
uint8_t *inptr;
int incnt;
long cur_zipfile_bufstart;
int inbuf_decrypted;
long extra_bytes;
long csize;
long ucsize;
char filename[NAMEBUFSIZ];
uint8_t *extra_field;
int input_ended;

uint16_t makeword(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t makelong(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int errorf(const char *format, ...)
{
    std::fflush(stdout);
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(stderr, format, ap);
    va_end(ap);
    return n;
}

int errputs(const char *text)
{
    std::fflush(stdout);
    return std::fputs(text, stderr);
}

std::string shown(const char *text)
{
    std::string s;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (is_control_byte(*p)) {
            s += '^';
            s += static_cast<char>(*p ^ 0x40);
        } else {
            s += static_cast<char>(*p);
        }
    }
    return s;
}

int open_input_file()
{
    zipfd = host_open_read(zipfn);
    input_ended = 0;
    if (zipfd < 0) {
        errorf("error:  can't open zipfile [ %s ]\n", shown(zipfn).c_str());
        return 1;
    }
    return 0;
}

// One block of the file into inbuf.  A block that comes back short ends the
// file: until the next seek nothing more is asked of the system, so a member
// whose sizes run past the end costs no call per missing byte.
static long read_block()
{
    long r = host_read(zipfd, inbuf, INBUFSIZ);
    if (r >= 0 && r < INBUFSIZ)
        input_ended = 1;
    return r;
}

int readbuf(char *buf, unsigned size)
{
    unsigned n = size;
    while (size) {
        if (incnt <= 0) {
            // At the end of the file incnt stays as it is: after a seek past
            // the data of a short last block it is negative, and it must not
            // become 0, which would mark the stale bytes of an earlier block
            // as data.
            if (input_ended)
                return static_cast<int>(n - size);
            long r = read_block();
            if (r == 0)
                return static_cast<int>(n - size);
            if (r < 0) {
                errorf("error:  zipfile read error\n");
                return -1;
            }
            incnt = static_cast<int>(r);
            cur_zipfile_bufstart += INBUFSIZ;
            inptr = inbuf;
            inbuf_decrypted = 0;
        }
        unsigned count = static_cast<unsigned>(incnt) < size ? static_cast<unsigned>(incnt) : size;
        std::memcpy(buf, inptr, count);
        buf += count;
        inptr += count;
        incnt -= static_cast<int>(count);
        size -= count;
    }
    return static_cast<int>(n);
}

int read_sig()
{
    std::memset(sig, 0, sizeof sig);
    int r = readbuf(sig, 4);
    sig[4] = '\0';
    return r;
}

int readbyte()
{
    long r = input_ended ? 0 : read_block();
    if (r <= 0) {
        // Nothing was taken: undo fetch_byte's count, so that incnt keeps
        // describing the bytes the buffer really holds.
        ++incnt;
        return -1;
    }
    incnt = static_cast<int>(r);
    cur_zipfile_bufstart += INBUFSIZ;
    inptr = inbuf;
    inbuf_decrypted = pInfo->is_encrypted;
    if (pInfo->is_encrypted) {
        // csize already counts the byte being fetched, so csize + 1 is what
        // is left of the member: never decrypt a byte beyond it.
        long n = csize + 1 < incnt ? csize + 1 : incnt;
        for (uint8_t *p = inbuf; p < inbuf + n; ++p) {
            int plain = *p ^ decrypt_byte();
            *p = static_cast<uint8_t>(plain);
            update_keys(plain);
        }
    }
    --incnt;
    return *inptr++;
}

// Position the buffer on a file offset, reusing the block it holds.
int seek_file_offset(long request)
{
    long block = (request / INBUFSIZ) * INBUFSIZ;
    int skip = static_cast<int>(request - block);
    // A block decrypted in place no longer holds the file's bytes: another
    // visit of the same member must read them afresh.
    if (block != cur_zipfile_bufstart || inbuf_decrypted) {
        inbuf_decrypted = 0;
        cur_zipfile_bufstart = host_seek(zipfd, block);
        input_ended = 0;
        long r = cur_zipfile_bufstart < 0 ? -1 : read_block();
        if (r <= 0) {
            incnt = 0;
            inptr = inbuf;
            return ST_EOF;
        }
        inptr = inbuf + skip;
        incnt = static_cast<int>(r) - skip;
    } else {
        incnt += static_cast<int>(inptr - inbuf) - skip;
        inptr = inbuf + skip;
    }
    return ST_OK;
}

// Put the buffer back as it was: the block at bufstart, with the read point
// at offset in it and count bytes left from there.
void restore_input(long bufstart, long offset, int count)
{
    cur_zipfile_bufstart = host_seek(zipfd, bufstart);
    input_ended = 0;
    read_block();
    inptr = inbuf + offset;
    incnt = count;
}

int seek_zipfile(long offset)
{
    long request = offset + extra_bytes;
    if (request < 0) {
        errorf(SeekMsg, shown(zipfn).c_str(), ReportMsg);
        return ST_BADERR;
    }
    return seek_file_offset(request);
}

// Show one block of a comment: carriage returns dropped (the byte after one
// is kept, not taken for another line end), the text up to the first zero
// byte, line feeds as they are and every other control byte shown as names
// are, so that a comment cannot overwrite on the screen what it showed.
static void show_comment_block(uint8_t *buf, unsigned n)
{
    unsigned kept = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (buf[i] == '\r') {
            if (++i >= n)
                break;
        }
        buf[kept++] = buf[i];
    }
    buf[kept] = '\0';
    for (unsigned i = 0; i < kept && buf[i]; ++i) {
        if (buf[i] != '\n' && is_control_byte(buf[i])) {
            std::putchar('^');
            std::putchar(buf[i] ^ 0x40);
        } else {
            std::putchar(buf[i]);
        }
    }
}

int do_string(unsigned len, int mode)
{
    if (len == 0)
        return ST_OK;

    switch (mode) {
    case SKIP: {
        long target = cur_zipfile_bufstart + (inptr - inbuf) + len;
        return seek_file_offset(target);
    }

    case DISPLAY:
        while (len) {
            unsigned block = len < OUTBUFSIZ ? len : OUTBUFSIZ;
            // A comment cut off by the end of the file shows what is there;
            // the next read then finds nothing.
            int got = readbuf(reinterpret_cast<char *>(outbuf), block);
            if (got <= 0)
                return ST_EOF;
            show_comment_block(outbuf, static_cast<unsigned>(got));
            len -= static_cast<unsigned>(got);
        }
        std::putchar('\n');
        return ST_OK;

    case FILENAME: {
        // With -K the buffer holds any stored name, so nothing is cut.
        const unsigned room = K_flag ? NAMEBUFSIZ - 1 : FILNAMSIZ - 1;
        unsigned extra = 0;
        if (len > room) {
            errorf("warning:  filename too long--truncating.\n");
            extra = len - room;
            len = room;
        }
        int got = readbuf(filename, len);
        if (got <= 0)
            return ST_EOF;
        len = static_cast<unsigned>(got);
        filename[len] = '\0';
        if (pInfo->lowercase_name) {
            for (char *p = filename; *p; ++p)
                if (*p >= 'A' && *p <= 'Z')
                    *p = static_cast<char>(*p + ('a' - 'A'));
        }
        // A label stored as an 8.3 name becomes the 11 characters of a label.
        if (pInfo->is_volume_label && len > 8 && filename[8] == '.')
            std::memmove(filename + 8, filename + 9, len - 8);
        if (extra) {
            errorf("[ %s ]\n", shown(filename).c_str());
            return do_string(extra, SKIP) == ST_OK ? ST_WARN : ST_EOF;
        }
        return ST_OK;
    }

    case EXTRA_FIELD:
        std::free(extra_field);
        // Zeroed, so that a field cut off by the end of the file holds no
        // stale bytes.
        extra_field = static_cast<uint8_t *>(std::calloc(len, 1));
        if (!extra_field) {
            errorf("warning:  extra field too long (%u).  Ignoring...\n", len);
            return do_string(len, SKIP);
        }
        if (readbuf(reinterpret_cast<char *>(extra_field), len) <= 0)
            return ST_EOF;
        return ST_OK;

    default:
        return ST_OK;
    }
}

// ---------------------------------------------------------------- header readers

int get_cdir_file_hdr()
{
    uint8_t b[CREC_SIZE];
    // A header cut off by the end of the file counts as not there.
    if (readbuf(reinterpret_cast<char *>(b), CREC_SIZE) != CREC_SIZE)
        return ST_EOF;
    crec.version_made_by[0] = b[0];
    crec.version_made_by[1] = b[1];
    crec.version_needed[0] = b[2];
    crec.version_needed[1] = b[3];
    crec.flags = makeword(b + 4);
    crec.method = makeword(b + 6);
    crec.mod_time = makeword(b + 8);
    crec.mod_date = makeword(b + 10);
    crec.crc32 = makelong(b + 12);
    crec.compressed_size = makelong(b + 16);
    crec.uncompressed_size = makelong(b + 20);
    crec.name_length = makeword(b + 24);
    crec.extra_length = makeword(b + 26);
    crec.comment_length = makeword(b + 28);
    crec.disk_start = makeword(b + 30);
    crec.internal_attr = makeword(b + 32);
    crec.external_attr = makelong(b + 34);
    crec.local_header_offset = makelong(b + 38);
    return ST_OK;
}

int process_cdir_file_hdr()
{
    int error = get_cdir_file_hdr();
    if (error)
        return error;
    int host = crec.version_made_by[1];
    pInfo->host_system = host > 11 ? 12 : host;
    pInfo->lowercase_name = 0;
    // -K keeps every name in the case it was stored in, whatever its host.
    if (!U_flag && !K_flag) {
        switch (pInfo->host_system) {
        case 0: case 4: case 5: case 9: case 10:
            pInfo->lowercase_name = 1;
            break;
        default:
            break;
        }
    }
    int dos_like = pInfo->host_system == 0 || pInfo->host_system == 5 ||
                   pInfo->host_system == 6 || pInfo->host_system == 11;
    if ((crec.external_attr & 0x08) && dos_like) {
        pInfo->is_volume_label = 1;
        pInfo->lowercase_name = 0;
    } else {
        pInfo->is_volume_label = 0;
    }
    return ST_OK;
}

int process_local_file_hdr()
{
    uint8_t b[LREC_SIZE];
    // A header cut off by the end of the file counts as not there.
    if (readbuf(reinterpret_cast<char *>(b), LREC_SIZE) != LREC_SIZE)
        return ST_EOF;
    lrec.version_needed[0] = b[0];
    lrec.version_needed[1] = b[1];
    lrec.flags = makeword(b + 2);
    lrec.method = makeword(b + 4);
    lrec.mod_time = makeword(b + 6);
    lrec.mod_date = makeword(b + 8);
    lrec.crc32 = makelong(b + 10);
    lrec.compressed_size = makelong(b + 14);
    lrec.uncompressed_size = makelong(b + 18);
    lrec.name_length = makeword(b + 22);
    lrec.extra_length = makeword(b + 24);
    csize = lrec.compressed_size;
    ucsize = lrec.uncompressed_size;
    if (lrec.flags & 0x0008) {
        // Sizes and CRC follow the data: take them from the central header.
        lrec.crc32 = pInfo->central_crc;
        lrec.compressed_size = pInfo->central_csize;
        lrec.uncompressed_size = pInfo->central_ucsize;
        csize = lrec.compressed_size;
        ucsize = lrec.uncompressed_size;
    }
    return ST_OK;
}

// ---------------------------------------------------------------- zstrnicmp, handler

int zstrnicmp(const char *s1, const char *s2, int n)
{
    for (; n > 0; --n, ++s1, ++s2) {
        signed char c1 = static_cast<signed char>(*s1);
        signed char c2 = static_cast<signed char>(*s2);
        if (c1 >= 'A' && c1 <= 'Z')
            c1 = static_cast<signed char>(c1 + 32);
        if (c2 >= 'A' && c2 <= 'Z')
            c2 = static_cast<signed char>(c2 + 32);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (c1 == 0)
            return 0;
    }
    return 0;
}

void handler(int signal_number)
{
    switch (host_signal_kind(signal_number)) {
    case HOST_SIGBUS:
        errorf("error:  zipfile probably corrupt (%s)\n", "bus error");
        std::exit(ST_BADERR);
    case HOST_SIGSEGV:
        errorf("error:  zipfile probably corrupt (%s)\n", "segmentation violation");
        std::exit(ST_BADERR);
    default:
        // Interrupt, termination, hang-up: no message.  The terminal gets
        // its modes back, the file being written goes (a later -u run would
        // take it for a finished one), and the process ends by the signal
        // itself, so that the parent sees why.  Only signal-safe calls.
        crypt_cleanup();
        discard_partial_output();
        host_die_by_signal(signal_number);
    }
}

// ---------------------------------------------------------------- output stream

FILE *outfile;
uint8_t *outptr;
unsigned outcnt;
uint32_t crc32val;
int newfile;
int disk_full;
uint64_t out_room = OUT_UNBOUNDED;
int out_overrun;

// One console answer: reads a whole line from standard input and keeps at
// most max characters of it (without the newline) in buf.  Returns 0 at end
// of input when nothing was read, else 1.
int read_answer_line(char *buf, int max)
{
    int n = 0;
    int c;
    bool any = false;
    while ((c = std::getchar()) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n < max)
            buf[n++] = static_cast<char>(c);
    }
    if (!any)
        return 0;
    buf[n] = '\0';
    return 1;
}

// CR LF, a lone CR and a lone LF all become CR LF; didCRlast carries a CR
// that ended the previous chunk, so that the LF which completes it is not
// doubled.
static int didCRlast;

int flush(const uint8_t *rawbuf, unsigned size, int in_outbuf)
{
    if (size > out_room) {
        size = static_cast<unsigned>(out_room);
        out_overrun = 1;
    }
    out_room -= size;
    crc32val = crc32_update(crc32val, rawbuf, size);
    if (tflag || size == 0)
        return 0;
    if (disk_full)
        return ST_DISK;

    int fd = fileno(outfile);
    if (!pInfo->convert_text) {
        if (host_write(fd, rawbuf, size) != static_cast<long>(size)) {
            if (cflag)
                stdout_failed();
            return disk_error();
        }
        return 0;
    }

    // Conversion at most doubles the data: outbuf (65537 bytes) takes a
    // chunk of up to 32768 bytes, outbuf2 (131072) one of up to 65536.  A
    // larger chunk is converted in pieces rather than overrun the target.
    uint8_t *out = in_outbuf ? outbuf2 : outbuf;
    const unsigned piece = in_outbuf ? OUTBUFSIZ : WSIZE;
    if (newfile) {
        didCRlast = 0;
        newfile = 0;
    }
    const uint8_t *p = rawbuf;
    const uint8_t *const end = rawbuf + size;
    while (p < end) {
        const uint8_t *stop = end - p > static_cast<long>(piece) ? p + piece : end;
        if (*p == '\n' && didCRlast)
            ++p;
        didCRlast = 0;
        uint8_t *q = out;
        while (p < stop) {
            uint8_t c = *p++;
            if (c == '\r') {
                *q++ = '\r';
                *q++ = '\n';
                if (p == stop)
                    didCRlast = 1;
                else if (*p == '\n')
                    ++p;
            } else if (c == '\n') {
                *q++ = '\r';
                *q++ = '\n';
            } else {
                *q++ = c;
            }
        }
        long n = q - out;
        if (n > 0 && host_write(fd, out, static_cast<size_t>(n)) != n) {
            if (cflag)
                stdout_failed();
            return disk_error();
        }
    }
    return 0;
}

void stdout_failed()
{
    // No reader left on a pipe ends the run as quietly as the pipe signal
    // would have; any other failure is said.  No output file is open when
    // standard output takes the data.
    if (!host_write_broke_pipe())
        errputs("error:  write error on standard output\n");
    std::exit(ST_DISK);
}

int check_stdout(int status)
{
    // Listings and messages reach standard output through its buffer: a
    // failed write there shows only now.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    if (!host_write_broke_pipe())
        errputs("error:  write error on standard output\n");
    return status > ST_DISK ? status : ST_DISK;
}

int disk_error()
{
    errorf("\n%s:  write error (disk full?).  Continue? (y/n/^C) ", shown(filename).c_str());
    std::fflush(stderr);
    // End of input counts as no: nothing more of this zipfile is written.
    if (!read_answer_line(answerbuf, ANSWERSIZ - 2))
        answerbuf[0] = '\0';
    disk_full = answerbuf[0] == 'y' ? 1 : 2;
    return ST_DISK;
}

int open_outfile()
{
    // Replacing removes the old entry and writes a new file: nothing goes
    // through a link, into a special file or into an inode that another
    // name shares, and a read-only file needs no change of mode first.
    outfile = create_output_file(filename);
    if (!outfile) {
        errorf("\nerror:  cannot create %s\n", shown(filename).c_str());
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- DOS timestamps

// Days of a common year before the first of each month.
static constexpr uint16_t yday[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

static bool is_leap(long y)
{
    return y % 4 == 0 && y != 2100;     // Gregorian within 1980..2107
}

long dos_to_unix_time(unsigned ddate, unsigned dtime)
{
    long year = 1980 + ((ddate >> 9) & 0x7F);
    // Months 0 and 13..15 name no month: take the nearest real one.
    unsigned month = (ddate >> 5) & 0x0F;
    if (month < 1)
        month = 1;
    else if (month > 12)
        month = 12;
    int m = static_cast<int>(month) - 1;
    long d = static_cast<long>(ddate & 0x1F) - 1;
    long h = (dtime >> 11) & 0x1F;
    long n = (dtime >> 5) & 0x3F;
    long s = 2 * static_cast<long>(dtime & 0x1F);

    // Leap years 1972 .. year-1, less 2100 when it lies in that range.
    long leaps = (year - 1 - 1968) / 4 - (year - 1 >= 2100 ? 1 : 0);
    long days = 365 * (year - 1970) + leaps + yday[m] + d;
    if (m >= 2 && is_leap(year))
        ++days;
    long t = days * 86400 + h * 3600 + n * 60 + s;

    t += static_cast<long>(host_tz_minutes_west()) * 60;
    if (host_is_dst(t))
        t -= 3600;
    return t;
}

int check_for_newer(const char *name)
{
    // The entry itself counts, whatever it is: a link (even a dangling one)
    // with its own time, a FIFO, a device.
    if (host_lstat(name, &statbuf) != 0)
        return -1;
    long existing = statbuf.mtime;
    if (existing & 1)
        ++existing;
    long member = dos_to_unix_time(lrec.mod_date, lrec.mod_time);
    return existing >= member ? 1 : 0;
}
