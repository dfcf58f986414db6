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
// Whether path (a file's, as mapname gives it) is the output of a member
// still being written; null when none can be.  A directory is not made
// there: the name is then MAP_BUSY.
extern bool (*output_in_flight)(const char *path);
// -K: a link member's data goes to a buffer of its own (-1 when none can be
// had), and once it has passed its checks, becomes the target of a link made
// at path, in its parent's descriptor, replacing what is there but a
// directory.  An absolute target, one that leaves the extraction root, one
// over KEPT_LINK_MAX bytes or holding a zero byte makes no link: one
// warning line and ST_WARN.  The buffer is closed.
int open_link_buffer();
int make_symbolic_link(int &buffer, const member_info &member, const char *path, unsigned ddate,
                       unsigned dtime);
void drop_link_buffer(int &buffer);    // a link not made: its buffer goes
void discard_partial_output();      // remove the files being written; signal-safe
// The signal handler's first question: true when a file is being created
// just now, on any thread, and the handler is to run again (sig is sent to
// the process again) once the creation has returned.  No creation starts
// after it.
bool postpone_signal(int sig);

// The most output files that may be held at once: the members in flight
// ahead of the oldest one unfinished.  Small members take a worker some
// 20 us each, so a worker kept off its processor for a scheduler's slice
// (a few milliseconds, on a machine shared with other work) holds back a
// few thousand behind its member while the others go on.
constexpr int KEPT_OUTPUTS = 4100;

// The output file of a member, always a new regular file.  Each one has an
// entry in the record of the files being written, which the signal handler
// empties: a file of this run still held goes (an unfinished one a later
// -u run would take for a finished one; a finished one was not reported).  The entry is made on the thread that maps names, from
// the directory that the walk reached without following a link after the
// extraction root; it keeps that directory whatever is later put at its
// path.  The creation, the writing and the finish may then happen on any
// thread; the entry is released where it was made.
class output_file {
public:
    output_file() = default;
    ~output_file() { release(false); }
    output_file(output_file &&other) noexcept;
    output_file &operator=(output_file &&other) noexcept;
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // The entry for path; nothing is created.  False when no directory
    // leads there without a link, or no entry is free.
    bool reserve(const char *path);
    // The exclusive creation of the entry's name.  With replace whatever
    // is there goes first (a link, a FIFO, a device, a file that shares its
    // inode with another name; a directory stays, and the creation fails);
    // without it a name taken fails with errno EEXIST.
    bool create(bool replace);
    bool open(const char *path, bool replace) { return reserve(path) && create(replace); }
    bool held() const { return entry_ >= 0; }
    bool is_open() const { return fd_ >= 0; }
    // Whether the file at the entry's name is this run's.
    bool made() const;
    // Written to directly (no stream: nothing is buffered); -1 when closed.
    int fd() const { return fd_; }
    // The time (seconds since 1970, or the member's true time under -K)
    // and the member's attributes or -K mode go on through the descriptor,
    // which is then closed.  A null member gives neither.
    void finish(const member_info *member, long mtime);
    // Closed as it is, a member stopped part way.
    void close_unfinished();
    // The entry goes; the file stays, or goes when remove and it is this
    // run's.
    void release(bool remove);
    // A file to be written again from its start: removed, its entry kept
    // (the handler then leaves it), and made anew, empty, under the same
    // name (false when the name has been taken meanwhile or the file cannot
    // be made).
    void set_aside();
    bool recreate();

private:
    int entry_ = -1;
    int fd_ = -1;
};

// The read-only attribute, and the DOS date and time, through the open
// file; a failure leaves the file as written.
void set_handle_attributes(int handle, unsigned attributes);
void _dos_setftime(int handle, unsigned ddate, unsigned dtime);
int dateformat();
int isfloppy(int drive);
void _dos_getdrive(unsigned *out);
// Sets the label of the drive (1 = A): 0, or the MS-DOS error code.
int volumelabel(int drive, const char *name);
