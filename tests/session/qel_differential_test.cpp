// After 240 frames of each public test program through the open BIOS, qel's summary agrees with
// the headless runner on the program counter and the frames completed. Every program has
// shown its verdict by then and waits in its last loop (the flash programs take about 135
// frames through the BIOS); before that the two stop wherever their own steps hand back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "headless/headless_run.h"
#include "qel_run.h"

namespace {

using qel::cartridge_args;
using qel::operator+;

class QelAgainstRunner : public ::testing::TestWithParam<std::string> {};

TEST_P(QelAgainstRunner, SameStateAfter240Frames) {
    SKIP_WITHOUT_TESTROMS();
    const std::filesystem::path rom = testfiles::testroms_dir() / "gba-tests" / GetParam();
    qel::Sandbox box;
    // The save goes to the sandbox, never beside the public test program.
    const qel::Result session = box.run(std::vector<std::string>{"--no-window", "--quiet", "--frames", "240", "--save",
                                                                 (box / "run.sav").string()} +
                                        cartridge_args(rom));
    ASSERT_EQ(session.exit_code, 0) << session.err;
    const headless::Result runner =
        headless::run("--rom '" + rom.string() + "' --bios '" + qel::open_bios().string() + "' --frames 240 --print-regs");
    ASSERT_EQ(runner.exit_code, 0) << runner.err;
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", runner.reg("r15"));
    EXPECT_EQ(session.field("final_pc"), pc);
    EXPECT_EQ(session.field("ppu_frames"), "240");
    EXPECT_TRUE(runner.out.rfind("frames=240 ", 0) == 0) << runner.out;
}

INSTANTIATE_TEST_SUITE_P(GbaTests, QelAgainstRunner,
                         ::testing::Values("arm/arm.gba", "bios/bios.gba", "memory/memory.gba", "nes/nes.gba",
                                           "ppu/hello.gba", "ppu/shades.gba", "ppu/stripes.gba", "save/flash128.gba",
                                           "save/flash64.gba", "save/none.gba", "save/sram.gba", "thumb/thumb.gba",
                                           "unsafe/unsafe.gba"),
                         [](const ::testing::TestParamInfo<std::string>& rom) {
                             std::string name = rom.param.substr(rom.param.find('/') + 1);
                             name = name.substr(0, name.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
