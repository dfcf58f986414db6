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
// With the traps, directories that the run has made are also swapped between
// members (the program's test step between members): one is renamed aside,
// inside the root, and a link to outside/ takes its name, as a local user
// sharing the root could do.  After which members, and which directory,
// comes from a hash of the input.  Nothing may then be made, written or
// re-moded through the link.
//
// QELVO_FUZZ_TRAPS=0 leaves the traps out, for code that still follows links.
//
// Run:   ./build-fuzz/tests/fuzz/fuzz_extract -close_fd_mask=2 -artifact_prefix=$PWD/
//            corpus/fuzz_extract
#include <algorithm>

#include "fuzz_support.h"

using namespace fuzz_support;

namespace {

struct directory_swapper {
    std::string root, outside;
    uint32_t pattern = 0;
    int calls = 0, swaps = 0;

    // The directories below dir that are the run's own (no link, none moved
    // aside already), depth first.
    void find(const std::string &dir, std::vector<std::string> &out) const
    {
        DIR *d = opendir(dir.c_str());
        if (!d)
            return;
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && (n.size() < 6 || n.compare(n.size() - 6, 6, ".moved") != 0))
                names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            const std::string p = dir + "/" + n;
            struct stat sb;
            if (lstat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
                out.push_back(p);
                find(p, out);
            }
        }
    }

    void step()
    {
        const int call = calls++;
        if (swaps >= 6 || !((pattern >> (call % 32)) & 1))
            return;
        std::vector<std::string> dirs;
        find(root, dirs);
        if (dirs.empty())
            return;
        const std::string &d = dirs[(pattern >> 8) % dirs.size()];
        if (rename(d.c_str(), (d + ".moved").c_str()) != 0)
            return;
        if (symlink(outside.c_str(), d.c_str()) != 0)
            fail("cannot plant a link at " + d);
        ++swaps;
    }
};

directory_swapper swapper;

}  // namespace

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

    const bool traps = (b0 & 0x80) && traps_allowed;
    if (traps) {
        tree.plant_traps();
        // Only what lies below the run's own root: the root is the user's.
        swapper.root = root && std::strcmp(root, "root/new") == 0 ? tree.root + "/new" : tree.root;
        swapper.outside = tree.outside;
        swapper.pattern = 2166136261u;
        for (size_t i = 0; i < size; ++i)
            swapper.pattern = (swapper.pattern ^ data[i]) * 16777619u;
        swapper.calls = swapper.swaps = 0;
        between_members = [] { swapper.step(); };
    }
    const int runs = (b1 & 0x40) ? 2 : 1;
    for (int i = 0; i < runs; ++i) {
        tree.enter(root ? tree.top : tree.root);
        run_main(words);
    }
    between_members = nullptr;
    struct stat sb;
    if (lstat(tree.outside.c_str(), &sb) != 0 || (sb.st_mode & 07777) != 0755)
        fail(tree.outside + ": mode changed");
    tree.check_and_clear();
    return 0;
}
