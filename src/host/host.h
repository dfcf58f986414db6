// The host layer: the few operating-system services the program needs,
// behind plain functions, so that the rest of the code reads as logic.
#pragma once

#include <cstddef>
#include <cstdint>

// What the program needs to know of a file's status.
struct host_status {
    int is_dir;
    int owner_write;
    int owner_exec;
    long size;
    long mtime;     // seconds since 1970-01-01 00:00:00 UTC
};

// 0 on success, -1 when the status cannot be read.  host_stat follows a
// symbolic link; host_lstat describes the entry itself (a link, a FIFO or a
// device is then neither a directory nor followed).
int host_stat(const char *path, host_status *st);
int host_lstat(const char *path, host_status *st);

// Zipfile reading, without any text translation.  Return -1 on failure.
int host_open_read(const char *path);
long host_read_at(int fd, void *buf, size_t n, long offset);    // the position stays
int host_close(int fd);

// One unbuffered write; returns the count written or -1.
long host_write(int fd, const void *buf, size_t n);

// Directory reading for the zipfile wildcard.  Null when it cannot be opened;
// host_dir_next returns the next entry name (valid until the next call) or null.
struct host_dir;
host_dir *host_dir_open(const char *path);
const char *host_dir_next(host_dir *d);
void host_dir_close(host_dir *d);

int host_mkdir(const char *path);               // 0 on success

// Permission bits (0777 at most, less the umask) for a file or directory
// through its open descriptor.  0 on success.
int host_fchmod_masked(int fd, unsigned mode);

// Local time: the standard offset of the local zone west of UTC in minutes,
// and whether daylight-saving time is in force at t (as the C library sees it,
// in the zone that host_tz_minutes_west read last).  The driver's thread only.
int host_tz_minutes_west();
int host_is_dst(long t);

// Signals: interrupt, termination, hang-up, bus error and segmentation
// violation handed to one routine.  A file-size limit is not a signal here:
// a write beyond it fails (EFBIG) like a write to a full disk.
void host_catch_signals(void (*fn)(int));
enum { HOST_SIGINT = 1, HOST_SIGTERM, HOST_SIGBUS, HOST_SIGSEGV, HOST_SIGHUP };
int host_signal_kind(int sig);      // one of the HOST_SIG* values, 0 for others

// Ends the process by sig with its default action, so that the parent sees
// the signal; safe inside a signal handler.
[[noreturn]] void host_die_by_signal(int sig);

// Threads: the CPUs this process may run on (at least 1); the soft limit on
// the size of a file it writes (-1: none); and, around the start of
// threads that must leave the interrupt, termination and hang-up signals
// to the thread that started them, the mask those threads inherit.
int host_cpu_count();
long host_file_size_limit();
long host_open_file_limit();    // descriptors this process may hold open
// Called before other threads start: what is read lazily and would change
// process state while being read (the umask) is read now.
void host_prepare_threads();
struct host_signal_mask {
    unsigned char saved[128];
};
void host_block_async_signals(host_signal_mask &saved);
void host_restore_signals(const host_signal_mask &saved);

// True when the last failed write went to a pipe without a reader.
bool host_write_broke_pipe();

// Memory for secrets (passwords, cipher keys): whole pages that core dumps
// leave out.  Null when none can be had; the process is then made
// non-dumpable instead, so that the caller's own memory is safe to use.
void *host_alloc_secret(size_t n);
// Gives back what host_alloc_secret returned for n bytes (the caller wipes
// it first).
void host_free_secret(void *p, size_t n);

// The terminal a password is typed at: the controlling terminal, opened
// once for the run (-1: none); put in a mode without echo or line editing,
// its modes kept (0; -1 when it cannot be); and given them back, safe
// inside a signal handler.
int host_tty_open();
int host_tty_raw(int fd);
void host_tty_restore();
// One read, taken up again after a signal: the count, 0 at the end, -1.
long host_read(int fd, void *buf, size_t n);
// Whether fd is an open descriptor that can be read.
bool host_fd_readable(int fd);

// Bytes [offset, offset + n) of the regular file fd seen in memory, read
// only; null when fd is no regular file that long or cannot be mapped.
const void *host_map_file(int fd, long offset, size_t n);
// n bytes of zeros, their pages given as they are first written; null when
// none can be had.
void *host_map_memory(size_t n);
// Ends what host_map_file or host_map_memory gave, of the n bytes asked.
void host_unmap(const void *p, size_t n);
// The pages wholly inside [p, p + n) go back: mapped memory reads as zeros
// again there, a mapped file as the file.
void host_release_pages(const void *p, size_t n);
// One write at a file offset, the file position left as it is: the count
// written or -1.
long host_write_at(int fd, const void *buf, size_t n, uint64_t offset);
// The file position, and the file's length: 0, or -1 when they cannot be set.
int host_seek(int fd, uint64_t offset);
int host_truncate(int fd, uint64_t length);
