// The output stream with its CRC-32, the member's messages and the decode
// state's making.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "decode/crc32.h"
#include "decode/decode.h"
#include "decode/decode_system.h"

// ---------------------------------------------------------------- the system

namespace {

std::atomic<decode_system *> given_system{nullptr};

bool system_write(int fd, const uint8_t *bytes, size_t n)
{
    decode_system *sys = given_system.load(std::memory_order_acquire);
    return sys && sys->write(fd, bytes, n) == static_cast<long>(n);
}

bool system_broke_pipe()
{
    decode_system *sys = given_system.load(std::memory_order_acquire);
    return sys && sys->write_broke_pipe();
}

}  // namespace

void set_decode_system(decode_system *sys)
{
    given_system.store(sys, std::memory_order_release);
}

decode_system *the_decode_system()
{
    return given_system.load(std::memory_order_acquire);
}

void *alloc_secret(size_t n)
{
    decode_system *sys = the_decode_system();
    return sys ? sys->alloc_secret(n) : nullptr;
}

void free_secret(void *p, size_t n)
{
    if (decode_system *sys = the_decode_system())
        sys->free_secret(p, n);
}

// ---------------------------------------------------------------- held messages

namespace {

message_sink *held = nullptr;

}  // namespace

void hold_messages(message_sink *sink)
{
    held = sink;
    hold_text(sink);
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
    return system_write(ds.out_fd, bytes, n);
}

// CR LF, a lone CR and a lone LF all become CR LF; didCRlast carries a CR
// that ended the previous chunk, so that the LF which completes it is not
// doubled.
int flush(decode_state &ds, const uint8_t *rawbuf, unsigned size)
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
    if (ds.out_skip != 0) {
        const unsigned skip = size < ds.out_skip ? size : static_cast<unsigned>(ds.out_skip);
        ds.out_skip -= skip;
        // The bytes passed over were converted when they went out: a CR
        // that ended them has had its LF written.
        if (skip != 0 && ds.info->convert_text) {
            ds.newfile = 0;
            ds.didCRlast = rawbuf[skip - 1] == '\r';
        }
        rawbuf += skip;
        size -= skip;
        if (size == 0)
            return 0;
    }
    if (ds.talk->disk_full)
        return ST_DISK;

    if (!ds.info->convert_text) {
        if (!write_output(ds, rawbuf, size))
            return disk_error(ds);
        return 0;
    }

    // Conversion at most doubles the data: outbuf takes a piece of up to
    // WSIZE bytes, and a larger chunk is converted in such pieces.
    uint8_t *const out = ds.outbuf;
    constexpr unsigned piece = WSIZE;
    static_assert(sizeof ds.outbuf >= 2 * piece);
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
    if (!system_broke_pipe())
        msg.err("error:  write error on standard output\n");
    std::exit(ST_DISK);
}

int check_stdout(int status)
{
    // Listings and messages reach standard output through its buffer: a
    // failed write there shows only now.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    if (!system_broke_pipe())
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

// The cipher layers wipe their keys themselves.
decode_state::~decode_state() = default;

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
    return system_write(fd, bytes, n);
}

int serial_messages::answer(char *buf, int max)
{
    return read_answer_line(buf, max);
}
