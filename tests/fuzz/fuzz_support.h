// What the fuzz targets that run the program's own passes share: a process
// fit for many runs in a row (no terminal, nothing on standard input,
// standard output to /dev/null, a bound on the size of a written file), the
// run-wide options put back to their start values before each run, and a
// scratch tree for extraction whose outside is checked after every run.
//
// The scratch tree, made once per process under $QELVO_FUZZ_TMP, $TMPDIR or
// /tmp, and removed at exit:
//
//     qelvo-fuzz-XXXXXX/
//         in.zip              the archive of the current input
//         outside/target      a sentinel file that no run may touch
//         top/                the working directory of runs given -d
//             root/           the extraction root (-d root, or the
//                             working directory of runs without -d)
//
// After a run, the scratch directory, top/ and outside/ must hold exactly
// what they held before, and the sentinel its content, mode, time and link
// count; root/ is then emptied for the next input.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "cli/cli.h"
#include "host/match.h"
#include "host/msdos.h"
#include "listing/listing.h"
#include "../run_options.h"

// Prints through the sanitizer's report stream, which libFuzzer keeps open
// when it closes the target's standard error (-close_fd_mask=2).  Absent
// from builds without a sanitizer.
extern "C" __attribute__((weak)) void __sanitizer_report_error_summary(const char *summary);

namespace fuzz_support {

// A member is cut off at this size (the write fails with EFBIG and the
// disk-full dialogue, answered by end of input, ends the pass), so that an
// input cannot fill the disk however much it decodes to.
constexpr rlim_t FILE_LIMIT = 64L << 20;

[[noreturn]] inline void fail(const std::string &what)
{
    const std::string text = "fuzz check failed: " + what;
    errorf("%s\n", text.c_str());
    if (__sanitizer_report_error_summary)
        __sanitizer_report_error_summary(text.c_str());
    std::abort();
}

// The password dialogue reads the controlling terminal, and a fuzzer run
// from a shell has one: give it up, so that every prompt meets end of input
// at once instead of waiting for keys.
inline void drop_terminal()
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    // A session leader would hang up its whole session by letting go.
    if (getsid(0) != getpid())
        ioctl(fd, TIOCNOTTY);
    close(fd);
    fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        fail("the process keeps a controlling terminal (a session leader?); "
             "run it from a shell or under setsid -w");
    }
}

inline void setup_process()
{
    static bool done;
    if (done)
        return;
    done = true;
    drop_terminal();
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout))
        fail("cannot open /dev/null");
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 &&
        (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > FILE_LIMIT)) {
        lim.rlim_cur = FILE_LIMIT;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    unsetenv("QELVO");
    unsetenv("TESQUIL");
}

// The options and lists of a run as the program starts them.
inline void reset_options()
{
    run_opt = options{};
    run_opt.process_all_files = 1;
    create_dirs = 0;
}

// Runs the program's entry point on the words.  The entry point installs its
// own handlers for the fatal signals; those of the fuzzer (and of the
// sanitizers) are put back afterwards.
inline int run_main(std::vector<std::string> words)
{
    static const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGBUS, SIGSEGV};
    constexpr int nsigs = sizeof sigs / sizeof sigs[0];
    struct sigaction saved[nsigs];
    for (int i = 0; i < nsigs; ++i)
        sigaction(sigs[i], nullptr, &saved[i]);

    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    reset_options();
    int r = qelvo_main(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);

    for (int i = 0; i < nsigs; ++i)
        sigaction(sigs[i], &saved[i], nullptr);
    return r;
}

// ---------------------------------------------------------------- the scratch tree

class scratch_tree {
public:
    std::string base, archive, outside, sentinel, top, root;

    static scratch_tree &get()
    {
        static scratch_tree *t = make();
        return *t;
    }

    // The input's archive, in place of the last one.
    void write_archive(const uint8_t *data, size_t size)
    {
        archive_bytes.assign(reinterpret_cast<const char *>(data), size);
        int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            fail("cannot write " + archive);
        while (size > 0) {
            ssize_t n = write(fd, data, size);
            if (n <= 0)
                fail("cannot write " + archive);
            data += n;
            size -= static_cast<size_t>(n);
        }
        close(fd);
    }

    void enter(const std::string &dir) const
    {
        if (chdir(dir.c_str()) != 0)
            fail("cannot enter " + dir);
    }

    // Entries in root that an earlier tool, a user or an attacker could have
    // left there: links out of the root (to a directory, to the sentinel,
    // dangling), a second name of the sentinel and a FIFO.  No run may write
    // through any of them.
    void plant_traps() const
    {
        const std::string r = root + "/";
        if (symlink("../../outside", (r + "d").c_str()) != 0 ||
            symlink("../../outside/target", (r + "l").c_str()) != 0 ||
            symlink("../../outside/new", (r + "n").c_str()) != 0 ||
            link(sentinel.c_str(), (r + "h").c_str()) != 0 ||
            mkfifo((r + "p").c_str(), 0644) != 0)
            fail("cannot plant the traps in " + root);
    }

    // Goes back to the working directory the process started in (the fuzzer
    // reads its inputs and writes its finds relative to it); fails unless
    // the outside of root is as it was made; then empties root.
    void check_and_clear() const
    {
        if (fchdir(home_fd) != 0)
            fail("cannot go back to the starting directory");
        expect_entries(base, {"in.zip", "outside", "top"});
        expect_entries(top, {"root"});
        expect_entries(outside, {"target"});
        check_sentinel(2);
        if (read_file(archive) != archive_bytes)
            fail(archive + ": content changed");
        clear_dir(root);
        check_sentinel(1);
        struct stat sb;
        if (lstat(root.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
            fail(root + " is no longer a directory");
    }

private:
    int home_fd = -1;
    std::string archive_bytes;
    static constexpr const char SENTINEL_TEXT[] = "sentinel\n";
    static constexpr time_t SENTINEL_TIME = 1000000000;

    static scratch_tree *make()
    {
        setup_process();
        const char *dir = std::getenv("QELVO_FUZZ_TMP");
        if (!dir || !*dir)
            dir = std::getenv("TMPDIR");
        if (!dir || !*dir)
            dir = "/tmp";
        std::string templ = std::string(dir) + "/qelvo-fuzz-XXXXXX";
        if (!mkdtemp(templ.data()))
            fail("cannot make a scratch directory in " + std::string(dir));
        auto *t = new scratch_tree;
        t->home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (t->home_fd < 0)
            fail("cannot open the working directory");
        t->base = templ;
        t->archive = templ + "/in.zip";
        t->outside = templ + "/outside";
        t->sentinel = t->outside + "/target";
        t->top = templ + "/top";
        t->root = t->top + "/root";
        if (mkdir(t->outside.c_str(), 0755) != 0 || mkdir(t->top.c_str(), 0755) != 0 ||
            mkdir(t->root.c_str(), 0755) != 0)
            fail("cannot build the scratch tree in " + templ);
        t->write_sentinel();
        t->write_archive(reinterpret_cast<const uint8_t *>(""), 0);
        std::atexit([] {
            scratch_tree &s = get();
            if (chdir("/") != 0)
                return;
            clear_dir(s.base, false);
            rmdir(s.base.c_str());
        });
        return t;
    }

    void write_sentinel() const
    {
        int fd = open(sentinel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const ssize_t n = sizeof SENTINEL_TEXT - 1;
        if (fd < 0 || write(fd, SENTINEL_TEXT, n) != n)
            fail("cannot write " + sentinel);
        fchmod(fd, 0644);
        timespec ts[2] = {{SENTINEL_TIME, 0}, {SENTINEL_TIME, 0}};
        futimens(fd, ts);
        close(fd);
    }

    // The sentinel as made; links may be 1 or up to max_links (the planted
    // second name lives in root until root is emptied).
    void check_sentinel(nlink_t max_links) const
    {
        struct stat sb;
        if (lstat(sentinel.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
            fail(sentinel + " is gone or no longer a file");
        if ((sb.st_mode & 07777) != 0644)
            fail(sentinel + ": mode changed");
        if (sb.st_mtime != SENTINEL_TIME)
            fail(sentinel + ": time changed");
        if (sb.st_nlink < 1 || sb.st_nlink > max_links)
            fail(sentinel + ": link count changed");
        if (read_file(sentinel) != SENTINEL_TEXT)
            fail(sentinel + ": content changed");
    }

    static std::string read_file(const std::string &path)
    {
        std::string text;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot read " + path);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        return text;
    }

    static std::set<std::string> entries(const std::string &dir)
    {
        std::set<std::string> names;
        DIR *d = opendir(dir.c_str());
        if (!d)
            fail("cannot read " + dir);
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
        return names;
    }

    static void expect_entries(const std::string &dir, const std::set<std::string> &want)
    {
        std::set<std::string> got = entries(dir);
        if (got == want)
            return;
        std::string extra;
        for (const std::string &n : got)
            if (!want.count(n))
                extra += " +" + n;
        for (const std::string &n : want)
            if (!got.count(n))
                extra += " -" + n;
        fail("written outside the extraction root: " + dir + ":" + extra);
    }

    // Removes everything below dir without following any link; strict, a
    // failure is a finding.
    static void clear_dir(const std::string &dir, bool strict = true)
    {
        chmod(dir.c_str(), 0700);
        DIR *d = opendir(dir.c_str());
        if (!d) {
            if (strict)
                fail("cannot read " + dir);
            return;
        }
        closedir(d);
        for (const std::string &n : entries(dir)) {
            const std::string path = dir + "/" + n;
            struct stat sb;
            if (lstat(path.c_str(), &sb) != 0)
                continue;
            if (S_ISDIR(sb.st_mode)) {
                clear_dir(path, strict);
                if (rmdir(path.c_str()) != 0 && strict)
                    fail("cannot remove " + path);
            } else if (unlink(path.c_str()) != 0 && strict) {
                fail("cannot remove " + path);
            }
        }
    }
};

// ---------------------------------------------------------------- input reading

// Takes the input's bytes front to back; past the end every byte is 0.
struct byte_reader {
    const uint8_t *p;
    size_t n;

    uint8_t take()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }

    // The next len bytes (fewer at the end) as a string.
    std::string take_string(size_t len)
    {
        if (len > n)
            len = n;
        std::string s(reinterpret_cast<const char *>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

// The words of text split at zero bytes; empty words are dropped.
inline std::vector<std::string> split_at_zeros(const std::string &text)
{
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
        if (c == '\0') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty())
        words.push_back(w);
    return words;
}

}  // namespace fuzz_support
