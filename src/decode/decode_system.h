// What the decoding layer needs of the system: writes to the output's
// descriptor, at its position or at an offset; views of the zipfile and
// pages of memory for the chunked inflate; the terminal and the descriptor
// a password is read from; memory for secrets that core dumps leave out.
// The layer that has the system gives it here before the first member is
// decoded; the decoding layer itself calls nothing outside its own folder.
#pragma once

#include <cstddef>
#include <cstdint>

class decode_system {
public:
    virtual ~decode_system() = default;
    // Writes n bytes to fd: the count written, or -1.
    virtual long write(int fd, const void *buf, size_t n) = 0;
    // The same at a file offset, the file position left as it is.
    virtual long write_at(int fd, const void *buf, size_t n, uint64_t offset) = 0;
    // The file position, and the file's length: true when set.
    virtual bool seek(int fd, uint64_t offset) = 0;
    virtual bool truncate(int fd, uint64_t length) = 0;
    // The last failed write found a pipe without a reader.
    virtual bool write_broke_pipe() = 0;

    // Bytes [offset, offset + n) of the regular file fd, read only; null
    // when fd is no regular file that long or cannot be mapped.
    virtual const void *map_file(int fd, long offset, size_t n) = 0;
    // n bytes of zeros whose pages are given as they are first written;
    // null when none can be had.
    virtual void *map_memory(size_t n) = 0;
    // Ends what map_file or map_memory gave, of the n bytes asked.
    virtual void unmap(const void *p, size_t n) = 0;
    // The pages wholly inside [p, p + n) of such a mapping go back.
    virtual void release_pages(const void *p, size_t n) = 0;

    // The controlling terminal (-1: none), opened once; without echo and
    // line editing (true), its modes kept; its modes given back, safe
    // inside a signal handler.
    virtual int open_terminal() = 0;
    virtual bool terminal_raw(int fd) = 0;
    virtual void terminal_restore() = 0;
    // One read, taken up again after a signal: the count, 0 at the end, -1
    // with errno set.
    virtual long read(int fd, void *buf, size_t n) = 0;
    // fd is an open descriptor that can be read.
    virtual bool readable(int fd) = 0;

    // n bytes that core dumps leave out, or null; freed with free_secret.
    virtual void *alloc_secret(size_t n) = 0;
    virtual void free_secret(void *p, size_t n) = 0;
};

// Gives the system (kept, not copied).  Until one is given, writes fail,
// no file or memory is mapped, there is no terminal, and secrets go to
// ordinary memory.
void set_decode_system(decode_system *sys);
decode_system *the_decode_system();
// The given system's secret memory: null when there is none (the caller then
// uses ordinary memory).  free_secret takes only what alloc_secret gave.
void *alloc_secret(size_t n);
void free_secret(void *p, size_t n);
