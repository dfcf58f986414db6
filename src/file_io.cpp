// Archive input through one 2048-byte buffer, the header and string readers,
// the output stream with its CRC-32, DOS timestamps and the signal handler.
#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "decode.h"

// ---------------------------------------------------------------- archive input

int zipfd = -1;
long extra_bytes;
char filename[NAMEBUFSIZ];
uint8_t *extra_field;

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
    if (zipfd < 0) {
        errorf("error:  can't open zipfile [ %s ]\n", shown(zipfn).c_str());
        return 1;
    }
    return 0;
}

long reader_seek(block_reader &in, long offset)
{
    if (offset < 0)
        return -1;
    in.pos = offset;
    return offset;
}

long reader_read(block_reader &in, void *buf, size_t n)
{
    long r = host_read_at(in.fd, buf, n, in.pos);
    if (r > 0)
        in.pos += r;
    return r;
}

// One block of the file into inbuf.  A block that comes back short ends the
// file: until the next seek nothing more is asked of the system, so a member
// whose sizes run past the end costs no call per missing byte.
static long read_block(block_reader &in)
{
    long r = reader_read(in, in.inbuf, INBUFSIZ);
    if (r >= 0 && r < INBUFSIZ)
        in.input_ended = 1;
    return r;
}

int readbuf(block_reader &in, char *buf, unsigned size)
{
    unsigned n = size;
    while (size) {
        if (in.incnt <= 0) {
            // At the end of the file incnt stays as it is: after a seek past
            // the data of a short last block it is negative, and it must not
            // become 0, which would mark the stale bytes of an earlier block
            // as data.
            if (in.input_ended)
                return static_cast<int>(n - size);
            long r = read_block(in);
            if (r == 0)
                return static_cast<int>(n - size);
            if (r < 0) {
                errorf("error:  zipfile read error\n");
                return -1;
            }
            in.incnt = static_cast<int>(r);
            in.cur_zipfile_bufstart += INBUFSIZ;
            in.inptr = in.inbuf;
            in.inbuf_decrypted = 0;
        }
        unsigned count = static_cast<unsigned>(in.incnt) < size ? static_cast<unsigned>(in.incnt) : size;
        std::memcpy(buf, in.inptr, count);
        buf += count;
        in.inptr += count;
        in.incnt -= static_cast<int>(count);
        size -= count;
    }
    return static_cast<int>(n);
}

int read_sig(block_reader &in, char *sig)
{
    std::memset(sig, 0, 5);
    int r = readbuf(in, sig, 4);
    sig[4] = '\0';
    return r;
}

int readbyte(decode_state &ds)
{
    block_reader &in = ds.in;
    long r = in.input_ended ? 0 : read_block(in);
    if (r <= 0) {
        // Nothing was taken: undo fetch_byte's count, so that incnt keeps
        // describing the bytes the buffer really holds.
        ++in.incnt;
        return -1;
    }
    in.incnt = static_cast<int>(r);
    in.cur_zipfile_bufstart += INBUFSIZ;
    in.inptr = in.inbuf;
    in.inbuf_decrypted = ds.decrypting;
    if (ds.decrypting) {
        // csize already counts the byte being fetched, so csize + 1 is what
        // is left of the member: never decrypt a byte beyond it.
        long n = ds.csize + 1 < in.incnt ? ds.csize + 1 : in.incnt;
        for (uint8_t *p = in.inbuf; p < in.inbuf + n; ++p) {
            int plain = *p ^ decrypt_byte(ds.keys);
            *p = static_cast<uint8_t>(plain);
            update_keys(ds.keys, plain);
        }
    }
    --in.incnt;
    return *in.inptr++;
}

// Position the buffer on a file offset, reusing the block it holds.
int seek_file_offset(block_reader &in, long request)
{
    long block = (request / INBUFSIZ) * INBUFSIZ;
    int skip = static_cast<int>(request - block);
    // A block decrypted in place no longer holds the file's bytes: another
    // visit of the same member must read them afresh.
    if (block != in.cur_zipfile_bufstart || in.inbuf_decrypted) {
        in.inbuf_decrypted = 0;
        in.cur_zipfile_bufstart = reader_seek(in, block);
        in.input_ended = 0;
        long r = in.cur_zipfile_bufstart < 0 ? -1 : read_block(in);
        if (r <= 0) {
            in.incnt = 0;
            in.inptr = in.inbuf;
            return ST_EOF;
        }
        in.inptr = in.inbuf + skip;
        in.incnt = static_cast<int>(r) - skip;
    } else {
        in.incnt += static_cast<int>(in.inptr - in.inbuf) - skip;
        in.inptr = in.inbuf + skip;
    }
    return ST_OK;
}

int seek_zipfile(block_reader &in, long offset)
{
    long request = offset + extra_bytes;
    if (request < 0) {
        errorf(SeekMsg, shown(zipfn).c_str(), ReportMsg);
        return ST_BADERR;
    }
    return seek_file_offset(in, request);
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

int do_string(block_reader &in, unsigned len, int mode)
{
    if (len == 0)
        return ST_OK;

    switch (mode) {
    case SKIP: {
        long target = in.cur_zipfile_bufstart + (in.inptr - in.inbuf) + len;
        return seek_file_offset(in, target);
    }

    case DISPLAY: {
        std::string text(len < OUTBUFSIZ ? len + 1 : OUTBUFSIZ + 1, '\0');
        uint8_t *const buf = reinterpret_cast<uint8_t *>(text.data());
        while (len) {
            unsigned block = len < OUTBUFSIZ ? len : OUTBUFSIZ;
            // A comment cut off by the end of the file shows what is there;
            // the next read then finds nothing.
            int got = readbuf(in, reinterpret_cast<char *>(buf), block);
            if (got <= 0)
                return ST_EOF;
            show_comment_block(buf, static_cast<unsigned>(got));
            len -= static_cast<unsigned>(got);
        }
        std::putchar('\n');
        return ST_OK;
    }

    case FILENAME: {
        // With -K the buffer holds any stored name, so nothing is cut.
        const unsigned room = K_flag ? NAMEBUFSIZ - 1 : FILNAMSIZ - 1;
        unsigned extra = 0;
        if (len > room) {
            errorf("warning:  filename too long--truncating.\n");
            extra = len - room;
            len = room;
        }
        int got = readbuf(in, filename, len);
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
            return do_string(in, extra, SKIP) == ST_OK ? ST_WARN : ST_EOF;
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
            return do_string(in, len, SKIP);
        }
        if (readbuf(in, reinterpret_cast<char *>(extra_field), len) <= 0)
            return ST_EOF;
        return ST_OK;

    default:
        return ST_OK;
    }
}

// ---------------------------------------------------------------- header readers

int get_cdir_file_hdr(block_reader &in)
{
    uint8_t b[CREC_SIZE];
    // A header cut off by the end of the file counts as not there.
    if (readbuf(in, reinterpret_cast<char *>(b), CREC_SIZE) != CREC_SIZE)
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

int process_cdir_file_hdr(block_reader &in)
{
    int error = get_cdir_file_hdr(in);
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

int process_local_file_hdr(decode_state &ds)
{
    uint8_t b[LREC_SIZE];
    // A header cut off by the end of the file counts as not there.
    if (readbuf(ds.in, reinterpret_cast<char *>(b), LREC_SIZE) != LREC_SIZE)
        return ST_EOF;
    local_file_hdr &lrec = ds.lrec;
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
    ds.csize = lrec.compressed_size;
    ds.ucsize = lrec.uncompressed_size;
    if (lrec.flags & 0x0008) {
        // Sizes and CRC follow the data: take them from the central header.
        lrec.crc32 = ds.info->central_crc;
        lrec.compressed_size = ds.info->central_csize;
        lrec.uncompressed_size = ds.info->central_ucsize;
        ds.csize = lrec.compressed_size;
        ds.ucsize = lrec.uncompressed_size;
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

namespace {

// Entry n is the register after shifting byte n through the reflected
// polynomial 0xEDB88320, eight steps.
constexpr uint32_t crc_entry(uint32_t n)
{
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}

// Sixteen tables for the slice-by-16 update: slice[k][n] is the register
// after byte n followed by k zero bytes.  slice[0] is the ordinary table.
using crc_slices = std::array<std::array<uint32_t, 256>, 16>;

constexpr crc_slices make_crc_slices()
{
    crc_slices t{};
    for (uint32_t n = 0; n < 256; ++n)
        t[0][n] = crc_entry(n);
    for (int k = 1; k < 16; ++k)
        for (uint32_t n = 0; n < 256; ++n)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr crc_slices crc_slice = make_crc_slices();

} // namespace

#define CRC_4(n) crc_entry(n), crc_entry(n + 1), crc_entry(n + 2), crc_entry(n + 3)
#define CRC_16(n) CRC_4(n), CRC_4(n + 4), CRC_4(n + 8), CRC_4(n + 12)
#define CRC_64(n) CRC_16(n), CRC_16(n + 16), CRC_16(n + 32), CRC_16(n + 48)
constexpr uint32_t crc_32_tab[256] = {CRC_64(0), CRC_64(64), CRC_64(128), CRC_64(192)};
#undef CRC_64
#undef CRC_16
#undef CRC_4

static_assert(crc_32_tab[0] == 0x00000000u && crc_32_tab[1] == 0x77073096u &&
              crc_32_tab[255] == 0x2D02EF8Du);
static_assert(crc_slice[0][255] == crc_32_tab[255] && crc_slice[15][1] != 0);

static uint32_t load_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The byte-at-a-time CRC of the ZIP format, sixteen bytes per step: the
// register is folded into the first four bytes, and each byte's table
// carries it past the bytes that follow it.
static uint32_t crc_update(uint32_t c, const uint8_t *p, size_t n)
{
    const auto &t = crc_slice;
    while (n >= 16) {
        uint32_t a = c ^ load_le32(p);
        uint32_t b = load_le32(p + 4);
        uint32_t d = load_le32(p + 8);
        uint32_t e = load_le32(p + 12);
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
            t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
        p += 16;
        n -= 16;
    }
    while (n--)
        c = crc_32_tab[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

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
int flush(decode_state &ds, const uint8_t *rawbuf, unsigned size, int in_outbuf)
{
    if (size > ds.out_room) {
        size = static_cast<unsigned>(ds.out_room);
        ds.out_overrun = 1;
    }
    ds.out_room -= size;
    ds.crc32val = crc_update(ds.crc32val, rawbuf, size);
    if (ds.tflag || size == 0)
        return 0;
    if (ds.talk->disk_full)
        return ST_DISK;

    const int fd = ds.out_fd;
    if (!ds.info->convert_text) {
        if (host_write(fd, rawbuf, size) != static_cast<long>(size)) {
            if (ds.cflag)
                stdout_failed(*ds.msg);
            return disk_error(ds);
        }
        return 0;
    }

    // Conversion at most doubles the data: outbuf (65537 bytes) takes a
    // chunk of up to 32768 bytes, outbuf2 (131072) one of up to 65536.  A
    // larger chunk is converted in pieces rather than overrun the target.
    uint8_t *out = in_outbuf ? ds.outbuf2 : ds.outbuf;
    const unsigned piece = in_outbuf ? OUTBUFSIZ : WSIZE;
    if (ds.newfile) {
        ds.didCRlast = 0;
        ds.newfile = 0;
    }
    const uint8_t *p = rawbuf;
    const uint8_t *const end = rawbuf + size;
    while (p < end) {
        const uint8_t *stop = end - p > static_cast<long>(piece) ? p + piece : end;
        if (*p == '\n' && ds.didCRlast)
            ++p;
        ds.didCRlast = 0;
        uint8_t *q = out;
        while (p < stop) {
            uint8_t c = *p++;
            if (c == '\r') {
                *q++ = '\r';
                *q++ = '\n';
                if (p == stop)
                    ds.didCRlast = 1;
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
            if (ds.cflag)
                stdout_failed(*ds.msg);
            return disk_error(ds);
        }
    }
    return 0;
}

void stdout_failed(message_sink &msg)
{
    // No reader left on a pipe ends the run as quietly as the pipe signal
    // would have; any other failure is said.  No output file is open when
    // standard output takes the data.
    if (!host_write_broke_pipe())
        msg.err("error:  write error on standard output\n");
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

int disk_error(decode_state &ds)
{
    dialogue &talk = *ds.talk;
    ds.msg->errf("\n%s:  write error (disk full?).  Continue? (y/n/^C) ", shown(ds.name).c_str());
    ds.msg->flush_err();
    // End of input counts as no: nothing more of this zipfile is written.
    if (!read_answer_line(talk.answerbuf, ANSWERSIZ - 2))
        talk.answerbuf[0] = '\0';
    talk.disk_full = talk.answerbuf[0] == 'y' ? 1 : 2;
    return ST_DISK;
}

// ---------------------------------------------------------------- the decode state

decode_state::decode_state(message_sink &sink, dialogue &answers) : msg(&sink), talk(&answers)
{
    inflate_init();
}

decode_state::~decode_state()
{
    std::free(outbuf2);
    volatile uint32_t *k = own_keys;
    for (int i = 0; i < 3; ++i)
        k[i] = 0;
}

// ---------------------------------------------------------------- messages

void message_sink::outf(const char *format, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        out(small);
        return;
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    out(text.c_str());
}

void message_sink::errf(const char *format, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        err(small);
        return;
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    err(text.c_str());
}

void serial_messages::out(const char *text)
{
    std::fputs(text, stdout);
}

void serial_messages::err(const char *text)
{
    errputs(text);
}

void serial_messages::flush_out()
{
    std::fflush(stdout);
}

void serial_messages::flush_err()
{
    std::fflush(stderr);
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

int check_for_newer(const char *name, unsigned ddate, unsigned dtime)
{
    // The entry itself counts, whatever it is: a link (even a dangling one)
    // with its own time, a FIFO, a device.
    if (host_lstat(name, &statbuf) != 0)
        return -1;
    long existing = statbuf.mtime;
    if (existing & 1)
        ++existing;
    long member = dos_to_unix_time(ddate, dtime);
    return existing >= member ? 1 : 0;
}
