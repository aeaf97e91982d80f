// Prints the session digest of prefixes of a file, one line of hex per length given, for the
// independent reference (session_digest_reference.py).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "multiplayer/session_digest.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: session_digest_tool FILE LENGTH...\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<u8> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (int i = 2; i < argc; ++i) {
        const std::size_t length = std::strtoull(argv[i], nullptr, 10);
        if (length > data.size()) {
            std::fprintf(stderr, "length %zu beyond the file\n", length);
            return 2;
        }
        std::printf("%08x\n", vantle::session_digest(std::span(data).first(length)));
    }
    return 0;
}
