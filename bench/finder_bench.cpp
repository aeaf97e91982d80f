// The guest function finder on a generated 16 MiB cartridge: whole-image discovery from the
// entry (time and the process's peak memory), the self-heal form (one seed, limit 256, the
// limit counting all functions) from 100 seeds spread over the image (median time), and
// discovery of the image with a RAM-copied part, without and with a RAM code window over it.
//
//   finder_bench [--write-image PATH] [--self-heal-only | --window-only]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "finder_image_gen.h"
#include "recompiler/function_finder.h"

namespace {

// Measures how fast a function finder works on a generated image and prints digests of what it
// found. main generates the image once, then goes through whole-image runs, short limited runs
// from spread seeds, and runs with a part copied to RAM, as the options allow. Each timed run gets
// a fresh finder, is seeded before the clock starts, and is digested after it stops, so neither
// setup nor hashing enters the times. Results are only printed; comparing digests between builds
// is left to the reader.
constexpr u32 kImageBytes = 16u << 20;
// Fixed, because digests from two builds can be compared only if both searched the same bytes.
constexpr u64 kSeed = 23;
constexpr int kWholeRuns = 3;
constexpr u32 kSelfHealSeeds = 100;
// As large as the GBA's EWRAM, so the part covers 0x0200'0000 up to, but not including,
// 0x0204'0000.
constexpr u32 kRamPartBytes = 256u << 10;
constexpr u32 kRamPartDest = 0x0200'0000;  // EWRAM
constexpr int kWindowRuns = 3;
// The counters a result digest covers: those the digests recorded before callback discovery
// inside a window gained its own counters, which are printed instead.
constexpr size_t kDigestStats = 27;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A high-water mark for the whole process: it never falls when memory is freed, so a later reading
// includes the peak of everything that ran before it.
double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// A digest of everything a run found, so that a faster finder can be shown to find the same.
class ResultDigest {
public:
    // FNV-1a over the eight bytes of v, lowest first. Every value takes eight bytes whatever its
    // original type, and the order of the calls matters: adding 1 then 2 gives another hash than 2
    // then 1.
    void add(u64 v) {
        for (int i = 0; i < 8; ++i) {
            hash_ ^= (v >> (8 * i)) & 0xFF;
            hash_ *= 0x100000001B3ull;
        }
    }
    void add(const std::string& s) {
        // The length goes in first to keep neighbouring strings apart: without it "ab", "c" and
        // "a", "bc" would feed the same bytes.
        add(s.size());
        // Going through u8 stops a negative char from being sign-extended to 64 bits, which would
        // make the digest depend on whether char is signed.
        for (const char c : s) add(static_cast<u8>(c));
    }
    void add(const vantle::FunctionFinder& finder) {
        // Functions are hashed in the finder's own order, so the same set found in a different
        // order changes the digest. The inner lists are preceded by their sizes, for the same
        // reason as strings.
        add(finder.functions.size());
        for (const vantle::Function& fn : finder.functions) {
            add(fn.start), add(fn.source), add(static_cast<u64>(fn.mode)), add(fn.name), add(fn.end);
            add(fn.walk_end), add(fn.has_indirect_jump), add(fn.absorbed);
            add(fn.calls.size());
            for (const u32 c : fn.calls) add(c);
            add(fn.entries.size());
            for (const u32 e : fn.entries) add(e);
            add(fn.ranges.size());
            for (const auto& [lo, hi] : fn.ranges) add(lo), add(hi);
        }
        for (const vantle::JumpTable& t : finder.jump_tables) {
            add(t.base), add(t.entry_size), add(t.count), add(t.site), add(static_cast<u64>(t.mode));
            add(t.via_bx), add(t.bounded);
        }
        for (const vantle::DataRangeCollision& c : finder.collisions) {
            add(c.addr), add(c.function_start), add(c.function_name), add(c.kind), add(c.range_start);
            add(c.range_end), add(c.range_name);
        }
        for (const vantle::RamPatchSite& p : finder.ram_patch_sites) add(p.table), add(p.expected), add(p.replacement);
        // The counters are copied out as an array of u64, which needs the struct to divide evenly
        // into eight-byte words.
        static_assert(sizeof(vantle::FinderStats) % sizeof(u64) == 0);
        u64 stats[sizeof(vantle::FinderStats) / sizeof(u64)];
        static_assert(kDigestStats <= std::size(stats));
        std::memcpy(stats, &finder.stats, sizeof stats);
        // Picks counters by position, not by name. A counter added after the first 27 leaves old
        // digests comparable; one inserted among them, or a reordering, changes every digest.
        for (size_t i = 0; i < kDigestStats; ++i) add(stats[i]);
    }
    u64 value() const { return hash_; }

private:
    u64 hash_ = 0xCBF29CE484222325ull;
};

// Takes a copy, so sorting leaves the caller's times in run order. The list must not be empty. {3,
// 1, 2} gives 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The image with a RAM-copied part: discovery from the ROM entry and the part's entry, without
// and with a window over the part, alternated; then the shared callee's analyses counted.
int window_runs(const finder_bench::GeneratedImage& original) {
    // The RAM part overwrites the last 256 KiB of the image it is given, so it goes into a copy
    // and the caller's image stays as generated.
    finder_bench::GeneratedImage image = original;
    const finder_bench::RamCopiedPart part = finder_bench::add_ram_copied_part(image, kRamPartBytes, kRamPartDest, kSeed + 1);
    std::printf("ram part: %u bytes at 0x%08X from 0x%08X, %zu registering functions, %u calls of one callee\n",
                part.size, part.dest, part.source, part.registering.size(), part.shared_calls);
    // Both variants are told about the copy from ROM to RAM; the window bounds are the only
    // difference between them, so the time ratio measures the window alone.
    auto configured = [&](vantle::FunctionFinder& finder, bool window) {
        finder.add_code_copy(part.dest, part.source, part.size, "ewram code");
        if (window) {
            finder.ram_code_lo = part.dest;
            // One past the last byte of the part: 0x0200'0000 + 0x4'0000 = 0x0204'0000.
            finder.ram_code_hi = part.dest + part.size;
        }
    };
    // Indexed by the window flag: times[0] holds the runs without a window, times[1] those with
    // one.
    std::vector<double> times[2];
    for (int run = 0; run < kWindowRuns; ++run) {
        // Alternating the variants spreads a slow drift in machine speed over both, where running
        // one after the other would charge it to one side.
        for (const bool window : {false, true}) {
            vantle::FunctionFinder finder(image.bytes.data(), image.bytes.size(), image.base);
            configured(finder, window);
            vantle::FunctionSeed rom;
            rom.addr = image.base;
            finder.add_seed(rom);
            vantle::FunctionSeed ram;
            ram.addr = part.entry;
            // part.entry is a plain even address without a THUMB bit, so the mode has to be given
            // separately.
            ram.mode = vantle::CpuMode::thumb;
            finder.add_seed(ram);
            const auto start = std::chrono::steady_clock::now();
            // The largest possible limit, so discovery is in practice unbounded.
            finder.run(~u64{0});
            times[window].push_back(seconds_since(start));
            ResultDigest digest;
            digest.add(finder);
            const vantle::FinderStats& st = finder.stats;
            std::printf("%s window: %.3f s, %zu functions, %llu callback seeds, %llu contexts (%llu steps), %llu callback tables, "
                        "call effects %llu requests / %llu analyses, digest %016llx\n",
                        window ? "with a" : "without", times[window].back(), finder.functions.size(),
                        static_cast<unsigned long long>(st.callback_seeds),
                        static_cast<unsigned long long>(st.contextual_contexts),
                        static_cast<unsigned long long>(st.callback_flow_steps),
                        static_cast<unsigned long long>(st.callback_tables),
                        static_cast<unsigned long long>(st.call_effects_requests),
                        static_cast<unsigned long long>(st.call_effects_analysed),
                        static_cast<unsigned long long>(digest.value()));
        }
    }
    // A ratio above 1 means the window costs time: medians of 0.200 s and 0.300 s print 1.50.
    std::printf("window: median %.3f s without, %.3f s with (ratio %.2f); peak memory %.0f MiB\n", median(times[0]),
                median(times[1]), median(times[1]) / median(times[0]), peak_mib());

    // Every registering function calls the shared callee twice and a veneer once: with the
    // effects memoised, the callers, the callee and the veneer are analysed once each.
    vantle::FunctionFinder finder(image.bytes.data(), image.bytes.size(), image.base);
    // This finder is never run; it only answers the direct queries below, so its counters are not
    // mixed with those of a discovery.
    configured(finder, true);
    // The generator makes 500 registering functions at this part size, hence 1000 calls of the
    // shared callee. Analysing each caller, the callee and the veneer once would come to 502.
    for (const u32 fn : part.registering) finder.thumb_call_effects(fn, vantle::CpuMode::thumb, 0);
    std::printf("memoised call effects: %zu callers, %u calls of the shared callee, %llu requests, %llu analyses\n",
                part.registering.size(), part.shared_calls,
                static_cast<unsigned long long>(finder.stats.call_effects_requests),
                static_cast<unsigned long long>(finder.stats.call_effects_analysed));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto generated_at = std::chrono::steady_clock::now();
    const finder_bench::GeneratedImage image = finder_bench::generate_finder_image(kImageBytes, kSeed);
    std::printf("image: %u bytes, %zu generated functions, %llu instructions, %llu data bytes (%.1f s to generate)\n",
                kImageBytes, image.functions.size(), static_cast<unsigned long long>(image.instructions),
                static_cast<unsigned long long>(image.data_bytes), seconds_since(generated_at));
    bool self_heal_only = false;
    bool window_only = false;
    const char* write_to = nullptr;
    // With both mode flags given, --window-only wins, because it is tested first below. A
    // --write-image without a path falls through to the usage message and exit code 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--self-heal-only") == 0) {
            self_heal_only = true;
        } else if (std::strcmp(argv[i], "--window-only") == 0) {
            window_only = true;
        } else if (std::strcmp(argv[i], "--write-image") == 0 && i + 1 < argc) {
            // Steps over the path, which would otherwise be parsed as an option in the next round.
            write_to = argv[++i];
        } else {
            std::fprintf(stderr, "usage: finder_bench [--write-image PATH] [--self-heal-only | --window-only]\n");
            return 2;
        }
    }
    if (write_to != nullptr) {
        // Saves the image without the RAM part, which window_runs adds to its own copy later.
        std::ofstream out(write_to, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "finder_bench: cannot write %s\n", write_to);
            return 1;
        }
    }
    // Already includes the peak of generating the image. Runs that stay below that peak leave the
    // figure unchanged, so an equal value afterwards does not mean they used no memory.
    const double before_runs = peak_mib();

    if (window_only) return window_runs(image);

    std::vector<double> whole;
    for (int run = 0; run < (self_heal_only ? 0 : kWholeRuns); ++run) {
        vantle::FunctionFinder finder(image.bytes.data(), image.bytes.size(), image.base);
        vantle::FunctionSeed entry;
        entry.addr = image.base;
        finder.add_seed(entry);
        const auto start = std::chrono::steady_clock::now();
        finder.run(~u64{0});
        whole.push_back(seconds_since(start));
        std::printf("whole image: %.3f s, %zu functions (%llu ARM, %llu THUMB), %llu instructions walked, "
                    "%llu entries, %llu tables, %zu collisions\n",
                    whole.back(), finder.functions.size(), static_cast<unsigned long long>(finder.stats.arm_functions),
                    static_cast<unsigned long long>(finder.stats.thumb_functions),
                    static_cast<unsigned long long>(finder.stats.instructions_walked),
                    static_cast<unsigned long long>(finder.stats.entries),
                    static_cast<unsigned long long>(finder.stats.tables_accepted), finder.collisions.size());
        ResultDigest digest;
        digest.add(finder);
        std::printf("whole image: result digest %016llx\n", static_cast<unsigned long long>(digest.value()));
    }
    // The guard also protects median, since whole is empty when the whole-image runs were skipped.
    if (!self_heal_only)
        std::printf("whole image: median %.3f s over %d runs; peak memory %.0f MiB (%.0f MiB before the runs)\n",
                    median(whole), kWholeRuns, peak_mib(), before_runs);

    std::vector<double> heal;
    size_t found = 0;
    u64 walked = 0;
    ResultDigest heal_digest;
    for (u32 i = 0; i < kSelfHealSeeds; ++i) {
        // Multiplying before dividing spreads the picks evenly: with 50,000 functions, i = 7 picks
        // index 3,500 and i = 99 picks 49,500. The index stays below the size, and i = 0 picks the
        // entry.
        const finder_bench::GeneratedFunction& fn = image.functions[i * image.functions.size() / kSelfHealSeeds];
        vantle::FunctionFinder finder(image.bytes.data(), image.bytes.size(), image.base);
        vantle::FunctionSeed seed;
        seed.addr = fn.addr;
        seed.mode = fn.thumb ? vantle::CpuMode::thumb : vantle::CpuMode::arm;
        finder.add_seed(seed);
        const auto start = std::chrono::steady_clock::now();
        finder.run(256, vantle::FinderRunOptions{.limit_counts_all = true});
        heal.push_back(seconds_since(start) * 1e3);
        found += finder.functions.size();
        walked += finder.stats.instructions_walked;
        // One digest runs through all 100 results in seed order, so a change in one of them alters
        // the final value without telling which seed caused it.
        heal_digest.add(finder);
    }
    // The times are a median and a maximum, but functions and instructions are means over the
    // seeds: 12,800 functions in total would print 128.0.
    std::printf("self-heal form: median %.3f ms, max %.3f ms over %u seeds (limit 256, %.1f functions, "
                "%.0f instructions walked per run)\n",
                median(heal), *std::max_element(heal.begin(), heal.end()), kSelfHealSeeds,
                static_cast<double>(found) / kSelfHealSeeds, static_cast<double>(walked) / kSelfHealSeeds);
    std::printf("self-heal form: result digest %016llx\n", static_cast<unsigned long long>(heal_digest.value()));
    // The window runs come last in a full run, so the peak memory they print also covers the
    // whole-image and self-heal runs.
    return self_heal_only ? 0 : window_runs(image);
}
