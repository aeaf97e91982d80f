/*
 * Prints a notice on stderr and returns 2, whatever the options.
 */
#include "rb_script.h"

#include <cstdio>

namespace tarn_peer {

int run_script(const Options&) {
    std::fprintf(stderr, "tarn_peer: scripted mode not built yet\n");
    return 2;
}

}  // namespace tarn_peer
