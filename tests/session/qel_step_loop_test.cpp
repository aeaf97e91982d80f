// The step loop's bounds as a player sees them: the headless frame-limit hook against the
// loop's own limit, a halted CPU that nothing wakes advancing one frame a step, and the
// summary's cycles counting only the cycles spent halted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_run.h"

namespace {

using qel::cartridge_args;
using qel::operator+;

TEST(QelStepLoop, HeadlessHookStopsAtTheSameFrameAsTheLoop) {
    SKIP_WITHOUT_TESTROMS();
    const std::vector<std::string> run =
        std::vector<std::string>{"--no-window", "--frames", "300"} +
        cartridge_args(testfiles::testroms_dir() / "gba-tests" / "ppu" / "hello.gba");
    qel::Sandbox box;
    const qel::Result hooked = box.run(run);
    const qel::Result looped = box.run(run, "VANTLE_PRESENT_IN_PLACE=0");
    ASSERT_EQ(hooked.exit_code, 0) << hooked.err;
    ASSERT_EQ(looped.exit_code, 0) << looped.err;
    EXPECT_TRUE(hooked.err_has("headless present-in-place ON")) << hooked.err;
    EXPECT_FALSE(looped.err_has("headless present-in-place ON")) << looped.err;
    EXPECT_EQ(hooked.field("ppu_frames"), "300");
    EXPECT_EQ(looped.field("ppu_frames"), "300");
    EXPECT_EQ(hooked.field("final_pc"), looped.field("final_pc"));
}

TEST(QelStepLoop, HaltedStepAdvancesOneFrame) {
    SKIP_WITHOUT_TESTROMS();  // for the open BIOS
    const std::vector<std::string> rom = cartridge_args(testfiles::program_image("halt_forever"));
    qel::Sandbox box;
    const auto cycles_after = [&](int steps) {
        const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--quiet", "--steps",
                                                               std::to_string(steps)} + rom);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return std::stoull(r.field("cycles"));
    };
    // Well past the BIOS start-up, the program has halted for good.
    const unsigned long long before = cycles_after(300);
    EXPECT_GT(before, 0u);
    EXPECT_EQ(cycles_after(301) - before, 280896u);
}

// The summary's cycles= is the time spent halted, not the console's clock: a program that never
// halts keeps the figure its BIOS start-up left, however long it runs, and one that halts
// between VBlanks adds to it every frame.
TEST(QelStepLoop, SummaryCyclesCountOnlyHaltedTime) {
    SKIP_WITHOUT_TESTROMS();  // for the open BIOS
    qel::Sandbox box;
    const auto cycles_after = [&](const char* program, int frames) {
        const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--quiet", "--frames",
                                                               std::to_string(frames)} +
                                      cartridge_args(testfiles::program_image(program)));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.field("ppu_frames"), std::to_string(frames)) << r.out;
        return std::stoull(r.field("cycles"));
    };
    const unsigned long long busy = cycles_after("bench_cpu", 100);
    EXPECT_GT(busy, 0u) << "the BIOS start-up waits halted";
    EXPECT_EQ(cycles_after("bench_cpu", 160), busy);

    const unsigned long long waiting = cycles_after("vblank", 100);
    const unsigned long long later = cycles_after("vblank", 160);
    EXPECT_GT(later, waiting);
    EXPECT_LT(later - waiting, 60ull * 280896);
}

// A DMA that is retriggered before it ends stalls the CPU for good: the run still ends at the
// frame asked for, interpreted and through the dispatcher, and --steps counts steps of at most
// a frame.
TEST(QelStepLoop, ANeverEndingDmaStallEndsAtTheFrameAskedFor) {
    SKIP_WITHOUT_TESTROMS();  // for the open BIOS
    const std::vector<std::string> rom = cartridge_args(testfiles::program_image("dma_stall"));
    qel::Sandbox box;
    for (const char* interpreted : {"VANTLE_FORCE_INTERP=1", "VANTLE_FORCE_INTERP=0"}) {
        SCOPED_TRACE(interpreted);
        const qel::Result framed =
            box.run(std::vector<std::string>{"--no-window", "--quiet", "--frames", "90"} + rom, interpreted);
        EXPECT_EQ(framed.exit_code, 0) << framed.err;
        EXPECT_EQ(framed.field("ppu_frames"), "90") << framed.out;
        const qel::Result stepped =
            box.run(std::vector<std::string>{"--no-window", "--quiet", "--steps", "200"} + rom, interpreted);
        EXPECT_EQ(stepped.exit_code, 0) << stepped.err;
        EXPECT_LE(std::stoull(stepped.field("ppu_frames")), 200u) << stepped.out;
    }
}

}  // namespace
