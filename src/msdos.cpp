// The host layer for output names, directories and finished files, and the
// zipfile wildcard expansion.
#include <cstdlib>
#include <cstring>

#include "qelvo.h"

// ---------------------------------------------------------------- do_wild

namespace {

// Zipfile names are held in full (a path can be far longer than 80
// characters on this host); the room after the name takes the ".zip" that
// the driver may append.
constexpr size_t MATCHSIZ = 4096 + 8;

int firstcall = 1;
host_dir *dir = nullptr;
char *dirname = nullptr;
size_t dirnamelen = 0;
int have_dirname = 0;
const char *wildname = nullptr;
char matchname[MATCHSIZ];

void set_matchname(const char *prefix, size_t prefix_len, const char *name)
{
    size_t room = MATCHSIZ - 8;
    size_t n = prefix_len < room ? prefix_len : room;
    std::memcpy(matchname, prefix, n);
    size_t m = std::strlen(name);
    if (m > room - n)
        m = room - n;
    std::memcpy(matchname + n, name, m);
    matchname[n + m] = '\0';
}

// The next entry of the open directory that matches, or null (the
// directory is then closed).
char *next_match()
{
    while (const char *entry = host_dir_next(dir)) {
        if (match(entry, wildname, 1)) {
            if (have_dirname)
                set_matchname(dirname, dirnamelen, entry);
            else
                set_matchname("", 0, entry);
            return matchname;
        }
    }
    host_dir_close(dir);
    dir = nullptr;
    return nullptr;
}

void end_expansion()
{
    firstcall = 1;
    if (have_dirname)
        std::free(dirname);
    dirname = nullptr;
    have_dirname = 0;
}

}  // namespace

char *do_wild(const char *zipspec)
{
    if (firstcall) {
        firstcall = 0;
        const char *sep = std::strrchr(zipspec, '/');
        if (!sep)
            sep = std::strrchr(zipspec, ':');
        if (!sep) {
            dirname = const_cast<char *>(".");
            dirnamelen = 1;
            have_dirname = 0;
            wildname = zipspec;
        } else {
            dirnamelen = static_cast<size_t>(sep - zipspec) + 1;
            dirname = static_cast<char *>(std::malloc(dirnamelen + 1));
            if (!dirname) {
                std::fprintf(stderr, "warning:  can't allocate wildcard buffers\n");
                set_matchname("", 0, zipspec);
                return matchname;
            }
            std::memcpy(dirname, zipspec, dirnamelen);
            dirname[dirnamelen] = '\0';
            have_dirname = 1;
            wildname = sep + 1;
        }
        dir = host_dir_open(dirname);
        if (dir) {
            if (char *m = next_match())
                return m;
        }
        set_matchname("", 0, zipspec);
        return matchname;
    }
    if (!dir) {
        end_expansion();
        return nullptr;
    }
    if (char *m = next_match())
        return m;
    end_expansion();
    return nullptr;
}

// ---------------------------------------------------------------- names, directories, finishing

int mapname(int)
{
    return MAP_OK;  // not built yet
}

int mapattr()
{
    return 0;
}

int checkdir(char *, int)
{
    return MAP_OK;  // not built yet
}

int close_outfile()
{
    if (outfile) {
        std::fclose(outfile);
        outfile = nullptr;
    }
    return 0;
}

int dateformat()
{
    return 0;   // month, day, year
}
