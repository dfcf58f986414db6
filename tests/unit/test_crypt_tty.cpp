// The password line read from the terminal: getp runs in a child process
// whose controlling terminal is a fresh pseudo-terminal, and the test types
// into its master side.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "archive/archive.h"
#include "cli/cli.h"
#include "host/msdos.h"
#include "listing/listing.h"

namespace {

// ThreadSanitizer runs a handler only when the call that the signal
// interrupted returns, and the handler's SA_RESTART puts a read of the
// terminal straight back to waiting: the interrupt is never seen.
#if defined(__SANITIZE_THREAD__)
constexpr bool signals_wait_for_calls = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool signals_wait_for_calls = true;
#else
constexpr bool signals_wait_for_calls = false;
#endif
#else
constexpr bool signals_wait_for_calls = false;
#endif

struct tty_result {
    std::string line;       // what getp returned
    std::string screen;     // everything the terminal showed
    int echo_after = -1;    // ECHO and ICANON back on after getp (1), or not (0)
    int exit_status = -1;
};

// One more piece of what the terminal showed; false once the child's side
// is closed or nothing came for 10 seconds.
bool read_more(int master, std::string &screen)
{
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
        return false;
    char b[256];
    ssize_t r = read(master, b, sizeof b);
    if (r <= 0)
        return false;
    screen.append(b, static_cast<size_t>(r));
    return true;
}

size_t count_prompts(const std::string &screen)
{
    size_t n = 0;
    for (size_t p = screen.find("pw: "); p != std::string::npos; p = screen.find("pw: ", p + 1))
        ++n;
    return n;
}

void write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t r = write(fd, s.data() + done, s.size() - done);
        if (r <= 0)
            return;
        done += static_cast<size_t>(r);
    }
}

// Everything readable from fd until its writers are gone; false when
// nothing came for 10 seconds.
bool drain(int fd, std::string &to)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return false;
        char b[512];
        ssize_t r = read(fd, b, sizeof b);
        if (r <= 0)
            return true;
        to.append(b, static_cast<size_t>(r));
    }
}

// Runs getp("pw: ", ...) in a child.  Each chunk of `typed` is sent once
// one more prompt is on the screen; "<hangup>" closes the terminal instead.
// Without a terminal the child has none at all and its standard error goes
// to a pipe.
tty_result run_getp(const std::vector<std::string> &typed, int size = 81,
                    bool with_tty = true)
{
    tty_result res;
    int master = -1;
    const char *slave_name = nullptr;
    if (with_tty) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return res;
        slave_name = ptsname(master);
    }
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return res;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int e = err[1];
        if (with_tty) {
            // A session leader opening a terminal takes it as its own.
            e = open(slave_name, O_RDWR);
            if (e < 0)
                _exit(90);
            close(master);
        }
        dup2(e, 2);
        host_catch_signals(handler);
        give_decode_system();
        std::vector<char> buf(static_cast<size_t>(size) + 8, 'Z');
        getp("pw: ", buf.data(), size);
        std::string line(buf.data());
        if (write(out[1], line.data(), line.size()) < 0)
            _exit(91);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    size_t prompts = 0;
    for (const auto &chunk : typed) {
        ++prompts;
        while (count_prompts(res.screen) < prompts && read_more(master, res.screen))
            ;
        if (chunk == "<hangup>") {
            close(master);
            master = -1;
            break;
        }
        write_all(master, chunk);
    }
    if (!drain(out[0], res.line))
        kill(pid, SIGKILL);     // getp is stuck: fail rather than hang
    drain(err[0], res.screen);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    res.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (master >= 0) {
        while (read_more(master, res.screen))
            ;
        // The terminal as the child left it, also when it was interrupted.
        termios t{};
        if (tcgetattr(master, &t) == 0)
            res.echo_after = (t.c_lflag & ECHO) && (t.c_lflag & ICANON) ? 1 : 0;
        close(master);
    }
    return res;
}

TEST(CryptTerminal, LineIsReadUnseenAndEchoComesBack)
{
    struct {
        std::string typed;
        std::string line;
    } cases[] = {
        {"secret\r", "secret"},
        {"secret\n", "secret"},
        {"\r", ""},
        // No line editing: Backspace and Ctrl-U are characters of the line.
        {"ab\x7f" "c\x15\n", "ab\x7f" "c\x15"},
        // Quit and suspend would leave the terminal without echo: characters too.
        {"a\x1c" "b\x1a\r", "a\x1c" "b\x1a"},
        // Stop and start are keys of the line too, not output flow control.
        {"a\x13" "b\x11" "c\x16" "d\r", "a\x13" "b\x11" "c\x16" "d"},
        {std::string(80, 'p') + "\r", std::string(80, 'p')},
        {"\xe9t\xe9\r", "\xe9t\xe9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        tty_result r = run_getp({c.typed});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.screen, "pw: \r\n");
        EXPECT_EQ(r.echo_after, 1);
    }
}

TEST(CryptTerminal, TooLongLineAsksAgainWithoutCountingAsATry)
{
    tty_result r = run_getp({std::string(81, 'q') + "\r", std::string(200, 'q') + "\r", "ok\r"});
    EXPECT_EQ(r.line, "ok");
    EXPECT_EQ(r.screen,
              "pw: \r\n(line too long--try again)\r\npw: \r\n(line too long--try again)\r\npw: \r\n");
    EXPECT_EQ(r.echo_after, 1);
}

TEST(CryptTerminal, SmallBufferHoldsSizeLessOneCharacters)
{
    EXPECT_EQ(run_getp({"abc\r"}, 4).line, "abc");
    tty_result r = run_getp({"abcd\r", "x\r"}, 4);
    EXPECT_EQ(r.line, "x");
    EXPECT_NE(r.screen.find("(line too long--try again)"), std::string::npos);
}

TEST(CryptTerminal, InterruptRestoresEcho)
{
    // Ctrl-C reaches the program's handler, which ends the process by the
    // signal; the terminal must not be left without echo.
    if (signals_wait_for_calls)
        GTEST_SKIP() << "a signal waits for the blocked read under ThreadSanitizer";
    tty_result r = run_getp({"sec\x03"});
    EXPECT_EQ(r.exit_status, 128 + SIGINT);
    EXPECT_EQ(r.line, "");
    EXPECT_EQ(r.screen, "pw: ");
    EXPECT_EQ(r.echo_after, 1);
}

TEST(CryptTerminal, NoTerminalGivesAnEmptyLineAtOnce)
{
    tty_result r = run_getp({}, 81, false);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.line, "");
    EXPECT_EQ(r.screen, "pw: \n");
}

TEST(CryptTerminal, HangupGivesAnEmptyLine)
{
    tty_result r = run_getp({"<hangup>"});
    EXPECT_EQ(r.line, "");
}

}  // namespace
