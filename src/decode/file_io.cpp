// The helpers every layer uses (fields, messages, shown names), the output
// stream with its CRC-32, the decode state's making, DOS timestamps and the
// signal handler.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "decode/crc32.h"
#include "decode/decode.h"
#include "host/msdos.h"
#include "cli/cli.h"

// ---------------------------------------------------------------- shared helpers

namespace {

std::string formatted(const char *format, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

}  // namespace

uint16_t makeword(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t makelong(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

namespace {

message_sink *held = nullptr;

}  // namespace

void hold_messages(message_sink *sink)
{
    held = sink;
}

void put_stdout(const char *text)
{
    std::fputs(text, stdout);
}

void put_stderr(const char *text)
{
    std::fflush(stdout);
    std::fputs(text, stderr);
}

int errorf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n;
    if (held) {
        std::string text = formatted(format, ap);
        held->err(text.c_str());
        n = static_cast<int>(text.size());
    } else {
        std::fflush(stdout);
        n = std::vfprintf(stderr, format, ap);
    }
    va_end(ap);
    return n;
}

int errputs(const char *text)
{
    if (held) {
        held->err(text);
        return 0;
    }
    std::fflush(stdout);
    return std::fputs(text, stderr);
}

int outputf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n;
    if (held) {
        std::string text = formatted(format, ap);
        held->out(text.c_str());
        n = static_cast<int>(text.size());
    } else {
        n = std::vprintf(format, ap);
    }
    va_end(ap);
    return n;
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
        if (postpone_signal(signal_number))
            return;
        crypt_cleanup();
        discard_partial_output();
        host_die_by_signal(signal_number);
    }
}

// ---------------------------------------------------------------- output stream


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

// Standard output goes through the messages, which keep it in order with
// them; a file is written through its descriptor.  A failure on standard
// output ends the run.
static bool write_output(decode_state &ds, const uint8_t *bytes, size_t n)
{
    if (ds.cflag) {
        if (!ds.msg->data(ds.out_fd, bytes, n))
            stdout_failed(*ds.msg);
        return true;
    }
    return host_write(ds.out_fd, bytes, n) == static_cast<long>(n);
}

// CR LF, a lone CR and a lone LF all become CR LF; didCRlast carries a CR
// that ended the previous chunk, so that the LF which completes it is not
// doubled.
int flush(decode_state &ds, const uint8_t *rawbuf, unsigned size, int in_outbuf)
{
    if (ds.cancel && ds.cancel->load(std::memory_order_relaxed)) {
        ds.out_overrun = 1;
        return 0;
    }
    if (size > ds.out_room) {
        size = static_cast<unsigned>(ds.out_room);
        ds.out_overrun = 1;
    }
    ds.out_room -= size;
    ds.crc32val = crc32_update(ds.crc32val, rawbuf, size);
    if (ds.tflag || size == 0)
        return 0;
    if (ds.talk->disk_full)
        return ST_DISK;

    if (!ds.info->convert_text) {
        if (!write_output(ds, rawbuf, size))
            return disk_error(ds);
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
        if (n > 0 && !write_output(ds, out, static_cast<size_t>(n)))
            return disk_error(ds);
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
    if (ds.write_failed) {
        ds.write_failed->store(true, std::memory_order_seq_cst);
        ds.out_overrun = 1;
        talk.disk_full = 2;
        return ST_DISK;
    }
    ds.msg->errf("\n%s:  write error (disk full?).  Continue? (y/n/^C) ", shown(ds.name).c_str());
    ds.msg->flush_err();
    // End of input counts as no: nothing more of this zipfile is written.
    if (!ds.msg->answer(talk.answerbuf, ANSWERSIZ - 2))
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

namespace {

// A message formatted into a short buffer, or into a string when it is
// longer, and handed to put.
template <typename Put>
void put_formatted(Put put, const char *format, va_list ap)
{
    char small[256];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        put(small);
    } else if (n >= 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        put(text.c_str());
    }
    va_end(again);
}

}  // namespace

void message_sink::outf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    put_formatted([this](const char *text) { out(text); }, format, ap);
    va_end(ap);
}

void message_sink::errf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    put_formatted([this](const char *text) { err(text); }, format, ap);
    va_end(ap);
}

void serial_messages::out(const char *text)
{
    if (held)
        held->out(text);
    else
        std::fputs(text, stdout);
}

void serial_messages::err(const char *text)
{
    errputs(text);
}

void serial_messages::flush_out()
{
    if (held)
        held->flush_out();
    else
        std::fflush(stdout);
}

void serial_messages::flush_err()
{
    if (held)
        held->flush_err();
    else
        std::fflush(stderr);
}

bool serial_messages::data(int fd, const uint8_t *bytes, size_t n)
{
    if (held)
        return held->data(fd, bytes, n);
    return host_write(fd, bytes, n) == static_cast<long>(n);
}

int serial_messages::answer(char *buf, int max)
{
    return read_answer_line(buf, max);
}

bool create_new_outfile(const char *path, int &outfile)
{
    outfile = create_output_file(path, false);
    return outfile >= 0;
}

int open_outfile(const char *path, int &outfile, bool replace)
{
    if (outfile >= 0)
        return 0;   // made new when its name was looked at
    // Replacing removes the old entry and writes a new file: nothing goes
    // through a link, into a special file or into an inode that another
    // name shares, and a read-only file needs no change of mode first.
    outfile = create_output_file(path, replace);
    if (outfile < 0 && !replace && errno == EEXIST)
        return 2;
    if (outfile < 0) {
        errorf("\nerror:  cannot create %s\n", shown(path).c_str());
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
    host_status statbuf;
    if (host_lstat(name, &statbuf) != 0)
        return -1;
    long existing = statbuf.mtime;
    if (existing & 1)
        ++existing;
    long member = dos_to_unix_time(ddate, dtime);
    return existing >= member ? 1 : 0;
}

int check_for_newer(const char *name, const member_info &member, unsigned ddate, unsigned dtime)
{
    if (!member.has_true_time)
        return check_for_newer(name, ddate, dtime);
    // A true time has whole seconds: no rounding to the DOS two-second step.
    host_status statbuf;
    if (host_lstat(name, &statbuf) != 0)
        return -1;
    return statbuf.mtime >= member.true_sec ? 1 : 0;
}
