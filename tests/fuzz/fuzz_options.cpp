// libFuzzer target for option words and patterns.  The input's words go
// through the program's entry point (the environment variable merged by
// envargs, the command line parsed by either mode, the patterns after the
// zipfile name) on one fixed small zipfile, extracted into the scratch tree
// of fuzz_support.h and checked like the extraction target's; then pairs of
// a pattern and a name go to match(), whose answers must agree with a few
// rules that hold for every pattern.
//
// Input: byte 0, bits 0-1: the program's name, "qelvo", "tesquil", a name
// starting with "yx", or "qelvo" with "-Z" as the first word; bit 2: -d root.
// The rest is lines: the first is the value of QELVO and TESQUIL, the second
// the option words of the command line (blank-separated), the third the
// patterns after the zipfile name, every further one "pattern<TAB>name".
// Option words that do not start with '-' get one, so that the zipfile is
// always the fixed one, and no word is "-d": the target alone places the
// extraction root.
//
// Run:   ./build-fuzz/tests/fuzz/fuzz_options -close_fd_mask=2 -artifact_prefix=$PWD/
//            corpus/fuzz_options
#include "fuzz_support.h"
#include "tiny_archive.h"

using namespace fuzz_support;

namespace {

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos)
            return lines;
        start = nl + 1;
    }
}

// Every blank-separated word made an option word; the blanks stay as they
// are, since envargs gives a leading blank a word of its own.
std::string as_option_words(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            out += text[i++];
            continue;
        }
        size_t end = text.find(' ', i);
        std::string w = text.substr(i, end == std::string::npos ? end : end - i);
        i = end == std::string::npos ? text.size() : end;
        if (w[0] != '-')
            w.insert(0, 1, '-');
        out += w == "-d" ? "-" : w;
    }
    return out;
}

std::vector<std::string> blank_words(const std::string &text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find(' ', i);
        if (end == std::string::npos)
            end = text.size();
        if (end > i)
            words.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return words;
}

// A pattern that matches exactly the string: every character escaped.
std::string literal_pattern(const std::string &s)
{
    std::string p;
    for (char c : s) {
        p += '\\';
        p += c;
    }
    return p;
}

void check_match(const std::string &pattern, const std::string &name)
{
    const char *s = name.c_str();
    for (int ic = 0; ic <= 1; ++ic) {
        const int r = recmatch(pattern.c_str(), s, ic);
        if (r < 0 || r > 2)
            fail("recmatch gave " + std::to_string(r));
        const int m = match(s, pattern.c_str(), ic);
        if (m != (r == 1))
            fail("match and recmatch disagree on \"" + pattern + "\"");
        if (!match(s, "*", ic))
            fail("\"*\" does not match \"" + name + "\"");
        if (!match(s, literal_pattern(name).c_str(), ic))
            fail("the escaped name does not match \"" + name + "\"");
        if (!match(s, std::string(name.size(), '?').c_str(), ic))
            fail("as many '?' do not match \"" + name + "\"");
        if (match(s, std::string(name.size() + 1, '?').c_str(), ic))
            fail("one '?' too many matches \"" + name + "\"");
        // A leading star tries the whole string first (but never the empty
        // rest at its end).
        if (m && !name.empty() && !match(s, ("*" + pattern).c_str(), ic))
            fail("\"*" + pattern + "\" does not match \"" + name + "\" although \"" +
                 pattern + "\" does");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    scratch_tree &tree = scratch_tree::get();
    byte_reader in{data, size};
    const uint8_t b0 = in.take();
    std::vector<std::string> lines = split_lines(in.take_string(in.n));
    lines.resize(lines.size() < 3 ? 3 : lines.size());
    // The words reach the program as C strings: "-d" followed by a zero
    // byte is "-d".
    for (int i = 0; i < 3; ++i)
        lines[i].resize(std::strlen(lines[i].c_str()));

    static const char *const names[] = {"qelvo", "tesquil", "/usr/local/bin/YXlist", "qelvo"};
    std::vector<std::string> words = {names[b0 & 3]};
    if ((b0 & 3) == 3)
        words.push_back("-Z");
    for (const std::string &w : blank_words(as_option_words(lines[1])))
        words.push_back(w);
    words.push_back(tree.archive);
    for (const std::string &w : blank_words(lines[2]))
        if (w != "-d")
            words.push_back(w);
    const bool with_root = b0 & 4;
    if (with_root) {
        words.push_back("-d");
        words.push_back("root");
    }

    tree.write_archive(reinterpret_cast<const uint8_t *>(tiny_archive), sizeof tiny_archive - 1);
    const std::string env = as_option_words(lines[0]);
    setenv("QELVO", env.c_str(), 1);
    setenv("TESQUIL", env.c_str(), 1);
    tree.enter(with_root ? tree.top : tree.root);
    run_main(words);
    unsetenv("QELVO");
    unsetenv("TESQUIL");
    tree.check_and_clear();

    for (size_t i = 3; i < lines.size(); ++i) {
        size_t tab = lines[i].find('\t');
        if (tab == std::string::npos)
            continue;
        // Zero bytes end the C strings that match() sees.
        std::string pattern = lines[i].substr(0, tab), name = lines[i].substr(tab + 1);
        check_match(pattern.substr(0, pattern.find('\0')), name.substr(0, name.find('\0')));
    }
    return 0;
}
