/* Smallest program: stores a few words and reports done. Its image is the project's own
   cartridge that header parsing must accept. */
#include "results.h"

int main(void) {
    result_store(0, 0x12345678u);
    result_store(1, 42u);
    result_done();
    for (;;) {
    }
}
