// libFuzzer target for whole archives, in the layout of archive_input.h.
//
// Run:   ./build-fuzz/tests/fuzz/fuzz_archive -max_total_time=600 corpus/
// A corpus of real archives (tests/data/**/*.zip) is a good start.
#include "archive_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return run_archive_input(data, size);
}
