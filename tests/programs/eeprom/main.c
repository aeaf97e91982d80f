/* Writes one block of the cartridge EEPROM and reads it back through DMA 3, as games do: a
   write request, then a read request and its 68-bit reply (4 dummy bits, 64 data bits).
   ADDRESS_BITS picks the part: 6 for 512 bytes, 14 for 8 KiB; the request lengths are what
   tells the console which part it is. Result 0 is 1 when the block read back equals the one
   written. */
#include "results.h"

#ifndef ADDRESS_BITS
#define ADDRESS_BITS 6
#endif

#define REG32(a) (*(volatile unsigned int*)(a))
#define EEPROM ((volatile unsigned short*)0x0D000000)
#define BLOCK 5u

/* The save-library tag that tells the console which save memory the cartridge has. */
const char save_tag[32] __attribute__((used, aligned(4))) = "EEPROM_V124"; /* padded: the scan wants bytes after it */
static const unsigned char block_data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
static unsigned short bits[2 + ADDRESS_BITS + 64 + 1];
static unsigned short reply[68];

static void dma3(const volatile void* source, volatile void* destination, unsigned halfwords) {
    REG32(0x040000D4) = (unsigned)source;
    REG32(0x040000D8) = (unsigned)destination;
    REG32(0x040000DC) = 0x80000000u | halfwords; /* enable, immediate, 16-bit units */
}

static unsigned put_request(unsigned type) {
    unsigned n = 0;
    bits[n++] = (unsigned short)(type >> 1);
    bits[n++] = (unsigned short)(type & 1);
    for (int i = ADDRESS_BITS - 1; i >= 0; --i) bits[n++] = (unsigned short)((BLOCK >> i) & 1);
    return n;
}

int main(void) {
    unsigned n = put_request(2);
    for (unsigned byte = 0; byte < 8; ++byte) {
        for (int bit = 7; bit >= 0; --bit) bits[n++] = (unsigned short)((block_data[byte] >> bit) & 1);
    }
    bits[n++] = 0;
    dma3(bits, EEPROM, n);
    while ((EEPROM[0] & 1) == 0) {
    }

    n = put_request(3);
    bits[n++] = 0;
    dma3(bits, EEPROM, n);
    dma3(EEPROM, reply, 68);

    unsigned same = 1;
    for (unsigned byte = 0; byte < 8; ++byte) {
        unsigned value = 0;
        for (unsigned bit = 0; bit < 8; ++bit) value = (value << 1) | (reply[4 + byte * 8 + bit] & 1);
        if (value != block_data[byte]) same = 0;
    }
    result_store(0, same);
    result_store(1, (unsigned)*(const volatile char*)save_tag); /* keeps the tag in the image */
    result_done();
    for (;;) {
    }
}
