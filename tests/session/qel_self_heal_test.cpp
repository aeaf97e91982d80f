// qel without forced interpretation on cartridges with no generated code: every function is a
// dispatch miss, bridged and then compiled into overlays by the worker while the frames are
// presented in place. The run reaches its frame count and ends on the picture and program
// counter of the fully interpreted run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel_run.h"

namespace {

using qel::cartridge_args;
using qel::operator+;

class QelSelfHeal : public ::testing::TestWithParam<std::string> {};

TEST_P(QelSelfHeal, HealedRunEndsLikeTheInterpretedRun) {
    SKIP_WITHOUT_TESTROMS();
    if (std::system("command -v tcc >/dev/null 2>&1") != 0) GTEST_SKIP() << "tcc is not installed";
    const std::filesystem::path rom = testfiles::testroms_dir() / "gba-tests" / GetParam();
    struct Run {
        qel::Sandbox box;
        qel::Result result;
        std::string picture;
    };
    Run forced, healed;
    for (Run* run : {&forced, &healed}) {
        const std::string environment =
            run == &healed ? "VANTLE_FORCE_INTERP=0 VANTLE_HEAL_BACKEND=tcc" : "VANTLE_FORCE_INTERP=1";
        const std::string png = (run->box / "last.png").string();
        run->result = run->box.run(std::vector<std::string>{"--no-window", "--frames", "120", "--save",
                                                            (run->box / "run.sav").string(), "--dump-png", png} +
                                       cartridge_args(rom),
                                   environment);
        ASSERT_EQ(run->result.exit_code, 0) << run->result.err;
        run->picture = testfiles::sha1sum_of(png);
        ASSERT_FALSE(run->picture.empty());
    }
    const qel::Result& r = healed.result;
    EXPECT_TRUE(r.out_has("force_interp=DISABLED")) << r.out;
    EXPECT_TRUE(r.out_has("self_heal_recompile=ENABLED")) << r.out;
    EXPECT_EQ(r.field("ppu_frames"), "120");
    EXPECT_EQ(r.field("final_pc"), forced.result.field("final_pc"));
    EXPECT_EQ(healed.picture, forced.picture);
    EXPECT_EQ(r.field("failed"), "0") << r.out;
    EXPECT_NE(r.field("healed_native"), "0") << r.out;
}

std::string program_name(const ::testing::TestParamInfo<std::string>& param) {
    const std::string& rom = param.param;
    const std::size_t slash = rom.find('/') + 1;
    return rom.substr(slash, rom.find('.') - slash);
}

INSTANTIATE_TEST_SUITE_P(GbaTests, QelSelfHeal, ::testing::Values("ppu/stripes.gba", "thumb/thumb.gba"), program_name);

}  // namespace
