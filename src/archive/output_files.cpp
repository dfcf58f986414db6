// The output files' creation through the directory walk, the dates they are
// compared by, and the signal handler that removes an unfinished one.
#include <cstdlib>

#include "archive/archive.h"
#include "decode/decode_system.h"
#include "host/msdos.h"

void handler(int signal_number)
{
    switch (host_signal_kind(signal_number)) {
    case HOST_SIGBUS:
        errorf("error:  zipfile probably corrupt (%s)\n", "bus error");
        std::exit(ST_BADERR);
    case HOST_SIGSEGV:
        errorf("error:  zipfile probably corrupt (%s)\n", "segmentation violation");
        std::exit(ST_BADERR);
    default:
        // Interrupt, termination, hang-up: no message.  The terminal gets
        // its modes back, the files being written go (a later -u run would
        // take them for finished ones), and so do those finished ahead of
        // members not yet reported; the process ends by the signal itself,
        // so that the parent sees why.  Only signal-safe calls.
        if (postpone_signal(signal_number))
            return;
        crypt_cleanup();
        discard_partial_output();
        host_die_by_signal(signal_number);
    }
}

// ---------------------------------------------------------------- the system

namespace {

class host_services final : public decode_system {
public:
    long write(int fd, const void *buf, size_t n) override { return host_write(fd, buf, n); }
    long write_at(int fd, const void *buf, size_t n, uint64_t offset) override
    {
        return host_write_at(fd, buf, n, offset);
    }
    bool seek(int fd, uint64_t offset) override { return host_seek(fd, offset) == 0; }
    bool truncate(int fd, uint64_t length) override { return host_truncate(fd, length) == 0; }
    bool write_broke_pipe() override { return host_write_broke_pipe(); }
    const void *map_file(int fd, long offset, size_t n) override
    {
        return host_map_file(fd, offset, n);
    }
    void *map_memory(size_t n) override { return host_map_memory(n); }
    void unmap(const void *p, size_t n) override { host_unmap(p, n); }
    void release_pages(const void *p, size_t n) override { host_release_pages(p, n); }
    int open_terminal() override { return host_tty_open(); }
    bool terminal_raw(int fd) override { return host_tty_raw(fd) == 0; }
    void terminal_restore() override { host_tty_restore(); }
    long read(int fd, void *buf, size_t n) override { return host_read(fd, buf, n); }
    bool readable(int fd) override { return host_fd_readable(fd); }
    void *alloc_secret(size_t n) override { return host_alloc_secret(n); }
    void free_secret(void *p, size_t n) override { host_free_secret(p, n); }
};

host_services services;

}  // namespace

void give_decode_system()
{
    set_decode_system(&services);
}

// ---------------------------------------------------------------- output files

bool create_new_outfile(const char *path, output_file &out)
{
    if (out.open(path, false))
        return true;
    out.release(false);
    return false;
}

int open_outfile(const char *path, output_file &out, bool replace)
{
    if (out.is_open())
        return 0;   // made new when its name was looked at
    // Replacing removes the old entry and writes a new file: nothing goes
    // through a link, into a special file or into an inode that another
    // name shares, and a read-only file needs no change of mode first.
    if (out.open(path, replace))
        return 0;
    if (!replace && errno == EEXIST) {
        out.release(false);
        return 2;
    }
    out.release(false);
    errorf("\nerror:  cannot create %s\n", shown(path).c_str());
    return 1;
}

// ---------------------------------------------------------------- the freshen/update test

int check_for_newer(const char *name, unsigned ddate, unsigned dtime)
{
    // The entry itself counts, whatever it is: a link (even a dangling one)
    // with its own time, a FIFO, a device.
    host_status statbuf;
    if (host_lstat(name, &statbuf) != 0)
        return -1;
    long existing = statbuf.mtime;
    if (existing & 1)
        ++existing;
    long member = dos_to_unix_time(ddate, dtime);
    return existing >= member ? 1 : 0;
}

int check_for_newer(const char *name, const member_info &member, unsigned ddate, unsigned dtime)
{
    if (!member.has_true_time)
        return check_for_newer(name, ddate, dtime);
    // A true time has whole seconds: no rounding to the DOS two-second step.
    host_status statbuf;
    if (host_lstat(name, &statbuf) != 0)
        return -1;
    return statbuf.mtime >= member.true_sec ? 1 : 0;
}
