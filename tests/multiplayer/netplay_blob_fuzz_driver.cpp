// Runs the netplay blob fuzz target's entry without libFuzzer: valid blobs of every reader,
// mutated from a fixed seed (bytes flipped, set, inserted, cut, length words rewritten), so the
// suite repeats the same inputs on every run under its sanitizers.
//   netplay_blob_fuzz_seeded [inputs=100000] [seed=1]
//   netplay_blob_fuzz_seeded --write-seeds DIR   (the libFuzzer target's starting corpus)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "netplay_blob_fuzz.h"

namespace {

void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng) {
    static const uint32_t kWords[] = {0, 1, 2, 7, 0x3FF, 0x400, 0x401, 0x20000, 0x20001, 0x20800, 0x20801,
                                      0x800000, 0x800001, 0xFFFFFFFF};
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps && b.size() > 1; ++i) {
        const size_t at = 1 + rng() % (b.size() - 1);
        switch (rng() % 6) {
            case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: b[at] = static_cast<uint8_t>(rng()); break;
            case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
            case 3: b.resize(at); break;
            case 4: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
            default: {
                const uint32_t w = kWords[rng() % std::size(kWords)];
                for (size_t k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<uint8_t>(w >> (8 * k));
                break;
            }
        }
    }
}

}  // namespace

int write_seeds(const std::string& dir) {
    int n = 0;
    for (const auto& s : netplay_blob_seeds()) {
        std::ofstream out(dir + "/seed-" + std::to_string(n++), std::ios::binary);
        out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
        if (!out) return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) return write_seeds(argv[2]);
    const unsigned long long inputs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    const std::vector<std::vector<uint8_t>> seeds = netplay_blob_seeds();
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    for (unsigned long long i = 0; i < inputs; ++i) {
        std::vector<uint8_t> bytes = seeds[rng() % seeds.size()];
        mutate(bytes, rng);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%llu inputs ran clean\n", inputs);
    return 0;
}
