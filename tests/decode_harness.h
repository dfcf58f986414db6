// One member's decoding outside the program: a fresh decode state over a
// file holding the member's compressed bytes, with its own messages and
// dialogue.  The unit tests, the fuzz targets and the benchmarks build one
// of these in place of setting up the program's run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/archive.h"

struct member_harness {
    serial_messages messages;
    dialogue talk;
    member_info record{};
    // The state is large (the output buffer is 64 KB): it lives
    // on the heap.
    std::unique_ptr<decode_state> state = make_decode_state(messages, talk);
    decode_state &ds = *state;

    member_harness() { ds.info = &record; }

    // The member's data starts at offset 0 of fd and counts csize bytes
    // (more than the file holds when a header says so); the output goes to
    // out_fd, or nowhere in test mode (out_fd < 0).
    void start(int fd, long csize, int method, unsigned flags, long usize, int out_fd = -1)
    {
        member_input(ds).open(fd);
        member_input(ds).cur_zipfile_bufstart = 0;
        ds.csize = csize;
        ds.ucsize = usize;
        ds.lrec = local_file_hdr{};
        ds.lrec.method = static_cast<uint16_t>(method);
        ds.lrec.flags = static_cast<uint16_t>(flags);
        ds.lrec.compressed_size = static_cast<uint32_t>(csize);
        ds.lrec.uncompressed_size = static_cast<uint32_t>(usize);
        record.central_ucsize = static_cast<uint64_t>(usize);
        ds.info = &record;
        end_cipher(ds);
        ds.tflag = out_fd < 0;
        ds.cflag = 0;
        ds.out_fd = out_fd;
        ds.out_room = OUT_UNBOUNDED;
        ds.out_overrun = 0;
        talk.disk_full = 0;
        ds.begin_member();
    }
};
