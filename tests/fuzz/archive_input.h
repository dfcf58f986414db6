// The input layout of the archive fuzz target, shared with the unit test
// that replays the inputs the fuzzer found: the first byte picks the action
// (test, short or verbose listing, a Tesquil format, the comment) and its
// quietness; the rest is the zipfile.  Nothing is extracted to disk.  A
// test is also run, as -t and as -p, with members decoded on worker
// threads, and must give what the serial run gives: the same status and
// the same bytes of standard output and standard error, written to one
// file, so that their interleaving is compared too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "../decode_harness.h"
#include "decode/inflate_chunks.h"
#include "host/msdos.h"
#include "listing/listing.h"
#include "../run_options.h"

namespace archive_input {

inline int archive_fd = -1;
inline char path[64];

inline void setup_once(bool stdout_to_null)
{
    if (archive_fd >= 0)
        return;
    archive_fd = memfd_create("archive", 0);
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", archive_fd);
    if (stdout_to_null && !std::freopen("/dev/null", "w", stdout))
        std::abort();
}

inline void reset_flags()
{
    run_opt = options{};
    run_opt.process_all_files = 1;
    create_dirs = 0;
}

// One pass over the archive with the options as they are and the given
// threads; standard output and standard error both go to one file, which
// is returned.
inline std::string captured_run(int threads, int &status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int cap = memfd_create("output", 0);
    const int saved_out = dup(1), saved_err = dup(2);
    if (cap < 0 || saved_out < 0 || saved_err < 0)
        std::abort();
    dup2(cap, 1);
    dup2(cap, 2);
    run_opt.threads = threads;
    {
        member_harness h;
        h.talk.newzip = 1;
        status = do_seekable(run_opt, path, 0, h.ds, listings);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(cap, buf, sizeof buf, at);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    close(cap);
    run_opt.threads = 1;
    return text;
}

// The serial and the threaded run of the current options must agree, and
// so must a run that decodes each deflated member in chunks of a few
// bytes on three threads, and each bzip2 and xz member by blocks on them.
inline void compare_threaded()
{
    int serial_status = 0, threaded_status = 0, chunked_status = 0;
    const std::string serial = captured_run(1, serial_status);
    const std::string threaded = captured_run(4, threaded_status);
    if (serial_status != threaded_status || serial != threaded) {
        std::fprintf(stderr, "threaded run differs: status %d, %zu bytes; serial %d, %zu bytes\n",
                     threaded_status, threaded.size(), serial_status, serial.size());
        std::abort();
    }
    chunked_inflate::force_chunk_bytes(97);
    run_opt.chunk_threads = 3;
    const std::string chunked = captured_run(3, chunked_status);
    run_opt.chunk_threads = 1;
    chunked_inflate::force_chunk_bytes(0);
    if (serial_status != chunked_status || serial != chunked) {
        std::fprintf(stderr, "chunked run differs: status %d, %zu bytes; serial %d, %zu bytes\n",
                     chunked_status, chunked.size(), serial_status, serial.size());
        std::abort();
    }
}

}  // namespace archive_input

// Run one input laid out as the fuzz target takes it.  The first call
// decides where standard output goes: /dev/null, or left as it is.
inline int run_archive_input(const uint8_t *data, size_t size, bool stdout_to_null = true)
{
    if (size < 1)
        return 0;
    using namespace archive_input;
    setup_once(stdout_to_null);
    const uint8_t select = data[0];
    ++data;
    --size;
    if (ftruncate(archive_fd, 0) != 0 ||
        (size && pwrite(archive_fd, data, size, 0) != static_cast<ssize_t>(size)))
        return 0;

    reset_flags();
    tesquil_mode = 0;
    qflag = (select >> 4) & 1;
    U_flag = (select >> 5) & 1;
    switch (select & 7) {
    case 0: case 1:
        tflag = 1;
        aflag = select & 1;     // the conversion does not apply to tests, but the tag does
        break;
    case 2:
        vflag = 1;
        break;
    case 3:
        vflag = 2;
        break;
    case 4:
        zflag = 1;
        break;
    default: {
        static const int formats[] = {1, 2, 3, 4, 5, 10, 10, 3};
        tesquil_mode = 1;
        lflag = formats[(select >> 3) & 7];
        hflag = (select >> 6) & 1;
        tflag = (select >> 7) & 1;
        zflag = (select & 1);
        break;
    }
    }
    wildzipfn = path;
    {
        // A fresh decode state and dialogue for every input, as a run has.
        member_harness h;
        h.talk.newzip = 1;
        do_seekable(run_opt, path, 0, h.ds, listings);
        std::fflush(stdout);
    }
    if (tesquil_mode == 0 && tflag) {
        compare_threaded();
        tflag = 0;
        cflag = 1;
        aflag = 0;
        qflag = 2;      // -p
        compare_threaded();
    }
    return 0;
}
