// Entry, option parsing, usage texts and the loop over the zipfiles.
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <cstring>
#include <string>

#include "decode/inflate_chunks.h"
#include "cli/cli.h"
#include "archive/kept_name.h"
#include "archive/archive.h"
#include "archive/pipeline.h"
#include "host/msdos.h"
#include "listing/listing.h"

// ---------------------------------------------------------------- run-wide state

char *fnames[2] = {const_cast<char *>("*"), nullptr};

// A fresh options object already describes a run without words: pfnames starts at the "*" entry,
// and pxnames starts at the null entry after it, which reads as an empty exclude list.
options::options() : pfnames(fnames), pxnames(&fnames[1]) {}

static const char QelvoVersion[] = "1.0 of 20 December 2026";
static const char TesquilVersion[] = "1.0 of 20 December 2026";

// ---------------------------------------------------------------- usage

int usage(const options &opt, int error)
{
    // Help that was asked for goes to stdout and can be piped; after an error it goes to stderr.
    // Stdout is flushed first in that case, so output already buffered does not appear after the
    // message.
    FILE *out = error ? stderr : stdout;
    if (error)
        std::fflush(stdout);

    if (opt.tesquil_mode) {
        std::fprintf(out,
            "Tesquil %s, a reporter on the contents of zipfiles.\n"
            "\nList name, date/time, attribute, size, compression method, etc., about files\n"
            "in list (excluding those in xlist) contained in the specified .zip archive(s).\n"
            "\"file[.zip]\" may be a wildcard name containing *, ?, [] (e.g., \"[a-j]*.zip\").\n\n"
            "   usage:  tesquil [-12smlvhtz] file[.zip] [list...] [-x xlist...]\n"
            "      or:  qelvo %s-Z%s [-12smlvhtz] file[.zip] [list...] [-x xlist...]\n",
            TesquilVersion, "", "");
        std::fprintf(out,
            "\nmain listing-format options:             -s  short Unix \"ls -l\" format (def.)\n"
            "  -1  filenames ONLY, one per line       -m  medium Unix \"ls -l\" format\n"
            "  -2  just filenames but allow -h/-t/-z  -l  long Unix \"ls -l\" format\n"
            "                                         -v  verbose, multi-page format\n"
            "miscellaneous options:\n"
            "  -h  print header line      -t  print totals for files listed or for all files\n"
            "  -z  print zipfile comment  -x  exclude filenames that follow from listing\n");
    } else {
        std::fprintf(out,
            "Qelvo %s, by the Qelvo developers: an extractor and tester of zipfiles.\n"
            "Send reports of faults to the Qelvo developers, with the zipfile if you can.\n\n",
            QelvoVersion);
        std::fprintf(out,
            "Usage: qelvo %s[-opts[modifiers]] file[.zip] [list] [-x xlist] [-d exdir]\n"
            "  Default action is to extract files in list, except those in xlist, to exdir;\n"
            "  file[.zip] may be a wildcard.  %s\n\n",
            "[-Z] ", "-Z => Tesquil mode (\"qelvo -Z\" for usage).");
        std::fprintf(out,
            "  -c  extract files to stdout/screen (CRT)   -l  list files (short format)\n"
            "  -p  extract files to pipe, no messages     -v  list files (verbose format)\n"
            "  -f  freshen existing files, create none    -t  test compressed archive data\n"
            "  -u  update files, create if necessary      -z  display archive comment\n"
            "  -x  exclude files which follow (in xlist)  -d  extract files into exdir\n\n");
        std::fprintf(out,
            "modifiers:                                   -q  quiet mode (-qq => quieter)\n"
            "  -n  never overwrite existing files         -a  auto-convert any text files\n"
            "  -o  overwrite files WITHOUT prompting      -aa treat ALL files as text\n"
            "  -j  junk paths (don't make directories)   %c-U%c don't make names lowercase\n"
            " %-42s %c-V%c retain VMS version numbers\n%s",
            ' ', ' ', " -$  label removables (-$$ => fixed disks)", ' ', ' ',
            "                                             -s  spaces in filenames => '_'\n");
        std::fprintf(out,
            "Examples (see qelvo.doc for more info):\n"
            "  qelvo data1 -x joe   => extract all files except joe from zipfile data1.zip\n"
            "  %s\n"
            "  qelvo -fo foo %-6s => quietly replace existing %s if archive file newer\n",
            "qelvo -p foo | more  => send contents of foo.zip via pipe into program more",
            "ReadMe", "ReadMe");
    }
    // The status follows the same flag, so a plain request for help ends the run as a success.
    return error ? ST_PARAM : ST_OK;
}

// ---------------------------------------------------------------- options

// Take c levels off a counted option, not below zero.
static void take_back(int &flag, int c)
{
    // Subtract first, then clamp: a flag of 1 with c of 2 goes to -1 and ends as 0, so extra minus
    // signs do no harm to later tests of the flag.
    flag -= c;
    if (flag < 0)
        flag = 0;
}

// Reads the option words in front of the zipfile name. On success *pargv points at the zipfile
// name and *pargc counts the words after it: "qelvo -o a.zip b c" comes in with a count of 5 and
// leaves with 2. When no zipfile name is left, *pargc becomes -1.
int qv_opts(options &opt, int *pargc, char ***pargv)
{
    int argc = *pargc;
    char **argv = *pargv;
    int error = 0;
    // Minus signs met inside a word since the last option letter. In "--q" the first dash opens
    // the word and the second makes this 1, so the q lowers qflag by one instead of raising it.
    int negative = 0;

    // The first word that does not start with a dash ends the options and is taken as the zipfile
    // name. The count drops before the pointer moves, so argv is not advanced past the last word.
    while (--argc > 0 && (*++argv)[0] == '-') {
        for (const char *s = *argv + 1; *s; ++s) {
            // Kept in c because negative is set back to 0 after the letter has been handled; each
            // handled letter needs its own minus signs.
            int c = negative;
            switch (*s) {
            case '-':
                ++negative;
                continue;
            // These letters change no option here. The -d and -x that matter come after the
            // zipfile name as whole words, and split_words deals with them.
            case 'd': case 'e': case 'x':
                continue;
            case '$':
                if (c) take_back(opt.volflag, c); else ++opt.volflag;
                break;
            case 'a':
                if (c) take_back(opt.aflag, c); else ++opt.aflag;
                break;
            case 'b':
                if (!c) opt.aflag = 0;
                break;
            case 'c':
                opt.cflag = c ? 0 : 1;
                break;
            case 'f':
                // Freshening is updating without new files, so both flags move together. This also
                // lets the conflict test below catch -f with -c, -t or -v through uflag alone.
                opt.fflag = opt.uflag = c ? 0 : 1;
                break;
            case 'j':
                opt.jflag = c ? 0 : 1;
                break;
            case 'K':
                opt.K_flag = c ? 0 : 1;
                break;
            case 'l':
                if (c) take_back(opt.vflag, c); else ++opt.vflag;
                break;
            case 'n':
                opt.overwrite_none = c ? 0 : 1;
                break;
            case 'o':
                if (c) {
                    take_back(opt.overwrite_all, c);
                    // -o feeds two counters that are raised and lowered together; run hands both
                    // to the dialogue.
                    take_back(opt.force_flag, c);
                } else {
                    ++opt.overwrite_all;
                    ++opt.force_flag;
                }
                break;
            case 'p':
                if (c) {
                    opt.cflag = 0;
                    // Undoes the 999 levels that -p adds. Smaller amounts of quiet given besides,
                    // as in "-qp--p", survive: 1, then 1000, then 1.
                    take_back(opt.qflag, 999);
                } else {
                    // Piped data goes out unconverted, so text conversion asked for earlier is
                    // dropped. An -a that follows -p raises aflag again, so the order of the
                    // letters counts.
                    opt.aflag = 0;
                    opt.cflag = 1;
                    opt.qflag += 999;
                }
                break;
            case 'q':
                if (c) take_back(opt.qflag, c); else ++opt.qflag;
                break;
            case 's':
                opt.sflag = c ? 0 : 1;
                break;
            case 't':
                opt.tflag = c ? 0 : 1;
                break;
            case 'u':
                opt.uflag = c ? 0 : 1;
                break;
            case 'U':
                opt.U_flag = c ? 0 : 1;
                break;
            case 'v':
                // vflag is a level shared with -l: -l alone gives 1 and -v alone gives 2. Since -v
                // jumps to 2 only from 0, "-lv" also ends at 2, while "-vv" reaches 3.
                if (c) take_back(opt.vflag, c);
                else if (opt.vflag == 0) opt.vflag = 2;
                else ++opt.vflag;
                break;
            case 'V':
                opt.V_flag = c ? 0 : 1;
                break;
            case 'z':
                if (c) opt.zflag -= c; else ++opt.zflag;
                break;
            default:
                // Parsing goes on after an unknown letter, so the usage text is printed once at
                // the end however many letters were wrong.
                error = 1;
                continue;
            }
            negative = 0;
        }
    }

    // Tested after all words are read, because environment and command line options arrive as one
    // sequence and a later word may have taken back an earlier one.
    if ((opt.cflag && opt.tflag) || (opt.cflag && opt.uflag) || (opt.cflag && opt.vflag) || (opt.tflag && opt.uflag) ||
        (opt.tflag && opt.vflag) || (opt.uflag && opt.vflag) || (opt.fflag && opt.overwrite_none)) {
        errorf("error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n");
        error = 1;
    }
    // Two is the highest level of conversion, so "-aaa" means the same as "-aa".
    if (opt.aflag > 2)
        opt.aflag = 2;
    // Of the two, the choice that keeps existing files wins, and the run goes on.
    if (opt.overwrite_all && opt.overwrite_none) {
        errorf("caution:  both -n and -o specified; ignoring -o\n");
        opt.overwrite_all = 0;
    }

    // The -1 is what stops run when the usage text was printed without an error, since the
    // returned status alone would then look like a successful parse.
    if (argc <= 0 || error) {
        if (argc <= 0)
            *pargc = -1;
        return usage(opt, error);
    }
    // Extraction is what remains when neither output to stdout, testing nor listing was chosen.
    // split_words relies on this flag for -d, so it must be settled before that call.
    opt.extract_flag = (!opt.cflag && !opt.tflag && !opt.vflag) ? 1 : 0;
    *pargc = argc - 1;
    *pargv = argv;
    return 0;
}

// ---------------------------------------------------------------- main

static bool starts_with_nocase(const char *s, const char *prefix)
{
    // The length test turns away a string shorter than the prefix, whatever the comparison makes
    // of its end.
    return zstrnicmp(s, prefix, static_cast<int>(std::strlen(prefix))) == 0 &&
           std::strlen(s) >= std::strlen(prefix);
}

// Split the words after the zipfile name into the include list, the
// exclude list and the extraction directory.  Each list is gathered into a
// vector of its own, ended by a null entry, so that a list and its count
// always describe the same words whatever order they were given in.
int split_words(options &opt, char **w, int n)
{
    // Static because opt keeps pointers into these vectors after the return. Another call frees
    // them, so an options object filled by an earlier call must not be used after it.
    static char **include_words, **exclude_words;
    std::free(include_words);
    std::free(exclude_words);
    // Room for all n words in either list plus one entry; calloc's zeros supply the closing null
    // without a separate store. For "b -x c -d out" n is 5, the include list becomes b, the
    // exclude list c, and out goes to checkdir.
    include_words = static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    exclude_words = static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (!include_words || !exclude_words)
        mem_err();
    int ninclude = 0, nexclude = 0;
    int exclude_begun = 0;

    for (int k = 0; k < n; ) {
        // Recognized on either side of -x, but once: after dflag is set, another "-d" falls
        // through and is stored as a pattern.
        if (!opt.dflag && std::strcmp(w[k], "-d") == 0) {
            opt.dflag = 1;
            if (k + 1 >= n) {
                errorf("error:  must specify directory to which to extract with -d option\n");
                break;
            }
            if (opt.extract_flag) {
                // Under -f nothing new is to be created, and that includes directories.
                create_dirs = opt.fflag ? 0 : 1;
                int r = checkdir(opt, w[k + 1], DIR_SET_ROOT);
                // Results up to MAP_SKIP let the run go on; a higher one becomes the return value,
                // and run ends with it before any archive is opened.
                if (r > MAP_SKIP)
                    return r;
            } else {
                errorf("caution:  not extracting; -d ignored\n");
            }
            k += 2;     // the directory word is never a pattern
            continue;
        }
        // A second "-x" is no longer a switch and lands in the exclude list as an ordinary
        // pattern.
        if (!exclude_begun && std::strcmp(w[k], "-x") == 0) {
            exclude_begun = 1;
            ++k;
            continue;
        }
        if (exclude_begun)
            exclude_words[nexclude++] = w[k];
        else
            include_words[ninclude++] = w[k];
        ++k;
    }

    if (ninclude > 0) {
        opt.process_all_files = 0;
        opt.pfnames = include_words;
        opt.filespecs = ninclude;
    } else {
        // Without include names every member is taken; with an exclude
        // list the names still have to be matched against it.
        opt.process_all_files = exclude_begun ? 0 : 1;
        // The shared "*" entry stands in for the missing include list, while a filespecs of 0
        // records that the user named nothing.
        opt.pfnames = fnames;
        opt.filespecs = 0;
    }
    // With no exclude words this points at the null entry of fnames, so the list is empty yet
    // still a valid vector to walk.
    opt.pxnames = nexclude > 0 ? exclude_words : &fnames[1];
    opt.xfilespecs = nexclude;
    return 0;
}

static int run(int argc, char **argv);

// The work sits in run so that each of its early returns still passes through check_stdout, whose
// result is the one handed back.
int qelvo_main(int argc, char **argv)
{
    give_decode_system();
    host_catch_signals(handler);
    return check_stdout(run(argc, argv));
}

// The decoding threads: QELVO_THREADS, or the CPUs the process may run on
// up to a bound past which more threads stopped paying.  False, with the
// message, for a value that is not a count.
static bool thread_count(int &threads)
{
    // Unset and empty differ: an unset variable selects the default, an empty one has no digits
    // and is refused.
    const char *v = std::getenv("QELVO_THREADS");
    if (!v) {
        threads = host_cpu_count();
        if (threads > DEFAULT_THREADS_MAX)
            threads = DEFAULT_THREADS_MAX;
        return true;
    }
    long n = 0;
    const char *p = v;
    // The bound on n stops the loop soon after the limit is passed, so a long row of digits cannot
    // overflow. What is left unread, or n itself, then fails the test below.
    while (*p >= '0' && *p <= '9' && n <= THREADS_MAX)
        n = n * 10 + (*p++ - '0');
    // Only plain digits to the very end pass; a sign, a blank or a trailing letter is refused, and
    // so is 0.
    if (p == v || *p != '\0' || n < 1 || n > THREADS_MAX) {
        errorf("error:  QELVO_THREADS must be a number from 1 to %d (not \"%s\")\n", THREADS_MAX,
               shown(v).c_str());
        return false;
    }
    threads = static_cast<int>(n);
    return true;
}

// QELVO_PASSWORD_FD: the descriptor the password is read from in place of
// the terminal, or -1 when it is not set.  Checked at start, so that a
// wrong number is found before any member is visited; false, with the
// message, for a value that is not the number of a descriptor open for
// reading.
static bool password_fd(int &fd)
{
    // Set before the lookup, so an unset variable returns true with -1 in place.
    fd = -1;
    const char *v = std::getenv("QELVO_PASSWORD_FD");
    if (!v)
        return true;
    long n = 0;
    const char *p = v;
    while (*p >= '0' && *p <= '9' && n <= INT_MAX)
        n = n * 10 + (*p++ - '0');
    // The order matters: the range is tested before the cast, so password_fd_readable is asked
    // about a number that fits an int.
    if (p == v || *p != '\0' || n > INT_MAX || !password_fd_readable(static_cast<int>(n))) {
        errorf("error:  QELVO_PASSWORD_FD must be the number of a descriptor open for reading "
               "(not \"%s\")\n", shown(v).c_str());
        return false;
    }
    fd = static_cast<int>(n);
    return true;
}

static int run(int argc, char **argv)
{
    options opt;
    int pw_fd;
    // The environment is checked before any option is parsed, so a wrong value ends the run even
    // when just the usage text was wanted.
    if (!thread_count(opt.threads) || !password_fd(pw_fd))
        return ST_PARAM;
    // One large member alone in flight has the threads to itself: by
    // default every CPU up to a bound (its chunks, unlike members, need no
    // work of the driver's), else the count asked for.
    opt.chunk_threads = opt.threads;
    // The CPUs are counted afresh because opt.threads may already have been cut to
    // DEFAULT_THREADS_MAX, while chunks have a bound of their own.
    if (!std::getenv("QELVO_THREADS")) {
        opt.chunk_threads = host_cpu_count();
        if (opt.chunk_threads > chunked_inflate::THREADS_DEFAULT_MAX)
            opt.chunk_threads = chunked_inflate::THREADS_DEFAULT_MAX;
    }
    const char *prog = argv[0] ? argv[0] : "qelvo";
    const char *base = prog;
    // Leaves base after the last slash or backslash, so "/usr/bin/tesquil" is judged as "tesquil".
    // Comparing a prefix lets an ending such as ".exe" through.
    for (const char *p = prog; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;

    int r;
    // Tested before envargs runs, so -Z has to be the first word the user typed; one inside the
    // QELVO variable does not switch the mode. Two characters are compared, so "-Zl" counts as
    // well.
    if (starts_with_nocase(base, "tesquil") || starts_with_nocase(base, "yx") ||
        (argc > 1 && std::strncmp(argv[1], "-Z", 2) == 0)) {
        opt.tesquil_mode = 1;
        envargs(&argc, &argv, "TESQUIL");
        r = tq_opts(opt, &argc, &argv, usage);
    } else {
        opt.tesquil_mode = 0;
        // Environment words go in front of the typed ones, so the command line can undo them: with
        // "-q" in the variable, typing "--q" brings qflag back to 0.
        envargs(&argc, &argv, "QELVO");
        r = qv_opts(opt, &argc, &argv);
    }

    // Covers both ways of being finished: a nonzero status, or usage shown as asked, where the
    // status is fine but the count is -1.
    if (r || argc < 0)
        return r;

    // The bound is inclusive because argc now counts the words after argv[0]. Zipfile name,
    // patterns and the -d directory are all rewritten in place, so the code after this sees
    // forward slashes.
    for (int i = 0; i <= argc; ++i)
        for (char *p = argv[i]; *p; ++p)
            if (*p == '\\')
                *p = '/';

    opt.wildzipfn = argv[0];
    char **w = argv + 1;
    int n = argc;
    opt.filespecs = n;
    opt.xfilespecs = 0;
    // No splitting is needed here, as the constructor has already pointed the lists at "*" and at
    // the empty list.
    if (n == 0) {
        opt.process_all_files = 1;
    } else {
        r = split_words(opt, w, n);
        if (r)
            return r;
    }

    // An unknown code page refuses the run before any archive is read.
    if (opt.K_flag && !open_name_codepage())
        return ST_PARAM;

    // The run's decode state and dialogue: the buffers of the members'
    // decoding, kept from one zipfile to the next, and the user's answers.
    serial_messages messages;
    // The dialogue starts from the options but is a separate object, because process_zipfiles
    // takes opt as const. Both messages and talk are declared before ds and therefore destroyed
    // after it.
    dialogue talk;
    talk.overwrite_all = opt.overwrite_all;
    talk.overwrite_none = opt.overwrite_none;
    talk.force_flag = opt.force_flag;
    talk.password_fd = pw_fd;
    std::unique_ptr<decode_state> ds = make_decode_state(messages, talk);
    if (!ds) {
        errorf("error:  can't allocate qelvo buffers\n");
        return ST_MEM;
    }
    return process_zipfiles(opt, *ds);
}

// ---------------------------------------------------------------- the zipfile set

int process_zipfiles(const options &opt, decode_state &ds)
{
    int ok_count = 0, warn_count = 0, fail_count = 0, nozip_count = 0, dir_count = 0;
    int final_status = ST_OK;
    int last_status = ST_OK;
    std::string last_name;
    bool named = false;

    while (char *name = do_wild(opt.wildzipfn)) {
        // Kept as a copy because name ends with the loop body and the retry below still needs the
        // text.
        last_name = name;
        named = true;
        // A blank line separates the output of two archives. Directories are left out of the sum
        // and a file that was no zipfile is skipped by last_status, so neither causes a line by
        // itself.
        if (!opt.qflag && last_status != ST_NOZIP &&
            ok_count + fail_count + warn_count + nozip_count > 0)
            std::printf("\n");
        std::fflush(stdout);
        int status = do_seekable(opt, name, 0, ds, listings);
        last_status = status;
        if (status == ST_WARN) ++warn_count;
        else if (status == ST_DIR) ++dir_count;
        else if (status == ST_NOZIP) ++nozip_count;
        else if (status) ++fail_count;
        else ++ok_count;
        // The highest status seen becomes the result of the run. A directory caught by the
        // wildcard is counted but does not raise it.
        if (status != ST_DIR && status > final_status)
            final_status = status;
    }

    // Retry with ".zip" added when the pattern gave a single name that was no archive: for "foo"
    // that was not a zipfile, "foo.zip" is tried. Two or more names, or one that was processed,
    // rule this out.
    if (ok_count == 0 && warn_count == 0 && fail_count == 0 &&
        nozip_count + dir_count == 1 && named) {
        // The first attempt is wiped from the counts and the status, so the summary and the result
        // describe the retry.
        nozip_count = 0;
        dir_count = 0;
        if (final_status == ST_NOZIP)
            final_status = ST_OK;
        std::string retry_name = last_name + ".zip";
        int status = do_seekable(opt, retry_name.c_str(), 1, ds, listings);
        if (status == ST_WARN) ++warn_count;
        else if (status == ST_DIR) dir_count = 1;
        else if (status == ST_NOZIP) ;
        else if (status) ++fail_count;
        else ++ok_count;
        if (status > final_status)
            final_status = status;
    }

    std::fflush(stdout);
    std::fflush(stderr);

    int others = dir_count + nozip_count + fail_count + warn_count;
    // One archive processed without trouble, and nothing else met, prints no summary. Three good
    // ones give "3 archives were successfully processed."
    if (others > 0 || ok_count != 1)
        errorf("\n");
    if (ok_count > 1 || (ok_count == 1 && others > 0))
        errorf("%d archive%s successfully processed.\n", ok_count,
                     ok_count == 1 ? " was" : "s were");
    if (warn_count > 0)
        errorf("%d archive%s had warnings but no fatal errors.\n", warn_count,
                     warn_count == 1 ? "" : "s");
    if (fail_count > 0)
        errorf("%d archive%s had fatal errors.\n", fail_count,
                     fail_count == 1 ? "" : "s");
    if (nozip_count > 0)
        errorf("%d file%s had no zipfile directory.\n", nozip_count,
                     nozip_count == 1 ? "" : "s");
    if (dir_count == 1)
        errorf("1 \"zipfile\" was a directory.\n");
    else if (dir_count > 1)
        errorf("%d \"zipfiles\" were directories.\n", dir_count);
    // Directories and files that were no zipfile do not count as found, so this line may follow
    // theirs.
    if (ok_count + fail_count + warn_count == 0)
        errorf("No zipfiles found.\n");

    // Ends the use of checkdir that split_words may have begun with DIR_SET_ROOT. It comes after
    // the retry, when no more members can be extracted.
    checkdir(opt, nullptr, DIR_FINISH);
    return final_status;
}
