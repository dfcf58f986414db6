// The host layer's names, paths and output files, in the terms of the
// MS-DOS services the program was written against.
#pragma once

#include <cstdio>

#include "qelvo.h"
#include "host/host.h"

char *do_wild(const char *zipspec);

// A DOS date and time, local time, in seconds since 1970 (UTC).
long dos_to_unix_time(unsigned ddate, unsigned dtime);

extern int created_dir;         // a directory was made for the current member
extern int renamed_fullpath;    // the typed name does not start at the extraction root
extern int nLabelDrive;         // drive (1 = A) of the volume label being set

// Maps the name in name (a NAMEBUFSIZ buffer: the member's name, or the
// one typed at the rename question when user_named) to the member's output
// path, which replaces it.
int mapname(const options &opt, const member_info &member, char *name, int user_named);
// What mapname works on, for a checkdir called without it: the member (a
// volume label's path starts apart from the root) and the name its
// messages show.
void set_mapping(const member_info *member, char *name);
int checkdir(const options &opt, char *pathcomp, int function);
extern int create_dirs;         // the member being mapped may create directories
// The output file of a member, always a new regular file: whatever entry
// is at path is removed first (a directory stays, and the call fails), and
// no directory after the extraction root is reached through a link.  Its
// descriptor, written to directly (no stream: nothing is buffered), or -1
// when it cannot be made.
// With replace false an existing entry is left alone: -1, errno EEXIST.
int create_output_file(const char *path, bool replace = true);
// Finishes the member's output file: its DOS date and time, its attributes
// or -K mode, then the close.
// The descriptor is -1 afterwards; member null gives no attributes.
int close_outfile(int &outfile, const member_info *member, unsigned ddate, unsigned dtime);
// -K: a link member's data goes to a buffer of its own (-1 when none can be
// had), and once it has passed its checks, becomes the target of a link made
// at path, in its parent's descriptor, replacing what is there but a
// directory.  An absolute target, one that leaves the extraction root, one
// over KEPT_LINK_MAX bytes or holding a zero byte makes no link: one
// warning line and ST_WARN.  The buffer is closed.
int open_link_buffer();
int make_symbolic_link(int &buffer, const member_info &member, const char *path, unsigned ddate,
                       unsigned dtime);
void close_partial_outfile(int &outfile);   // a member stopped: keep what was written
void discard_outfile(int &outfile);         // the pass ended before it: it goes
void discard_partial_output();      // remove the files being written; signal-safe
// The signal handler's first question: true when a file is being created
// just now, and the handler is to run again (sig is raised) once the
// creation has returned.
bool postpone_signal(int sig);

// Files still being written while the run goes on: create_output_file's
// record of the file it just made moves to a list of its own, which the
// signal handler also empties.  At most KEPT_OUTPUTS at once.
constexpr int KEPT_OUTPUTS = 1100;
int keep_partial_output();          // the entry's number, or -1 when none is free
// The end of a kept file's writing, on any thread: the time (seconds since
// 1970) and the member's attributes or -K mode go on through the
// descriptor, which is then closed; an unfinished one is only closed.
void finish_output_stream(int fd, const member_info &member, long mtime);
void abandon_output_stream(int fd);
// The writer has finished kept file number kept: an interrupt leaves it.
void complete_kept_output(int kept);
// The driver lets go of a kept file once its writer is done with it: it
// stays, or goes when remove.
void release_kept_output(int kept, bool remove);
// A kept file to be written again from its start: removed, its entry kept
// (the handler then leaves it), and made anew, empty, in the same directory
// under the same name (its descriptor, or -1 when the name has been taken
// meanwhile or the file cannot be made).
void set_aside_kept_output(int kept);
int recreate_kept_output(int kept);
// The read-only attribute, and the DOS date and time, through the open
// file; a failure leaves the file as written.
void set_handle_attributes(int handle, unsigned attributes);
void _dos_setftime(int handle, unsigned ddate, unsigned dtime);
int dateformat();
int isfloppy(int drive);
void _dos_getdrive(unsigned *out);
// Sets the label of the drive (1 = A): 0, or the MS-DOS error code.
int volumelabel(int drive, const char *name);
