// Shared declarations of the whole program: status codes, the ZIP records,
// the per-member record, the run-wide globals and the routines that one
// module calls in another.  Each global is defined in the module that owns it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host.h"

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
    int host_system;            // 0..11, 12 for anything above
    unsigned attribute_byte;    // DOS attributes to give the extracted file
    unsigned is_encrypted : 1;
    unsigned has_descriptor : 1;
    unsigned zip_says_text : 1;
    unsigned convert_text : 1;
    unsigned lowercase_name : 1;
    unsigned is_volume_label : 1;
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
extern work_area area;

// ---------------------------------------------------------------- qelvo (entry, driver, zipfile)

extern int aflag, cflag, fflag, hflag, jflag, lflag;
extern int overwrite_none, overwrite_all, force_flag;
extern int qflag, sflag, volflag, tflag, uflag, U_flag, vflag, V_flag, zflag;
extern int tesquil_mode, extract_flag, create_dirs;
extern char *wildzipfn;
extern int process_all_files;
extern char **pfnames, **pxnames;
extern int filespecs, xfilespecs;
extern char *fnames[2];

extern uint8_t *inbuf;      // INBUFSIZ + 4 bytes
extern uint8_t *hold;       // inbuf + INBUFSIZ
extern uint8_t *outbuf;     // OUTBUFSIZ + 1 bytes
extern uint8_t *outbuf2;    // 2 * OUTBUFSIZ bytes, or null until unshrink needs it

extern char *zipfn;
extern char local_hdr_sig[5], central_hdr_sig[5], end_central_sig[5];
extern char sig[5];

extern ecdir_rec ecrec;
extern cdir_file_hdr crec;
extern local_file_hdr lrec;

extern long ziplen, real_ecrec_offset, expect_ecrec_offset;
extern host_status statbuf;

extern const char EndSigMsg[], CentSigMsg[], SeekMsg[], ReportMsg[];

int qelvo_main(int argc, char **argv);
int qv_opts(int *pargc, char ***pargv);
int split_words(char **w, int n);     // the words after the zipfile name
extern int dflag;
int usage(int error);
int process_zipfiles();
int do_seekable(int retry);
int find_end_central_dir(long max_search);
int qv_end_central();
int get_cdir_file_hdr();
int process_cdir_file_hdr();
int process_local_file_hdr();

// ---------------------------------------------------------------- envargs

void envargs(int *pargc, char ***pargv, const char *name);
int count_args(const char *s);
[[noreturn]] void mem_err();

// ---------------------------------------------------------------- match, do_wild

int match(const char *string, const char *pattern, int ignore_case);
int recmatch(const char *pattern, const char *string, int ignore_case);
char *do_wild(const char *zipspec);

// ---------------------------------------------------------------- file_io: archive input

extern int zipfd;
extern uint8_t *inptr;
extern int incnt;
extern long cur_zipfile_bufstart;
extern int inbuf_decrypted;     // the buffer holds bytes decrypted in place
extern long extra_bytes;
extern long csize;          // compressed bytes of the member not yet taken; goes below 0
extern long ucsize;         // uncompressed size from the local header
extern char filename[FILNAMSIZ];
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
// several names:  errorf("%s: %s\n", shown(zipfn).c_str(), shown(filename).c_str());
std::string shown(const char *text);
inline bool is_control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

uint16_t makeword(const uint8_t *p);
uint32_t makelong(const uint8_t *p);
int open_input_file();
int readbuf(char *buf, unsigned size);
int readbyte();
// Reads a signature into sig: -1 on a read error, else the count read.  A
// signature cut short by the end of the file never matches, whatever an
// earlier read left in sig.
int read_sig();
int seek_zipfile(long offset);      // 0, ST_BADERR or ST_EOF
int seek_file_offset(long request); // a file offset, no correction: 0 or ST_EOF
int do_string(unsigned len, int mode);
int zstrnicmp(const char *s1, const char *s2, int n);
[[noreturn]] void handler(int sig);

enum { SKIP = 0, DISPLAY = 1, FILENAME = 2, EXTRA_FIELD = 3 };

// Next compressed byte of the current member, or -1 once its data is used
// up; csize counts every call, also those past the end.
inline int fetch_byte()
{
    if (csize-- <= 0)
        return -1;
    if (--incnt >= 0)
        return *inptr++;
    return readbyte();
}

// ---------------------------------------------------------------- file_io: output stream, timestamps

extern FILE *outfile;
extern uint8_t *outptr;
extern unsigned outcnt;
extern uint32_t crc32val;
extern int newfile;
extern int disk_full;
extern const uint32_t crc_32_tab[256];

int flush(const uint8_t *rawbuf, unsigned size, int in_outbuf);
int disk_error();
// A write to standard output failed: the run ends with ST_DISK, with a
// message unless the pipe lost its reader.
[[noreturn]] void stdout_failed();
// At the end of the run: status, or ST_DISK (with the message) when
// anything written to standard output was lost.
int check_stdout(int status);
int open_outfile();
long dos_to_unix_time(unsigned ddate, unsigned dtime);
int check_for_newer(const char *name);
int read_answer_line(char *buf, int max);   // 0 at end of input, else 1

// ---------------------------------------------------------------- extract

extern member_info info[DIR_BLOCK];
extern member_info *pInfo;
extern char answerbuf[ANSWERSIZ];

int extract_or_test_files();
int store_info();
int extract_or_test_member();

// ---------------------------------------------------------------- decoders

struct huft_entry {
    uint8_t exop;
    uint8_t bits;
    union {
        uint16_t base;      // value entries
        huft_entry *next;   // link entries: entry 0 of the sub-table
    };
};

extern uint32_t hufts;
extern const uint16_t mask_bits[17];
extern uint32_t bitbuf;
extern int bits_left;
extern uint8_t zipeof;
extern long used_csize;

int huft_build(const unsigned *lengths, unsigned count, unsigned simple,
               const uint16_t *bases, const uint16_t *extras,
               huft_entry **root, int *root_bits);
int huft_free(huft_entry *root);

// Reduce and shrink take n (1..13) bits at a time, least significant first.
// The steps work on a bit buffer, its count of valid bits and its end flag:
// read_bits runs them on the globals, the decoders' loops on local copies.
inline unsigned take_bits(uint32_t &buf, int &left, uint8_t &eof, int n)
{
    if (n > left) {
        eof = 1;
        while (left <= 24) {
            int c = fetch_byte();
            if (c < 0)
                break;
            // Bits taken past a stopped refill were zeros and left the
            // buffer empty; a byte that still comes (after a failed read)
            // starts it afresh.
            if (left < 0)
                left = 0;
            buf |= static_cast<uint32_t>(c) << left;
            left += 8;
            eof = 0;
        }
    }
    unsigned x = buf & mask_bits[n];
    buf >>= n;
    left -= n;
    return x;
}

inline unsigned read_bits(int n)
{
    return take_bits(bitbuf, bits_left, zipeof, n);
}

int inflate();
int inflate_free();
int explode();
void unreduce();
int unshrink();

// ---------------------------------------------------------------- crypt

extern int newzip;
// The password last typed (80 characters + zero), or null.  It is kept in
// memory that core dumps leave out; a buffer handed in from malloc is
// released with free as before.
extern char *key;

void init_keys(const char *password);
void update_keys(int c);
int decrypt_byte();
int testp(const uint8_t *header);   // 0 when key fits the 12 header bytes, else -1
char *getp(const char *prompt, char *buffer, int size);
int decrypt();
// Gives the terminal its modes back and wipes the password and the keys;
// safe inside a signal handler.
void crypt_cleanup();

// ---------------------------------------------------------------- listings (tesquil module)

extern char unkn[16];     // the name shown for an unknown method

int list_files();
int ratio(uint32_t uc, uint32_t c);
void fnprint(const char *name);
int tq_opts(int *pargc, char ***pargv);
int tq_end_central();
int tesquil();
int tq_short();
int tq_long();
const char *tq_time(unsigned date, unsigned time);
uint32_t SizeOfEAs(const uint8_t *extra);

// ---------------------------------------------------------------- msdos host layer

extern int created_dir;         // a directory was made for the current member
extern int renamed_fullpath;    // the typed name does not start at the extraction root
extern int nLabelDrive;         // drive (1 = A) of the volume label being set
extern int doserrno;            // MS-DOS error code of the last create or close

int mapname(int user_named);
int mapattr();
int checkdir(char *pathcomp, int function);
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
