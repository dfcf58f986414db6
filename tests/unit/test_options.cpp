// Option parsing, environment words and the splitting of the words after
// the zipfile name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/cli.h"
#include "host/msdos.h"
#include "listing/listing.h"
#include "../run_options.h"
#include "test_support.h"

namespace {

using test_support::Words;

// Tests how option words from the environment and the command line set the flags, and how the
// words after the zipfile name are sorted into include and exclude lists. All results land in
// globals shared by the tests, so the flags are reset before each parse or split. The parse helper
// keeps the order the program needs: envargs first merges the environment words into argv, then
// qv_opts consumes the options and leaves the rest. split_words is tested on its own, with words
// given directly.
void reset_flags()
{
    run_opt = options{};
    create_dirs = 0;
}

// Parse like main does: environment words, then the options.  Returns the
// parser's result; argc/argv are left as the parser leaves them.
int parse(Words &w, const char *env, int *argc_out = nullptr, char ***argv_out = nullptr)
{
    reset_flags();
    if (env)
        setenv("QELVO", env, 1);
    else
        unsetenv("QELVO");
    // Local copies, because envargs and qv_opts both change them; callers that need the result get
    // it through the two out pointers.
    int argc = w.argc();
    char **argv = w.argv();
    // The environment words go in right after the program name, ahead of the command line, so the
    // command line is parsed later and can take back what they set.
    envargs(&argc, &argv, "QELVO");
    int r = qv_opts(run_opt, &argc, &argv);
    unsetenv("QELVO");
    if (argc_out) *argc_out = argc;
    if (argv_out) *argv_out = argv;
    return r;
}

TEST(Options, CountedOptionsAddUpAcrossEnvironmentAndCommandLine)
{
    Words w({"qelvo", "-q", "a.zip"});
    ASSERT_EQ(parse(w, "-q"), 0);
    EXPECT_EQ(qflag, 2);
}

TEST(Options, CommandLineNegationTakesBackTheEnvironment)
{
    Words w({"qelvo", "--o", "a.zip"});
    ASSERT_EQ(parse(w, "-o"), 0);
    EXPECT_EQ(overwrite_all, 0);
    EXPECT_EQ(force_flag, 0);
}

TEST(Options, NegationCounterLivesAcrossWords)
{
    // The second dash raises the negation counter, and no letter in that word uses it up. The q of
    // the next word does, so it counts down instead of up and qflag stays 0.
    Words w({"qelvo", "--", "-q", "a.zip"});
    ASSERT_EQ(parse(w, nullptr), 0);
    EXPECT_EQ(qflag, 0);
}

TEST(Options, LevelsAndSwitches)
{
    // Each dash after the first adds one to the counter, and the next letter that takes it goes
    // down by that amount: "-z" gives 1, then "---z" holds two such dashes, so zflag ends at 1 - 2
    // = -1. "-v" alone counts 2, so "-vv" gives 3 and "--v" brings it back to 2.
    struct Case {
        std::vector<std::string> words;
        int *flag;
        int expected;
    } cases[] = {
        {{"-l"}, &vflag, 1},
        {{"-l", "-v"}, &vflag, 2},
        {{"-v", "-v"}, &vflag, 3},
        {{"-vv", "--v"}, &vflag, 2},
        {{"-p"}, &qflag, 999},
        {{"-p", "--p"}, &qflag, 0},
        {{"-p", "--p"}, &cflag, 0},
        {{"-aaa"}, &aflag, 2},              // capped after the parse
        {{"-aab"}, &aflag, 0},
        {{"-a-b"}, &aflag, 1},              // a negated b only consumes the counter
        {{"-$$"}, &volflag, 2},
        {{"-z", "---z"}, &zflag, -1},       // the comment switch may go below zero
        {{"-q-dq"}, &qflag, 0},             // d is ignored and leaves the counter
        {{"-f"}, &uflag, 1},
        {{"-no"}, &overwrite_all, 0},
        {{"-no"}, &force_flag, 1},
        {{"-jsUV"}, &V_flag, 1},
        {{"-K"}, &K_flag, 1},
        {{"-KK"}, &K_flag, 1},              // a switch, not a count
        {{"-K", "--K"}, &K_flag, 0},
        {{"-K", "-q-K"}, &K_flag, 0},
        {{"-K-K"}, &K_flag, 0},
        {{"-K", "--", "-K"}, &K_flag, 0},   // the counter lives across words
        {{"--K", "-K"}, &K_flag, 1},
    };
    for (auto &c : cases) {
        std::vector<std::string> words = {"qelvo"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        words.push_back("a.zip");
        Words w(words);
        ASSERT_EQ(parse(w, nullptr), 0) << c.words[0];
        EXPECT_EQ(*c.flag, c.expected) << c.words[0];
    }
}

TEST(Options, KeepNamesFromTheEnvironment)
{
    Words w({"qelvo", "-q", "a.zip"});
    ASSERT_EQ(parse(w, "-K"), 0);
    EXPECT_EQ(K_flag, 1);
    Words x({"qelvo", "-K-", "a.zip"});     // a trailing dash negates nothing
    ASSERT_EQ(parse(x, "-K"), 0);
    EXPECT_EQ(K_flag, 1);
    Words y({"qelvo", "--K", "a.zip"});
    ASSERT_EQ(parse(y, "-K"), 0);
    EXPECT_EQ(K_flag, 0);
    // The flag outlives the test, so it is left at 0 for tests that do not reset it.
    K_flag = 0;
}

TEST(Options, ZipfileNameAndExtractFlag)
{
    Words w({"qelvo", "-t", "a.zip", "b", "c"});
    int argc;
    char **argv;
    ASSERT_EQ(parse(w, nullptr, &argc, &argv), 0);
    EXPECT_STREQ(argv[0], "a.zip");
    // argv still starts at the zipfile name, but argc counts only the words behind it, here "b"
    // and "c".
    EXPECT_EQ(argc, 2);
    EXPECT_EQ(extract_flag, 0);

    Words x({"qelvo", "a.zip"});
    ASSERT_EQ(parse(x, nullptr, &argc, &argv), 0);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(extract_flag, 1);
}

TEST(Environment, WordSplitting)
{
    EXPECT_EQ(count_args("-q  -a"), 2);
    EXPECT_EQ(count_args("-q "), 1);
    // A leading space yields an empty first word, a trailing one adds nothing, a run of spaces
    // separates once, and a tab does not separate.
    EXPECT_EQ(count_args(" -q"), 2);
    EXPECT_EQ(count_args("   "), 1);
    EXPECT_EQ(count_args("-q\t-a"), 1);

    setenv("QELVO_TEST_WORDS", " -q  -a ", 1);
    Words w({"qelvo", "z.zip"});
    int argc = w.argc();
    char **argv = w.argv();
    envargs(&argc, &argv, "QELVO_TEST_WORDS");
    unsetenv("QELVO_TEST_WORDS");
    // "qelvo", three words from the variable (the first of them empty) and "z.zip".
    ASSERT_EQ(argc, 5);
    EXPECT_STREQ(argv[0], "qelvo");
    EXPECT_STREQ(argv[1], "");
    EXPECT_STREQ(argv[2], "-q");
    EXPECT_STREQ(argv[3], "-a");
    EXPECT_STREQ(argv[4], "z.zip");
    EXPECT_EQ(argv[5], nullptr);
}

std::vector<std::string> list(char **names)
{
    // Stops at the null pointer, so both name lists must end with one; an empty exclude list
    // starts with it.
    std::vector<std::string> out;
    for (; *names; ++names)
        out.emplace_back(*names);
    return out;
}

TEST(Splitting, WordOrders)
{
    using V = std::vector<std::string>;
    struct Case {
        V words;
        int all;
        V include;
        // After -x every word is an exclude name, even a second "-x"; only a "-d" and its
        // directory are taken out, so the "e" behind them is still excluded.
        V exclude;
    } cases[] = {
        {{"a", "b"}, 0, {"a", "b"}, {}},
        {{"-x", "a", "b"}, 0, {"*"}, {"a", "b"}},
        {{"-d", "out"}, 1, {"*"}, {}},
        {{"a", "b", "-x", "c", "-d", "out"}, 0, {"a", "b"}, {"c"}},
        {{"a", "b", "-d", "out", "-x", "c"}, 0, {"a", "b"}, {"c"}},
        {{"-d", "out", "a", "b", "-x", "c"}, 0, {"a", "b"}, {"c"}},
        {{"a", "b", "-d", "out"}, 0, {"a", "b"}, {}},
        {{"-d", "out", "-x", "c"}, 0, {"*"}, {"c"}},
        {{"-x", "c", "-x", "-d", "out", "e"}, 0, {"*"}, {"c", "-x", "e"}},
        // Names on both sides of a -d pair all stay include names.
        {{"a", "-d", "out", "b"}, 0, {"a", "b"}, {}},
        {{"a", "-d", "out", "b", "-x", "c"}, 0, {"a", "b"}, {"c"}},
    };
    for (auto &c : cases) {
        reset_flags();
        tflag = 1;      // not extracting: -d only cautions
        Words w(c.words);
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(split_words(run_opt, w.argv(), w.argc()), 0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(process_all_files, c.all) << c.words[0];
        EXPECT_EQ(list(pfnames), c.include) << c.words[0];
        // When no names are given, pfnames stays at the default list fnames, which reads as "*",
        // and filespecs is 0 although that list has one entry.
        EXPECT_EQ(filespecs, pfnames == fnames ? 0 : static_cast<int>(c.include.size()));
        EXPECT_EQ(list(pxnames), c.exclude) << c.words[0];
        EXPECT_EQ(xfilespecs, static_cast<int>(c.exclude.size()));
    }
}

TEST(Splitting, DirectoryWordMissing)
{
    reset_flags();
    Words w({"a", "-d"});
    ::testing::internal::CaptureStderr();
    split_words(run_opt, w.argv(), w.argc());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error:  must specify directory to which to extract with -d option\n");
    EXPECT_EQ(list(pfnames), std::vector<std::string>{"a"});
    EXPECT_EQ(filespecs, 1);
}

TEST(Splitting, NotExtractingCautionsAboutD)
{
    reset_flags();
    // Has to follow reset_flags, which would clear it; without it "-d" would not be answered with
    // this caution.
    tflag = 1;
    Words w({"-d", "out"});
    ::testing::internal::CaptureStderr();
    split_words(run_opt, w.argv(), w.argc());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "caution:  not extracting; -d ignored\n");
}

}  // namespace
