// Huffman decoding tables, bit input and the deflate decoder.
#include "qelvo.h"

uint32_t hufts;
const uint16_t mask_bits[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
    0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};
uint32_t bitbuf;
int bits_left;
uint8_t zipeof;

int huft_build(const unsigned *, unsigned, unsigned, const uint16_t *, const uint16_t *,
               huft_entry **root, int *root_bits)
{
    *root = nullptr;
    *root_bits = 0;
    return 3;   // not built yet
}

int huft_free(huft_entry *)
{
    return 0;
}

int inflate()
{
    return 1;   // not built yet
}

int inflate_free()
{
    return 0;
}
