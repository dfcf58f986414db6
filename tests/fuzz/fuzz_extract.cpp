// libFuzzer target for the extraction pass: the input's first bytes choose
// the options, optionally a list of patterns follows, and the rest is the
// zipfile, extracted by the program's entry point into a scratch tree (see
// fuzz_support.h).  Standard input is /dev/null, so every question gets end
// of input.  After each run nothing outside the extraction root may have
// changed; a run that writes through a link, into the sentinel or beside the
// root is a finding.
//
// Input: byte 0, bits 0-1: nothing, -o, -n, -oo; bit 2: -j; bits 3-4: as many
// -a; bits 5-6: no -d (the root is the working directory), -d root,
// -d root/, -d root/new; bit 7: traps planted in the root first.
// Byte 1, bits 0-1: nothing, -q, -qq, -V; bits 2-3: nothing, -f, -u, -$;
// bits 4-5: nothing, -s, -U, -K (stored names); bit 6: a second run over the first one's output;
// bit 7: byte 2 gives the length of a pattern list (words split at zero
// bytes, "-x" starting the excluded ones), which follows it.
//
// QELVO_FUZZ_TRAPS=0 leaves the traps out, for code that still follows links.
//
// Run:   ./build-fuzz/tests/fuzz/fuzz_extract -close_fd_mask=2 -artifact_prefix=$PWD/
//            corpus/fuzz_extract
#include "fuzz_support.h"

using namespace fuzz_support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    scratch_tree &tree = scratch_tree::get();
    static const bool traps_allowed = [] {
        const char *t = std::getenv("QELVO_FUZZ_TRAPS");
        return !t || std::strcmp(t, "0") != 0;
    }();

    byte_reader in{data, size};
    const uint8_t b0 = in.take(), b1 = in.take();
    std::vector<std::string> patterns;
    if (b1 & 0x80) {
        // The target alone places the root: a "-d" among the patterns would
        // name a directory anywhere.
        for (std::string &w : split_at_zeros(in.take_string(in.take())))
            if (w != "-d")
                patterns.push_back(w);
    }
    tree.write_archive(in.p, in.n);

    std::vector<std::string> words = {"qelvo"};
    static const char *const overwrite[] = {nullptr, "-o", "-n", "-oo"};
    if (overwrite[b0 & 3])
        words.push_back(overwrite[b0 & 3]);
    if (b0 & 4)
        words.push_back("-j");
    for (int i = 0; i < ((b0 >> 3) & 3); ++i)
        words.push_back("-a");
    static const char *const quiet[] = {nullptr, "-q", "-qq", "-V"};
    if (quiet[b1 & 3])
        words.push_back(quiet[b1 & 3]);
    static const char *const update[] = {nullptr, "-f", "-u", "-$"};
    if (update[(b1 >> 2) & 3])
        words.push_back(update[(b1 >> 2) & 3]);
    static const char *const naming[] = {nullptr, "-s", "-U", "-K"};
    if (naming[(b1 >> 4) & 3])
        words.push_back(naming[(b1 >> 4) & 3]);
    words.push_back(tree.archive);
    words.insert(words.end(), patterns.begin(), patterns.end());
    static const char *const roots[] = {nullptr, "root", "root/", "root/new"};
    const char *root = roots[(b0 >> 5) & 3];
    if (root) {
        words.push_back("-d");
        words.push_back(root);
    }

    if ((b0 & 0x80) && traps_allowed)
        tree.plant_traps();
    const int runs = (b1 & 0x40) ? 2 : 1;
    for (int i = 0; i < runs; ++i) {
        tree.enter(root ? tree.top : tree.root);
        run_main(words);
    }
    tree.check_and_clear();
    return 0;
}
