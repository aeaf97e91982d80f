// Sets the complement byte of a cartridge header in place, so that images built by the
// project's test-program rule pass the header check of the console and of parse_rom.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gba_fix_header IMAGE\n");
        return 1;
    }
    std::vector<unsigned char> bytes;
    {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "gba_fix_header: cannot open %s\n", argv[1]);
            return 1;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.size() < 0xC0) {
        std::fprintf(stderr, "gba_fix_header: %s is smaller than a cartridge header\n", argv[1]);
        return 1;
    }
    unsigned sum = 0;
    for (std::size_t i = 0xA0; i <= 0xBC; ++i) sum += bytes[i];
    bytes[0xBD] = static_cast<unsigned char>((0u - sum - 0x19u) & 0xFFu);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "gba_fix_header: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
