// The game's program end to end: its ROM preparation on the city stand-in with and without
// the retail menu words, and its refusal of any other cartridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gba/digest.h"
#include "rom_patch.h"
#include "session/qel_run.h"
#include "support/elf_symbols.h"

namespace {

using qel::operator+;

// The stand-in's top-menu count as its guest read it, from the exit IWRAM dump.
u32 guest_top_menu_count(const qel::Sandbox& box) {
    auto sym = testfiles::program_symbols("city_code");
    const auto iwram = testfiles::read_file(box / "iwram.bin");
    const u32 at = sym["g_city"] - 0x0300'0000u + 10 * 4;  // CityCounters::top_menu_count
    if (iwram.size() < at + 4) return ~0u;
    return iwram[at] | iwram[at + 1] << 8 | iwram[at + 2] << 16 | static_cast<u32>(iwram[at + 3]) << 24;
}

TEST(QelProgram, PreparesTheStandInCarryingTheRetailMenu) {
    SKIP_WITHOUT_TESTROMS();
    const auto rom = testfiles::program_image("city_menu");
    std::vector<u8> image = testfiles::read_file(rom);
    const char* error = nullptr;
    ASSERT_EQ(qel::restore_multiplayer_menu(image.data(), image.size(), &error), 1);
    const std::string prepared = gba::sha1(image.data(), image.size()).hex();
    qel::Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--bios-skip-intro", "--frames", "3"} +
                                      qel::cartridge_args(rom),
                                  "VANTLE_IWRAM_DUMP=iwram.bin");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:runtime] prepared ROM data sha1=" + prepared + "\n")) << r.err;
    // The multiplayer entry restored (5), then the online layer's ONLINE entry (6).
    EXPECT_EQ(guest_top_menu_count(box), 6u);
}

TEST(QelProgram, LeavesThePlainStandInAsItIs) {
    SKIP_WITHOUT_TESTROMS();
    qel::Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--bios-skip-intro", "--frames", "3"} +
                                      qel::cartridge_args(testfiles::program_image("city")),
                                  "VANTLE_IWRAM_DUMP=iwram.bin");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.err_has("prepared ROM data")) << r.err;
    EXPECT_EQ(guest_top_menu_count(box), 0u);
}

TEST(QelProgram, RefusesOtherCartridges) {
    SKIP_WITHOUT_TESTROMS();
    const auto other = testfiles::program_image("alu");
    qel::Sandbox box;
    qel::Result r = box.run(std::vector<std::string>{"--no-window", "--frames", "3"} + qel::cartridge_args(other));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has("ROM too small")) << r.err;

    // Under the stand-in's game.toml another cartridge fails its digest before any preparation.
    std::filesystem::copy_file(VANTLE_QEL_GAME_TOML, box / "game.toml");
    r = box.run({"--no-window", "--frames", "3", "--rom", other.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has("[vantle:runtime] ROM SHA-1 mismatch")) << r.err;
    EXPECT_FALSE(r.err_has("ROM too small")) << r.err;
}

}  // namespace
