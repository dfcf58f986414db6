// Reading a zipfile in the aligned 2048-byte blocks whose arithmetic the
// messages and what is read of a damaged archive depend on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qelvo.h"
#include "decode/byte_source.h"

// Reads one file in the aligned 2048-byte blocks whose arithmetic the
// messages and what is read of a damaged archive depend on.  Each reader
// keeps its own file position, so that several readers can share one
// descriptor: the central-directory walk and the member's own input never
// move one another's read point.  As a member's byte source its pieces are
// those blocks.
struct block_reader final : byte_source {
    int fd = -1;
    long pos = 0;                   // where the next block read starts
    alignas(64) uint8_t inbuf[INBUFSIZ + 4] = {};   // a block and 4 bytes of look-ahead
    uint8_t *const hold = inbuf + INBUFSIZ;
    long cur_zipfile_bufstart = -1;     // no block held yet
    int input_ended = 0;    // a read found the end of the file; cleared by a seek

    // The read-ahead: the file's bytes [ra_start, ra_start + ra_len), read
    // in one call.  A block that lies wholly inside it is taken from here;
    // the blocks and their arithmetic stay exactly those of 2048-byte
    // reads, only the system calls become fewer.  Allocated at the first
    // block read.
    static constexpr long READ_AHEAD = 256 * 1024;
    std::unique_ptr<uint8_t[]> ra;
    long ra_start = 0;
    long ra_len = 0;
    // Where the bytes the reader is known to need end (a member's data), or
    // 0: a read-ahead goes no further than the block holding that end, so
    // that a small member does not cost a read of READ_AHEAD bytes.
    long ra_end = 0;

    block_reader() { inptr = inbuf; }

    int next_piece(long left) override;
    long run(const uint8_t **data) override;
    void advance(long n) override;
    long peek_pieces(const uint8_t **data) override;
    void take_pieces(long n) override;
    bool file_place(int *file, long *offset) const override;

    // Starts on fd with no block held, at the start of the file.
    void open(int file)
    {
        fd = file;
        pos = 0;
        inptr = inbuf;
        incnt = 0;
        cur_zipfile_bufstart = -1;
        input_ended = 0;
        ra_start = 0;
        ra_len = 0;
        ra_end = 0;
    }
};

// A reader's place and its block, kept so that another reader on the same
// descriptor can go on from there as the first would have: the block
// arithmetic, the end-of-file state and the bytes held from inptr on are
// the same (those before it are not kept).
struct reader_place {
    long pos;
    long cur_zipfile_bufstart;
    int incnt;
    int offset;             // inptr - inbuf
    int input_ended;
    uint8_t inbuf[INBUFSIZ + 4];    // uninitialized before offset
};
void save_place(const block_reader &in, reader_place &place);
// Starts in on fd from place, with an empty read-ahead that reaches at most
// to end (0: no bound).
void resume_place(block_reader &in, int fd, const reader_place &place, long end);

// The reader's own seek and read on its descriptor.
long reader_seek(block_reader &in, long offset);
long reader_read(block_reader &in, void *buf, size_t n);

int readbuf(block_reader &in, char *buf, unsigned size);

// The bytes of the file from the reader's position on, straight from the
// read-ahead, for a caller that has used up the block held (incnt 0) and
// would read the following blocks one by one: whole blocks only, at least
// one, none when fewer than a block's bytes are left (the careful path then
// reads them).  The count is returned, 0 for none, and *data points at them.
long reader_peek_blocks(block_reader &in, const uint8_t **data);
// Takes n bytes (1 ..  what reader_peek_blocks gave) as if the blocks they
// touch had been read one after another: the last of them is held, with
// the bytes after the n taken still to come.
void reader_take_blocks(block_reader &in, long n);
// The bytes from inptr on that stand one after another in memory as the
// file has them: the rest of the block held and the whole blocks after it
// in the read-ahead (for a block that came from there and holds the file's
// own bytes), or else the rest of the block.  The count is returned (0 when
// incnt is not above 0) and *data points at them.
long reader_run(const block_reader &in, const uint8_t **data);
// Takes n bytes (0 .. what reader_run gave) as if they had been taken one
// by one and the blocks they reach had been read one after another.
void reader_advance(block_reader &in, long n);
// Reads a signature into sig (5 bytes): -1 on a read error, else the count
// read.  A signature cut short by the end of the file never matches,
// whatever an earlier read left in sig.
int read_sig(block_reader &in, char *sig);
int seek_file_offset(block_reader &in, long request);  // a file offset, no correction: 0 or ST_EOF
