// Entry, option parsing, usage texts, the loop over the zipfiles and the
// handling of one zipfile up to the action of the run.
#include <cstdlib>
#include <memory>
#include <new>
#include <cstring>
#include <string>

#include "decode.h"

// ---------------------------------------------------------------- run-wide state

char *fnames[2] = {const_cast<char *>("*"), nullptr};

// Starts with the lists of a run without file words: "*" as the one include name, and the null at
// fnames[1] as an exclude list that is already at its end. split_words falls back on the same two
// pointers.
options::options() : pfnames(fnames), pxnames(&fnames[1]) {}

// Each holds four signature bytes and a closing null. process_zipfiles fills them before its first
// do_seekable, and the search for the end record and the central directory check compare against
// them.
char local_hdr_sig[5], central_hdr_sig[5], end_central_sig[5];

cdir_file_hdr crec;
local_file_hdr lrec;

// Shared by all zipfiles: do_seekable fills it for each name and copies out the size and the
// owner's execute bit before going on.
host_status statbuf;


const char EndSigMsg[] =
    "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n";
const char CentSigMsg[] =
    "error:  expected central file header signature not found (file #%u).\n";
const char SeekMsg[] =
    "error [%s]:  attempt to seek before beginning of zipfile\n%s";
const char ReportMsg[] =
    "  (please check that you have transferred or created the zipfile in the\n"
    "  appropriate BINARY mode and that you have compiled qelvo properly)\n";

static const char QelvoVersion[] = "1.0 of 20 December 2026";
static const char TesquilVersion[] = "1.0 of 20 December 2026";

// ---------------------------------------------------------------- usage

int usage(const options &opt, int error)
{
    // Asked-for help goes to stdout, help after a mistake to stderr. In the second case stdout is
    // flushed first, so that what was already printed there comes out ahead of the text.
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
        // The padding keeps the right column straight: one space, a field of 42, one space and one
        // %c put -V at column 45, where the literal text of the -j line puts -U.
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
    // Help without a mistake returns ST_OK, so this value alone can't tell the caller to stop;
    // qv_opts also sets the word count to -1 for that.
    return error ? ST_PARAM : ST_OK;
}

// ---------------------------------------------------------------- options

// Take c levels off a counted option, not below zero.
static void take_back(int &flag, int c)
{
    // c is the number of extra dashes before the letter. After -qq the flag is 2; --q brings it to
    // 1, and ---q would bring it to 0.
    flag -= c;
    if (flag < 0)
        flag = 0;
}

// Reads the words that begin with a dash and stops at the first that does not, which is the
// zipfile name. On success *pargv points at that name and *pargc counts only the words after it:
// for "qelvo -l foo a b" it is 2. Without a zipfile name *pargc becomes -1 and the usage text is
// printed.
int qv_opts(options &opt, int *pargc, char ***pargv)
{
    int argc = *pargc;
    char **argv = *pargv;
    int error = 0;
    // Counts the dashes met since the last handled letter. The reset at the foot of the loop
    // limits them to one letter, so --qv takes back q but sets v.
    int negative = 0;

    while (--argc > 0 && (*++argv)[0] == '-') {
        for (const char *s = *argv + 1; *s; ++s) {
            int c = negative;
            switch (*s) {
            case '-':
                ++negative;
                continue;
            // Accepted without setting a flag. -d and -x do their work in split_words, as words of
            // their own after the zipfile name.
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
                // -f sets uflag too, so the conflict test below covers freshening through its
                // uflag terms. --f clears both, even if -u was given by itself.
                opt.fflag = opt.uflag = c ? 0 : 1;
                break;
            case 'j':
                opt.jflag = c ? 0 : 1;
                break;
            case 'K':
                opt.K_flag = c ? 0 : 1;
                break;
            case 'l':
                // -l and -v share one level: -l alone gives 1, -v alone gives 2, and each further
                // letter adds one, so -lv is 2 and -vv is 3. Any level above zero means listing.
                if (c) take_back(opt.vflag, c); else ++opt.vflag;
                break;
            case 'n':
                opt.overwrite_none = c ? 0 : 1;
                break;
            case 'o':
                if (c) {
                    take_back(opt.overwrite_all, c);
                    take_back(opt.force_flag, c);
                } else {
                    ++opt.overwrite_all;
                    ++opt.force_flag;
                }
                break;
            case 'p':
                if (c) {
                    opt.cflag = 0;
                    take_back(opt.qflag, 999);
                } else {
                    // Order matters here: -ap ends with conversion off, while -pa turns it on
                    // again.
                    opt.aflag = 0;
                    opt.cflag = 1;
                    // The large step puts -p far above what repeated -q gives, and --p takes the
                    // same 999 off again: -q then -p gives 1000, and --p returns it to 1.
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
                if (c) take_back(opt.vflag, c);
                else if (opt.vflag == 0) opt.vflag = 2;
                else ++opt.vflag;
                break;
            case 'V':
                opt.V_flag = c ? 0 : 1;
                break;
            case 'z':
                // The one count that may go below zero. qv_end_central uses the sign: above zero
                // shows the comment even in quiet mode, zero shows it unless quiet, below zero
                // hides it.
                if (c) opt.zflag -= c; else ++opt.zflag;
                break;
            default:
                // Parsing goes on after an unknown letter, and the usage text comes once, after
                // all option words have been read.
                error = 1;
                continue;
            }
            negative = 0;
        }
    }

    // -p counts as -c here and -l as -v, because they share flags. -lv therefore passes, while -pl
    // and -ft are refused.
    if ((opt.cflag && opt.tflag) || (opt.cflag && opt.uflag) || (opt.cflag && opt.vflag) || (opt.tflag && opt.uflag) ||
        (opt.tflag && opt.vflag) || (opt.uflag && opt.vflag) || (opt.fflag && opt.overwrite_none)) {
        errorf("error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n");
        error = 1;
    }
    // Levels above 2 have no meaning of their own, so -aaa counts as -aa.
    if (opt.aflag > 2)
        opt.aflag = 2;
    // When both are given the cautious choice wins, and existing files are kept.
    if (opt.overwrite_all && opt.overwrite_none) {
        errorf("caution:  both -n and -o specified; ignoring -o\n");
        opt.overwrite_all = 0;
    }

    if (argc <= 0 || error) {
        if (argc <= 0)
            *pargc = -1;
        return usage(opt, error);
    }
    // Extraction is what remains when nothing is sent to stdout, tested or listed; -f and -u leave
    // it on. split_words reads this flag to decide whether -d applies, so the options must be
    // parsed before it runs.
    opt.extract_flag = (!opt.cflag && !opt.tflag && !opt.vflag) ? 1 : 0;
    *pargc = argc - 1;
    *pargv = argv;
    return 0;
}

// ---------------------------------------------------------------- main

static bool starts_with_nocase(const char *s, const char *prefix)
{
    // The length test keeps a name shorter than the prefix from counting as a match, so "tes" is
    // not taken for "tesquil".
    return zstrnicmp(s, prefix, static_cast<int>(std::strlen(prefix))) == 0 &&
           std::strlen(s) >= std::strlen(prefix);
}

// Split the words after the zipfile name into the include list, the
// exclude list and the extraction directory.  Each list is gathered into a
// vector of its own, ended by a null entry, so that a list and its count
// always describe the same words whatever order they were given in.
int split_words(options &opt, char **w, int n)
{
    // Static because opt.pfnames and opt.pxnames point into these arrays after the return. A
    // second call frees them and so ends the use of lists from the first. The entries are the
    // caller's own word pointers, not copies, so the words must live as long.
    static char **include_words, **exclude_words;
    std::free(include_words);
    std::free(exclude_words);
    // Either list could receive all n words; the extra entry, zeroed by calloc, is the null that
    // ends it.
    include_words = static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    exclude_words = static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (!include_words || !exclude_words)
        mem_err();
    int ninclude = 0, nexclude = 0;
    int exclude_begun = 0;

    // Each branch moves k itself, by one word or by two for -d. From "a -x b -d out c" come the
    // include list a, the exclude list b and c, and the directory out: -d does not end the exclude
    // list.
    for (int k = 0; k < n; ) {
        // Only the first -d is an option. Once dflag is set, a later one falls through to the
        // lists as an ordinary word.
        if (!opt.dflag && std::strcmp(w[k], "-d") == 0) {
            opt.dflag = 1;
            if (k + 1 >= n) {
                errorf("error:  must specify directory to which to extract with -d option\n");
                break;
            }
            if (opt.extract_flag) {
                // Freshening only replaces files that exist, so it has no need for new
                // directories. The flag is set before checkdir is called for the root.
                create_dirs = opt.fflag ? 0 : 1;
                // A result above MAP_SKIP ends the run before any zipfile is opened, since run
                // returns a nonzero value from here at once.
                int r = checkdir(opt, w[k + 1], DIR_SET_ROOT);
                if (r > MAP_SKIP)
                    return r;
            } else {
                errorf("caution:  not extracting; -d ignored\n");
            }
            k += 2;     // the directory word is never a pattern
            continue;
        }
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
        // With names given, a member is taken only if it matches one of them, so the shortcut of
        // taking everything must be off.
        opt.process_all_files = 0;
        opt.pfnames = include_words;
        opt.filespecs = ninclude;
    } else {
        // Without include names every member is taken; with an exclude
        // list the names still have to be matched against it.
        opt.process_all_files = exclude_begun ? 0 : 1;
        opt.pfnames = fnames;
        opt.filespecs = 0;
    }
    // An empty exclude list points at the null entry of fnames, so pxnames is a null-ended list in
    // either case. This holds for -x with no words after it too.
    opt.pxnames = nexclude > 0 ? exclude_words : &fnames[1];
    opt.xfilespecs = nexclude;
    return 0;
}

static int run(int argc, char **argv);

// The wrapper gives every return path of run, the early ones for usage and errors included, the
// same last step: check_stdout gets the status once run has finished its output. The signal
// handler is in place before any option is read.
int qelvo_main(int argc, char **argv)
{
    host_catch_signals(handler);
    return check_stdout(run(argc, argv));
}

static int run(int argc, char **argv)
{
    options opt;
    // argv[0] can be null, so a fixed name stands in for it. The loop then leaves base after the
    // last slash or backslash: "/usr/bin/tesquil" gives "tesquil".
    const char *prog = argv[0] ? argv[0] : "qelvo";
    const char *base = prog;
    for (const char *p = prog; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;

    int r;
    // The mode is settled before envargs, for two reasons: it selects which variable is read, and
    // envargs gets the addresses of argc and argv and may change them. The -Z test thus looks at
    // the first word the user typed.
    if (starts_with_nocase(base, "tesquil") || starts_with_nocase(base, "yx") ||
        (argc > 1 && std::strncmp(argv[1], "-Z", 2) == 0)) {
        opt.tesquil_mode = 1;
        envargs(&argc, &argv, "TESQUIL");
        r = tq_opts(opt, &argc, &argv);
    } else {
        opt.tesquil_mode = 0;
        envargs(&argc, &argv, "QELVO");
        r = qv_opts(opt, &argc, &argv);
    }

    // Two ways to stop: a nonzero result is an error, and a negative count with a zero result
    // means that help was shown and the run is over.
    if (r || argc < 0)
        return r;

    // argc now leaves out the zipfile name at argv[0], hence <=. The words are changed in place,
    // patterns included, so a backslash can't serve as an escape in them; do_wild then needs to
    // look only for '/' when it splits off a directory.
    for (int i = 0; i <= argc; ++i)
        for (char *p = argv[i]; *p; ++p)
            if (*p == '\\')
                *p = '/';

    opt.wildzipfn = argv[0];
    char **w = argv + 1;
    int n = argc;
    opt.filespecs = n;
    opt.xfilespecs = 0;
    // The lists set by the options constructor stay in force here.
    if (n == 0) {
        opt.process_all_files = 1;
    } else {
        r = split_words(opt, w, n);
        if (r)
            return r;
    }

    // The run's decode state and dialogue: the buffers of the members'
    // decoding, kept from one zipfile to the next, and the user's answers.
    serial_messages messages;
    // The dialogue gets its own copies of the overwrite flags, as opt is passed on as const.
    // messages and talk are declared before ds, so they are destroyed after the decode state that
    // was built with them.
    dialogue talk;
    talk.overwrite_all = opt.overwrite_all;
    talk.overwrite_none = opt.overwrite_none;
    talk.force_flag = opt.force_flag;
    // The nothrow form returns null when memory runs out, so the failure becomes ST_MEM and a
    // message, not an exception.
    std::unique_ptr<decode_state> ds(new (std::nothrow) decode_state(messages, talk));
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
    // Keeps the highest status met, so a good archive later in the set does not hide an earlier
    // failure.
    int final_status = ST_OK;
    int last_status = ST_OK;
    std::string last_name;
    bool named = false;

    // The signatures are written with octal escapes, where \113 is 'K'. Five bytes are copied, to
    // take the closing null along.
    std::memcpy(local_hdr_sig, "P\113\003\004", 5);
    std::memcpy(central_hdr_sig, "P\113\001\002", 5);
    std::memcpy(end_central_sig, "P\113\005\006", 5);

    // The loop must run until do_wild returns null, since that call resets its state for another
    // expansion. The name lies in a static buffer that the next call overwrites, hence the copy in
    // last_name. A pattern that matches nothing comes back unchanged, so there is at least one
    // pass.
    while (char *name = do_wild(opt.wildzipfn)) {
        last_name = name;
        named = true;
        // Blank line between the reports of two archives. It is left out after a name that was no
        // zipfile, for which the first attempt prints no report of its own.
        if (!opt.qflag && last_status != ST_NOZIP &&
            ok_count + fail_count + warn_count + nozip_count > 0)
            std::printf("\n");
        std::fflush(stdout);
        // Zero for retry marks a first attempt: a missing file is then not reported, because
        // ".zip" may still be tried.
        int status = do_seekable(opt, name, 0, ds);
        last_status = status;
        if (status == ST_WARN) ++warn_count;
        else if (status == ST_DIR) ++dir_count;
        else if (status == ST_NOZIP) ++nozip_count;
        else if (status) ++fail_count;
        else ++ok_count;
        // A directory among the matches is counted for the summary but does not raise the status
        // of the run.
        if (status != ST_DIR && status > final_status)
            final_status = status;
    }

    // ".zip" is tried only if exactly one name came up and it was no zipfile or a directory: "foo"
    // leads to "foo.zip". With two such names the counts sum to 2 and no retry follows.
    if (ok_count == 0 && warn_count == 0 && fail_count == 0 &&
        nozip_count + dir_count == 1 && named) {
        // The second attempt replaces the first, so its counts and its ST_NOZIP are withdrawn;
        // otherwise foo would still be reported after foo.zip had been processed.
        nozip_count = 0;
        dir_count = 0;
        if (final_status == ST_NOZIP)
            final_status = ST_OK;
        std::string retry_name = last_name + ".zip";
        int status = do_seekable(opt, retry_name.c_str(), 1, ds);
        if (status == ST_WARN) ++warn_count;
        else if (status == ST_DIR) dir_count = 1;
        else if (status == ST_NOZIP) ;
        else if (status) ++fail_count;
        else ++ok_count;
        // Here ST_DIR and ST_NOZIP count towards the result, unlike ST_DIR in the loop above.
        if (status > final_status)
            final_status = status;
    }

    std::fflush(stdout);
    std::fflush(stderr);

    // A single archive that went well gets no summary at all; its count is printed only when there
    // are more archives or something else to report beside it.
    int others = dir_count + nozip_count + fail_count + warn_count;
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
    if (ok_count + fail_count + warn_count == 0)
        errorf("No zipfiles found.\n");

    // Done once after the whole set, because the decoding buffers and the extraction root serve
    // all zipfiles of the run.
    inflate_free();
    checkdir(opt, nullptr, DIR_FINISH);
    return final_status;
}

// ---------------------------------------------------------------- one zipfile

static int no_ecrec;

// True when the 4 bytes at p are the end-of-central-directory signature.
static inline bool is_end_sig(const uint8_t *p)
{
    // The test for 'P' spares most positions the memcmp. At a 'P' four bytes are read, so three
    // bytes past p must be readable.
    return p[0] == 'P' && std::memcmp(p, end_central_sig, 4) == 0;
}

// The highest position from top down to 0 at which inbuf holds the
// end-of-central-directory signature, or -1 (none when top is negative).
static long find_sig_down(const uint8_t *inbuf, long top)
{
    // Going downwards finds the last signature in the buffer first, which is the one nearest the
    // end of the file.
    for (long p = top; p >= 0; --p)
        if (is_end_sig(inbuf + p))
            return p;
    return -1;
}

// Searches backwards from the end of the file, block by block, and fills zf.ecrec. On ST_OK the
// central reader stands right after the 22-byte record, at the zipfile comment, which is where the
// callers' comment display starts. ST_ERR means no signature was found, ST_EOF that the record was
// cut short.
int find_end_central_dir(const options &opt, zipfile &zf, long max_search)
{
    block_reader &in = zf.central;
    long p = -1;
    in.input_ended = 0;    // every read below follows a seek
    uint8_t *const inbuf = in.inbuf;

    // A file that fits the buffer is read whole. The record needs 22 bytes, so the search starts
    // at ziplen - 22: a file of 22 bytes is tried at position 0, and a shorter one gives a
    // negative top and no match.
    if (zf.ziplen <= INBUFSIZ) {
        reader_seek(in, 0);
        long r = reader_read(in, inbuf, static_cast<size_t>(zf.ziplen));
        in.incnt = r > 0 ? static_cast<int>(r) : 0;
        in.cur_zipfile_bufstart = 0;
        if (r == zf.ziplen)
            p = find_sig_down(inbuf, zf.ziplen - 22);
    } else {
        // The part after the last full block is handled first, so that all later reads start at
        // multiples of INBUFSIZ.
        long tail = zf.ziplen % INBUFSIZ;
        // The look-ahead bytes for the last full block lie beyond the end of
        // the file when the tail is not read; a signature there could not
        // hold a whole record anyway.
        std::memset(in.hold, 0, 4);
        bool failed = false;
        // 19 is the least tail that can hold part of a signature. With 19 bytes, a record 22 bytes
        // from the end starts 3 bytes before the tail and has its fourth signature byte in it;
        // with 18 the signature lies wholly in the block before.
        if (tail >= 19) {
            in.cur_zipfile_bufstart = reader_seek(in, zf.ziplen - tail);
            long r = reader_read(in, inbuf, static_cast<size_t>(tail));
            in.incnt = r > 0 ? static_cast<int>(r) : 0;
            if (r != tail) {
                failed = true;
            } else {
                p = find_sig_down(inbuf, tail - 22);
                // Saves the first three bytes of this block, since the block before it may end in
                // the middle of a signature. The search relies on hold lying directly behind
                // inbuf.
                std::memcpy(in.hold, inbuf, 3);
            }
        } else {
            // Even unread, the tail sets the start position, so that the first subtraction in the
            // loop lands on the last full block.
            in.cur_zipfile_bufstart = zf.ziplen - tail;
        }
        // Rounds up to whole blocks. If INBUFSIZ were 8192, a limit of 66000 with a tail of 100
        // would leave 65900 bytes, which makes 9 blocks; the search may thus go somewhat beyond
        // max_search.
        long blocks = (max_search - tail + (INBUFSIZ - 1)) / INBUFSIZ;
        for (long i = 1; !failed && p < 0 && i <= blocks; ++i) {
            in.cur_zipfile_bufstart -= INBUFSIZ;
            if (in.cur_zipfile_bufstart < 0)
                break;
            reader_seek(in, in.cur_zipfile_bufstart);
            if (reader_read(in, inbuf, INBUFSIZ) != INBUFSIZ)
                break;
            in.incnt = INBUFSIZ;
            // Starts at the very last byte, unlike the searches above: a signature that begins in
            // the last three bytes is completed from hold.
            p = find_sig_down(inbuf, INBUFSIZ - 1);
            std::memcpy(in.hold, inbuf, 3);
        }
    }
    if (p < 0) {
        // Names the file only where no "Archive:" line or Tesquil header has done so.
        if (opt.qflag || (opt.tesquil_mode && !opt.hflag))
            errorf("[%s]\n", shown(zf.name).c_str());
        errorf(
            "  End-of-central-directory signature not found.  Either this file is not\n"
            "  a zipfile, or it constitutes one disk of a multi-part archive.  In the\n"
            "  latter case the central directory and zipfile comment will be found on\n"
            "  the last disk(s) of this archive.\n\n");
        return ST_ERR;
    }

    // The data read ends at incnt; the record starts at p.
    in.incnt -= static_cast<int>(p);
    in.inptr = inbuf + p;
    zf.real_ecrec_offset = in.cur_zipfile_bufstart + p;
    uint8_t rec[22];
    // A record cut off by the end of the file has no fields to trust.
    if (readbuf(in, reinterpret_cast<char *>(rec), 22) != 22)
        return ST_EOF;
    zf.ecrec.this_disk = makeword(rec + 4);
    zf.ecrec.cdir_start_disk = makeword(rec + 6);
    zf.ecrec.entries_this_disk = makeword(rec + 8);
    zf.ecrec.total_entries = makeword(rec + 10);
    zf.ecrec.cdir_size = makelong(rec + 12);
    zf.ecrec.cdir_offset = makelong(rec + 16);
    zf.ecrec.comment_length = makeword(rec + 20);
    // Where the record would start if the directory ended right before it. An offset of 1000 and a
    // size of 200 give 1200; do_seekable compares this with the real position.
    zf.expect_ecrec_offset = static_cast<long>(zf.ecrec.cdir_offset) + static_cast<long>(zf.ecrec.cdir_size);
    return ST_OK;
}

// Must run directly after find_end_central_dir, while the reader still stands at the comment. A
// truncated comment is only a warning, and the archive is still processed.
static int qv_end_central(const options &opt, zipfile &zf)
{
    block_reader &in = zf.central;
    if (zf.ecrec.comment_length && (opt.zflag > 0 || (opt.zflag == 0 && opt.qflag == 0))) {
        if (do_string(opt, in, zf.ecrec.comment_length, DISPLAY) != ST_OK) {
            errorf("\ncaution:  zipfile comment truncated\n");
            return ST_WARN;
        }
    }
    return ST_OK;
}

// True when the end record is the stand-in of a ZIP64 archive: a count or
// an offset saturated, and the ZIP64 end-of-central-directory locator
// (PK 6 7, 20 bytes) right in front of the record.
static bool is_zip64_stand_in(zipfile &zf)
{
    block_reader &in = zf.central;
    bool saturated = zf.ecrec.entries_this_disk == 0xFFFF || zf.ecrec.total_entries == 0xFFFF ||
                     zf.ecrec.cdir_size == 0xFFFFFFFFu || zf.ecrec.cdir_offset == 0xFFFFFFFFu;
    // Without a saturated field the reader is not touched. The locator takes 20 bytes, so a record
    // nearer the start of the file can't have one before it.
    if (!saturated || zf.real_ecrec_offset < 20)
        return false;
    char locator[4];
    // This moves the central reader away from where it was, so the caller has to seek before it
    // reads again; do_seekable does so ahead of the directory check.
    return seek_file_offset(in, zf.real_ecrec_offset - 20) == ST_OK && readbuf(in, locator, 4) == 4 &&
           std::memcmp(locator, "PK\006\007", 4) == 0;
}

// Passes the status through, so that a return statement can close the file and give its result in
// one step.
static int close_and(zipfile &zf, int status)
{
    host_close(zf.fd);
    zf.fd = -1;
    return status;
}

// Takes one zipfile from its name to the listing, test or extraction. The end record is found
// first, then its disk numbers and offsets are checked, then the start of the central directory is
// confirmed. Many faults only raise the status and processing continues. With retry zero, a file
// without a readable end record gives ST_NOZIP, which lets process_zipfiles try the name with
// ".zip".
int do_seekable(const options &opt, const char *name, int retry, decode_state &ds)
{
    zipfile zf;
    zf.name = name;
    const char *prog = opt.tesquil_mode ? "tesquil" : "qelvo";

    bool found = host_stat(zf.name, &statbuf) == 0;
    if (!found || statbuf.is_dir) {
        if (retry) {
            // no_ecrec tells two cases apart: the name as typed exists but has no end record, or
            // it could not be used at all.
            if (no_ecrec)
                errorf(
                    "%s:  can't find zipfile directory in %s,\n        %sand can't find %s, period.\n",
                    prog, shown(opt.wildzipfn).c_str(), opt.tesquil_mode ? "  " : "",
                    shown(zf.name).c_str());
            else
                errorf("%s:  can't find either %s or %s, so there.\n",
                       prog, shown(opt.wildzipfn).c_str(), shown(zf.name).c_str());
        }
        return found ? ST_DIR : ST_NOZIP;
    }
    zf.ziplen = statbuf.size;
    int executable = statbuf.owner_exec;

    if (open_input_file(zf))
        return ST_NOZIP;
    // The central directory has the zipfile's reader; the members are read
    // through the decode state's own.
    block_reader &central = zf.central;
    // Both readers get the same descriptor, so neither should count on the file position being
    // where it last left it.
    central.open(zf.fd);
    central.cur_zipfile_bufstart = 0;
    ds.in.open(zf.fd);

    if (!opt.qflag && !opt.tesquil_mode)
        std::printf("Archive:  %s\n", shown(zf.name).c_str());

    int status;
    bool failed;
    if (!opt.tesquil_mode) {
        // 66000 bytes cover the 22-byte record and the longest comment a two-byte length can give,
        // 65535, which together make 65557. In Tesquil mode the whole file is searched.
        status = find_end_central_dir(opt, zf, zf.ziplen < 66000 ? zf.ziplen : 66000);
        failed = status != ST_OK;
        if (!failed) {
            status = qv_end_central(opt, zf);
            failed = status > ST_WARN;
        }
    } else {
        status = find_end_central_dir(opt, zf, zf.ziplen);
        failed = status != ST_OK;
        if (!failed) {
            status = tq_end_central(opt, zf);
            failed = status > ST_WARN;
        }
    }
    if (failed) {
        // Only the close matters here; the status to return is chosen below.
        close_and(zf, 0);
        if (executable)
            errorf("note:  %s may be an executable, not an archive\n", shown(zf.name).c_str());
        if (retry)
            return status;
        // The real status is held back on the first attempt. The flag lets a failing retry explain
        // that the first file was there but had no directory.
        no_ecrec = 1;
        return ST_NOZIP;
    }

    // -z asks for the comment alone, and qv_end_central has shown it by now.
    if (!opt.tesquil_mode && opt.zflag > 0)
        return close_and(zf, status);

    if (!opt.tesquil_mode) {
        // Disk numbers 1 and 1 are let through with a warning; any other nonzero disk number ends
        // the work on this archive.
        if (zf.ecrec.this_disk == 1 && zf.ecrec.cdir_start_disk == 1) {
            errorf(
                "\n     Warning:  zipfile claims to be second disk of a two-part archive;\n"
                "     attempting to process anyway.  If no further errors occur, this\n"
                "     archive was probably created by Ferrox Archiver 1.1, which writes\n"
                "     the disk numbers of a single-disk archive this way; its makers\n"
                "     were told of the fault in March 1991 and had not mended it by\n"
                "     mid-1992.  (If further errors do occur, the archive is probably\n"
                "     one part of a multi-part archive made by Ferrox Archiver 2.0\n"
                "     or later; Qelvo does not yet support multi-part archives.)\n\n");
            if (status < ST_WARN)
                status = ST_WARN;
        } else if (zf.ecrec.this_disk != 0) {
            errorf(
                "\nerror [%s]:  zipfile is part of multi-disk archive\n  (sorry, not yet supported).\n",
                shown(zf.name).c_str());
            return close_and(zf, ST_FIND);
        }
    } else if (zf.ecrec.cdir_start_disk != zf.ecrec.this_disk) {
        errorf(
            "\n     Zipfile is part of a multi-disk archive, and this is not the disk on\n"
            "     which the central zipfile directory begins.\n");
        return close_and(zf, ST_FIND);
    }

    // The sizes and offsets of a ZIP64 archive are in records this version
    // does not read: one line says so in place of what the stand-in values
    // would make the checks below report, which still run, silently, for
    // the status; the archive goes no further than they do.
    const bool zip64 = is_zip64_stand_in(zf);
    if (zip64)
        errorf("error [%s]:  zipfile is in ZIP64 format, which this version does not read\n",
               shown(zf.name).c_str());

    // Positive when bytes were put before or into the archive, negative when some are missing.
    // With the record expected at 1200 and found at 1300, it is 100.
    zf.extra_bytes = zf.real_ecrec_offset - zf.expect_ecrec_offset;
    if (zf.extra_bytes < 0) {
        if (!zip64)
            errorf("error [%s]:  missing %ld bytes in zipfile\n  (attempting to process anyway)\n",
                   shown(zf.name).c_str(), -zf.extra_bytes);
        status = ST_ERR;
    } else if (zf.extra_bytes > 0) {
        if (zf.ecrec.cdir_offset == 0 && zf.ecrec.cdir_size != 0) {
            if (!zip64)
                errorf("error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n",
                       shown(zf.name).c_str());
            // The surplus is taken as the missing offset. For a size of 300 and a record at 5000,
            // the expected position is 300 and the surplus 4700; 4700 + 300 is again 5000, so no
            // extra bytes remain.
            zf.ecrec.cdir_offset = static_cast<uint32_t>(zf.extra_bytes);
            zf.extra_bytes = 0;
            status = ST_ERR;
        } else {
            if (!zip64)
                errorf(
                    "warning [%s]:  extra %ld bytes at beginning or within zipfile\n  (attempting to process anyway)\n",
                    shown(zf.name).c_str(), zf.extra_bytes);
            status = ST_WARN;
        }
    }

    if (zf.expect_ecrec_offset == 0 && zf.ecrec.cdir_size == 0) {
        if (opt.tesquil_mode)
            std::printf("%sEmpty zipfile.\n", opt.lflag > 9 ? "\n  " : "");
        else
            errorf("warning [%s]:  zipfile is empty\n", shown(zf.name).c_str());
        // An empty archive has no directory to seek to, so it ends here, with at least a warning.
        return close_and(zf, status < ST_WARN ? ST_WARN : status);
    }

    if (zip64 && static_cast<long>(zf.ecrec.cdir_offset) + zf.extra_bytes < 0)
        return close_and(zf, ST_BADERR);    // what the seek below would say
    char sig[5];
    // The seek takes extra_bytes into account through zf, so that value must be settled before
    // this point.
    int r = seek_zipfile(zf, central, zf.ecrec.cdir_offset);
    if (r)
        return close_and(zf, r);
    int got = read_sig(central, sig);
    if (got < 0)
        return close_and(zf, ST_ERR);
    if (got < 4 || std::memcmp(sig, central_hdr_sig, 4) != 0) {
        // Second guess: the offset was right and the size was wrong. With offset 1000, size 300
        // and the record at 1280, extra_bytes is -20 and the first try looks at 980; with zero it
        // looks at 1000, and the message gives 20 bytes too many. If this succeeds, zero stays in
        // force for the rest of the archive.
        long tmp = zf.extra_bytes;
        zf.extra_bytes = 0;
        r = seek_zipfile(zf, central, zf.ecrec.cdir_offset);
        if (r)
            return close_and(zf, r);
        got = read_sig(central, sig);
        if (got < 4 || std::memcmp(sig, central_hdr_sig, 4) != 0) {
            if (!zip64)
                errorf("error [%s]:  start of central directory not found;\n  zipfile corrupt.\n%s",
                       shown(zf.name).c_str(), ReportMsg);
            return close_and(zf, ST_BADERR);
        }
        if (!zip64)
            errorf(
                "error [%s]:  reported length of central directory is\n"
                "  %ld bytes too long (Atlas Packer zipfile?  Kestrel Zip 0.9\n"
                "  zipfile?).  Compensating...\n",
                shown(zf.name).c_str(), -tmp);
        status = ST_ERR;
    }
    if (zip64)
        return close_and(zf, status);

    // The check above consumed the signature, so the reader goes back to let the action begin at
    // the first directory entry.
    r = seek_zipfile(zf, central, zf.ecrec.cdir_offset);
    if (r)
        return close_and(zf, r);

    int result;
    if (opt.tesquil_mode) {
        result = tesquil(opt, zf);
        if (opt.lflag > 9)
            std::printf("\n");
    } else if (opt.vflag) {
        result = list_files(opt, zf);
    } else {
        result = extract_or_test_files(opt, zf, ds);
    }
    // The worse of the two results is kept, so a clean listing or extraction does not erase an
    // earlier warning about the archive.
    if (result > status)
        status = result;
    return close_and(zf, status);
}
