// The archive layer: the zipfile being read, its records and header
// readers, and the extraction pass over its members.
#pragma once

#include <cstdio>

#include "qelvo.h"
#include <string>
#include <vector>

#include "archive/block_reader.h"
#include "archive/entry.h"
#include "decode/decode.h"
#include "host/host.h"

class output_file;

// The zipfile being read: its name and descriptor, its end record, the bytes
// in front of the archive that every stored offset is off by, and the
// reader of its central directory.  Owned by the visit of one zipfile.
struct zipfile {
    const char *name = nullptr;
    int fd = -1;
    long ziplen = 0;
    ecdir_rec ecrec{};          // the 32-bit end record as stored
    // The central directory as the archive describes it: the end record's
    // values, or the ZIP64 end record's where the archive has one.
    uint32_t this_disk = 0, cdir_start_disk = 0;
    uint64_t entries_this_disk = 0, total_entries = 0;
    uint64_t cdir_size = 0, cdir_offset = 0;
    bool zip64 = false;         // a ZIP64 end record and its locator are there
    // Why the ZIP64 end record cannot be used (null when it can): the
    // archive is damaged beyond the 32-bit record's repairs.
    const char *zip64_fault = nullptr;
    long extra_bytes = 0;
    long real_ecrec_offset = 0, expect_ecrec_offset = 0;
    block_reader central;
};

// ---------------------------------------------------------------- records

extern const char local_hdr_sig[5], central_hdr_sig[5], end_central_sig[5];


// A test's own step between two members of an extraction pass (a fuzz
// target renames the run's directories and plants links in their place);
// null in the program.
extern void (*between_members)();

extern const char EndSigMsg[], CentSigMsg[], SeekMsg[], ReportMsg[];

// ---------------------------------------------------------------- readers

enum { SKIP = 0, DISPLAY = 1 };

int open_input_file(zipfile &zf);
// The zipfile offset corrected by its extra bytes: 0, ST_BADERR or ST_EOF.
int seek_zipfile(const zipfile &zf, block_reader &in, long offset);
// A comment (or any run of bytes) skipped or shown.
int do_string(const options &opt, block_reader &in, unsigned len, int mode);
// The central name into e.name as the listings show it (cut to 80
// characters without -K, lower-cased by e.lowercase_name, a label's 8.3
// dot dropped): ST_OK, ST_WARN when cut, ST_EOF.  A length of 0 leaves
// e.name as it was.
int read_name(const options &opt, block_reader &in, unsigned len, zip_entry &e);
// An extra field's bytes: ST_OK (what the file holds of them, the rest
// zeros) or ST_EOF when not one is there.
int read_extra(block_reader &in, unsigned len, std::vector<uint8_t> &extra);
// Finds the end record within max_search bytes of the end of the file and
// reads it into ecrec; the reader is left after it.
int find_end_central_dir(const options &opt, zipfile &zf, long max_search);
int process_local_file_hdr(decode_state &ds);
// After the local extra field: sizes that stand in for its ZIP64 field's.
void resolve_local_sizes(decode_state &ds, const std::vector<uint8_t> &extra);

// ---------------------------------------------------------------- one zipfile

// The passes over a zipfile that list it rather than extract or test it:
// the listing layer's, which sits above this one and hands them down.
struct zipfile_listings {
    int (*tesquil_end_central)(const options &opt, zipfile &zf);   // Tesquil: the end record
    int (*tesquil)(const options &opt, zipfile &zf);               // Tesquil: the entries
    int (*list_files)(const options &opt, zipfile &zf);            // -l and -v
};

int do_seekable(const options &opt, const char *name, int retry, decode_state &ds,
                const zipfile_listings &listings);

// ---------------------------------------------------------------- the extraction pass

class member_pipeline;
// The run's signal handler: ends the process, but for an interrupt,
// termination or hang-up that comes while an output file is being created:
// that one is raised again after.
void handler(int sig);
// Gives the decoding layer this system's writes and secret memory; the run
// does so first, and make_decode_state too.
void give_decode_system();
// A decode state whose byte source reads the zipfile in blocks; null when
// there is no memory for it.
std::unique_ptr<decode_state> make_decode_state(message_sink &sink, dialogue &answers);
// The block reader a state of make_decode_state reads through.
inline block_reader &member_input(decode_state &ds)
{
    return static_cast<block_reader &>(*ds.input);
}

int extract_or_test_files(const options &opt, zipfile &zf, decode_state &ds);
// Keeps the central entry's facts of a selected member in m: 1 when it is
// to be visited, 0 when it is skipped, -1 when the pipeline stopped the
// pass before its question could be asked.
int store_info(const options &opt, dialogue &talk, const zip_entry &e, member_info &m,
               member_pipeline *pipe = nullptr);
// A member's whole visit after its headers: the output opened, the member
// decoded and checked, the output finished.
int extract_or_test_member(const options &opt, decode_state &ds);
// The parts of it: start_member prints the member's line and opens its
// output (decode is false when nothing is to be decoded: the result then
// says why); decode_member (in the decoding layer) decodes and checks it,
// with every message, and leaves the output file open.
int start_member(const options &opt, decode_state &ds, output_file &out, bool &decode,
                 bool replace = true, bool announce = true);
// The member's line ("testing:", "inflating:"), which start_member prints
// unless told not to: an encrypted member decoded ahead is announced once
// its password is found to open it.
void announce_member(const options &opt, decode_state &ds);
// start_member's result when replace is false and the output's name is taken.
constexpr int START_NAME_TAKEN = -1;
// decode_member, then the output file finished (or, when the user chose to
// stop at a failed write, closed as it is).
int decode_and_close(const options &opt, decode_state &ds, output_file &out);

// ---------------------------------------------------------------- output files

// The member's output file at path into out (which stays when it holds one
// already): 0 when created, 1 (said) when it cannot be; 2 (silent) when
// replace is false and the name is taken.
int open_outfile(const char *path, output_file &out, bool replace = true);
// Makes the member's output where nothing is at its name yet: true when
// made (into out, which open_outfile then takes), false when something is
// there or it cannot be made that way (nothing changed).
bool create_new_outfile(const char *path, output_file &out);
// 1 when the entry at name is as new as the time given (DOS date and time), 0
// when older, -1 when there is none.
int check_for_newer(const char *name, unsigned ddate, unsigned dtime);
// The same test against the member's true time under -K, when it has one.
int check_for_newer(const char *name, const member_info &member, unsigned ddate, unsigned dtime);
