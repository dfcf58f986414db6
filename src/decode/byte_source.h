// Where a decoder takes a member's compressed bytes from.  The archive layer
// implements it over the member's input; the decoders see only this.
#pragma once

#include <cstdint>

// The piece of the member held (inptr, incnt) is taken from directly, byte
// by byte or in runs; the calls below bring the next pieces.  The pieces
// are the file's aligned blocks of INBUFSIZ bytes, the first and last cut
// by the member's ends: inflate's fast loop counts on where they end, so
// that it takes the bytes that byte-by-byte reading would, and every byte
// count that messages and sizes show comes out the same.  A source may
// stand over another and hand on its bytes changed (decrypted): a decoder
// takes them as any other.
class byte_source {
public:
    uint8_t *inptr = nullptr;
    int incnt = 0;

    virtual ~byte_source() = default;
    byte_source() = default;
    byte_source(const byte_source &) = delete;
    byte_source &operator=(const byte_source &) = delete;

    // The piece held is used up: the next one, its first byte taken, or -1
    // with nothing taken.  left is what remains of the member, this byte
    // included.
    virtual int next_piece(long left) = 0;
    // The bytes from inptr on that stand one after another in memory: the
    // piece held and what follows it where the source has it at hand (the
    // count is returned, 0 when incnt is not above 0; *data points there).
    virtual long run(const uint8_t **data) = 0;
    // Takes n bytes (0 .. what run gave) as if taken one by one.
    virtual void advance(long n) = 0;
    // With the piece held used up: whole pieces that follow straight from
    // memory, none when fewer than a piece are left or the source has them
    // only piece by piece.  Their count is returned and *data points at them.
    virtual long peek_pieces(const uint8_t **data) = 0;
    // Takes n bytes (1 .. what peek_pieces gave) as if read piece by piece.
    virtual void take_pieces(long n) = 0;
    // Once the member is decoded: whether its bytes are those its writer
    // sent, for a source that can tell (one that reads an authentication
    // code); a source that cannot says yes.
    virtual bool authentic() { return true; }
    // Where the bytes from inptr on lie as they are, in a file that can be
    // read at any offset: its descriptor and the offset of inptr's byte.
    // False when there is no such file, or the bytes are decrypted.
    virtual bool file_place(int *fd, long *offset) const
    {
        (void)fd;
        (void)offset;
        return false;
    }
};
