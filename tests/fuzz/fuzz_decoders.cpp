// libFuzzer target for the decoders: our own four (deflate and Deflate64,
// explode, unreduce, unshrink) and the library ones (bzip2, LZMA, xz, zstd)
// through their common interface.  The first bytes of the input pick the
// decoder, its flag bits and the uncompressed size; the rest is the
// compressed data (see decoder_input.h).  Our own decoders' output goes
// through flush to /dev/null, with line-end conversion on every other
// input, so the output stream is exercised too; the library decoders are
// fed in pieces of several sizes, and every call is checked against their
// contract.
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
