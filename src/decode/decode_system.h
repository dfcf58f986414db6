// What the decoding layer needs of the system: writes to the output's
// descriptor and memory for secrets that core dumps leave out.  The layer
// that has the system gives it here before the first member is decoded;
// the decoding layer itself calls nothing outside its own folder.
#pragma once

#include <cstddef>

class decode_system {
public:
    virtual ~decode_system() = default;
    // Writes n bytes to fd: the count written, or -1.
    virtual long write(int fd, const void *buf, size_t n) = 0;
    // The last failed write found a pipe without a reader.
    virtual bool write_broke_pipe() = 0;
    // n bytes that core dumps leave out, or null; freed with free_secret.
    virtual void *alloc_secret(size_t n) = 0;
    virtual void free_secret(void *p, size_t n) = 0;
};

// Gives the system (kept, not copied).  Until one is given, writes fail and
// secrets go to ordinary memory.
void set_decode_system(decode_system *sys);
decode_system *the_decode_system();
// The given system's secret memory: null when there is none (the caller then
// uses ordinary memory).  free_secret takes only what alloc_secret gave.
void *alloc_secret(size_t n);
void free_secret(void *p, size_t n);
