// Resumed walks: a run whose later walks take up the recorded rest of earlier ones must find
// exactly what a run of full walks finds. Generated cartridges (the finder bench's generator:
// calls, literal pools, switch tables, veneers, data) give thousands of walks that meet the
// same states, alongside tables and collisions that a resumed walk must not skip.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "finder_image_gen.h"
#include "recompiler/function_finder.h"

namespace {

using vantle::FunctionFinder;

void expect_same(const FunctionFinder& full, const FunctionFinder& resumed) {
    ASSERT_EQ(full.functions.size(), resumed.functions.size());
    for (size_t i = 0; i < full.functions.size(); ++i) {
        const vantle::Function& a = full.functions[i];
        const vantle::Function& b = resumed.functions[i];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.source, b.source);
        EXPECT_EQ(a.mode, b.mode);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.end, b.end);
        EXPECT_EQ(a.walk_end, b.walk_end);
        EXPECT_EQ(a.calls, b.calls);
        EXPECT_EQ(a.has_indirect_jump, b.has_indirect_jump);
        EXPECT_EQ(a.entries, b.entries);
        EXPECT_EQ(a.ranges, b.ranges);
        EXPECT_EQ(a.absorbed, b.absorbed);
        if (testing::Test::HasFailure()) return;
    }
    ASSERT_EQ(full.jump_tables.size(), resumed.jump_tables.size());
    for (size_t i = 0; i < full.jump_tables.size(); ++i) {
        const vantle::JumpTable& a = full.jump_tables[i];
        const vantle::JumpTable& b = resumed.jump_tables[i];
        EXPECT_TRUE(a.base == b.base && a.entry_size == b.entry_size && a.count == b.count && a.site == b.site &&
                    a.mode == b.mode && a.via_bx == b.via_bx && a.bounded == b.bounded)
            << "table " << i;
    }
    ASSERT_EQ(full.collisions.size(), resumed.collisions.size());
    for (size_t i = 0; i < full.collisions.size(); ++i) {
        const vantle::DataRangeCollision& a = full.collisions[i];
        const vantle::DataRangeCollision& b = resumed.collisions[i];
        EXPECT_TRUE(a.addr == b.addr && a.function_start == b.function_start && a.function_name == b.function_name &&
                    a.kind == b.kind && a.range_start == b.range_start && a.range_end == b.range_end &&
                    a.range_name == b.range_name)
            << "collision " << i;
    }
    EXPECT_EQ(full.ram_patch_sites.size(), resumed.ram_patch_sites.size());
    // Every counter but the resumed walks themselves: a replay counts what it replays.
    constexpr size_t kCounted = offsetof(vantle::FinderStats, walks_resumed);
    EXPECT_EQ(std::memcmp(&full.stats, &resumed.stats, kCounted), 0);
}

struct Case {
    const char* name;
    u32 image_bytes;
    u64 seed;
    u32 seeds;  // 0: the whole image from its entry; else capped runs from this many functions
};

TEST(finder_resume, ResumedWalksFindWhatFullWalksFind) {
    const Case cases[] = {
        {"whole image", 128u << 10, 5, 0},
        {"whole image, another cartridge", 64u << 10, 77, 0},
        {"capped runs", 128u << 10, 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const finder_bench::GeneratedImage image = finder_bench::generate_finder_image(c.image_bytes, c.seed);
        auto run = [&](u32 index, bool resume) {
            auto finder = std::make_unique<FunctionFinder>(image.bytes.data(), image.bytes.size(), image.base);
            finder->resume_walks = resume;
            const finder_bench::GeneratedFunction& fn =
                c.seeds == 0 ? image.functions[0] : image.functions[index * image.functions.size() / c.seeds];
            vantle::FunctionSeed seed;
            seed.addr = fn.addr;
            seed.mode = fn.thumb ? vantle::CpuMode::thumb : vantle::CpuMode::arm;
            finder->add_seed(seed);
            if (c.seeds == 0) {
                finder->run(~u64{0});
            } else {
                finder->run(256, vantle::FinderRunOptions{.limit_counts_all = true});
            }
            return finder;
        };
        u64 resumed = 0;
        for (u32 i = 0; i < (c.seeds == 0 ? 1 : c.seeds); ++i) {
            const auto full = run(i, false);
            const auto fast = run(i, true);
            EXPECT_EQ(full->stats.walks_resumed, 0u);
            expect_same(*full, *fast);
            resumed += fast->stats.walks_resumed;
            if (HasFailure()) return;
        }
        // The comparison means something only if walks were resumed.
        EXPECT_GT(resumed, 0u);
    }
}

}  // namespace
