// The discovery run on images assembled in memory: seeds, limits, post-processing, the
// code-copy seed collector, the callback rules that hold without a RAM code window, and the
// worklist brake.
#include <cstring>
#include <functional>

#include "recompiler/finder_fixture.h"

namespace {

using finder_test::ImageBuilder;
using vantle::CpuMode;
using vantle::FunctionFinder;
using vantle::FunctionSeed;

constexpr u32 kBase = 0x0800'0000;
constexpr u16 kThumbNop = 0x46C0;    // mov r8, r8
constexpr u16 kThumbBxLr = 0x4770;
constexpr u32 kArmNop = 0xE1A0'0000;  // mov r0, r0
constexpr u32 kArmBxLr = 0xE12F'FF1E;

// A guest image at kBase with THUMB or ARM no-ops everywhere and helpers that assemble the
// few instructions the rows need at guest addresses.
struct Guest {
    ImageBuilder image;
    // Filling with no-ops lets a walk run straight on from any seed until it meets an instruction
    // the row placed, so a row only writes the words that matter. The filler has to suit the mode
    // of the code under test, since the two no-ops differ in width and encoding.
    explicit Guest(size_t size, bool thumb = true) : image(size) {
        if (thumb) {
            image.fill_half(0, size, kThumbNop);
        } else {
            image.fill_word(0, size, kArmNop);
        }
    }
    // Takes cartridge addresses only: the subtraction is unsigned, so a RAM address such as
    // 0x0300'0000 would wrap to a huge offset. Rows about copied code therefore write through the
    // copy's source address in the image.
    size_t off(u32 addr) const { return addr - kBase; }
    void half(u32 addr, u16 v) { image.half(off(addr), v); }
    void word(u32 addr, u32 v) { image.word(off(addr), v); }
    void bl(u32 at, u32 target) {  // THUMB BL pair
        // The offset counts from the instruction's address plus 4, the THUMB pipeline's PC.
        // Unsigned wrap-around followed by the masks gives the right two's complement fields for
        // backward targets too. From +0x100 to +0x200 delta is 0xFC, so the pair is 0xF000,
        // 0xF87E. Targets must be even and within about 4 MB, because the masks drop higher bits
        // silently.
        const u32 delta = target - (at + 4);
        half(at, static_cast<u16>(0xF000 | ((delta >> 12) & 0x7FF)));
        half(at + 2, static_cast<u16>(0xF800 | ((delta >> 1) & 0x7FF)));
    }
    void b(u32 at, u32 target) {  // THUMB unconditional B
        // Eleven bits of halfword offset reach from -2048 to +2046 bytes around at + 4. From
        // +0x200 to +0x208 the difference is 4, which encodes as 0xE002.
        half(at, static_cast<u16>(0xE000 | (((target - (at + 4)) >> 1) & 0x7FF)));
    }
    void beq(u32 at, u32 target) {
        // The conditional form has only eight offset bits, so the target must lie between -256 and
        // +254 bytes of at + 4. From +0x102 to +0x108 the difference is 2, which encodes as
        // 0xD001.
        half(at, static_cast<u16>(0xD000 | (((target - (at + 4)) >> 1) & 0xFF)));
    }
    // The finder gets a raw pointer into this Guest's bytes and no ownership, so keep the Guest
    // alive, and do not resize its image, while the finder is in use.
    FunctionFinder finder() const { return FunctionFinder(image.bytes.data(), image.bytes.size(), kBase); }
};

// Fields not set here keep their FunctionSeed defaults; a row that needs source or nested_entry
// sets it on the returned seed before adding it.
FunctionSeed seed_at(u32 addr, CpuMode mode, const char* note = "") {
    FunctionSeed s;
    s.addr = addr;
    s.mode = mode;
    s.note = note;
    return s;
}

// The mode is part of the lookup because an ARM and a THUMB function may share a start. The result
// points into the finder's own list and is null when nothing matches, so rows assert on it before
// reading fields.
const vantle::Function* find_function(const FunctionFinder& f, u32 start, CpuMode mode) {
    for (const vantle::Function& fn : f.functions) {
        if (fn.start == start && fn.mode == mode) return &fn;
    }
    return nullptr;
}

// Keeps the order of the finder's list, so comparing the result with a literal vector checks the
// sort order as well as the set of starts.
std::vector<u32> starts(const FunctionFinder& f) {
    std::vector<u32> out;
    for (const vantle::Function& fn : f.functions) out.push_back(fn.start);
    return out;
}

// A chain of THUMB functions: each calls the next one with BL, then returns.
Guest call_chain(u32 first, u32 stride, int length) {
    // Each function takes 6 bytes: the BL pair at +0 and the BX LR at +4. The last one has no
    // callee and keeps two no-ops in place of the BL. The stride must be at least 6, and the whole
    // chain must fit in the 0x1000-byte image.
    Guest g(0x1000);
    for (int i = 0; i < length; ++i) {
        const u32 at = first + stride * static_cast<u32>(i);
        if (i + 1 < length) g.bl(at, at + stride);
        g.half(at + 4, kThumbBxLr);
    }
    return g;
}

// A THUMB function seed and a nested-entry seed, run with the entry lists left as found.
FunctionFinder run_with_nested_entry(const Guest& g, u32 function, u32 nested_at) {
    FunctionFinder f = g.finder();
    // With all_entries left on, every later instruction would be listed as an entry and the folded
    // nested entry could not be told apart from the rest.
    f.all_entries = false;
    f.add_seed(seed_at(function, CpuMode::thumb));
    FunctionSeed nested = seed_at(nested_at, CpuMode::thumb);
    nested.nested_entry = true;
    f.add_seed(nested);
    f.run(256);
    return f;
}

// Each check is a void function, so a failing ASSERT leaves only that row and the loop in
// EdgeCases goes on with the next one.
struct RunCase {
    const char* what;
    std::function<void()> check;
};

const RunCase kRunCases[] = {
    // The run and its post-processing.
    {"no seeds: an empty list and all statistics zero",
     [] {
         const Guest g(0x100);
         FunctionFinder f = g.finder();
         f.run(256);
         EXPECT_TRUE(f.functions.empty());
         const vantle::FinderStats zero{};
         // Comparing the raw bytes covers every counter, so one added to FinderStats later is
         // checked here without an edit.
         EXPECT_EQ(std::memcmp(&f.stats, &zero, sizeof zero), 0);
     }},
    {"limit 0 walks the explicit seed and all it reaches, but skips collected seeds",
     [] {
         // The chain starts at +0x100, +0x200 and +0x300, and only the first is seeded. Finding
         // +0x300 therefore proves that the BL targets were followed two levels deep even with
         // limit 0.
         Guest g = call_chain(kBase + 0x100, 0x100, 3);
         // A copy that holds the explicit seed and a second routine with a prologue.
         g.half(kBase + 0x800, kThumbBxLr);
         g.half(kBase + 0x810, 0xB510);  // push {r4, lr}
         for (u32 pass : {0u, 1u}) {
             FunctionFinder f = g.finder();
             f.add_code_copy(0x0300'0000, kBase + 0x800, 0x40, "iwram");
             f.add_seed(seed_at(kBase + 0x100, CpuMode::thumb));
             // This explicit seed lies inside the copy, and without one the copy would not be
             // searched for prologues at all. It also fixes the mode of that search as THUMB.
             f.add_seed(seed_at(0x0300'0000, CpuMode::thumb));
             f.run(pass == 0 ? 0 : 100);
             EXPECT_NE(find_function(f, kBase + 0x300, CpuMode::thumb), nullptr) << "reached through counted work";
             const vantle::Function* copied = find_function(f, 0x0300'0010, CpuMode::thumb);
             // The count is 1 in both passes: limit 0 does not stop the seed from being collected,
             // only from becoming a function.
             EXPECT_EQ(f.stats.code_copy_seeds, 1u);
             if (pass == 0) {
                 EXPECT_EQ(copied, nullptr) << "a collected seed is not counted work";
             } else {
                 ASSERT_NE(copied, nullptr);
                 // The push sits 0x10 bytes into the copy, so the function starts at 0x0300'0010
                 // in RAM while its bytes are read from +0x800 + 0x10 in the image.
                 EXPECT_EQ(copied->source, kBase + 0x810);
             }
         }
     }},
    {"the first seed of a key supplies the note and the source",
     [] {
         Guest g(0x400, false);
         g.word(kBase + 0x200, kArmBxLr);
         FunctionFinder f = g.finder();
         FunctionSeed first = seed_at(0x0200'0000, CpuMode::arm, "first");
         first.source = kBase + 0x200;
         f.add_seed(first);
         f.add_seed(seed_at(0x0200'0000, CpuMode::arm, "second"));
         f.run(256);
         ASSERT_EQ(f.functions.size(), 1u);
         EXPECT_EQ(f.functions[0].name, "first");
         EXPECT_EQ(f.functions[0].source, kBase + 0x200);
         // The end is a run address, not a source address: one 4-byte BX LR read from +0x200 gives
         // 0x0200'0000 + 4.
         EXPECT_EQ(f.functions[0].end, 0x0200'0004u);
     }},
    {"a same-mode function inside clips the end; one of the other mode does not",
     [] {
         Guest g(0x400);
         g.half(kBase + 0x100, 0x2800);  // cmp r0, #0
         g.beq(kBase + 0x102, kBase + 0x108);
         g.half(kBase + 0x10A, kThumbBxLr);
         FunctionFinder f = g.finder();
         f.add_seed(seed_at(kBase + 0x100, CpuMode::thumb));
         // An ARM function in the middle of the THUMB one. If it clipped as well, the end below
         // would be +0x104 instead of +0x108.
         f.add_seed(seed_at(kBase + 0x104, CpuMode::arm));
         f.run(256);
         const vantle::Function* a = find_function(f, kBase + 0x100, CpuMode::thumb);
         ASSERT_NE(a, nullptr);
         // walk_end keeps how far the walk got, behind the BX LR at +0x10A, while end is cut back
         // to +0x108, where the BEQ target became a function of its own. The entries follow the
         // clipped end, so +0x108 and +0x10A are not among them.
         EXPECT_EQ(a->walk_end, kBase + 0x10C);
         EXPECT_EQ(a->end, kBase + 0x108);
         EXPECT_EQ(a->entries, (std::vector<u32>{kBase + 0x102, kBase + 0x104, kBase + 0x106}));
         const vantle::Function* b = find_function(f, kBase + 0x108, CpuMode::thumb);
         ASSERT_NE(b, nullptr);
         EXPECT_EQ(b->end, kBase + 0x10C);
     }},
    {"a nested-entry seed inside a function is folded into the container's entries",
     [] {
         Guest g(0x400);
         g.half(kBase + 0x10A, kThumbBxLr);
         const FunctionFinder f = run_with_nested_entry(g, kBase + 0x100, kBase + 0x104);
         EXPECT_EQ(starts(f), std::vector<u32>{kBase + 0x100});
         EXPECT_EQ(f.functions[0].entries, std::vector<u32>{kBase + 0x104});
         EXPECT_EQ(f.functions[0].end, kBase + 0x10C);
     }},
    {"a nested-entry seed reached only by a caller's branch extends the caller's end",
     [] {
         Guest g(0x400);
         g.b(kBase + 0x200, kBase + 0x208);
         g.half(kBase + 0x208, kThumbBxLr);
         const FunctionFinder f = run_with_nested_entry(g, kBase + 0x200, kBase + 0x208);
         EXPECT_EQ(starts(f), std::vector<u32>{kBase + 0x200});
         // Straight-line code stops behind the B at +0x202. The end moves to +0x20A because the
         // branch target, with its 2-byte BX LR at +0x208, now belongs to the caller, and the
         // no-ops between them fall inside the range.
         EXPECT_EQ(f.functions[0].end, kBase + 0x20A);
         EXPECT_EQ(f.functions[0].entries, std::vector<u32>{kBase + 0x208});
     }},
    {"with all entries on, THUMB [0x100, 0x108) gets 0x102, 0x104 and 0x106",
     [] {
         Guest g(0x400);
         g.half(kBase + 0x106, kThumbBxLr);
         FunctionFinder f = g.finder();
         f.add_seed(seed_at(kBase + 0x100, CpuMode::thumb));
         f.run(256);
         ASSERT_EQ(f.functions.size(), 1u);
         EXPECT_EQ(f.functions[0].end, kBase + 0x108);
         // The start itself is not an entry: four halfwords from +0x100 to +0x106 leave three.
         EXPECT_EQ(f.functions[0].entries, (std::vector<u32>{kBase + 0x102, kBase + 0x104, kBase + 0x106}));
         EXPECT_EQ(f.stats.entries, 3u);
         EXPECT_EQ(f.stats.functions_explicit_only, 1u);
     }},
    {"an excluded function is walked, removed, and what it revealed stays",
     [] {
         const Guest g = call_chain(kBase + 0x100, 0x100, 2);
         FunctionFinder f = g.finder();
         // The function at +0x200 is known only through the BL in the excluded one, so the
         // exclusion has to take effect after the walk; dropping the seed up front would lose the
         // callee.
         f.add_exclude(kBase + 0x100, "test");
         f.add_seed(seed_at(kBase + 0x100, CpuMode::thumb));
         f.run(256);
         EXPECT_EQ(find_function(f, kBase + 0x100, CpuMode::thumb), nullptr);
         EXPECT_NE(find_function(f, kBase + 0x200, CpuMode::thumb), nullptr);
         EXPECT_EQ(f.stats.excluded_functions, 1u);
     }},
    {"a seed in a data range leaves a seed collision and an empty function",
     [] {
         Guest g(0x400);
         FunctionFinder f = g.finder();
         f.add_data_range(kBase + 0x100, kBase + 0x110, "table");
         f.add_seed(seed_at(kBase + 0x100, CpuMode::thumb, "named"));
         f.run(256);
         // The order is fixed: first the seed itself is reported, with function_start 0 and the
         // seed's note as the name, then the walk that starts on the same address reports a branch
         // collision. The function stays in the list with a length of zero.
         ASSERT_EQ(f.collisions.size(), 2u);
         EXPECT_EQ(f.collisions[0].kind, "seed");
         EXPECT_EQ(f.collisions[0].function_start, 0u);
         EXPECT_EQ(f.collisions[0].function_name, "named");
         EXPECT_EQ(f.collisions[1].kind, "branch");
         ASSERT_EQ(f.functions.size(), 1u);
         EXPECT_EQ(f.functions[0].end, f.functions[0].start);
     }},
    {"capped limit: the seed and its own calls are walked, deeper work stops at the limit",
     [] {
         const Guest g = call_chain(kBase + 0x100, 0x100, 4);
         FunctionFinder capped = g.finder();
         capped.add_seed(seed_at(kBase + 0x100, CpuMode::thumb));
         capped.run(1, vantle::FinderRunOptions{.limit_counts_all = true});
         // With limit_counts_all the work found by walking counts too. The seed's BL yields its
         // target +0x200 and its return point +0x104, and both are still walked; +0x204 and
         // +0x300, found one level deeper, are not.
         EXPECT_EQ(starts(capped), (std::vector<u32>{kBase + 0x100, kBase + 0x104, kBase + 0x200}));
         EXPECT_EQ(capped.functions[0].end, kBase + 0x104) << "clipped by its own return point";
         FunctionFinder uncapped = g.finder();
         uncapped.add_seed(seed_at(kBase + 0x100, CpuMode::thumb));
         uncapped.run(1);
         // The same limit of 1 without the option does not hold back work reached through calls.
         // The last function of the chain makes no call, hence three return points for four
         // functions.
         EXPECT_EQ(uncapped.functions.size(), 7u) << "four functions and three return points";
     }},

    // Code-copy seeds.
    {"a copy with no explicit seed inside yields nothing",
     [] {
         Guest g(0x400, false);
         g.word(kBase + 0x100, 0xE92D'4010);  // stmdb sp!, {r4, lr}
         FunctionFinder f = g.finder();
         f.add_code_copy(0x0300'0000, kBase + 0x100, 0x40, "iwram");
         // The copy covers 0x0300'0000 up to 0x0300'0040, so this seed is outside it. The push at
         // the copy's first word would be a candidate otherwise, as the next row shows.
         f.add_seed(seed_at(0x0300'0100, CpuMode::arm));
         EXPECT_TRUE(f.collect_code_copy_seeds().empty());
     }},
    {"ARM pushes: MOV R12, SP joins the function; a push at the first word stands alone; only "
     "full-descending pushes with write-back and a list count, whatever the condition",
     [] {
         Guest g(0x400, false);
         const u32 src = kBase + 0x100;
         g.word(src + 0x00, 0xE92D'4010);  // stmdb sp!, {r4, lr} at the copy's first word
         // The candidate moves back to this word, so the pair yields 0x0300'0010 and not
         // 0x0300'0014. The push at the copy's first word has no earlier word in the copy to join.
         g.word(src + 0x10, 0xE1A0'C00D);  // mov r12, sp
         g.word(src + 0x14, 0xE92D'4010);
         g.word(src + 0x20, 0x192D'4010);  // stmdbne sp!, {r4, lr}
         g.word(src + 0x30, 0xE90D'4010);  // stmdb sp, {r4, lr}: no write-back
         g.word(src + 0x40, 0xE8AD'4010);  // stmia sp!, {r4, lr}
         g.word(src + 0x50, 0xE92D'0000);  // stmdb sp!, {}
         g.half(src + 0x60, 0xB500);       // a THUMB push, never looked at by the ARM scan
         FunctionFinder f = g.finder();
         f.add_code_copy(0x0300'0000, src, 0x80, "iwram");
         // An ARM seed inside the copy selects the ARM scan. It is already known and has no push
         // of its own, so it does not show up in the result.
         f.add_seed(seed_at(0x0300'0070, CpuMode::arm, "explicit"));
         const std::vector<FunctionSeed> out = f.collect_code_copy_seeds();
         std::vector<u32> addrs;
         for (const FunctionSeed& s : out) {
             addrs.push_back(s.addr);
             EXPECT_EQ(s.mode, CpuMode::arm);
             EXPECT_TRUE(s.speculative);
             EXPECT_TRUE(s.note.empty());
             EXPECT_EQ(s.source, src + (s.addr - 0x0300'0000));
         }
         EXPECT_EQ(addrs, (std::vector<u32>{0x0300'0000, 0x0300'0010, 0x0300'0020}));
     }},
    {"THUMB pushes: an empty list is no candidate, PUSH {LR} is; an explicit seed is not repeated",
     [] {
         Guest g(0x400);
         const u32 src = kBase + 0x100;
         g.half(src + 0x02, 0xB400);  // push {}
         g.half(src + 0x04, 0xB500);  // push {lr}
         g.half(src + 0x08, 0xB410);  // push {r4}
         g.half(src + 0x0C, 0xB510);  // push {r4, lr}: the explicit seed
         g.word(src + 0x1C, 0xE92D'4010);  // an ARM push, never looked at by the THUMB scan
         FunctionFinder f = g.finder();
         // Both addresses are odd, so RAM and image stay in step: 0x0300'0002 corresponds to src +
         // 2. Rounding up only one of them would shift every candidate by a byte.
         f.add_code_copy(0x0300'0001, src + 1, 0x20, "odd");
         f.add_seed(seed_at(0x0300'000C, CpuMode::thumb, "explicit"));
         const std::vector<FunctionSeed> out = f.collect_code_copy_seeds();
         std::vector<u32> addrs;
         for (const FunctionSeed& s : out) addrs.push_back(s.addr);
         EXPECT_EQ(addrs, (std::vector<u32>{0x0300'0004, 0x0300'0008})) << "the scan starts at the next even address";
         // Collecting must not record its result as known seeds, or the second call would leave
         // them out and return fewer.
         EXPECT_EQ(f.collect_code_copy_seeds().size(), out.size()) << "a pure query";
     }},
    {"a copy past the image's end is scanned up to its last readable address; a 3-byte copy has no "
     "ARM candidate",
     [] {
         Guest g(0x400, false);
         g.word(kBase + 0x3F8, 0xE92D'4010);
         g.word(kBase + 0x3FC, 0xE92D'4010);
         FunctionFinder f = g.finder();
         f.add_code_copy(0x0300'0000, kBase + 0x3F8, 0x100, "runs off");
         f.add_code_copy(0x0300'1000, kBase + 0x3F8, 3, "tiny");
         // This seed lies in the declared 0x100 bytes but past the 8 that the image can supply. It
         // still opens the copy for scanning, and the two readable words give the two candidates.
         f.add_seed(seed_at(0x0300'0000 + 0x80, CpuMode::arm));
         f.add_seed(seed_at(0x0300'1000, CpuMode::arm));
         const std::vector<FunctionSeed> out = f.collect_code_copy_seeds();
         ASSERT_EQ(out.size(), 2u);
         EXPECT_EQ(out[0].addr, 0x0300'0000u);
         EXPECT_EQ(out[1].addr, 0x0300'0004u);
     }},

    // Callback seeds without a RAM code window.
    {"without a window: no referenced callback seeds and no relative callbacks",
     [] {
         Guest g(0x400);
         g.half(kBase + 0x200, 0xB510);
         g.half(kBase + 0x240, 0xB510);
         for (u32 i = 0; i < 4; ++i) g.word(kBase + 0x100 + 4 * i, kBase + 0x201 + 0x40 * (i % 2));
         FunctionFinder f = g.finder();
         f.add_seed(seed_at(kBase + 0x300, CpuMode::thumb));
         EXPECT_TRUE(f.collect_referenced_callback_seeds().empty());
         EXPECT_TRUE(f.deferred_seeds.empty());
         // The inputs are set by hand so that the harvest has references and offsets to work on;
         // the empty result then comes from the absent window and not from a lack of input.
         f.aot_references.insert(kBase + 0x100);
         f.relative_offsets = {0, 4};
         f.references_changed = true;
         f.harvest_relative_callbacks();
         EXPECT_TRUE(f.callback_seeds.empty());
     }},
    {"without a window a referenced THUMB prologue is seeded once per key and no table is scanned",
     [] {
         Guest g(0x400);
         g.half(kBase + 0x200, 0xB510);  // push {r4, lr}
         g.half(kBase + 0x240, 0xB510);
         g.word(kBase + 0x100, kBase + 0x201);
         g.word(kBase + 0x104, kBase + 0x241);
         FunctionFinder f = g.finder();
         f.harvest_aot_reference(kBase + 0x200);  // bit 0 plays no part
         f.harvest_aot_reference(kBase + 0x201);
         f.harvest_aot_reference(kBase + 0x100);  // a table of two THUMB pointers
         f.harvest_aot_reference(kBase + 0x300);  // no prologue
         // Only +0x200 is left: its two spellings share one key, and neither the table nor the
         // no-op at +0x300 begins with a push. The function at +0x240 is missing because only the
         // table names it, and tables are not scanned here.
         ASSERT_EQ(f.callback_seeds.size(), 1u);
         EXPECT_EQ(f.callback_seeds[0].addr, kBase + 0x200);
         EXPECT_EQ(f.callback_seeds[0].mode, CpuMode::thumb);
         EXPECT_TRUE(f.callback_seeds[0].speculative);
         EXPECT_TRUE(f.aot_references.empty());
         EXPECT_TRUE(f.aot_tables_scanned.empty());
         EXPECT_FALSE(f.is_thumb_callback_leaf(kBase + 0x200));
         EXPECT_TRUE(f.thumb_ram_store_roots(kBase + 0x200).empty());
     }},
    {"in a run, an ARM literal that points at a THUMB prologue becomes a THUMB function",
     [] {
         Guest g(0x400, false);
         // ARM reads PC as the instruction's address plus 8, so the load at +0x100 takes the word
         // at +0x108. The BX LR between them ends the walk before it could run into the literal.
         g.word(kBase + 0x100, 0xE59F'0000);  // ldr r0, [pc, #0]
         g.word(kBase + 0x104, kArmBxLr);
         g.word(kBase + 0x108, kBase + 0x200);
         // fill_half takes image offsets, not guest addresses. The ARM no-ops must be replaced
         // here, or the THUMB walk would decode halves of ARM words.
         g.image.fill_half(0x200, 0x210, kThumbNop);
         g.half(kBase + 0x200, 0xB500);  // push {lr}
         g.half(kBase + 0x20A, 0xBD00);  // pop {pc}
         FunctionFinder f = g.finder();
         f.add_seed(seed_at(kBase + 0x100, CpuMode::arm));
         f.run(256);
         // The literal has bit 0 clear, so the mode comes from the prologue it points at and not
         // from the pointer.
         const vantle::Function* callback = find_function(f, kBase + 0x200, CpuMode::thumb);
         ASSERT_NE(callback, nullptr);
         EXPECT_EQ(callback->end, kBase + 0x20C);
         EXPECT_EQ(f.stats.callback_seeds, 1u);
     }},
};

TEST(finder_run, EdgeCases) {
    for (const RunCase& c : kRunCases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// About a million distinct BL targets. A chain of functions, each of 32 BL pairs and a BX LR:
// the first call goes to the next function, the other 31 to halfwords no other call names.
// Every function adds about 64 new keys, so the worklist passes the brake within the chain.
TEST(finder_run, BrakeStopsARunThatDoesNotConverge) {
    constexpr u32 kFunctions = 48'000;
    // 32 BL pairs take 128 bytes and the BX LR 2; the remaining 2 are a no-op that keeps the
    // stride a multiple of 4.
    constexpr u32 kSize = 132;
    Guest g(size_t{kFunctions} * kSize + 4);
    for (u32 i = 0; i < kFunctions; ++i) {
        const u32 at = kBase + kSize * i;
        for (u32 j = 0; j < 32; ++j) {
            // For j from 1 to 31 the index 32 * i + j is different for every call, so no target
            // repeats. The targets advance 64 bytes per function against 132 for the callers, and
            // the farthest backward call spans about 3.3 MB, within the reach of BL. Changing
            // kFunctions or kSize means checking that distance again.
            const u32 target = j == 0 ? at + kSize : kBase + 2 * (32 * i + j);
            // The last function has no successor, so its first call goes to kBase + 2, which the
            // second call of function 0 already names.
            g.bl(at + 4 * j, i + 1 == kFunctions && j == 0 ? kBase + 2 : target);
        }
        g.half(at + 128, kThumbBxLr);
    }
    FunctionFinder f = g.finder();
    f.add_seed(seed_at(kBase, CpuMode::thumb));
    testing::internal::CaptureStderr();
    f.run(256);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[finder] WORKLIST BRAKE at ";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "printed once";
    EXPECT_NE(err.find(") \xE2\x80\x94 halting; discovery is not converging\n"), std::string::npos) << err;
    EXPECT_LT(f.functions.size(), size_t{kFunctions}) << "stopped inside the chain";
    for (size_t i = 1; i < f.functions.size(); ++i) ASSERT_LT(f.functions[i - 1].start, f.functions[i].start);
    // Post-processed: the calls into the middle still waited, so each function ends behind its
    // BX LR and lists every later instruction as an entry.
    const vantle::Function& first = f.functions[0];
    // 130 bytes are 65 halfwords; without the start that leaves 64 entries, the last being the BX
    // LR at +128.
    EXPECT_EQ(first.end, kBase + 130);
    EXPECT_EQ(first.entries.size(), 64u);
    EXPECT_EQ(first.entries.back(), kBase + 128);
    EXPECT_EQ(f.stats.functions, f.functions.size());
}

// Starts on both sides of 2^31 sort as addresses.
TEST(finder_run, ListSortedAcrossTheTopAddressBit) {
    constexpr u32 kHighBase = 0x7FFF'FF00;
    ImageBuilder image(0x200);
    // The image spans 0x7FFF'FF00 to 0x8000'0100 and holds nothing but returns, so each seed gives
    // one single-instruction function and reveals no others. The THUMB part begins at offset
    // 0x180, which is address 0x8000'0080.
    image.fill_word(0, 0x180, kArmBxLr);
    image.fill_half(0x180, 0x200, kThumbBxLr);
    FunctionFinder f(image.bytes.data(), image.bytes.size(), kHighBase);
    // Seeds are added out of order on purpose, so the order checked below can only come from
    // sorting. A signed comparison would put 0x8000'0000 ahead of 0x7FFF'FF00.
    f.add_seed(seed_at(0x8000'0000, CpuMode::arm));
    f.add_seed(seed_at(0x8000'0080, CpuMode::thumb));
    f.add_seed(seed_at(0x7FFF'FF00, CpuMode::arm));
    f.add_seed(seed_at(0x7FFF'FFF0, CpuMode::arm));
    f.run(256);
    EXPECT_EQ(starts(f), (std::vector<u32>{0x7FFF'FF00, 0x7FFF'FFF0, 0x8000'0000, 0x8000'0080}));
    ASSERT_EQ(f.functions.size(), 4u);
    EXPECT_EQ(f.functions[3].mode, CpuMode::thumb);
}

}  // namespace
