// The host layer for output names, directories and finished files, and the
// zipfile wildcard expansion.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <atomic>
#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/msdos.h"
#include "host/match.h"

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
                errorf("warning:  can't allocate wildcard buffers\n");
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

// ---------------------------------------------------------------- output names

int created_dir;
int create_dirs;
bool (*output_in_flight)(const char *path) = nullptr;
int renamed_fullpath;
int nLabelDrive;

namespace {

// The member whose name mapname is mapping and the buffer that holds the
// name (and then the path): checkdir's messages name it, and a volume
// label's path starts apart from the root.
const member_info *mapped = nullptr;
char *mapped_name = nullptr;

// A mapped component is at most one character longer than the name it comes
// from (the placeholder of a leading dot).
constexpr int COMPSIZ = FILNAMSIZ + 2;

constexpr unsigned char CTRL_V = 0x16;

// "." and ".." would let a component step out of the directory it is
// appended to; Ctrl-V can build them past the dot rules.
bool is_dot_component(const char *c)
{
    return c[0] == '.' && (c[1] == '\0' || (c[1] == '.' && c[2] == '\0'));
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The state of one component while the name is walked.
struct component_state {
    char text[COMPSIZ];
    int len;
    int dot_mark;           // position of the last dot, held as '_'; -1 for none
    int semicolon_mark;     // where a ';' was met; -1 for none
    int leading_dot;
};

void comp_reset(component_state &c)
{
    c.len = 0;
    c.dot_mark = -1;
    c.semicolon_mark = -1;
    c.leading_dot = 0;
}

void comp_store(component_state &c, char ch)
{
    if (c.len < COMPSIZ - 1)
        c.text[c.len++] = ch;
}

// Ends the text and gives the surviving dot back.
void comp_finish(component_state &c)
{
    c.text[c.len] = '\0';
    if (c.dot_mark >= 0 && c.dot_mark < c.len)
        c.text[c.dot_mark] = '.';
}

}  // namespace

namespace {

int map_kept_name(const options &opt, int user_named);

}  // namespace

// A name typed at the rename question: backslashes become slashes, and a
// leading '/' or drive letter makes the path start there instead of at the
// extraction root.  Returns where the components start.
static const char *typed_name_start(char prefix[4])
{
    for (char *q = mapped_name; *q; ++q)
        if (*q == '\\')
            *q = '/';
    if (mapped_name[0] == '/') {
        renamed_fullpath = 1;
        std::strcpy(prefix, "/");
        return mapped_name + 1;
    }
    if (is_letter(mapped_name[0]) && mapped_name[1] == ':') {
        renamed_fullpath = 1;
        prefix[0] = mapped_name[0];
        prefix[1] = ':';
        if (mapped_name[2] == '/') {
            prefix[2] = '/';
            return mapped_name + 3;
        }
        return mapped_name + 2;
    }
    return mapped_name;
}

// Where the mapping of the name starts: the member's flags reset, a typed
// name's prefix taken off, and with name_only (-j, a volume label) the
// stored directories passed over.  Returns the first byte to map.
static const char *start_mapping(const options &opt, int user_named, bool name_only,
                                 char prefix[4])
{
    create_dirs = (opt.fflag && !user_named) ? 0 : 1;
    created_dir = 0;
    renamed_fullpath = 0;
    std::memset(prefix, 0, 4);
    if (user_named)
        return typed_name_start(prefix);
    if (name_only) {
        const char *last = std::strrchr(mapped_name, '/');
        if (last)
            return last + 1;
    }
    return mapped_name;
}

void set_mapping(const member_info *member, char *name)
{
    mapped = member;
    mapped_name = name;
}

int mapname(const options &opt, const member_info &member, char *name, int user_named)
{
    set_mapping(&member, name);
    // A volume label is no file name: it keeps its own rules under -K.
    if (opt.K_flag && !mapped->is_volume_label)
        return map_kept_name(opt, user_named);

    // A volume label is a name on its own: no directory is made for it (its
    // path does not start at the extraction root).
    char prefix[4];
    const char *p = start_mapping(opt, user_named, opt.jflag || mapped->is_volume_label, prefix);

    int r = checkdir(opt, prefix, DIR_START);
    if (r)
        return r;
    int last_result = MAP_OK;

    component_state comp;
    comp_reset(comp);
    int literal_next = 0;

    for (; *p; ++p) {
        const char c = *p;
        const unsigned char uc = static_cast<unsigned char>(c);
        if (literal_next) {
            // A '/' inside a component would be a separator on this host.
            comp_store(comp, c == '/' ? '_' : c);
            literal_next = 0;
            continue;
        }
        switch (c) {
        case CTRL_V:
            literal_next = 1;
            break;

        case '/':
            comp_finish(comp);
            // Empty components ("//", a leading '/') are dropped, and so
            // are "." and ".." in a name from the archive: the path never
            // leaves the directory it starts in.
            if (comp.len > 0 && (user_named || !is_dot_component(comp.text))) {
                r = checkdir(opt, comp.text, DIR_ADD_DIR);
                if (r > MAP_TRUNC)
                    return r;
                last_result = r;
            }
            comp_reset(comp);
            break;

        case ':':
        case '[':
        case ']':
            comp_store(comp, '_');
            break;

        case ' ':
            comp_store(comp, opt.sflag ? '_' : ' ');
            break;

        case ';':
            comp.semicolon_mark = comp.len;
            break;

        case '.':
            if (comp.len == 0) {
                if (p[1] == '/') {              // a "." component
                    ++p;
                    comp_reset(comp);
                    break;
                }
                if (p[1] == '.' && p[2] == '/') {   // a ".." component
                    if (!user_named) {
                        p += 2;
                        comp_reset(comp);
                        break;
                    }
                    comp_store(comp, '.');
                    comp.dot_mark = comp.len;
                    comp_store(comp, '_');
                    ++p;
                    break;
                }
                // .profile: '_' and a placeholder that becomes the dot
                // unless the component holds another one.
                comp_store(comp, '_');
                comp.leading_dot = 1;
                comp.dot_mark = comp.len;
                comp_store(comp, '_');
            } else if (comp.leading_dot) {
                comp.leading_dot = 0;
                const int ph = comp.dot_mark;
                std::memmove(comp.text + ph, comp.text + ph + 1,
                             static_cast<size_t>(comp.len - ph - 1));
                --comp.len;
                if (comp.semicolon_mark > ph)
                    --comp.semicolon_mark;
                comp.dot_mark = comp.len;
                comp_store(comp, '_');
            } else {
                comp.dot_mark = comp.len;
                comp_store(comp, '_');
            }
            break;

        default:
            if ((uc >= 0x21 && uc <= 0x7E) || (uc >= 0x80 && uc <= 0xFE))
                comp_store(comp, c);
            break;
        }
    }

    // The last component: a VMS version suffix (";" and digits only) goes.
    if (!opt.V_flag && comp.semicolon_mark >= 0) {
        bool digits = true;
        for (int k = comp.semicolon_mark; k < comp.len; ++k)
            if (comp.text[k] < '0' || comp.text[k] > '9')
                digits = false;
        if (digits)
            comp.len = comp.semicolon_mark;
    }
    comp_finish(comp);
    if (!user_named && is_dot_component(comp.text)) {
        comp.len = 0;
        comp.text[0] = '\0';
    }

    const size_t namelen = std::strlen(mapped_name);
    if (namelen > 0 && mapped_name[namelen - 1] == '/') {
        checkdir(opt, mapped_name, DIR_TAKE_PATH);
        if (created_dir && !opt.qflag) {
            outputf("   creating: %s\n", shown(mapped_name).c_str());
            return MAP_DIR_MADE;
        }
        return MAP_SKIP;
    }

    if (comp.len == 0) {
        errorf("mapname:  conversion of %s failed\n", shown(mapped_name).c_str());
        std::fflush(stderr);
        static char discard[NAMEBUFSIZ];
        checkdir(opt, discard, DIR_TAKE_PATH);
        return MAP_ERR;
    }

    r = checkdir(opt, comp.text, DIR_ADD_NAME);
    if (r > MAP_TRUNC)
        return r;       // the name cannot be placed inside the root
    checkdir(opt, mapped_name, DIR_TAKE_PATH);

    if (mapped->is_volume_label) {
        if (!opt.qflag)
            outputf("labelling %c: %-22s\n", 'a' + nLabelDrive - 1, shown(mapped_name).c_str());
        if (volumelabel(nLabelDrive, mapped_name) == 0)
            return MAP_SKIP;
        errorf("mapname:  error setting volume label\n");
        std::fflush(stderr);
        return MAP_ERR;
    }
    return last_result;
}

// ---------------------------------------------------------------- directory building

namespace {

// Limits of the host's path names: a directory path stays below 79
// characters, a complete path is cut to 80.  With -K the limits are Linux's,
// and map_kept_name refuses a longer name before any of it is built.
constexpr size_t MAX_DIR_PATH = 78;
constexpr size_t MAX_PATH_LEN = FILNAMSIZ - 1;

size_t max_dir_path(const options &opt)
{
    return opt.K_flag ? KEPT_PATH_MAX : MAX_DIR_PATH;
}

size_t max_path_len(const options &opt)
{
    return opt.K_flag ? KEPT_PATH_MAX : MAX_PATH_LEN;
}

char *rootpath = nullptr;
int rootlen = 0;
char *buildpath = nullptr;
char *end = nullptr;
size_t buildcap = 0;

#ifdef O_PATH
constexpr int DIR_OPEN_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The directories of the path being built, each open: level 0 is where the
// path starts (the root, "/" of a typed full name, or the current
// directory), level k the directory that buildpath names up to its k-th
// component.  A level is opened from the one above it without following a
// link and then keeps naming that directory, inside the root, whatever is
// renamed meanwhile: nothing below the root is reached by its path, and a
// directory is made and re-moded only through its parent's descriptor.
// The levels of the last member's path stay open for the next one, which
// mostly shares them.  Past HELD_LEVELS only the deepest level stays open
// (a path may have thousands of components, the process some hundreds of
// descriptors to spare); a closed level is walked to again when needed.
struct dir_level {
    std::string path;   // buildpath up to this level, without a closing '/'
    int fd;             // -1: closed, walked to again from an open level above
};
constexpr size_t HELD_LEVELS = 24;
std::vector<dir_level> levels;
size_t build_depth = 0;     // the components the current path has so far
// -K: the directories this run has made (their paths, root included).
std::unordered_set<std::string> made_by_run;

void forget_known_dirs();

void release_path()
{
    std::free(buildpath);
    buildpath = nullptr;
    end = nullptr;
    buildcap = 0;
}

// Makes room for n more characters and the terminating zero.
bool room_for(size_t n)
{
    const size_t used = static_cast<size_t>(end - buildpath);
    if (used + n + 1 <= buildcap)
        return true;
    const size_t cap = used + n + 1 + FILNAMSIZ;
    char *grown = static_cast<char *>(std::realloc(buildpath, cap));
    if (!grown)
        return false;
    buildpath = grown;
    end = grown + used;
    buildcap = cap;
    return true;
}

void append(const char *text, size_t n)
{
    std::memcpy(end, text, n);
    end += n;
    *end = '\0';
}

size_t path_len()
{
    return static_cast<size_t>(end - buildpath);
}

int set_root(char *text)
{
    forget_known_dirs();
    std::free(rootpath);
    rootpath = nullptr;
    rootlen = 0;
    if (!text)
        return MAP_OK;
    size_t len = std::strlen(text);
    if (len == 0)
        return MAP_OK;

    const bool has_drive = is_letter(text[0]) && text[1] == ':';
    bool had_slash = false;
    // A root of "/" alone names the root directory; shortening it would
    // leave no name at all.
    if (text[len - 1] == '/' && len > 1) {
        text[--len] = '\0';
        had_slash = true;
    }

    const bool bare_drive = has_drive && len == 2;
    if (!bare_drive) {
        host_status statbuf;
        if (host_stat(text, &statbuf) != 0 || !statbuf.is_dir) {
            if (!create_dirs)
                return MAP_SKIP;
            if (host_mkdir(text) != 0) {
                errorf("checkdir:  can't create extraction directory: %s\n", shown(text).c_str());
                std::fflush(stderr);
                return MAP_ERR;
            }
        }
    }

    rootpath = static_cast<char *>(std::malloc(len + 3));
    if (!rootpath)
        return MAP_NOMEM;
    std::memcpy(rootpath, text, len);
    size_t n = len;
    if (bare_drive && !had_slash)
        rootpath[n++] = '.';
    if (rootpath[n - 1] != '/')
        rootpath[n++] = '/';
    rootpath[n] = '\0';
    rootlen = static_cast<int>(n);
    return MAP_OK;
}

void close_levels_from(size_t k)
{
    for (size_t i = k; i < levels.size(); ++i)
        if (levels[i].fd >= 0)
            close(levels[i].fd);
    if (k < levels.size())
        levels.resize(k);
}

// The last component of level k's path (path: the level's own, or the one
// being built).
std::string level_name(size_t k, const char *path = nullptr)
{
    const size_t from = k == 1 ? levels[0].path.size() : levels[k - 1].path.size() + 1;
    return std::string(path ? path : levels[k].path.c_str()).substr(from);
}

int start_path(const options &opt, const char *prefix)
{
    release_path();     // a path left by a member that ended early
    const bool use_prefix = renamed_fullpath && prefix;
    const size_t startlen = use_prefix ? std::strlen(prefix) : static_cast<size_t>(rootlen);
    buildcap = startlen + 2 * FILNAMSIZ + 8;
    buildpath = static_cast<char *>(std::malloc(buildcap));
    if (!buildpath) {
        buildcap = 0;
        return MAP_NOMEM;
    }
    end = buildpath;
    *end = '\0';

    if (mapped && mapped->is_volume_label) {
        int letter;
        if (use_prefix && prefix[0] && prefix[1] == ':') {
            letter = prefix[0];
        } else if (!renamed_fullpath && rootlen > 0 && rootpath[1] == ':') {
            letter = rootpath[0];
        } else {
            unsigned drive = 0;
            _dos_getdrive(&drive);
            letter = 'a' + static_cast<int>(drive) - 1;
        }
        if (letter >= 'A' && letter <= 'Z')
            letter += 'a' - 'A';
        nLabelDrive = letter - 'a' + 1;
        if (opt.volflag == 0 || letter <= 0x60 || (opt.volflag == 1 && !isfloppy(nLabelDrive))) {
            release_path();
            return MAP_LABEL_SKIP;
        }
        return MAP_OK;  // the label's name is built alone
    }

    if (use_prefix)
        append(prefix, startlen);
    else if (rootlen > 0)
        append(rootpath, startlen);
    // Level 0 is the start up to its last '/': a drive prefix without one
    // ("c:name") is part of the first component, from the current directory.
    size_t start = path_len();
    while (start > 0 && buildpath[start - 1] != '/')
        --start;
    build_depth = 0;
    if (levels.empty() || levels[0].path.compare(0, std::string::npos, buildpath, start) != 0) {
        close_levels_from(0);
        std::string top(buildpath, start);
        // The user's own directories: the root may be reached through a link.
        levels.push_back({top, open(top.empty() ? "." : top.c_str(), DIR_OPEN_FLAGS)});
    }
    return MAP_OK;
}

// The open directory of level k, the deepest one; a closed one is walked to
// again from the nearest open level above it, without following a link, and
// stays open.  -1 when that cannot be done, *bad then the level that could
// not be opened (errno ELOOP or ENOTDIR: a link or a non-directory is now in
// its place).
int level_fd(size_t k, size_t *bad)
{
    *bad = k;
    if (levels[k].fd >= 0 || k == 0)
        return levels[k].fd;
    size_t from = k;
    while (from > 0 && levels[from].fd < 0)
        --from;
    int dfd = levels[from].fd;
    for (size_t i = from + 1; dfd >= 0 && i <= k; ++i) {
        const int next = openat(dfd, level_name(i).c_str(), DIR_OPEN_FLAGS | O_NOFOLLOW);
        const int e = errno;
        if (dfd != levels[from].fd)
            close(dfd);
        errno = e;
        dfd = next;
        *bad = i;
    }
    levels[k].fd = dfd;
    return dfd;
}

// A new directory, made in its parent's descriptor and opened from it
// without following a link: a link or a non-directory that took its place
// since is refused (ELOOP, ENOTDIR).  Opened for reading, so that its mode can be set
// through the descriptor; a search-only one is still a way to go.
int make_dir(int parent, const char *name)
{
    if (mkdirat(parent, name, 0777) != 0)
        return -1;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = openat(parent, name, DIR_OPEN_FLAGS | O_NOFOLLOW);
    return fd;
}

bool in_the_way(int e)
{
    return e == ELOOP || e == ENOTDIR;
}

int not_a_directory(const char *path)
{
    errorf("checkdir error:  %s exists but is not directory\n"
           "                 unable to process %s.\n",
           shown(path).c_str(), shown(mapped_name).c_str());
    std::fflush(stderr);
    release_path();
    return MAP_ERR;
}

int add_dir(const options &opt, const char *comp)
{
    if (!buildpath)
        return MAP_ERR;
    const size_t n = std::strlen(comp);
    if (!room_for(n + 1)) {
        release_path();
        return MAP_NOMEM;
    }
    append(comp, n);
    const bool too_long = path_len() > max_dir_path(opt);

    // The entry itself, opened from its parent: a link, even to a
    // directory, is not a directory to go through, so nothing below the
    // root is reached by way of a link.
    const size_t k = ++build_depth;
    if (k < levels.size() && levels[k].path == buildpath && levels[k].fd >= 0) {
        // seen as a directory before in this run, and still open
    } else {
        close_levels_from(k);
        size_t bad = 0;
        const int parent = level_fd(k - 1, &bad);
        if (parent < 0 && k > 1 && in_the_way(errno)) {
            const std::string path = levels[bad].path;
            close_levels_from(bad);
            return not_a_directory(path.c_str());
        }
        const std::string name = level_name(k, buildpath);
        int fd = parent < 0 ? -1 : openat(parent, name.c_str(), DIR_OPEN_FLAGS | O_NOFOLLOW);
        if (fd < 0 && parent >= 0 && in_the_way(errno))
            return not_a_directory(buildpath);
        if (fd < 0) {
            if (!create_dirs) {
                release_path();
                return MAP_SKIP;
            }
            // Its ancestors were all there: only this level is undone.
            if (output_in_flight && output_in_flight(buildpath)) {
                --build_depth;
                release_path();
                return MAP_BUSY;
            }
            if (!too_long) {
                fd = parent < 0 ? -1 : make_dir(parent, name.c_str());
                if (fd < 0 && parent >= 0 && in_the_way(errno))
                    return not_a_directory(buildpath);
                if (fd < 0) {
                    errorf("checkdir error:  can't create %s\n"
                           "                 unable to process %s.\n",
                           shown(buildpath).c_str(), shown(mapped_name).c_str());
                    std::fflush(stderr);
                    release_path();
                    return MAP_ERR;
                }
                created_dir = 1;
                if (opt.K_flag)
                    made_by_run.insert(buildpath);
            }
        }
        if (fd >= 0) {
            if (k - 1 > HELD_LEVELS && levels[k - 1].fd >= 0) {
                close(levels[k - 1].fd);
                levels[k - 1].fd = -1;
            }
            levels.push_back({buildpath, fd});
        }
    }

    if (too_long) {
        errorf("checkdir error:  path too long: %s\n", shown(buildpath).c_str());
        std::fflush(stderr);
        release_path();
        return MAP_TOOLONG;
    }
    append("/", 1);
    return MAP_OK;
}

int add_name(const options &opt, const char *comp)
{
    if (!buildpath)
        return MAP_ERR;
    const size_t n = std::strlen(comp);
    const size_t len = path_len();
    const size_t limit = max_path_len(opt);
    if (len + n <= limit) {
        if (!room_for(n)) {
            release_path();
            return MAP_NOMEM;
        }
        append(comp, n);
        return MAP_OK;
    }
    // Cutting must leave a name of its own: nothing kept would name the
    // root itself or a file beside one of its ancestors, and a kept "." or
    // ".." the directory the name goes into or the one above it.
    const size_t keep = len < limit ? limit - len : 0;
    if (keep == 0 || (keep == 1 && comp[0] == '.') ||
        (keep == 2 && comp[0] == '.' && comp[1] == '.')) {
        if (room_for(n))
            append(comp, n);
        errorf("checkdir error:  path too long: %s\n", shown(buildpath).c_str());
        std::fflush(stderr);
        release_path();
        return MAP_TOOLONG;
    }
    append(comp, keep);
    errorf("checkdir warning:  path too long; truncating\n"
           "checkdir warning:  path too long; truncating\n"
           "                   %s\n"
           "                -> %s\n", shown(mapped_name).c_str(), shown(buildpath).c_str());
    std::fflush(stderr);
    return MAP_TRUNC;
}

int take_path(const options &opt, char *out)
{
    if (!buildpath)
        return MAP_ERR;
    // The receiving buffer is a name buffer; only a path that is the root
    // alone can be longer, and nothing is written under that name.  With -K
    // a path within the limit may still end in the '/' of a directory entry.
    const size_t limit = opt.K_flag ? NAMEBUFSIZ - 1 : MAX_PATH_LEN;
    size_t n = path_len();
    if (n > limit)
        n = limit;
    std::memcpy(out, buildpath, n);
    out[n] = '\0';
    release_path();
    return MAP_OK;
}

// The mode of a directory entry that would shut its owner out (no read,
// write or search bit) is given at the end of the run, once the members
// inside it are written, in the reverse order of making, so that a
// directory inside another is done first.  Each is walked to again from the
// root without following a link (thousands of them cannot all be held
// open): one that a link or a non-directory has replaced keeps nothing.
std::vector<std::pair<std::string, unsigned>> late_dir_modes;

int walk_to_parent(const char *path, const char **last);

// The time a member's file or link gets: under -K its true time when the
// extra field has one, else dos_time (its DOS date and time, converted).
struct timespec member_time(const member_info &member, long dos_time)
{
    struct timespec t;
    t.tv_sec = static_cast<time_t>(member.has_true_time ? member.true_sec : dos_time);
    t.tv_nsec = member.has_true_time ? member.true_nsec : 0;
    return t;
}

// -K: the times of the directory entries among the directories this run
// has made.  They go on at the end of the run, once no member adds a name
// inside them any more, deepest first, and before the late modes, which
// may shut the way to the directories inside.
struct late_dir_time {
    std::string path;
    size_t depth;
    int64_t sec;
    long nsec;
};
std::vector<late_dir_time> late_dir_times;

void apply_late_dir_times()
{
    std::stable_sort(late_dir_times.begin(), late_dir_times.end(),
                     [](const late_dir_time &a, const late_dir_time &b) {
                         return a.depth > b.depth;
                     });
    for (const late_dir_time &d : late_dir_times) {
        const char *last = nullptr;
        const int parent = walk_to_parent(d.path.c_str(), &last);
        if (parent < 0)
            continue;
        struct timespec ts[2];
        ts[0].tv_sec = static_cast<time_t>(d.sec);
        ts[0].tv_nsec = d.nsec;
        ts[1] = ts[0];
        // A link put in the directory's place gets the time, not its target.
        utimensat(parent, last, ts, AT_SYMLINK_NOFOLLOW);
        close(parent);
    }
    late_dir_times.clear();
    made_by_run.clear();
}

void apply_late_dir_modes()
{
    for (auto it = late_dir_modes.rbegin(); it != late_dir_modes.rend(); ++it) {
        const char *last = nullptr;
        const int parent = walk_to_parent(it->first.c_str(), &last);
        if (parent < 0)
            continue;
        const int fd = openat(parent, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            host_fchmod_masked(fd, it->second);
            close(fd);
        }
        close(parent);
    }
    late_dir_modes.clear();
}

// The directory that a Unix-made directory entry has just created, the
// deepest level of the path, gets the entry's permission bits.
void set_entry_dir_mode()
{
    const unsigned mode = mapped->unix_mode;
    if ((mode & 0700) == 0700)
        host_fchmod_masked(levels[build_depth].fd, mode);
    else
        late_dir_modes.emplace_back(levels[build_depth].path, mode);
}

bool is_dot_name(const std::string &c)
{
    return c == "." || c == "..";
}

// -K: the output path is the stored name with every byte kept (a Linux
// name may hold any byte but '/' and zero); '/' separates components, and empty,
// "." and ".." components go (".." stays in a typed name, as without -K).
// No case is changed.  A component over KEPT_NAME_MAX bytes or a path,
// root included, over KEPT_PATH_MAX bytes is refused before anything is
// made: a cut could make two members one file.
int map_kept_name(const options &opt, int user_named)
{
    char prefix[4];
    const char *p = start_mapping(opt, user_named, opt.jflag, prefix);
    const size_t namelen = std::strlen(mapped_name);
    const bool attr_dir = mapped->is_attr_dir && !user_named;
    const bool dir_entry = attr_dir || (namelen > 0 && mapped_name[namelen - 1] == '/');

    std::vector<std::string> dirs;
    std::string comp;
    for (; *p; ++p) {
        const unsigned char uc = static_cast<unsigned char>(*p);
        if (uc == '/') {
            if (!comp.empty() && (user_named ? comp != "." : !is_dot_name(comp)))
                dirs.push_back(comp);
            comp.clear();
        } else {
            comp += *p;
        }
    }
    if (attr_dir && !comp.empty() && !is_dot_name(comp)) {
        dirs.push_back(comp);
        comp.clear();
    }
    // comp is now the file's own name (empty for a directory entry).

    if (dir_entry && dirs.empty())
        return MAP_SKIP;    // the root itself, which is there already
    if (!dir_entry && (comp.empty() || is_dot_name(comp))) {
        errorf("mapname:  conversion of %s failed\n", shown(mapped_name).c_str());
        std::fflush(stderr);
        return MAP_ERR;
    }

    size_t total = renamed_fullpath ? std::strlen(prefix) : static_cast<size_t>(rootlen);
    bool long_component = comp.size() > KEPT_NAME_MAX;
    for (const std::string &d : dirs) {
        total += d.size() + 1;
        long_component = long_component || d.size() > KEPT_NAME_MAX;
    }
    total += comp.size();
    if (dir_entry && !attr_dir)
        --total;    // the directory's own path has no closing '/'
    if (long_component) {
        errorf("checkdir error:  a name component is longer than %d bytes\n"
               "                 unable to process %s.\n", KEPT_NAME_MAX, shown(mapped_name).c_str());
        std::fflush(stderr);
        return MAP_TOOLONG;
    }
    if (total > KEPT_PATH_MAX) {
        errorf("checkdir error:  path longer than %d bytes\n"
               "                 unable to process %s.\n", KEPT_PATH_MAX, shown(mapped_name).c_str());
        std::fflush(stderr);
        return MAP_TOOLONG;
    }

    int r = checkdir(opt, prefix, DIR_START);
    if (r)
        return r;
    int last_result = MAP_OK;
    for (size_t i = 0; i < dirs.size(); ++i) {
        const bool entry_dir = dir_entry && i + 1 == dirs.size();
        const int made_before = created_dir;
        created_dir = 0;
        r = checkdir(opt, dirs[i].data(), DIR_ADD_DIR);
        if (r > MAP_TRUNC)
            return r;
        last_result = r;
        if (entry_dir && created_dir && mapped->has_unix_mode)
            set_entry_dir_mode();
        if (entry_dir && made_by_run.count(levels[build_depth].path)) {
            const struct timespec t =
                member_time(*mapped, dos_to_unix_time(mapped->dos_date, mapped->dos_time));
            late_dir_times.push_back({levels[build_depth].path, build_depth, t.tv_sec, t.tv_nsec});
        }
        created_dir = created_dir || made_before;
    }

    if (dir_entry) {
        checkdir(opt, mapped_name, DIR_TAKE_PATH);
        if (created_dir && !opt.qflag) {
            outputf("   creating: %s\n", shown(mapped_name).c_str());
            return MAP_DIR_MADE;
        }
        return MAP_SKIP;
    }
    r = checkdir(opt, comp.data(), DIR_ADD_NAME);
    if (r > MAP_TRUNC)
        return r;
    checkdir(opt, mapped_name, DIR_TAKE_PATH);
    return last_result;
}

}  // namespace

int checkdir(const options &opt, char *pathcomp, int function)
{
    switch (function & 7) {
    case DIR_SET_ROOT:
        return set_root(pathcomp);
    case DIR_START:
        return start_path(opt, pathcomp);
    case DIR_ADD_DIR:
        return add_dir(opt, pathcomp);
    case DIR_ADD_NAME:
        return add_name(opt, pathcomp);
    case DIR_TAKE_PATH:
        return take_path(opt, pathcomp);
    case DIR_FINISH:
        forget_known_dirs();
        apply_late_dir_times();
        apply_late_dir_modes();
        release_path();
        std::free(rootpath);
        rootpath = nullptr;
        rootlen = 0;
        return MAP_OK;
    default:
        return MAP_BADFUNC;
    }
}

// ---------------------------------------------------------------- DOS timestamps

namespace {

// Days of a common year before the first of each month.
constexpr uint16_t yday[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool is_leap(long y)
{
    return y % 4 == 0 && y != 2100;     // Gregorian within 1980..2107
}

}  // namespace

long dos_to_unix_time(unsigned ddate, unsigned dtime)
{
    long year = 1980 + ((ddate >> 9) & 0x7F);
    // Months 0 and 13..15 name no month: take the nearest real one.
    unsigned month = (ddate >> 5) & 0x0F;
    if (month < 1)
        month = 1;
    else if (month > 12)
        month = 12;
    int m = static_cast<int>(month) - 1;
    long d = static_cast<long>(ddate & 0x1F) - 1;
    long h = (dtime >> 11) & 0x1F;
    long n = (dtime >> 5) & 0x3F;
    long s = 2 * static_cast<long>(dtime & 0x1F);

    // Leap years 1972 .. year-1, less 2100 when it lies in that range.
    long leaps = (year - 1 - 1968) / 4 - (year - 1 >= 2100 ? 1 : 0);
    long days = 365 * (year - 1970) + leaps + yday[m] + d;
    if (m >= 2 && is_leap(year))
        ++days;
    long t = days * 86400 + h * 3600 + n * 60 + s;

    t += static_cast<long>(host_tz_minutes_west()) * 60;
    if (host_is_dst(t))
        t -= 3600;
    return t;
}

// ---------------------------------------------------------------- finished files and DOS services

namespace {

constexpr unsigned ATTR_READONLY = 0x01;
// MS-DOS's error code for a file that cannot be made.
constexpr int DOS_ACCESS_DENIED = 5;

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

}  // namespace

// ---------------------------------------------------------------- output files

namespace {

// Creations under way on any thread: until one has returned nobody knows
// whether its name is a file of this run, so an interrupt, termination or
// hang-up that comes meanwhile waits for it (the creator sends the signal
// again), and once one has come no creation starts.
std::atomic<int> creations{0};
std::atomic<int> postponed_signal{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used by the signal handler");

// How much of path is the extraction root (or the prefix of a typed full
// name): the user's own directories, which may be reached through links.
size_t root_prefix_len(const char *path)
{
    if (rootlen > 0 && std::strncmp(path, rootpath, static_cast<size_t>(rootlen)) == 0)
        return static_cast<size_t>(rootlen);
    return path[0] == '/' ? 1 : 0;
}

// Opens the directory that holds the last component of path, going through
// every directory after the root without following a link; *last is set to
// the last component.  -1 when a directory cannot be reached that way.
int walk_to_parent(const char *path, const char **last)
{
    const size_t skip = root_prefix_len(path);
    int dfd;
    if (skip > 0) {
        const std::string root(path, skip);
        dfd = open(root.c_str(), DIR_OPEN_FLAGS);
    } else {
        dfd = open(".", DIR_OPEN_FLAGS);
    }
    const char *p = path + skip;
    for (const char *slash; dfd >= 0 && (slash = std::strchr(p, '/')) != nullptr; p = slash + 1) {
        const size_t n = static_cast<size_t>(slash - p);
        if (n == 0)
            continue;
        char comp[KEPT_NAME_MAX + 1];
        if (n >= sizeof comp) {
            close(dfd);
            return -1;
        }
        std::memcpy(comp, p, n);
        comp[n] = '\0';
        int next = openat(dfd, comp, DIR_OPEN_FLAGS | O_NOFOLLOW);
        close(dfd);
        dfd = next;
    }
    *last = p;
    return dfd;
}

// The directory of the last output file, open, and the path it was reached
// by (up to its last '/').  Members of one directory follow one another, so
// it is mostly the one the next file goes into.  It stays the directory that
// the walk found, whatever is later put at its path: nothing is followed
// through a link planted since.
std::string parent_path;
int parent_fd = -1;

// Directories that files still being written were created in, with the
// count of those files: such a directory stays open after the walk has
// moved on, until its last file is released.
std::unordered_map<int, int> kept_dir_files;

void forget_parent()
{
    if (parent_fd >= 0 && kept_dir_files.count(parent_fd) == 0)
        close(parent_fd);
    parent_fd = -1;
    parent_path.clear();
}

// The open directory that holds path's last component, the last one's when
// it is the same; *last is set to the last component.  -1 when it cannot be
// reached without a link.
int open_parent(const char *path, const char **last)
{
    const char *slash = std::strrchr(path, '/');
    const size_t dir_len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    if (parent_fd >= 0 && parent_path.size() == dir_len &&
        parent_path.compare(0, dir_len, path, dir_len) == 0) {
        *last = path + dir_len;
        return parent_fd;
    }
    forget_parent();
    // Mostly the directory of the path just built, open already.
    int dfd = -1;
    if (build_depth < levels.size() && levels[build_depth].fd >= 0) {
        const std::string &built = levels[build_depth].path;
        const size_t n = built.size() + (build_depth > 0 ? 1 : 0);
        if (n == dir_len && built.compare(0, built.size(), path, built.size()) == 0) {
            dfd = fcntl(levels[build_depth].fd, F_DUPFD_CLOEXEC, 0);
            *last = path + dir_len;
        }
    }
    if (dfd < 0)
        dfd = walk_to_parent(path, last);
    if (dfd >= 0) {
        parent_fd = dfd;
        parent_path.assign(path, dir_len);
    }
    return dfd;
}

}  // namespace

namespace {

void forget_known_dirs()
{
    close_levels_from(0);
    build_depth = 0;
    forget_parent();
}

}  // namespace

namespace {

// A Unix-made member under -K takes its own permission bits in place of
// the DOS attributes.
void set_member_mode(int fd, const member_info &member)
{
    if (member.has_unix_mode)
        host_fchmod_masked(fd, member.unix_mode);
    else
        set_handle_attributes(fd, member.attribute_byte);
}

}  // namespace

bool postpone_signal(int sig)
{
    // Ordered against the creators' count: either this sees a creation
    // under way, or that creator sees the end coming and makes nothing.
    ending.store(true);
    postponed_signal.store(sig);
    return creations.load() > 0;
}

namespace {

// A test holds the run inside the creation of the file of this name (the
// environment's QELVO_TEST_HOLD_CREATION), for a few seconds or until a
// signal comes, as a slow file system would.
void hold_creation(const char *name)
{
    static const char *held = std::getenv("QELVO_TEST_HOLD_CREATION");
    if (!held || std::strcmp(held, name) != 0)
        return;
    static const char note[] = "creation held\n";
    if (write(2, note, sizeof note - 1) < 0)
        return;
    for (int i = 0; i < 100 && !postponed_signal.load(); ++i) {
        struct timespec pause = {0, 100000000};
        nanosleep(&pause, nullptr);
    }
}

// A creation has returned.  Once a signal has come that ends the run, a
// signal that waited for it goes to the process again, where the thread
// that handles signals takes it, and this thread does nothing more: not
// even the removal that a replacing creation does next.
void end_creation()
{
    creations.fetch_sub(1);
    if (!ending.load())
        return;
    if (const int sig = postponed_signal.exchange(0))
        kill(getpid(), sig);
    for (;;)
        pause();
}

}  // namespace

int open_link_buffer()
{
    return memfd_create("link target", MFD_CLOEXEC);
}

namespace {

// Whether a link made in a directory depth levels below the root, with
// this target, stays inside the root.  Only leading ".." climb: one after
// a name is refused as well, because the name may be a link, and the
// kernel climbs from where that leads, not from the name's directory.
bool target_stays_inside(const std::string &target, size_t depth)
{
    if (target[0] == '/')
        return false;
    bool descended = false;
    size_t climbs = 0;
    for (size_t at = 0; at <= target.size();) {
        size_t slash = target.find('/', at);
        if (slash == std::string::npos)
            slash = target.size();
        const std::string comp = target.substr(at, slash - at);
        if (comp == "..") {
            if (descended || ++climbs > depth)
                return false;
        } else if (!comp.empty() && comp != ".") {
            descended = true;
        }
        at = slash + 1;
    }
    return true;
}

}  // namespace

int make_symbolic_link(int &buffer, const member_info &member, const char *path, unsigned ddate,
                       unsigned dtime)
{
    char target[KEPT_LINK_MAX + 2];
    const ssize_t n = buffer < 0 ? -1 : pread(buffer, target, sizeof target - 1, 0);
    if (buffer >= 0)
        close(buffer);
    buffer = -1;
    if (n < 0) {
        errorf("\nerror:  cannot create %s\n", shown(path).c_str());
        return ST_DISK;
    }
    if (n > KEPT_LINK_MAX) {
        errorf("warning:  symbolic link not made, target longer than %d bytes:  %s\n",
               KEPT_LINK_MAX, shown(path).c_str());
        return ST_WARN;
    }
    const std::string text(target, static_cast<size_t>(n));
    if (text.empty() || text.find('\0') != std::string::npos) {
        errorf("warning:  symbolic link not made, target empty or holding a zero byte:  %s\n",
               shown(path).c_str());
        return ST_WARN;
    }
    size_t depth = 0;
    for (const char *p = path + root_prefix_len(path); *p; ++p)
        if (*p == '/')
            ++depth;
    if (!target_stays_inside(text, depth)) {
        errorf("warning:  symbolic link not made, target outside the extraction directory:  "
               "%s -> %s\n", shown(path).c_str(), shown(text.c_str()).c_str());
        return ST_WARN;
    }

    const char *last = nullptr;
    const int dfd = open_parent(path, &last);
    int made = dfd < 0 ? -1 : symlinkat(text.c_str(), dfd, last);
    if (made != 0 && dfd >= 0 && errno == EEXIST) {
        // The decision to replace is taken: whatever is there goes, as
        // for a file; a directory stays.
        struct stat sb;
        if (fstatat(dfd, last, &sb, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(sb.st_mode) &&
            unlinkat(dfd, last, 0) == 0)
            made = symlinkat(text.c_str(), dfd, last);
    }
    if (made != 0) {
        errorf("\nerror:  cannot create %s\n", shown(path).c_str());
        return ST_DISK;
    }
    struct timespec ts[2];
    ts[0] = member_time(member, dos_to_unix_time(ddate, dtime));
    ts[1] = ts[0];
    utimensat(dfd, last, ts, AT_SYMLINK_NOFOLLOW);
    return ST_OK;
}

namespace {

// The record of the output files: the directory of each (a descriptor of
// its own) and its name there.  set is the last field written when one is
// made and the first cleared when it goes, so that the handler sees only
// whole entries.
struct kept_output {
    volatile sig_atomic_t set;
    int dir;
    char name[KEPT_NAME_MAX + 1];   // a last component is never longer
};
kept_output kept_outputs[KEPT_OUTPUTS];
// Where each file is, set by the thread that creates, writes or finishes
// it.  An interrupt removes every file of this run that is still held,
// finished or not: a file finished ahead of the members before it has not
// been reported yet, and the run leaves only the files it reported.  An array of its own:
// entries holding an atomic were written at start-up, all 1 MB of them,
// where plain ones stay untouched zero pages until used.
std::atomic<int> kept_state[KEPT_OUTPUTS];
static_assert(std::atomic<int>::is_always_lock_free, "read by the signal handler");
int kept_free_hint = 0;
// Entries in use: with none, the search starts at the first again, so that
// a run that holds one file at a time touches only the first entry's page.
int kept_in_use = 0;
constexpr int FILE_NOT_MADE = 0;    // the name only: nothing of this run is there
constexpr int FILE_WRITING = 1;
constexpr int FILE_DONE = 2;
constexpr int FILE_ASIDE = 3;       // removed, to be written again from its start

int reserve_entry(int dir, const char *name)
{
    const size_t n = std::strlen(name);
    if (n > KEPT_NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int m = 0; m < KEPT_OUTPUTS; ++m) {
        const int i = (kept_free_hint + m) % KEPT_OUTPUTS;
        kept_output &k = kept_outputs[i];
        if (k.set)
            continue;
        k.dir = dir;
        kept_state[i].store(FILE_NOT_MADE, std::memory_order_relaxed);
        ++kept_dir_files[dir];
        std::memcpy(k.name, name, n + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        k.set = 1;
        kept_free_hint = i + 1;
        ++kept_in_use;
        return i;
    }
    errno = EMFILE;
    return -1;
}

void release_entry(int i)
{
    if (--kept_in_use == 0)
        kept_free_hint = 0;
    kept_outputs[i].set = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int dir = kept_outputs[i].dir;
    kept_outputs[i].dir = -1;
    auto it = kept_dir_files.find(dir);
    if (it != kept_dir_files.end() && --it->second == 0) {
        kept_dir_files.erase(it);
        if (dir != parent_fd)
            close(dir);
    }
}

// The exclusive creation of entry i's name in its directory, recorded as
// this run's file only when it is one.
int create_exclusive(int i)
{
    constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const kept_output &k = kept_outputs[i];
    creations.fetch_add(1);
    if (ending.load())
        end_creation();     // the process ends by a signal that waits for others
    const int fd = openat(k.dir, k.name, CREATE_FLAGS, 0666);
    const int e = errno;
    hold_creation(k.name);
    if (fd >= 0)
        kept_state[i].store(FILE_WRITING);
    end_creation();
    errno = e;
    return fd;
}

}  // namespace

void discard_partial_output()
{
    for (int i = 0; i < KEPT_OUTPUTS; ++i) {
        kept_output &k = kept_outputs[i];
        const int state = kept_state[i].load();
        if (k.set && (state == FILE_WRITING || state == FILE_DONE)) {
            unlinkat(k.dir, k.name, 0);
            k.set = 0;
        }
    }
}

output_file::output_file(output_file &&other) noexcept : entry_(other.entry_), fd_(other.fd_)
{
    other.entry_ = -1;
    other.fd_ = -1;
}

output_file &output_file::operator=(output_file &&other) noexcept
{
    if (this != &other) {
        release(false);
        entry_ = other.entry_;
        fd_ = other.fd_;
        other.entry_ = -1;
        other.fd_ = -1;
    }
    return *this;
}

bool output_file::reserve(const char *path)
{
    release(false);
    const char *last = nullptr;
    const int dfd = open_parent(path, &last);
    if (dfd < 0)
        return false;
    entry_ = reserve_entry(dfd, last);
    return entry_ >= 0;
}

bool output_file::create(bool replace)
{
    if (entry_ < 0) {
        errno = ENOENT;
        return false;
    }
    const kept_output &k = kept_outputs[entry_];
    fd_ = create_exclusive(entry_);
    if (fd_ < 0 && errno == EEXIST && replace) {
        // Whatever is there goes (a link, a FIFO, a device, a file that
        // shares its inode with another name): the new file is always a new
        // regular file, with no mode bits of the old one.  A directory stays.
        struct stat sb;
        if (fstatat(k.dir, k.name, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISDIR(sb.st_mode) || unlinkat(k.dir, k.name, 0) != 0))
            return false;
        fd_ = create_exclusive(entry_);
    }
    return fd_ >= 0;
}

void output_file::finish(const member_info *member, long mtime)
{
    if (fd_ < 0)
        return;
    // The date, time and attributes go on through the descriptor, never by
    // name, and before it is closed; the data went out unbuffered, so
    // nothing is written after them.
    if (member) {
        struct timespec ts[2];
        ts[0] = member_time(*member, mtime);
        ts[1] = ts[0];
        futimens(fd_, ts);
        set_member_mode(fd_, *member);
    }
    close(fd_);
    fd_ = -1;
    if (entry_ >= 0)
        kept_state[entry_].store(FILE_DONE, std::memory_order_release);
}

void output_file::close_unfinished()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void output_file::release(bool remove)
{
    close_unfinished();
    if (entry_ < 0)
        return;
    const int state = kept_state[entry_].load(std::memory_order_acquire);
    if (remove && (state == FILE_WRITING || state == FILE_DONE))
        unlinkat(kept_outputs[entry_].dir, kept_outputs[entry_].name, 0);
    release_entry(entry_);
    entry_ = -1;
}

bool output_file::made() const
{
    if (entry_ < 0)
        return false;
    const int state = kept_state[entry_].load(std::memory_order_acquire);
    return state == FILE_WRITING || state == FILE_DONE;
}

// Signals are held off over the removal and the change of state, so that
// the handler finds either this run's file or no file, never the name
// without the file (where another may have made one meanwhile).
void output_file::set_aside()
{
    close_unfinished();
    if (!made())
        return;
    host_signal_mask saved;
    host_block_async_signals(saved);
    unlinkat(kept_outputs[entry_].dir, kept_outputs[entry_].name, 0);
    kept_state[entry_].store(FILE_ASIDE, std::memory_order_release);
    host_restore_signals(saved);
}

bool output_file::recreate()
{
    if (entry_ < 0 || kept_state[entry_].load(std::memory_order_relaxed) != FILE_ASIDE) {
        errno = ENOENT;
        return false;
    }
    constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    host_signal_mask saved;
    host_block_async_signals(saved);
    fd_ = openat(kept_outputs[entry_].dir, kept_outputs[entry_].name, CREATE_FLAGS, 0666);
    const int e = errno;
    if (fd_ >= 0)
        kept_state[entry_].store(FILE_WRITING, std::memory_order_release);
    host_restore_signals(saved);
    errno = e;
    return fd_ >= 0;
}

void drop_link_buffer(int &buffer)
{
    if (buffer >= 0)
        close(buffer);
    buffer = -1;
}

int dateformat()
{
    return 0;   // month, day, year
}

int isfloppy(int drive)
{
    // This host has no removable-media query for drive numbers: A and B
    // count as removable, every other drive as fixed.
    return (drive == 1 || drive == 2) ? 1 : 0;
}

void _dos_getdrive(unsigned *out)
{
    // No drive letters here; the current directory counts as drive C.
    *out = 3;
}

void _dos_setftime(int handle, unsigned ddate, unsigned dtime)
{
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(dos_to_unix_time(ddate, dtime));
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    futimens(handle, ts);
}

void set_handle_attributes(int handle, unsigned attributes)
{
    // Only the read-only bit has a meaning here: the file loses its write
    // permissions.  Hidden, system and archive have no counterpart.
    struct stat sb;
    if ((attributes & ATTR_READONLY) && fstat(handle, &sb) == 0)
        fchmod(handle, sb.st_mode & 07777 & ~WRITE_BITS);
}

int volumelabel(int, const char *)
{
    // This host has no volume labels: making one is always refused.
    return DOS_ACCESS_DENIED;
}
