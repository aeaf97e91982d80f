// The guest function finder on a generated 16 MiB cartridge: whole-image discovery from the
// entry (time and the process's peak memory), and the self-heal form (one seed, limit 256,
// the limit counting all functions) from 100 seeds spread over the image (median time).
//
//   finder_bench [--write-image PATH] [--self-heal-only]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "finder_image_gen.h"
#include "recompiler/function_finder.h"

namespace {

constexpr u32 kImageBytes = 16u << 20;
constexpr u64 kSeed = 23;
constexpr int kWholeRuns = 3;
constexpr u32 kSelfHealSeeds = 100;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// A digest of everything a run found, so that a faster finder can be shown to find the same.
class ResultDigest {
public:
    void add(u64 v) {
        for (int i = 0; i < 8; ++i) {
            hash_ ^= (v >> (8 * i)) & 0xFF;
            hash_ *= 0x100000001B3ull;
        }
    }
    void add(const std::string& s) {
        add(s.size());
        for (const char c : s) add(static_cast<u8>(c));
    }
    void add(const vantle::FunctionFinder& finder) {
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
        static_assert(sizeof(vantle::FinderStats) % sizeof(u64) == 0);
        u64 stats[sizeof(vantle::FinderStats) / sizeof(u64)];
        std::memcpy(stats, &finder.stats, sizeof stats);
        for (const u64 v : stats) add(v);
    }
    u64 value() const { return hash_; }

private:
    u64 hash_ = 0xCBF29CE484222325ull;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const auto generated_at = std::chrono::steady_clock::now();
    const finder_bench::GeneratedImage image = finder_bench::generate_finder_image(kImageBytes, kSeed);
    std::printf("image: %u bytes, %zu generated functions, %llu instructions, %llu data bytes (%.1f s to generate)\n",
                kImageBytes, image.functions.size(), static_cast<unsigned long long>(image.instructions),
                static_cast<unsigned long long>(image.data_bytes), seconds_since(generated_at));
    bool self_heal_only = false;
    const char* write_to = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--self-heal-only") == 0) {
            self_heal_only = true;
        } else if (std::strcmp(argv[i], "--write-image") == 0 && i + 1 < argc) {
            write_to = argv[++i];
        } else {
            std::fprintf(stderr, "usage: finder_bench [--write-image PATH] [--self-heal-only]\n");
            return 2;
        }
    }
    if (write_to != nullptr) {
        std::ofstream out(write_to, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "finder_bench: cannot write %s\n", write_to);
            return 1;
        }
    }
    const double before_runs = peak_mib();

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
    if (!self_heal_only)
        std::printf("whole image: median %.3f s over %d runs; peak memory %.0f MiB (%.0f MiB before the runs)\n",
                    median(whole), kWholeRuns, peak_mib(), before_runs);

    std::vector<double> heal;
    size_t found = 0;
    u64 walked = 0;
    ResultDigest heal_digest;
    for (u32 i = 0; i < kSelfHealSeeds; ++i) {
        const finder_bench::GeneratedFunction& fn = image.functions[i * image.functions.size() / kSelfHealSeeds];
        vantle::FunctionFinder finder(image.bytes.data(), image.bytes.size(), image.base);
        vantle::FunctionSeed seed;
        seed.addr = fn.addr;
        seed.mode = fn.thumb ? vantle::CpuMode::thumb : vantle::CpuMode::arm;
        finder.add_seed(seed);
        const auto start = std::chrono::steady_clock::now();
        finder.run(256, vantle::RunOptions{.limit_counts_all = true});
        heal.push_back(seconds_since(start) * 1e3);
        found += finder.functions.size();
        walked += finder.stats.instructions_walked;
        heal_digest.add(finder);
    }
    std::printf("self-heal form: median %.3f ms, max %.3f ms over %u seeds (limit 256, %.1f functions, "
                "%.0f instructions walked per run)\n",
                median(heal), *std::max_element(heal.begin(), heal.end()), kSelfHealSeeds,
                static_cast<double>(found) / kSelfHealSeeds, static_cast<double>(walked) / kSelfHealSeeds);
    std::printf("self-heal form: result digest %016llx\n", static_cast<unsigned long long>(heal_digest.value()));
    return 0;
}
