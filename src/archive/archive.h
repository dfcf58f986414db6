// The archive layer: the zipfile being read, its records and header
// readers, and the extraction pass over its members.
#pragma once

#include <cstdio>

#include "qelvo.h"
#include "archive/block_reader.h"
#include "decode/decode.h"

// The zipfile being read: its name and descriptor, its end record, the bytes
// in front of the archive that every stored offset is off by, and the
// reader of its central directory.  Owned by the visit of one zipfile.
struct zipfile {
    const char *name = nullptr;
    int fd = -1;
    long ziplen = 0;
    ecdir_rec ecrec{};
    long extra_bytes = 0;
    long real_ecrec_offset = 0, expect_ecrec_offset = 0;
    block_reader central;
};

// ---------------------------------------------------------------- records

extern const char local_hdr_sig[5], central_hdr_sig[5], end_central_sig[5];

extern cdir_file_hdr crec;
extern member_info info[DIR_BLOCK];
extern member_info *pInfo;
extern char filename[NAMEBUFSIZ];
extern uint8_t *extra_field;

extern host_status statbuf;

// A test's own step between two members of an extraction pass (a fuzz
// target renames the run's directories and plants links in their place);
// null in the program.
extern void (*between_members)();

extern const char EndSigMsg[], CentSigMsg[], SeekMsg[], ReportMsg[];

// ---------------------------------------------------------------- readers

enum { SKIP = 0, DISPLAY = 1, FILENAME = 2, EXTRA_FIELD = 3 };

int open_input_file(zipfile &zf);
// The zipfile offset corrected by its extra bytes: 0, ST_BADERR or ST_EOF.
int seek_zipfile(const zipfile &zf, block_reader &in, long offset);
int do_string(const options &opt, block_reader &in, unsigned len, int mode);
int get_cdir_file_hdr(block_reader &in);
// Finds the end record within max_search bytes of the end of the file and
// reads it into ecrec; the reader is left after it.
int find_end_central_dir(const options &opt, zipfile &zf, long max_search);
int process_cdir_file_hdr(const options &opt, block_reader &in);
int process_local_file_hdr(decode_state &ds);

// ---------------------------------------------------------------- one zipfile

int do_seekable(const options &opt, const char *name, int retry, decode_state &ds);

// ---------------------------------------------------------------- the extraction pass

class member_pipeline;
int extract_or_test_files(const options &opt, zipfile &zf, decode_state &ds);
// Keeps the central header's facts of a selected member in *pInfo: 1 when
// it is to be visited, 0 when it is skipped, -1 when the pipeline stopped
// the pass before its question could be asked.
int store_info(const options &opt, dialogue &talk, member_pipeline *pipe = nullptr);
// A member's whole visit after its headers: the output opened, the member
// decoded and checked, the output finished.
int extract_or_test_member(const options &opt, decode_state &ds);
// The parts of it: start_member prints the member's line and opens its
// output (decode is false when nothing is to be decoded: the result then
// says why); decode_member decodes and checks it, with every message,
// and leaves the output file open.
int start_member(const options &opt, decode_state &ds, bool &decode, bool replace = true);
// start_member's result when replace is false and the output's name is taken.
constexpr int START_NAME_TAKEN = -1;
int decode_member(const options &opt, decode_state &ds);
// decode_member, then the output file finished (or, when the user chose to
// stop at a failed write, closed as it is).
int decode_and_close(const options &opt, decode_state &ds);

// ---------------------------------------------------------------- output files

// The descriptor of the member's output file, -1 when none is open.
extern int outfile;
// 0 when created, 1 (said) when it cannot be; 2 (silent) when replace is
// false and the name is taken.
int open_outfile(bool replace = true);
// Makes the member's output where nothing is at its name yet: true when
// made (open_outfile then takes it), false when something is there or it
// cannot be made that way (nothing changed).
bool create_new_outfile();
// 1 when the entry at name is as new as the time given (DOS date and time), 0
// when older, -1 when there is none.
int check_for_newer(const char *name, unsigned ddate, unsigned dtime);
