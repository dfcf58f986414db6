// POSIX stand-ins for the services the program takes from its host.
#include "host/host.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

void fill_status(const struct stat &sb, host_status *st)
{
    st->is_dir = S_ISDIR(sb.st_mode) ? 1 : 0;
    st->owner_write = (sb.st_mode & S_IWUSR) ? 1 : 0;
    st->owner_exec = (sb.st_mode & S_IXUSR) ? 1 : 0;
    st->size = static_cast<long>(sb.st_size);
    st->mtime = static_cast<long>(sb.st_mtime);
}

}  // namespace

int host_stat(const char *path, host_status *st)
{
    struct stat sb;
    if (stat(path, &sb) != 0)
        return -1;
    fill_status(sb, st);
    return 0;
}

int host_lstat(const char *path, host_status *st)
{
    struct stat sb;
    if (lstat(path, &sb) != 0)
        return -1;
    fill_status(sb, st);
    return 0;
}

int host_open_read(const char *path)
{
    return open(path, O_RDONLY);
}

long host_read_at(int fd, void *buf, size_t n, long offset)
{
    // A read may return fewer bytes than asked before the end of the file
    // (signals); callers count a short block as the end, so fill it.  The
    // file position is left alone, so readers that share the descriptor
    // keep their own.
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + got, n - got,
                          static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (r < 0)
            return got ? static_cast<long>(got) : -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

int host_close(int fd)
{
    return close(fd);
}

long host_write(int fd, const void *buf, size_t n)
{
    size_t done = 0;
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
    return e ? e->d_name : nullptr;
}

void host_dir_close(host_dir *d)
{
    if (d) {
        closedir(d->d);
        delete d;
    }
}

int host_mkdir(const char *path)
{
    return mkdir(path, 0777);
}

// The process's umask, read once: reading it means setting it.
static mode_t creation_mask()
{
    static const mode_t mask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return mask;
}

int host_fchmod_masked(int fd, unsigned mode)
{
    return fchmod(fd, static_cast<mode_t>(mode & 0777) & ~creation_mask());
}

namespace {
int zone_reads = 0;     // how many times the zone has been read
}  // namespace

int host_tz_minutes_west()
{
    // The zone is read again only when TZ has changed: with TZ unset every
    // tzset looks at the system's zone file once more, once per member.
    static bool known = false;
    static std::string last_tz;
    static bool last_set = false;
    static int west = 0;
    const char *tz = std::getenv("TZ");
    if (!known || last_set != (tz != nullptr) || (tz && last_tz != tz)) {
        tzset();
        ++zone_reads;
        west = static_cast<int>(timezone / 60);
        known = true;
        last_set = tz != nullptr;
        last_tz = tz ? tz : "";
    }
    return west;
}

int host_is_dst(long t)
{
    // The members of an archive mostly share a few times (one stamped on
    // every member, files saved in one moment), and the conversion takes
    // the C library's lock and walks the zone's rules: the answer for the
    // last time asked stands while the zone read is the same.
    static long last_t = 0;
    static int last_reads = -1;
    static int last_dst = 0;
    if (t == last_t && last_reads == zone_reads)
        return last_dst;
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    last_t = t;
    last_reads = zone_reads;
    last_dst = localtime_r(&tt, &tmv) && tmv.tm_isdst > 0;
    return last_dst;
}

void host_catch_signals(void (*fn)(int))
{
    static const int caught[] = {SIGINT, SIGTERM, SIGHUP, SIGBUS, SIGSEGV};
    struct sigaction sa = {};
    sa.sa_handler = fn;
    sa.sa_flags = SA_RESTART;
    // One handler at a time: a second signal waits until the first one has
    // removed the partial file and ended the process.
    sigemptyset(&sa.sa_mask);
    for (int s : caught)
        sigaddset(&sa.sa_mask, s);
    for (int s : caught) {
        // A hang-up that the caller chose to ignore (nohup) stays ignored.
        struct sigaction old;
        if (s == SIGHUP && sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &sa, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

int host_signal_kind(int sig)
{
    switch (sig) {
    case SIGINT: return HOST_SIGINT;
    case SIGTERM: return HOST_SIGTERM;
    case SIGBUS: return HOST_SIGBUS;
    case SIGSEGV: return HOST_SIGSEGV;
    case SIGHUP: return HOST_SIGHUP;
    default: return 0;
    }
}

void host_die_by_signal(int sig)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // The handler runs with the signal blocked: let the raised one through.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);   // only when the default action does not end a process
}

int host_cpu_count()
{
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

long host_file_size_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return -1;
    return rl.rlim_cur > static_cast<rlim_t>(LONG_MAX) ? -1 : static_cast<long>(rl.rlim_cur);
}

void host_prepare_threads()
{
    creation_mask();
}

long host_open_file_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(LONG_MAX))
        return LONG_MAX;
    return static_cast<long>(rl.rlim_cur);
}

static_assert(sizeof(sigset_t) <= sizeof(host_signal_mask::saved));

void host_block_async_signals(host_signal_mask &saved)
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    std::memcpy(saved.saved, &old, sizeof old);
}

void host_restore_signals(const host_signal_mask &saved)
{
    sigset_t old;
    std::memcpy(&old, saved.saved, sizeof old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool host_write_broke_pipe()
{
    return errno == EPIPE;
}

void *host_alloc_secret(size_t n)
{
    const long page = sysconf(_SC_PAGESIZE);
    const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
    const size_t len = (n + unit - 1) / unit * unit;
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool excluded = false;
    if (p != MAP_FAILED) {
#ifdef MADV_DONTDUMP
        excluded = madvise(p, len, MADV_DONTDUMP) == 0;
#endif
    }
    if (!excluded) {
#ifdef __linux__
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    }
    return p == MAP_FAILED ? nullptr : p;
}

void host_free_secret(void *p, size_t n)
{
    if (!p)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
    munmap(p, (n + unit - 1) / unit * unit);
}

// ---------------------------------------------------------------- the terminal

namespace {

// The terminal's modes while a password is read with echo off, given back
// after a normal end or by the signal handler.
int tty_fd = -1;
volatile sig_atomic_t tty_saved_valid;
termios tty_saved;

}  // namespace

int host_tty_open()
{
    if (tty_fd < 0)
        tty_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return tty_fd;
}

// The interrupt key still ends the run (its handler exits, and gives the
// modes back); the quit and suspend keys become plain characters, since
// either would leave the terminal without echo.  Output flow control is
// off too, so that stop and start are keys like any other.
int host_tty_raw(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    tty_saved = t;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tty_saved_valid = 1;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        tty_saved_valid = 0;
        return -1;
    }
    return 0;
}

void host_tty_restore()
{
    if (tty_saved_valid) {
        tcsetattr(tty_fd, TCSANOW, &tty_saved);
        tty_saved_valid = 0;
    }
}

long host_read(int fd, void *buf, size_t n)
{
    for (;;) {
        const ssize_t r = read(fd, buf, n);
        if (r >= 0 || errno != EINTR)
            return static_cast<long>(r);
    }
}

bool host_fd_readable(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    return fl != -1 && (fl & O_ACCMODE) != O_WRONLY;
}

// ---------------------------------------------------------------- mapped files and memory

namespace {

size_t page_bytes()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// The page that holds p: a view begins less than a page after its mapping.
uintptr_t page_below(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) / page_bytes() * page_bytes();
}

}  // namespace

const void *host_map_file(int fd, long offset, size_t n)
{
    struct stat sb;
    if (offset < 0 || n == 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
        static_cast<uint64_t>(sb.st_size) < static_cast<uint64_t>(offset) + n)
        return nullptr;
    const long page = static_cast<long>(page_bytes());
    const long start = offset / page * page;
    const size_t len = n + static_cast<size_t>(offset - start);
    void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (m == MAP_FAILED)
        return nullptr;
    return static_cast<const uint8_t *>(m) + (offset - start);
}

void host_unmap(const void *p, size_t n)
{
    if (!p)
        return;
    const uintptr_t base = page_below(p);
    munmap(reinterpret_cast<void *>(base), n + (reinterpret_cast<uintptr_t>(p) - base));
}

void host_release_pages(const void *p, size_t n)
{
    // Only the pages wholly inside: those at the edges may hold bytes still used.
    const size_t page = page_bytes();
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

void *host_map_memory(size_t n)
{
    void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

long host_write_at(int fd, const void *buf, size_t n, uint64_t offset)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pwrite(fd, static_cast<const char *>(buf) + done, n - done,
                                 static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return done ? static_cast<long>(done) : -1;
        done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
}

int host_seek(int fd, uint64_t offset)
{
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int host_truncate(int fd, uint64_t length)
{
    for (;;) {
        if (ftruncate(fd, static_cast<off_t>(length)) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}
