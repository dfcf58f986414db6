// Shared declarations of the whole program: status codes, the ZIP records,
// the per-member record, the run-wide globals and the routines that one
// module calls in another.  Each global is defined in the module that owns it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/host.h"

struct block_reader;
struct zipfile;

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
constexpr unsigned WSIZE = 32768;       // the shared work area
constexpr int FILNAMSIZ = 81;           // 80 characters and a terminating zero
// With -K a name is kept whole: a stored name is at most 65535 bytes (its
// length is a 16-bit field), and an output path, root included, at most
// KEPT_PATH_MAX bytes, Linux's PATH_MAX less its terminating zero.
constexpr int NAMEBUFSIZ = 65535 + 1;
constexpr int KEPT_PATH_MAX = 4095;
constexpr int KEPT_NAME_MAX = 255;      // one component, Linux's NAME_MAX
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

struct cdir_file_hdr {
    uint8_t version_made_by[2];     // [0] version, [1] host system
    uint8_t version_needed[2];
    uint16_t flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc32;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint16_t name_length;
    uint16_t extra_length;
    uint16_t comment_length;
    uint16_t disk_start;
    uint16_t internal_attr;
    uint32_t external_attr;
    uint32_t local_header_offset;
};

struct local_file_hdr {
    uint8_t version_needed[2];
    uint16_t flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc32;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint16_t name_length;
    uint16_t extra_length;
};

struct member_info {
    int32_t local_offset;       // as the central header gives it, before extra_bytes
    uint32_t central_csize;
    uint32_t central_crc;
    uint32_t central_ucsize;    // the declared size that binds the member's output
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
};

// ---------------------------------------------------------------- the work area

// 32 KB shared by the decoders, one member at a time; each method sees it
// through its own view.
union work_area {
    uint8_t slide[WSIZE];
    struct {
        int16_t prefix_of[8192];
        uint8_t suffix_of[8192];
        uint8_t stack[8192];
    } shrink;
    struct {
        uint8_t window[16384];
        uint8_t followers[256][64];
    } reduce;
};
static_assert(sizeof(work_area) == WSIZE);

// ---------------------------------------------------------------- qelvo (entry, driver, zipfile)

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
    int dflag = 0;
    char *wildzipfn = nullptr;
    int process_all_files = 0;
    char **pfnames;             // the include patterns, null-terminated
    char **pxnames;             // the exclude patterns, null-terminated
    int filespecs = 0, xfilespecs = 0;

    options();
};

extern char *fnames[2];

extern const char local_hdr_sig[5], central_hdr_sig[5], end_central_sig[5];

extern cdir_file_hdr crec;
extern local_file_hdr lrec;

extern host_status statbuf;

extern const char EndSigMsg[], CentSigMsg[], SeekMsg[], ReportMsg[];

int qelvo_main(int argc, char **argv);
int qv_opts(options &opt, int *pargc, char ***pargv);
int split_words(options &opt, char **w, int n);     // the words after the zipfile name
int usage(const options &opt, int error);
struct decode_state;
int process_zipfiles(const options &opt, decode_state &ds);
int do_seekable(const options &opt, const char *name, int retry, decode_state &ds);

// ---------------------------------------------------------------- envargs

void envargs(int *pargc, char ***pargv, const char *name);
int count_args(const char *s);
[[noreturn]] void mem_err();

// ---------------------------------------------------------------- match, do_wild

int match(const char *string, const char *pattern, int ignore_case);
int recmatch(const char *pattern, const char *string, int ignore_case);
char *do_wild(const char *zipspec);

// ---------------------------------------------------------------- file_io: archive input

extern char filename[NAMEBUFSIZ];
extern uint8_t *extra_field;

// Messages for standard error.  Standard output is flushed first, so that a
// log of both streams reads in the order the program wrote them.
int errorf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int errputs(const char *text);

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
[[noreturn]] void handler(int sig);

enum { SKIP = 0, DISPLAY = 1, FILENAME = 2, EXTRA_FIELD = 3 };

// ---------------------------------------------------------------- file_io: output stream, timestamps

extern FILE *outfile;
constexpr uint64_t OUT_UNBOUNDED = ~uint64_t{0};     // no declared size binds the output
extern const uint32_t crc_32_tab[256];
// At the end of the run: status, or ST_DISK (with the message) when
// anything written to standard output was lost.
int check_stdout(int status);
int open_outfile();
long dos_to_unix_time(unsigned ddate, unsigned dtime);
// 1 when the entry at name is as new as the time given (DOS date and time), 0
// when older, -1 when there is none.
int check_for_newer(const char *name, unsigned ddate, unsigned dtime);
int read_answer_line(char *buf, int max);   // 0 at end of input, else 1

// ---------------------------------------------------------------- extract

extern member_info info[DIR_BLOCK];
extern member_info *pInfo;

// ---------------------------------------------------------------- decoders

struct huft_entry {
    uint8_t exop;
    uint8_t bits;
    union {
        uint16_t base;      // value entries
        huft_entry *next;   // link entries: entry 0 of the sub-table
    };
};

extern const uint16_t mask_bits[17];

// Builds the lookup tables of a prefix code; each table entry allocated is
// counted in *hufts unless it is null.
int huft_build(const unsigned *lengths, unsigned count, unsigned simple,
               const uint16_t *bases, const uint16_t *extras,
               huft_entry **root, int *root_bits, uint32_t *hufts);
int huft_free(huft_entry *root);

// ---------------------------------------------------------------- crypt

char *getp(const char *prompt, char *buffer, int size);
// Gives the terminal its modes back and wipes the password and the keys;
// safe inside a signal handler.
void crypt_cleanup();

// ---------------------------------------------------------------- listings (tesquil module)

extern char unkn[16];     // the name shown for an unknown method

int list_files(const options &opt, zipfile &zf);
int ratio(uint32_t uc, uint32_t c);
void fnprint(const char *name);
int tq_opts(options &opt, int *pargc, char ***pargv);
int tq_end_central(const options &opt, zipfile &zf);
int tesquil(const options &opt, zipfile &zf);
int tq_short(const options &opt, block_reader &in);
int tq_long(const options &opt, block_reader &in);
const char *tq_time(const options &opt, unsigned date, unsigned time);
uint32_t SizeOfEAs(const uint8_t *extra);

// ---------------------------------------------------------------- msdos host layer

extern int created_dir;         // a directory was made for the current member
extern int renamed_fullpath;    // the typed name does not start at the extraction root
extern int nLabelDrive;         // drive (1 = A) of the volume label being set
extern int doserrno;            // MS-DOS error code of the last create or close

int mapname(const options &opt, int user_named);
int mapattr(const options &opt);
int checkdir(const options &opt, char *pathcomp, int function);
extern int create_dirs;         // the member being mapped may create directories
// The output file of a member, always a new regular file: whatever entry
// is at path is removed first (a directory stays, and the call fails), and
// no directory after the extraction root is reached through a link.  Null
// when it cannot be made.
FILE *create_output_file(const char *path);
int close_outfile();
void close_partial_outfile();       // a member stopped: keep what was written
void discard_partial_output();      // remove the file being written; signal-safe
int set_handle_attributes(int handle, unsigned attributes);
int dateformat();
int isfloppy(int drive);
void _dos_getdrive(unsigned *out);
int _dos_setftime(int handle, unsigned ddate, unsigned dtime);
int _dos_setfileattr(const char *path, unsigned attributes);
int _dos_creat(const char *path, unsigned attributes, int *out);
int _dos_close(int handle);
int volumelabel(int drive, const char *name);
