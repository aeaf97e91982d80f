// qel_online_image PROGRAM OUT: the program's image laid over the synthetic 16 MiB cartridge, so
// that a qel build of the program carries the font, texts, mode menus and menu records the
// online menu reads.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "synthetic_cartridge.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qel_online_image PROGRAM OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<u8> program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<u8> image = qel_test::synthetic_cartridge();
    // The program must end before the first table the menu reads (the in-game menu records).
    if (program.empty() || program.size() > qel_test::kFirstTableOffset) {
        std::fprintf(stderr, "qel_online_image: %s is empty or longer than %zu bytes\n", argv[1],
                     qel_test::kFirstTableOffset);
        return 1;
    }
    std::copy(program.begin(), program.end(), image.begin());
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "qel_online_image: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
