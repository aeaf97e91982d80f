// Runs a fuzz target's LLVMFuzzerTestOneInput without libFuzzer: first every file of a corpus
// folder, then a fixed number of mutations of them from a fixed seed, so the test suite repeats
// the same inputs on every run. Usage: DRIVER CORPUS_DIR MUTATIONS [SEED]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The fuzz target linked with this driver defines this function. C linkage keeps the name
// unmangled, so both sides agree on the symbol.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The limit applies to mutated inputs only; corpus files run first at their full length.
constexpr std::size_t kMaxInput = 4096;

// Pieces that the touch commands and the reader react to, spliced in by the mutator.
const char* const kTokens[] = {
    "\"touch_", "\"cmd\":", "\"key_synth\"", "\\ud83d", "\\ude00", "\\u00e9", "1e39", "-1e300", "1e300",
    "[[", "]]", "{\"", "\"}", "\"points\":", "\"steps\":", "\"phase\":\"down\"", "\"phase\":\"up\"",
    "\"space\":\"drawable\"", "\"pointer\":", "\"hold_frames\":", "\"frames_per_point\":", "\"since\":",
    "\"limit\":", "\"f\":", "0x10", "-0", "4294967296", "9223372036854775808", "true", "null", ",", ":",
};

// This is the SplitMix64 generator. Its integer arithmetic wraps the same way on all platforms, so
// one seed gives one sequence everywhere.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Returns a value from 0 to n - 1. For n == 0 it returns 0 without dividing by zero or
    // advancing the state.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Applies one to four random edits in place. The corpus must not be empty, because the splice in
// the last case indexes it.
void mutate(std::string& s, const std::vector<std::string>& corpus, Rng& rng) {
    // The string contains a NUL byte, so its length must come from sizeof, less the terminator;
    // strlen would stop early.
    static const char kBytes[] = "{}[]\",:0123456789.eE+-\\u tfn\x00\x7f\x80\xff";
    const int rounds = 1 + static_cast<int>(rng.below(4));
    for (int i = 0; i < rounds; ++i) {
        // The position may equal the size, so insertions can also append.
        const std::size_t at = rng.below(s.size() + 1);
        switch (rng.below(7)) {
            case 0:
                if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
                break;
            case 1:
                if (!s.empty()) s[rng.below(s.size())] = kBytes[rng.below(sizeof kBytes - 1)];
                break;
            case 2: s.insert(at, 1, kBytes[rng.below(sizeof kBytes - 1)]); break;
            case 3:
                if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(8));
                break;
            case 4: s.insert(at, kTokens[rng.below(std::size(kTokens))]); break;
            case 5:
                if (!s.empty()) {
                    const std::size_t from = rng.below(s.size());
                    // substr returns a copy, so inserting into the same string is well defined.
                    // Both it and erase clamp lengths that run past the end.
                    s.insert(at, s.substr(from, 1 + rng.below(32)));
                }
                break;
            // Joins the start of this input to the tail of a corpus entry; either part may be
            // empty.
            default: {
                const std::string& other = corpus[rng.below(corpus.size())];
                s = s.substr(0, at) + other.substr(rng.below(other.size() + 1));
            }
        }
    }
    if (s.size() > kMaxInput) s.resize(kMaxInput);
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR MUTATIONS [SEED]\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory order is unspecified, and the generator picks inputs by index, so without sorting
    // the same seed could give different mutations.
    std::sort(files.begin(), files.end());
    std::vector<std::string> corpus;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Stopping here also protects the loop below, which would index an empty vector.
    if (corpus.empty()) {
        std::fprintf(stderr, "%s: empty corpus %s\n", argv[0], argv[1]);
        return 2;
    }
    for (const std::string& input : corpus) run(input);

    const unsigned long long mutations = std::strtoull(argv[2], nullptr, 10);
    Rng rng{argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 35};
    for (unsigned long long i = 0; i < mutations; ++i) {
        // Mutations start from a fresh corpus copy, so edits do not pile up across iterations.
        std::string input = corpus[rng.below(corpus.size())];
        mutate(input, corpus, rng);
        run(input);
    }
    std::printf("%zu corpus inputs and %llu mutations ran clean\n", corpus.size(), mutations);
    return 0;
}
