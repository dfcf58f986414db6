// A plain main for a fuzz target: every file named on the command line, or
// found below a directory named there, goes once through the target's
// LLVMFuzzerTestOneInput, in name order.  It replays the inputs the fuzzers
// once found, so that they stay fixed in every build, without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "archive/archive.h"
#include "cli/cli.h"
#include "host/msdos.h"
#include "listing/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Every regular file at or below path, subdirectories included (a
// target's own finds may lie in a subdirectory named after it).
static void collect(const std::string &path, std::vector<std::string> &files)
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        errorf("replay: cannot find %s\n", path.c_str());
        std::exit(2);
    }
    if (!S_ISDIR(sb.st_mode)) {
        if (S_ISREG(sb.st_mode))
            files.push_back(path);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (!d) {
        errorf("replay: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::vector<std::string> found;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            found.push_back(path + "/" + e->d_name);
    closedir(d);
    std::sort(found.begin(), found.end());
    for (const std::string &f : found)
        collect(f, files);
}

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    // Every input is read first: a target may change the working directory.
    std::vector<std::vector<uint8_t>> inputs;
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            errorf("replay: cannot read %s\n", f.c_str());
            return 2;
        }
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (size_t i = 0; i < files.size(); ++i) {
        // The name goes first, so that a crash shows which input it was.
        errorf("replay: %s\n", files[i].c_str());
        LLVMFuzzerTestOneInput(inputs[i].data(), inputs[i].size());
    }
    errorf("replay: %zu input%s replayed\n", files.size(), files.size() == 1 ? "" : "s");
    return files.empty() ? 1 : 0;
}
