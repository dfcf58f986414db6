// POSIX stand-ins for the services the program takes from its host.
#include "host.h"

#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Wraps POSIX file, directory, permission, time-zone and signal calls in plain functions, so that
// callers handle ints, longs and pointers instead of system types. A descriptor from
// host_open_read goes back through host_close, and a host_dir from host_dir_open through
// host_dir_close. The two masked permission setters share one cached umask. Failed opens, reads
// and writes come back as -1 or null.
int host_stat(const char *path, host_status *st)
{
    struct stat sb;
    if (stat(path, &sb) != 0)
        return -1;
    st->is_dir = S_ISDIR(sb.st_mode) ? 1 : 0;
    st->owner_write = (sb.st_mode & S_IWUSR) ? 1 : 0;
    st->owner_exec = (sb.st_mode & S_IXUSR) ? 1 : 0;
    st->size = static_cast<long>(sb.st_size);
    st->mtime = static_cast<long>(sb.st_mtime);
    return 0;
}

int host_open_read(const char *path)
{
    return open(path, O_RDONLY);
}

long host_read(int fd, void *buf, size_t n)
{
    // A read may return fewer bytes than asked before the end of the file
    // (pipes, signals); callers count a short block as the end, so fill it.
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        // Bytes already read win over the error: 60 of 100 read before a failure returns 60, and
        // -1 means nothing was read.
        if (r < 0)
            return got ? static_cast<long>(got) : -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

long host_seek(int fd, long offset)
{
    return static_cast<long>(lseek(fd, static_cast<off_t>(offset), SEEK_SET));
}

int host_close(int fd)
{
    return close(fd);
}

long host_write(int fd, const void *buf, size_t n)
{
    size_t done = 0;
    // A partial write resumes at done; n of zero returns 0 without calling write.
    while (done < n) {
        ssize_t r = write(fd, static_cast<const char *>(buf) + done, n - done);
        if (r <= 0)
            return done ? static_cast<long>(done) : -1;
        done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
}

struct host_dir {
    DIR *d;
};

host_dir *host_dir_open(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        return nullptr;
    return new host_dir{d};
}

const char *host_dir_next(host_dir *d)
{
    struct dirent *e = readdir(d->d);
    // The name lies inside the stream's own entry, so it must be used or copied before the next
    // call. Null stands for the end and for a read error alike.
    return e ? e->d_name : nullptr;
}

void host_dir_close(host_dir *d)
{
    if (d) {
        closedir(d->d);
        delete d;
    }
}

int host_chmod_owner_rw(const char *path)
{
    return chmod(path, S_IRUSR | S_IWUSR);
}

int host_mkdir(const char *path)
{
    return mkdir(path, 0777);
}

// The process's umask, read once: reading it means setting it.
static mode_t creation_mask()
{
    // Initialised on the first call only; a later change of the umask is not noticed.
    static const mode_t mask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return mask;
}

int host_fchmod_masked(int fd, unsigned mode)
{
    // The 0777 drops setuid, setgid and sticky: 04775 under a umask of 022 becomes 0755.
    return fchmod(fd, static_cast<mode_t>(mode & 0777) & ~creation_mask());
}

int host_chmod_dir_masked(const char *path, unsigned mode)
{
    // Changing the mode through the descriptor keeps it on the directory that was opened; a link
    // as the last component makes the open fail.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = host_fchmod_masked(fd, mode);
    close(fd);
    return r;
}

int host_tz_minutes_west()
{
    tzset();
    // timezone holds seconds west of UTC without daylight saving: 18000 gives 300, and zones east
    // of UTC give negative values.
    return static_cast<int>(timezone / 60);
}

int host_is_dst(long t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv))
        return 0;
    // A negative tm_isdst means unknown and counts as not in force.
    return tmv.tm_isdst > 0;
}

void host_catch_signals(void (*fn)(int))
{
    signal(SIGINT, fn);
    signal(SIGTERM, fn);
    signal(SIGBUS, fn);
    signal(SIGSEGV, fn);
}

int host_signal_kind(int sig)
{
    switch (sig) {
    case SIGINT: return HOST_SIGINT;
    case SIGTERM: return HOST_SIGTERM;
    case SIGBUS: return HOST_SIGBUS;
    case SIGSEGV: return HOST_SIGSEGV;
    default: return 0;
    }
}
