// Archive input through one 2048-byte buffer, the header and string readers,
// the output stream with its CRC-32, DOS timestamps and the signal handler.
#include <cstdlib>
#include <cstring>

#include "qelvo.h"

// ---------------------------------------------------------------- archive input

int zipfd = -1;
uint8_t *inptr;
int incnt;
long cur_zipfile_bufstart;
long extra_bytes;
long csize;
long ucsize;
char filename[FILNAMSIZ];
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

int open_input_file()
{
    zipfd = host_open_read(zipfn);
    if (zipfd < 0) {
        std::fprintf(stderr, "error:  can't open zipfile [ %s ]\n", zipfn);
        return 1;
    }
    return 0;
}

int readbuf(char *buf, unsigned size)
{
    unsigned n = size;
    while (size) {
        if (incnt <= 0) {
            long r = host_read(zipfd, inbuf, INBUFSIZ);
            if (r == 0) {
                incnt = 0;
                return static_cast<int>(n - size);
            }
            if (r < 0) {
                incnt = 0;
                std::fprintf(stderr, "error:  zipfile read error\n");
                return -1;
            }
            incnt = static_cast<int>(r);
            cur_zipfile_bufstart += INBUFSIZ;
            inptr = inbuf;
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

int readbyte()
{
    long r = host_read(zipfd, inbuf, INBUFSIZ);
    if (r <= 0) {
        // fetch_byte has counted incnt below zero; keep the buffer empty
        // rather than negative so that readbuf and the seeks stay sound.
        incnt = 0;
        return -1;
    }
    incnt = static_cast<int>(r);
    cur_zipfile_bufstart += INBUFSIZ;
    inptr = inbuf;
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
static int seek_file_offset(long request)
{
    long block = (request / INBUFSIZ) * INBUFSIZ;
    int skip = static_cast<int>(request - block);
    if (block != cur_zipfile_bufstart) {
        cur_zipfile_bufstart = host_seek(zipfd, block);
        long r = cur_zipfile_bufstart < 0 ? -1 : host_read(zipfd, inbuf, INBUFSIZ);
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

int seek_zipfile(long offset)
{
    long request = offset + extra_bytes;
    if (request < 0) {
        std::fprintf(stderr, SeekMsg, zipfn, ReportMsg);
        return ST_BADERR;
    }
    return seek_file_offset(request);
}

// Show one block of a comment: carriage returns dropped (the byte after one
// is kept as it is), the text up to the first zero byte, ESC as "^[".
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
        if (buf[i] == 27)
            std::fputs("^[", stdout);
        else
            std::putchar(buf[i]);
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
        unsigned extra = 0;
        if (len > FILNAMSIZ - 1) {
            std::fprintf(stderr, "warning:  filename too long--truncating.\n");
            extra = len - (FILNAMSIZ - 1);
            len = FILNAMSIZ - 1;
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
            std::fprintf(stderr, "[ %s ]\n", filename);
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
            std::fprintf(stderr, "warning:  extra field too long (%u).  Ignoring...\n", len);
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
    if (!U_flag) {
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
        csize = lrec.compressed_size;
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
        std::fprintf(stderr, "error:  zipfile probably corrupt (%s)\n", "bus error");
        std::exit(ST_BADERR);
    case HOST_SIGSEGV:
        std::fprintf(stderr, "error:  zipfile probably corrupt (%s)\n", "segmentation violation");
        std::exit(ST_BADERR);
    default:
        std::exit(ST_OK);
    }
}

// ---------------------------------------------------------------- output stream

FILE *outfile;
uint8_t *outptr;
unsigned outcnt;
uint32_t crc32val;
int newfile;
int disk_full;
const uint32_t crc_32_tab[256] = {0};   // not built yet

int flush(const uint8_t *, unsigned, int)
{
    return 0;   // not built yet
}

int disk_error()
{
    return ST_DISK;
}

int open_outfile()
{
    return 1;   // not built yet
}

// ---------------------------------------------------------------- DOS timestamps

long dos_to_unix_time(unsigned, unsigned)
{
    return 0;   // not built yet
}

int check_for_newer(const char *)
{
    return -1;  // not built yet
}
