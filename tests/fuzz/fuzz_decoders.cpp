// libFuzzer target for the decoders (deflate and Deflate64, explode,
// unreduce, unshrink): the first bytes of the input pick the method, its
// flag bits and the uncompressed size; the rest is the compressed data.  Output goes through flush to /dev/null, with line-end
// conversion on every other input, so the output stream is exercised too.
//
// Build: cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DQELVO_FUZZ=ON
//        cmake --build build-fuzz --target fuzz_decoders
// Run:   ./build-fuzz/tests/fuzz/fuzz_decoders -max_total_time=600 corpus/fuzz_decoders
// (tests/fuzz/make_corpus.py makes the seeds from the test archives).
#include "decoder_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return decode_fuzz_input(data, size);
}
