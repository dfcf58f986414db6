// Option words kept in the environment, merged in front of the command line.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"

// Words are separated by blanks only: tabs and quotes are part of a word.
// A word may be empty when the text starts with a blank; trailing blanks
// do not start a new word.  Each word's start goes to fn; with cut, the
// first blank after a word becomes its terminating zero.
template <typename Fn>
static void for_each_word(char *s, bool cut, Fn fn)
{
    for (;;) {
        fn(s);
        s += std::strcspn(s, " ");
        if (!*s)
            return;
        if (cut)
            *s = '\0';
        ++s;
        s += std::strspn(s, " ");
        if (!*s)
            return;
    }
}

int count_args(const char *s)
{
    int count = 0;
    // Without cutting the text is only read.
    for_each_word(const_cast<char *>(s), false, [&](char *) { ++count; });
    return count;
}

void mem_err()
{
    std::fflush(stdout);    // as every message on standard error
    std::perror("Can't get memory for arguments");
    std::exit(ST_ERR);
}

void envargs(int *pargc, char ***pargv, const char *name)
{
    const char *value = std::getenv(name);
    if (!value || !*value)
        return;

    int n = count_args(value);
    // The copy and the new vector live for the whole run: the words of the
    // vector point into the copy.  A run merges one variable once; a second
    // merge replaces the first.
    static char *copy;
    static char **vec;
    std::free(copy);
    std::free(vec);
    copy = static_cast<char *>(std::malloc(std::strlen(value) + 1));
    if (!copy)
        mem_err();
    std::strcpy(copy, value);

    int argc = *pargc;
    char **argv = *pargv;
    vec = static_cast<char **>(std::malloc((n + argc + 1) * sizeof(char *)));
    if (!vec)
        mem_err();

    char **out = vec;
    *out++ = argv[0];
    for_each_word(copy, true, [&](char *word) { *out++ = word; });
    for (int i = 1; i < argc; ++i)
        *out++ = argv[i];
    *out = nullptr;

    *pargc = n + argc;
    *pargv = vec;
}
