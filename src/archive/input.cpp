// Archive input: the zipfile's descriptor, the block reader with its
// 2048-byte block arithmetic, the header and string readers.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "archive/archive.h"

// ---------------------------------------------------------------- the zipfile


int open_input_file(zipfile &zf)
{
    zf.fd = host_open_read(zf.name);
    if (zf.fd < 0) {
        errorf("error:  can't open zipfile [ %s ]\n", shown(zf.name).c_str());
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

// Makes the read-ahead start at the reader's position; false when it cannot
// be had (no memory), and the block is then read alone.  Its length is what
// one read gave: -1 on a failure, short at the end of the file.
static bool fill_read_ahead(block_reader &in, long &got)
{
    if (!in.ra) {
        in.ra.reset(new (std::nothrow) uint8_t[block_reader::READ_AHEAD]);
        if (!in.ra)
            return false;
    }
    in.ra_start = in.pos;
    long want = block_reader::READ_AHEAD;
    if (in.ra_end > 0) {
        long need = in.ra_end - in.pos;
        need = need <= INBUFSIZ ? INBUFSIZ : (need + INBUFSIZ - 1) / INBUFSIZ * INBUFSIZ;
        if (need < want)
            want = need;
    }
    got = host_read_at(in.fd, in.ra.get(), static_cast<size_t>(want), in.pos);
    in.ra_len = got > 0 ? got : 0;
    return true;
}

// The read-ahead's whole blocks from the reader's position on: their count
// in bytes, 0 when not even one is there.
static long read_ahead_blocks(const block_reader &in)
{
    if (!in.ra || in.pos < in.ra_start || in.pos >= in.ra_start + in.ra_len)
        return 0;
    long left = in.ra_start + in.ra_len - in.pos;
    return left - left % INBUFSIZ;
}

// One block of the file into inbuf, as one read of INBUFSIZ bytes at the
// reader's position would give it: a block that lies wholly in the
// read-ahead is taken from there, and any other starts a new read-ahead,
// whose first INBUFSIZ bytes are what that read would have returned (fewer
// at the end of the file, or -1 for a failure).  A block that comes back
// short ends the file: until the next seek nothing more is asked of the
// system, so a member whose sizes run past the end costs no call per
// missing byte.
static long read_block(block_reader &in)
{
    long r;
    if (read_ahead_blocks(in) > 0) {
        r = INBUFSIZ;
    } else if (!fill_read_ahead(in, r)) {
        r = reader_read(in, in.inbuf, INBUFSIZ);
        if (r >= 0 && r < INBUFSIZ)
            in.input_ended = 1;
        return r;
    } else if (r > INBUFSIZ) {
        r = INBUFSIZ;
    }
    if (r > 0) {
        std::memcpy(in.inbuf, in.ra.get() + (in.pos - in.ra_start), static_cast<size_t>(r));
        in.pos += r;
    }
    if (r >= 0 && r < INBUFSIZ)
        in.input_ended = 1;
    return r;
}

void save_place(const block_reader &in, reader_place &place)
{
    place.pos = in.pos;
    place.cur_zipfile_bufstart = in.cur_zipfile_bufstart;
    place.incnt = in.incnt;
    place.offset = static_cast<int>(in.inptr - in.inbuf);
    place.input_ended = in.input_ended;
    // Nothing before inptr is read again: only what follows it is kept.
    std::memcpy(place.inbuf + place.offset, in.inptr, sizeof place.inbuf - static_cast<size_t>(place.offset));
}

void resume_place(block_reader &in, int fd, const reader_place &place, long end)
{
    in.open(fd);
    in.pos = place.pos;
    in.cur_zipfile_bufstart = place.cur_zipfile_bufstart;
    in.incnt = place.incnt;
    in.inptr = in.inbuf + place.offset;
    in.input_ended = place.input_ended;
    in.ra_end = end;
    std::memcpy(in.inptr, place.inbuf + place.offset, sizeof place.inbuf - static_cast<size_t>(place.offset));
}

long reader_peek_blocks(block_reader &in, const uint8_t **data)
{
    if (in.input_ended || in.incnt != 0)
        return 0;
    long n = read_ahead_blocks(in);
    if (n == 0) {
        long got;
        if (!fill_read_ahead(in, got))
            return 0;
        n = read_ahead_blocks(in);
        if (n == 0)
            return 0;
    }
    *data = in.ra.get() + (in.pos - in.ra_start);
    return n;
}

void reader_take_blocks(block_reader &in, long n)
{
    const long blocks = (n - 1) / INBUFSIZ + 1;
    const long last = in.pos + (blocks - 1) * INBUFSIZ;
    std::memcpy(in.inbuf, in.ra.get() + (last - in.ra_start), INBUFSIZ);
    in.pos = last + INBUFSIZ;
    in.cur_zipfile_bufstart += blocks * INBUFSIZ;
    const long used = n - (blocks - 1) * INBUFSIZ;
    in.inptr = in.inbuf + used;
    in.incnt = static_cast<int>(INBUFSIZ - used);
}

long reader_run(const block_reader &in, const uint8_t **data)
{
    *data = in.inptr;
    if (in.incnt <= 0)
        return 0;
    // A block read whole from the read-ahead ends at pos; one read short
    // has ended the file.
    const long block = in.pos - INBUFSIZ;
    if (!in.ra || in.input_ended || in.cur_zipfile_bufstart != block ||
        block < in.ra_start || in.pos > in.ra_start + in.ra_len)
        return in.incnt;
    *data = in.ra.get() + (block - in.ra_start) + (in.inptr - in.inbuf);
    return in.incnt + read_ahead_blocks(in);
}

void reader_advance(block_reader &in, long n)
{
    if (n == 0)
        return;
    if (n <= in.incnt) {
        in.inptr += n;
        in.incnt -= static_cast<int>(n);
        return;
    }
    n -= in.incnt;
    in.incnt = 0;
    reader_take_blocks(in, n);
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

std::unique_ptr<decode_state> make_decode_state(message_sink &sink, dialogue &answers)
{
    give_decode_system();
    std::unique_ptr<decode_state> ds(new (std::nothrow) decode_state(sink, answers));
    if (ds) {
        ds->input.reset(new (std::nothrow) block_reader);
        ds->in = ds->input.get();
        if (!ds->in)
            ds.reset();
    }
    return ds;
}

int block_reader::next_piece(long)
{
    long r = input_ended ? 0 : read_block(*this);
    if (r <= 0)
        return -1;
    incnt = static_cast<int>(r);
    cur_zipfile_bufstart += INBUFSIZ;
    inptr = inbuf;
    --incnt;
    return *inptr++;
}

long block_reader::run(const uint8_t **data)
{
    return reader_run(*this, data);
}

void block_reader::advance(long n)
{
    reader_advance(*this, n);
}

long block_reader::peek_pieces(const uint8_t **data)
{
    return reader_peek_blocks(*this, data);
}

void block_reader::take_pieces(long n)
{
    reader_take_blocks(*this, n);
}

bool block_reader::file_place(int *file, long *offset) const
{
    if (fd < 0 || cur_zipfile_bufstart < 0)
        return false;
    *file = fd;
    *offset = cur_zipfile_bufstart + (inptr - inbuf);
    return true;
}

// Position the buffer on a file offset, reusing the block it holds.
int seek_file_offset(block_reader &in, long request)
{
    long block = (request / INBUFSIZ) * INBUFSIZ;
    int skip = static_cast<int>(request - block);
    if (block != in.cur_zipfile_bufstart) {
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

int seek_zipfile(const zipfile &zf, block_reader &in, long offset)
{
    long request = offset + zf.extra_bytes;
    if (request < 0) {
        errorf(SeekMsg, shown(zf.name).c_str(), ReportMsg);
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

int do_string(const options &, block_reader &in, unsigned len, int mode)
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

    default:
        return ST_OK;
    }
}

int read_name(const options &opt, block_reader &in, unsigned len, zip_entry &e)
{
    if (len == 0)
        return ST_OK;
    // With -K any stored name is kept whole, so nothing is cut.
    const unsigned room = opt.K_flag ? NAMEBUFSIZ - 1 : FILNAMSIZ - 1;
    unsigned extra = 0;
    if (len > room) {
        errorf("warning:  filename too long--truncating.\n");
        extra = len - room;
        len = room;
    }
    char buf[FILNAMSIZ];
    std::string whole;
    char *name = buf;
    if (len >= sizeof buf) {
        whole.resize(len + 1);
        name = whole.data();
    }
    int got = readbuf(in, name, len);
    if (got <= 0)
        return ST_EOF;
    len = static_cast<unsigned>(got);
    name[len] = '\0';
    // The name ends at a zero byte, as it does for every later reader.
    len = static_cast<unsigned>(strnlen(name, len));
    if (e.lowercase_name) {
        for (char *p = name; *p; ++p)
            if (*p >= 'A' && *p <= 'Z')
                *p = static_cast<char>(*p + ('a' - 'A'));
    }
    // A label stored as an 8.3 name becomes the 11 characters of a label.
    if (e.is_volume_label && len > 8 && name[8] == '.') {
        std::memmove(name + 8, name + 9, len - 8);
        --len;
    }
    e.name.assign(name, len);
    if (extra) {
        errorf("[ %s ]\n", shown(e.name.c_str()).c_str());
        return do_string(opt, in, extra, SKIP) == ST_OK ? ST_WARN : ST_EOF;
    }
    return ST_OK;
}

int read_extra(block_reader &in, unsigned len, std::vector<uint8_t> &extra)
{
    // Zeroed, so that a field cut off by the end of the file holds no
    // stale bytes.
    extra.assign(len, 0);
    if (len == 0)
        return ST_OK;
    if (readbuf(in, reinterpret_cast<char *>(extra.data()), len) <= 0)
        return ST_EOF;
    return ST_OK;
}

// ---------------------------------------------------------------- header readers

int process_local_file_hdr(decode_state &ds)
{
    uint8_t b[LREC_SIZE];
    // A header cut off by the end of the file counts as not there.
    if (readbuf(member_input(ds), reinterpret_cast<char *>(b), LREC_SIZE) != LREC_SIZE)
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
    ds.csize = file_offset(lrec.compressed_size);
    ds.ucsize = file_offset(lrec.uncompressed_size);
    if (lrec.flags & 0x0008) {
        // Sizes and CRC follow the data: take them from the central header.
        lrec.crc32 = ds.info->central_crc;
        lrec.compressed_size = ds.info->central_csize;
        lrec.uncompressed_size = ds.info->central_ucsize;
        ds.csize = file_offset(lrec.compressed_size);
        ds.ucsize = file_offset(lrec.uncompressed_size);
    }
    return ST_OK;
}


void resolve_local_sizes(decode_state &ds, const std::vector<uint8_t> &extra)
{
    local_file_hdr &lrec = ds.lrec;
    // With the sizes after the data the central entry's are taken already.
    if (lrec.flags & 0x0008)
        return;
    zip64_stand_ins sat;
    sat.csize = lrec.compressed_size == 0xFFFFFFFFu;
    sat.ucsize = lrec.uncompressed_size == 0xFFFFFFFFu;
    if (!sat.csize && !sat.ucsize)
        return;
    extra_fields f;
    parse_extra_fields(extra.data(), extra.size(), sat, true, f);
    // A stand-in without its field is taken as the value it is, as in an
    // archive that knows nothing of ZIP64.
    if (f.has_csize && sat.csize)
        lrec.compressed_size = f.csize;
    if (f.has_ucsize && sat.ucsize)
        lrec.uncompressed_size = f.ucsize;
    ds.csize = file_offset(lrec.compressed_size);
    ds.ucsize = file_offset(lrec.uncompressed_size);
}
