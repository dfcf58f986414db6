// Traditional ZIP decryption and the password dialogue.
//
// The cipher is the ZIP format's own stream cipher: three 32-bit keys
// driven by the CRC-32 byte step, a 12-byte encryption header in front of
// the compressed data whose last plain byte checks the password.  Only the
// decrypting side exists here; nothing is ever encrypted.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decode/decode.h"
#include "decode/decode_system.h"
#include "decode/aes_crypt.h"

namespace {

constexpr int RAND_HEAD_LEN = 12;   // the encryption header in front of the data
constexpr int PWLEN = 80;           // longest password; the buffer holds one more

// The password lives on a page that core dumps leave out (or, when no such
// page can be had, in a process that dumps no core at all); so do the keys,
// in the cipher layers.
struct secrets {
    char key[PWLEN + 1];
};
secrets *vault;
secrets spare;

// The terminal while a password is read with echo off (-1: none).  An exit
// hook puts echo back after a normal end, the signal handler after a signal.
int tty_fd = -1;
int exit_hook_set;

// Overwrite through a volatile pointer so the clearing is not dropped as a
// dead store before the memory is freed.
void wipe(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--)
        *v++ = 0;
}

void restore_tty()
{
    if (decode_system *sys = the_decode_system())
        sys->terminal_restore();
}

void drop_key(dialogue &talk)
{
    if (talk.key) {
        wipe(talk.key, PWLEN + 1);
        if (!vault || talk.key != vault->key)
            std::free(talk.key);
        talk.key = nullptr;
    }
}

// The password kept in the store is wiped with it.
void at_exit()
{
    restore_tty();
    crypt_cleanup();
}

void set_exit_hook()
{
    if (!exit_hook_set) {
        std::atexit(at_exit);
        exit_hook_set = 1;
    }
}

secrets &secret_store()
{
    if (!vault) {
        vault = static_cast<secrets *>(alloc_secret(sizeof(secrets)));
        if (!vault)
            vault = &spare;
        set_exit_hook();
    }
    return *vault;
}

// One keystroke from the terminal: 0..255, or -1 when it cannot be read.
int read_key()
{
    unsigned char c;
    decode_system *sys = the_decode_system();
    return sys && sys->read(tty_fd, &c, 1) == 1 ? c : -1;
}

// The controlling terminal, once for the run, with echo and line editing
// off, so every key comes at once and unseen: false when there is none.
bool tty_raw()
{
    decode_system *sys = the_decode_system();
    if (!sys)
        return false;
    if (tty_fd < 0)
        tty_fd = sys->open_terminal();
    return tty_fd >= 0 && sys->terminal_raw(tty_fd);
}

// The password from the descriptor the user named: one line, read a byte at
// a time so that nothing after it is taken from a shared input, without its
// line end (a newline, a carriage return and a newline, or a carriage
// return at the end of the input).  Null, after a message, when the line is
// too long or cannot be read: then no password fits, as when none is given.
// Reading stops at the first character past the limit, so that an input
// without line ends (a device of zeros) cannot hold the run.
char *read_password_line(int fd)
{
    char *key = secret_store().key;
    int n = 0;
    long len = 0;           // the line's length, also past what is kept
    bool cr = false;        // a carriage return waits for what follows it
    auto put = [&](unsigned char c) {
        if (n < PWLEN)
            key[n++] = static_cast<char>(c);
        ++len;
    };
    decode_system *sys = the_decode_system();
    while (len <= PWLEN) {
        unsigned char c;
        errno = EBADF;
        const long r = sys ? sys->read(fd, &c, 1) : -1;
        if (r < 0) {
            const int e = errno;
            wipe(key, PWLEN + 1);
            errorf("error:  cannot read the password from descriptor %d: %s\n", fd,
                   std::strerror(e));
            return nullptr;
        }
        if (r == 0 || c == '\n')
            break;
        if (cr)
            put('\r');
        cr = c == '\r';
        if (!cr)
            put(c);
    }
    key[n] = '\0';
    if (len > PWLEN) {
        wipe(key, PWLEN + 1);
        errorf("error:  the password from descriptor %d is longer than %d characters\n", fd, PWLEN);
        return nullptr;
    }
    return key;
}

}  // namespace

bool password_fd_readable(int fd)
{
    decode_system *sys = the_decode_system();
    return sys && sys->readable(fd);
}

void crypt_cleanup()
{
    restore_tty();
    if (vault)
        wipe(vault, sizeof *vault);
    wipe(&spare, sizeof spare);
}

void init_keys(uint32_t *keys, const char *password)
{
    keys[0] = 0x12345678u;
    keys[1] = 0x23456789u;
    keys[2] = 0x34567890u;
    for (; *password; ++password)
        update_keys(keys, static_cast<unsigned char>(*password));
}

void update_keys(uint32_t *keys, int c)
{
    keys[0] = (keys[0] >> 8) ^ crc_32_tab[(keys[0] ^ static_cast<uint32_t>(c)) & 0xFF];
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = (keys[2] >> 8) ^ crc_32_tab[(keys[2] ^ (keys[1] >> 24)) & 0xFF];
}

int decrypt_byte(const uint32_t *keys)
{
    unsigned t = (keys[2] & 0xFFFF) | 2;
    return static_cast<int>(((t * (t ^ 1)) & 0xFFFF) >> 8);
}

int testp(decode_state &ds, const char *password, const uint8_t *header)
{
    if (!ds.traditional)
        ds.traditional.reset(new (std::nothrow) traditional_source(*ds.input));
    if (!ds.traditional)
        return -1;
    uint32_t *const keys = ds.traditional->keys();
    init_keys(keys, password);
    uint8_t h[RAND_HEAD_LEN];
    std::memcpy(h, header, sizeof h);
    decrypt_run(keys, h, RAND_HEAD_LEN);
    // With a data descriptor the CRC is not known when the header is made,
    // so the writer checks against the time instead.
    unsigned want = ds.info->has_descriptor ? (ds.lrec.mod_time >> 8) & 0xFF : ds.lrec.crc32 >> 24;
    const bool fits = h[RAND_HEAD_LEN - 1] == want;
    wipe(h, sizeof h);
    if (!fits)
        return -1;
    ds.traditional->start(ds.csize);
    ds.in = ds.traditional.get();
    return 0;
}

int aes_testp(decode_state &ds, const char *password, const uint8_t *salt_verifier)
{
#if QELVO_HAVE_NETTLE
    const int strength = static_cast<int>(ds.info->aes_strength);
    if (aes_key_length(strength) == 0)
        return -1;
    if (!ds.aes)
        ds.aes.reset(new (std::nothrow) aes_source(*ds.input));
    if (!ds.aes || !ds.aes->usable())
        return -1;
    const uint8_t *const salt = salt_verifier;
    if (aes_begin(ds.aes->state(), strength, reinterpret_cast<const uint8_t *>(password),
                  std::strlen(password), salt, salt + aes_salt_length(strength)) != 0)
        return -1;
    // The code ends the data: the decoder sees the bytes before it.
    ds.csize -= AES_CODE_LEN;
    ds.aes->start_member(ds.csize);
    ds.in = ds.aes.get();
    ds.check_crc = ds.info->aes_version == 1;
    return 0;
#else
    (void)ds;
    (void)password;
    (void)salt_verifier;
    return -1;
#endif
}

void end_cipher(decode_state &ds)
{
    ds.in = ds.input.get();
    ds.check_crc = true;
#if QELVO_HAVE_NETTLE
    if (ds.aes)
        ds.aes->drop();
#endif
}

namespace {

// The bytes in front of the member's data that a password is tried on:
// the traditional cipher's 12-byte header, or the AES format's salt and
// verifier.
struct crypt_header {
    uint8_t bytes[AES_SALT_MAX + AES_VERIFIER_LEN > RAND_HEAD_LEN ? AES_SALT_MAX + AES_VERIFIER_LEN
                                                                    : RAND_HEAD_LEN];
    bool aes;

    // Read undecrypted; a member shorter than the header reads 0xFF for
    // the missing bytes and nothing beyond its own data.
    explicit crypt_header(decode_state &ds) : aes(ds.info->aes_strength != 0)
    {
        end_cipher(ds);
        const int n = aes ? aes_salt_length(static_cast<int>(ds.info->aes_strength)) +
                                AES_VERIFIER_LEN
                          : RAND_HEAD_LEN;
        for (int i = 0; i < n; ++i) {
            int b = fetch_byte(ds);
            bytes[i] = b < 0 ? 0xFF : static_cast<uint8_t>(b);
        }
    }
    ~crypt_header() { wipe(bytes, sizeof bytes); }

    bool fits(decode_state &ds, const char *password) const
    {
        return (aes ? aes_testp(ds, password, bytes) : testp(ds, password, bytes)) == 0;
    }
};

}  // namespace

int decrypt_with(decode_state &ds, const char *password)
{
    const crypt_header h(ds);
    return h.fits(ds, password) ? 0 : 1;
}

char *getp(const char *prompt, char *buffer, int size)
{
    set_exit_hook();
    // Echo goes off before the prompt shows and stays off over a repeat, so
    // nothing typed after a prompt is ever displayed.
    const bool ok = tty_raw();
    const char *again = "";
    for (;;) {
        errorf("%s%s", again, prompt);
        std::fflush(stderr);
        int n = 0;
        int c = -1;
        if (ok) {
            do {
                c = read_key();
                if (c < 0)
                    break;
                if (c == '\r')
                    c = '\n';
                if (n < size)
                    buffer[n++] = static_cast<char>(c);
            } while (c != '\n');
        }
        errputs("\n");
        std::fflush(stderr);
        if (c < 0) {
            // No terminal, or it went away: an empty line, which skips the
            // member instead of waiting for keys that cannot come.
            buffer[0] = '\0';
            break;
        }
        if (n > 0 && buffer[n - 1] == '\n') {
            buffer[n - 1] = '\0';
            break;
        }
        again = "(line too long--try again)\n";
    }
    restore_tty();
    return buffer;
}

namespace {

int find_password(decode_state &ds, const char *zipfile_name);

}  // namespace

int decrypt(decode_state &ds, const char *zipfile_name)
{
    const int r = find_password(ds, zipfile_name);
    ds.talk->key_fits = r == 0;
    return r;
}

namespace {

int find_password(decode_state &ds, const char *zipfile_name)
{
    dialogue &talk = *ds.talk;
    const crypt_header h(ds);

    // A password from a descriptor is read once and kept for the run; it is
    // the only one tried, and a member it does not open is skipped as after
    // a wrong answer at the prompt.
    if (talk.password_fd >= 0) {
        talk.newzip = 0;
        if (!talk.password_read) {
            talk.password_read = 1;
            drop_key(talk);
            talk.key = read_password_line(talk.password_fd);
        }
        return talk.key && h.fits(ds, talk.key) ? 0 : 1;
    }

    if (talk.newzip) {
        talk.newzip = 0;
        drop_key(talk);
    }
    char *&key = talk.key;
    if (key) {
        if (h.fits(ds, key))
            return 0;
        if (talk.nopwd)
            return 1;
    } else {
        key = secret_store().key;
    }

    static const char fmt[] = "[%s] %s password: ";
    // The prompt names the member as every other message does.
    const std::string zipname = shown(zipfile_name), name = shown(ds.name);
    size_t len = zipname.size() + name.size() + sizeof fmt;
    char *m = static_cast<char *>(std::malloc(len));
    const char *prompt = "Enter password: ";
    if (m) {
        std::snprintf(m, len, fmt, zipname.c_str(), name.c_str());
        prompt = m;
    }
    int r = 1;
    for (int tries = 0; tries < 3; ++tries) {
        getp(prompt, key, PWLEN + 1);
        if (h.fits(ds, key)) {
            r = 0;
            break;
        }
        if (key[0] == '\0') {
            talk.nopwd = 1;
            break;
        }
        prompt = "password incorrect--reenter: ";
    }
    std::free(m);
    return r;
}

}  // namespace
