// What every layer shares: status codes, sizes, the ZIP records, the
// per-member record, the options of the run and the helpers for fields and
// messages (qelvo.cpp).  Each layer has its own headers beside its files:
// cli/cli.h, listing/listing.h, archive/archive.h, decode/decode.h and
// host/msdos.h (with host/host.h and host/match.h).  Each layer uses only
// those below it: the command line the listings, the archive layer, the
// decoders and the host; the listings the archive layer, the decoders and
// the host; the archive layer the decoders and the host; the decoders and
// the host nothing but this header (tests/include_layers.py checks the
// includes).  This header includes none of them: the decoding layer must
// not reach the system through it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>


// ---------------------------------------------------------------- statuses

enum {
    ST_OK = 0,
    ST_WARN = 1,
    ST_ERR = 2,
    ST_BADERR = 3,
    ST_MEM = 4,
    ST_MEMLOW = 5,
    ST_NOZIP = 9,
    ST_PARAM = 10,
    ST_FIND = 11,
    ST_DISK = 50,
    ST_EOF = 51,
    ST_DIR = 76,
};

// Results of mapname and checkdir (not exit statuses).
enum {
    MAP_OK = 0,
    MAP_TRUNC = 1,
    MAP_SKIP = 2,
    MAP_ERR = 3,
    MAP_TOOLONG = 4,
    // A directory to be made where a member still being written is to
    // have its file: nothing of the name was made, and it is mapped again
    // once that member is finished.
    MAP_BUSY = 5,
    MAP_NOMEM = 10,
    MAP_DIR_MADE = 77,
    MAP_LABEL_SKIP = 78,
    MAP_BADFUNC = 99,
};

// checkdir function codes.
enum {
    DIR_SET_ROOT = 0,
    DIR_START = 1,
    DIR_ADD_DIR = 2,
    DIR_ADD_NAME = 3,
    DIR_TAKE_PATH = 4,
    DIR_FINISH = 5,
};

// ---------------------------------------------------------------- sizes

constexpr int INBUFSIZ = 2048;          // one aligned block of the zipfile
constexpr unsigned OUTBUFSIZ = 65536;   // output buffer (plus one byte)
constexpr unsigned WSIZE = 32768;       // a decoder's piece of output
constexpr int FILNAMSIZ = 81;           // 80 characters and a terminating zero
// With -K a name is kept whole: a stored name is at most 65535 bytes (its
// length is a 16-bit field), and an output path, root included, at most
// KEPT_PATH_MAX bytes, Linux's PATH_MAX less its terminating zero.
constexpr int NAMEBUFSIZ = 65535 + 1;
constexpr int KEPT_PATH_MAX = 4095;
constexpr int KEPT_NAME_MAX = 255;      // one component, Linux's NAME_MAX
constexpr int KEPT_LINK_MAX = 4095;     // a link's target, Linux's PATH_MAX less the zero
constexpr int DIR_BLOCK = 64;           // members gathered per central block
constexpr int ANSWERSIZ = 10;           // console answers: 8 characters, newline, zero

// Fixed parts after the 4 signature bytes.
constexpr int ECREC_SIZE = 18;
constexpr int CREC_SIZE = 42;
constexpr int LREC_SIZE = 26;

// ---------------------------------------------------------------- records

struct ecdir_rec {
    uint16_t this_disk;
    uint16_t cdir_start_disk;
    uint16_t entries_this_disk;
    uint16_t total_entries;
    uint32_t cdir_size;
    uint32_t cdir_offset;
    uint16_t comment_length;
};

struct local_file_hdr {
    uint8_t version_needed[2];
    uint16_t flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc32;
    // As the member's own: the ZIP64 field's values where the header's
    // stand in for them.
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint16_t name_length;
    uint16_t extra_length;
};

// What a pass keeps of a member's central entry while it visits the member.
struct member_info {
    uint64_t local_offset;      // as the central entry gives it, before extra_bytes
    uint64_t central_csize;
    uint32_t central_crc;
    uint64_t central_ucsize;    // the declared size that binds the member's output
    int host_system;            // 0..11, 12 for anything above
    unsigned attribute_byte;    // DOS attributes to give the extracted file
    unsigned is_encrypted : 1;
    unsigned has_descriptor : 1;
    unsigned zip_says_text : 1;
    unsigned convert_text : 1;
    unsigned lowercase_name : 1;
    unsigned is_volume_label : 1;
    // The central-directory name as mapped for the listings and patterns:
    // the member is extracted, tested and reported under it, whatever its
    // local header says.
    std::string name;
    unsigned has_unix_mode : 1; // -K and a Unix-made member: unix_mode applies
    unsigned unix_mode;         // permission bits (0777 at most) for -K
    // -K: a Unix-made member with a link mode, made a symbolic link; a
    // DOS or Windows entry without data that its attributes call a
    // directory; the true UTC time from the extra field, when there is one.
    unsigned is_link : 1;
    unsigned is_attr_dir : 1;
    unsigned has_true_time : 1;
    int64_t true_sec;
    long true_nsec;
    unsigned dos_date, dos_time;    // the central header's, for a directory's time
    // A member of the AES format (method 99): its 0x9901 field's version
    // (1: AE-1, 2: AE-2), key strength (1..3) and real method, 0 for any
    // other member; aes_fault says what is wrong with a field that cannot
    // be used.
    unsigned aes_version, aes_strength, aes_method;
    int aes_fault;
};

// ---------------------------------------------------------------- options

// The options of the run: filled by the option parsing, read-only after it,
// and passed by reference to whatever follows them.  The answers that change
// during a run (the replace question's "A" and "N", the password) are the
// dialogue's, which starts from overwrite_all, overwrite_none and force_flag.
struct options {
    int aflag = 0, cflag = 0, fflag = 0, hflag = 0, jflag = 0;
    int lflag = -1;             // the listing format; -1 until an option sets it
    int overwrite_none = 0, overwrite_all = 0, force_flag = 0;
    int qflag = 0, sflag = 0, volflag = 0, tflag = 0, uflag = 0, U_flag = 0;
    int vflag = 0, V_flag = 0, zflag = 0;
    int K_flag = 0;             // -K: names kept as stored, Linux limits, Unix modes
    int tesquil_mode = 0, extract_flag = 0;
    // Threads that decode members: 1 decodes each in turn on the driver.
    int threads = 1;
    // Threads that decode one large member alone in flight, in chunks.
    int chunk_threads = 1;
    int dflag = 0;
    char *wildzipfn = nullptr;
    int process_all_files = 0;
    char **pfnames;             // the include patterns, null-terminated
    char **pxnames;             // the exclude patterns, null-terminated
    int filespecs = 0, xfilespecs = 0;

    options();
};

extern char *fnames[2];

// Where the messages below go instead of standard output and standard
// error while the driver holds its messages (the decoding layer's
// hold_messages gives its sink here); null sends them straight out.
class text_sink {
public:
    virtual ~text_sink() = default;
    virtual void out(const char *text) = 0;     // standard output
    virtual void err(const char *text) = 0;     // standard error, standard output flushed first
};
void hold_text(text_sink *sink);

// Messages for standard error.  Standard output is flushed first, so that a
// log of both streams reads in the order the program wrote them.
int errorf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int errputs(const char *text);
// Text for standard output from the extraction pass ("creating:" lines).
int outputf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text from the archive or the command line as it may go to a terminal:
// every control byte (0x00-0x1F, 0x7F) becomes '^' and the byte with bit 6
// flipped ("^[" for ESC, "^?" for DEL), so that no stored name can move the
// cursor, rewrite what was printed or send the terminal a command.  Bytes
// 0x80-0xFF stay as they are: they are characters of the DOS code page or
// of UTF-8.  The result is the caller's own, so one message may show
// several names:  errorf("%s: %s\n", shown(zf.name).c_str(), shown(filename).c_str());
std::string shown(const char *text);
inline bool is_control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

uint16_t makeword(const uint8_t *p);
uint32_t makelong(const uint8_t *p);
int zstrnicmp(const char *s1, const char *s2, int n);
// At the end of the run: status, or ST_DISK (with the message) when
// anything written to standard output was lost.
int check_stdout(int status);
int read_answer_line(char *buf, int max);   // 0 at end of input, else 1
