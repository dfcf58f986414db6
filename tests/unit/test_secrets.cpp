// Secrets stay out of core dumps: the password buffer lies on a page the
// kernel marks as not to be dumped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "../decode_harness.h"

namespace {

// The VmFlags of the mapping that holds p ("" when none is found).
std::string mapping_flags(const void *p)
{
    const auto addr = reinterpret_cast<uintptr_t>(p);
    FILE *f = std::fopen("/proc/self/smaps", "r");
    if (!f)
        return "";
    char line[512];
    bool inside = false;
    std::string flags;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2)
            inside = addr >= lo && addr < hi;
        else if (inside && std::strncmp(line, "VmFlags:", 8) == 0)
            flags = line + 8;
    }
    std::fclose(f);
    return flags;
}

bool not_dumped(const void *p)
{
    return mapping_flags(p).find(" dd") != std::string::npos;
}

TEST(Secrets, PagesAreLeftOutOfCoreDumps)
{
    if (mapping_flags(&errno).empty())
        GTEST_SKIP() << "no /proc/self/smaps";
    void *p = host_alloc_secret(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_TRUE(not_dumped(p));
    int on_stack = 0;
    EXPECT_FALSE(not_dumped(&on_stack));
}

TEST(Secrets, PasswordBufferIsOnSuchAPage)
{
    if (mapping_flags(&errno).empty())
        GTEST_SKIP() << "no /proc/self/smaps";
    // In a child without a terminal the prompt takes an empty line at once.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        static char zipname[] = "t.zip";
        member_harness h;
        h.start(-1, 0, 0, 1, 0);
        h.record.is_encrypted = 1;
        h.ds.name = "m";
        h.talk.newzip = 0;
        h.talk.key = nullptr;
        decrypt(h.ds, zipname);
        const char *key = h.talk.key;
        _exit(key && not_dumped(key) && h.ds.traditional &&
                  not_dumped(h.ds.traditional->keys()) ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
