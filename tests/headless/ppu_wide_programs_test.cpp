// The extended view on real programs: each public picture program and each of the project's
// own picture programs runs with margins of 40 and 40 columns; at every line of every frame
// the console columns drawn by the extended-view renderer must equal the native line byte for
// byte, and the latched frame's console area must be the program's published picture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"
#include "gba/bios.h"
#include "gba/digest.h"
#include "gba/ppu.h"
#include "gba/ppu_render.h"
#include "gba/ppu_wide.h"
#include "headless_console.h"
#include "support/test_files.h"

namespace {

// Runs picture programs on the headless console for 120 frames while an observer draws each
// visible line twice, once natively and once with side margins, and tallies the lines whose
// console columns differ. The observer has to be attached before the frames run, and its tallies
// are judged after the console is gone. Programs with a published digest also have the margins cut
// from the last latched frame, so that the remaining picture can be hashed.
constexpr unsigned kLeft = 40;
constexpr unsigned kWidth = 240 + 2 * kLeft;

// Draws every observed line through both renderers and counts the lines that differ.
class CompareLines : public gba::GbaPpu::PresentationObserver {
public:
    void scanline(const gba::GbaPpu& ppu, unsigned line, unsigned short dispcnt,
                  const gba::PictureMemory& memory) override {
        // The buffers have no rows for lines below the visible picture.
        if (line >= gba::kScreenHeight) return;
        gba::render_scanline_impl<false, false, false>(native_.data(), line, dispcnt, memory, ppu.wide_view);
        gba::render_scanline_wide_impl<false>(wide_.data(), static_cast<int>(line), dispcnt, memory, ppu.wide_view,
                                              kWidth, kLeft, 0, nullptr, nullptr);
        const u8* native_row = native_.data() + line * gba::kLineBytes;
        const u8* wide_row = wide_.data() + static_cast<std::size_t>(line) * kWidth * 3 + kLeft * 3;
        ++lines;
        // The counter is only reached on a mismatch, and its old value is 0 just once, so later
        // mismatches leave the first line number alone.
        if (std::memcmp(native_row, wide_row, gba::kLineBytes) != 0 && differing++ == 0) first_differing = line;
    }
    void frame_ready() override {}
    void restored() override {}

    int lines = 0;
    int differing = 0;
    unsigned first_differing = 0;

private:
    std::vector<u8> native_ = std::vector<u8>(gba::kScreenFrameBytes);
    std::vector<u8> wide_ = std::vector<u8>(static_cast<std::size_t>(kWidth) * 160 * 3);
};

struct Program {
    const char* name;
    std::string rom;
    bool through_bios;
    const char* sha1;  // the console picture after 120 frames; null: only the line comparison
};

// The test suite addresses these rows by index, so a change in their number must be matched in the
// range at the instantiation.
std::vector<Program> programs() {
    const auto pub = [](const char* rom) { return (testfiles::testroms_dir() / "gba-tests" / rom).string(); };
    const auto own = [](const char* name) { return testfiles::program_image(name).string(); };
    return {
        {"ppu/hello", pub("ppu/hello.gba"), true, "0094374ad19b8fca95e1d37e77dc6007c479bed1"},
        {"ppu/shades", pub("ppu/shades.gba"), false, "b1f2e461398b16135790a64badc6f6569006fa04"},
        {"ppu/stripes", pub("ppu/stripes.gba"), false, "60ffac790f2373caa6966b39878cd78f523065f8"},
        {"ppu_mode3", own("ppu_mode3"), false, nullptr},
        {"ppu_mode4", own("ppu_mode4"), false, nullptr},
        {"ppu_text", own("ppu_text"), false, nullptr},
        {"ppu_sprites", own("ppu_sprites"), false, nullptr},
        {"ppu_sprites_2d", own("ppu_sprites_2d"), false, nullptr},
    };
}

class WideViewPrograms : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WideViewPrograms, ConsoleColumnsEqualTheNativeLine) {
    const Program p = programs()[GetParam()];
    SCOPED_TRACE(p.name);
    // Rows without a digest are the project's own programs and run even when the public ones are
    // absent.
    if (p.sha1 != nullptr && !std::filesystem::exists(testfiles::testroms_dir())) {
        GTEST_SKIP() << "public test programs not found at " << testfiles::testroms_dir();
    }
    const std::vector<u8> rom = testfiles::read_file(p.rom);
    ASSERT_FALSE(rom.empty()) << p.rom;
    gba::GbaBios bios;
    if (p.through_bios) {
        std::string error;
        ASSERT_TRUE(bios.load_from_file((testfiles::testroms_dir() / "open-bios" / "bios.bin").string(), "", &error))
            << error;
    }
    // Declared outside the console's block because the tallies are read after the console is
    // destroyed.
    CompareLines compare;
    {
        vantle::headless::Console console(rom, p.through_bios ? &bios : nullptr);
        console.ppu().set_view_margins(kLeft, kLeft, 0, 0);
        console.ppu().presentation_observer = &compare;
        console.run_frames(120);
        console.ppu().presentation_observer = nullptr;
        if (p.sha1 != nullptr) {
            ASSERT_TRUE(console.ppu().frame_latched);
            std::vector<u8> centre(gba::kScreenFrameBytes);
            const u8* frame = console.ppu().latched_framebuffer();
            // Packs the rows without margins, since the digest covers a plain 240 by 160 picture.
            for (unsigned y = 0; y < 160; ++y)
                std::memcpy(&centre[y * gba::kLineBytes], frame + (y * kWidth + kLeft) * 3, gba::kLineBytes);
            EXPECT_EQ(gba::sha1(centre.data(), centre.size()).hex(), p.sha1);
        }
    }
    // 120 frames give 19,200 visible lines; 19,040 leaves room for one frame less. Without this
    // bound, an observer that was never called would pass with zero differences.
    EXPECT_GE(compare.lines, 160 * 119);
    EXPECT_EQ(compare.differing, 0) << "first at line " << compare.first_differing;
}

INSTANTIATE_TEST_SUITE_P(PicturePrograms, WideViewPrograms, ::testing::Range<std::size_t>(0, 8),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             std::string name = programs()[param.param].name;
                             // Test names may not contain a slash, so "ppu/hello" becomes
                             // "ppu_hello".
                             for (char& c : name) {
                                 if (c == '/') c = '_';
                             }
                             return name;
                         });

}  // namespace
