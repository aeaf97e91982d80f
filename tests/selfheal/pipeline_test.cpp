// Stores into the instruction stream just ahead of the store: the next two instructions are
// already fetched and run as they were; anything further ahead, or reached through a branch,
// runs as stored. Code runs from IWRAM, through forced steps and through the bridge.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bridge_fixture.h"

namespace {

using namespace bridge_fixture;

constexpr u32 kCode = 0x03000100;

// ARM
constexpr u32 kStrR1R0 = 0xE5801000;    // str r1, [r0]
constexpr u32 kStmR0R1 = 0xE8800002;    // stmia r0, {r1}
constexpr u32 kAddR5_1 = 0xE2855001;    // add r5, r5, #1
constexpr u32 kAddR5_16 = 0xE2855010;   // add r5, r5, #16
constexpr u32 kBranchNext = 0xEAFFFFFF;  // b to the next instruction (pc + 4)
// THUMB
constexpr u16 kStrhR1R0 = 0x8001;   // strh r1, [r0]
constexpr u16 kAddsR5_1 = 0x3501;   // adds r5, #1
constexpr u16 kAddsR5_16 = 0x3510;  // adds r5, #16

struct Case {
    const char* what;
    bool thumb;
    std::vector<u32> code;  // instruction words (THUMB: halfwords) from kCode
    u32 target_offset;      // where the store lands, from kCode
    u32 stored;
    u32 expect_r5;
};

const Case kCases[] = {
    {"ARM store into the next instruction", false, {kStrR1R0, kAddR5_1, kAddR5_1, kAddR5_1}, 4, kAddR5_16, 3},
    {"ARM store two instructions ahead", false, {kStrR1R0, kAddR5_1, kAddR5_1, kAddR5_1}, 8, kAddR5_16, 3},
    {"ARM store three instructions ahead", false, {kStrR1R0, kAddR5_1, kAddR5_1, kAddR5_1}, 12, kAddR5_16, 18},
    {"ARM block store two instructions ahead", false, {kStmR0R1, kAddR5_1, kAddR5_1, kAddR5_1}, 8, kAddR5_16, 3},
    {"ARM branch after the store refetches", false, {kStrR1R0, kBranchNext, kAddR5_1, kAddR5_1}, 8, kAddR5_16, 17},
    {"THUMB store into the next instruction", true, {kStrhR1R0, kAddsR5_1, kAddsR5_1, kAddsR5_1}, 2, kAddsR5_16, 3},
    {"THUMB store two instructions ahead", true, {kStrhR1R0, kAddsR5_1, kAddsR5_1, kAddsR5_1}, 4, kAddsR5_16, 3},
    {"THUMB store three instructions ahead", true, {kStrhR1R0, kAddsR5_1, kAddsR5_1, kAddsR5_1}, 6, kAddsR5_16, 18},
};

void load(Console& console, const Case& t) {
    const u32 size = t.thumb ? 2 : 4;
    for (std::size_t k = 0; k < t.code.size(); ++k) {
        const u32 offset = (kCode & 0x7FFF) + static_cast<u32>(k) * size;
        std::memcpy(console.bus->iwram + offset, &t.code[k], size);
    }
    console.start_at(kCode, 0x08001000);
    g_cpu.cpsr = ARM_MODE_SYS | (t.thumb ? ARM_PSR_T : 0u);
    g_cpu.R[0] = kCode + t.target_offset;
    g_cpu.R[1] = t.stored;
}

u32 end_of(const Case& t) { return kCode + static_cast<u32>(t.code.size()) * (t.thumb ? 2u : 4u); }

TEST(InterpretedPipeline, ForcedStepsRunWhatWasFetched) {
    for (const auto& t : kCases) {
        SCOPED_TRACE(t.what);
        Console console;
        load(console, t);
        for (std::size_t k = 0; k < t.code.size(); ++k) runtime_force_interp_step();
        EXPECT_EQ(g_cpu.R[15], end_of(t));
        EXPECT_EQ(g_cpu.R[5], t.expect_r5);
    }
}

TEST(InterpretedPipeline, BridgeRunsWhatWasFetched) {
    for (const auto& t : kCases) {
        SCOPED_TRACE(t.what);
        Console console;
        load(console, t);
        EXPECT_EQ(runtime_bridge_interpret(kCode, t.thumb ? 1 : 0, end_of(t), 0), 1);
        EXPECT_EQ(g_cpu.R[15], end_of(t));
        EXPECT_EQ(g_cpu.R[5], t.expect_r5);
    }
}

TEST(InterpretedPipeline, ForcedStepAfterOtherWorkReadsMemory) {
    // Time passing between two forced steps (here a halt's ticks) means something else may
    // have run: the next step fetches again instead of trusting what the store saw.
    const Case& t = kCases[0];
    Console console;
    load(console, t);
    runtime_force_interp_step();
    runtime_tick(4);
    runtime_force_interp_step();
    EXPECT_EQ(g_cpu.R[5], 16u);
}

}  // namespace
