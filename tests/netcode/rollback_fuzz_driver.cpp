// Runs the rollback fuzz target's LLVMFuzzerTestOneInput without libFuzzer on random inputs from a
// fixed seed, so the test suite repeats the same calls on every run under its sanitizers.
//   rollback_fuzz_seeded [inputs=20000] [seed=1]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    const unsigned long long inputs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    for (unsigned long long i = 0; i < inputs; ++i) {
        // Each input in a heap block of exactly its size.
        std::vector<uint8_t> bytes(rng() % 1024);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%llu inputs ran clean\n", inputs);
    return 0;
}
