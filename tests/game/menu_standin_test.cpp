// The menu mouse and the PC controls on the menu stand-in program: each frame the input
// callback's keys become the console's KEYINPUT, and the guest's own state tells what it saw.
#include <gtest/gtest.h>

#include <SDL.h>

#include <memory>

#include "headless_console.h"
#include "pc_controls.h"
#include "pc_fixture.h"
#include "support/elf_symbols.h"
#include "support/test_files.h"

namespace {

// Drives the menu program on a headless console with a fake PC host. The host, the settings and
// the input state are globals, so SetUp resets them before each test. A test sets a pointer, wheel
// or key state, lets frames() run the guest and then reads the result from the guest's memory with
// state().
class MenuStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        pctest::g_host = pctest::FakeHost{};
        qel::pc_host() = pctest::fake_pc_host();
        qel::pc_settings() = PcControlSettings{};
        qel::reset_pc_input_for_tests();
        rom = testfiles::read_file(testfiles::program_image("menu"));
        ASSERT_FALSE(rom.empty());
        for (const auto& [name, value] : testfiles::program_symbols("menu")) symbols[name] = value;
        console = std::make_unique<vantle::headless::Console>(rom, nullptr);
        vantle::set_active_bus(&console->bus());
        // The pointer off every line until a test moves it.
        pointer(-50, -50, 0, 0);
    }
    // gtest calls this after a fatal failure in SetUp too, when console may still be null. The
    // active bus points into the console, so it is cleared before the console is destroyed.
    void TearDown() override {
        vantle::set_active_bus(nullptr);
        console.reset();
        qel::pc_host() = qel::sdl_pc_host();
        qel::reset_pc_input_for_tests();
    }
    // Goes through the same JSON command handler that a tool would use, and drops the reply. Each
    // call sets position and both buttons together, so pointer(x, y, 0, 1) also releases a held
    // left button.
    void pointer(int x, int y, int left, int right) {
        const std::string request = "{\"cmd\":\"qel_pointer\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                                    ",\"l\":" + std::to_string(left) + ",\"r\":" + std::to_string(right) + "}";
        qel_menu_tcp_command(request.c_str(), [](void*, const char*, size_t) {}, nullptr);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            // The keys are sampled once per frame and before the frame runs, so the guest sees
            // them in that same frame.
            console->bus().io.set_keyinput(qel::input_frame(nullptr));
            console->run_frames(1);
        }
    }
    // Reads the 32-bit little-endian word number `field` of g_menu. EWRAM starts at 0x02000000, so
    // the symbol's address minus that base is the offset into the array; field 2 lies 8 bytes
    // further on. The top byte is widened to u32 first, because shifting it as an int could reach
    // the sign bit.
    s32 state(int field) {
        const u8* p = console->bus().ewram + (symbols["g_menu"] - 0x0200'0000u) + 4 * field;
        return static_cast<s32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24);
    }
    std::vector<u8> rom;  // the console reads the cartridge in place
    std::map<std::string, u32> symbols;
    // Declared after rom, so it is also destroyed before the bytes it reads.
    std::unique_ptr<vantle::headless::Console> console;
};

TEST_F(MenuStandIn, LeftClickChoosesALineRightClickGoesBackWheelAndKeysMove) {
    frames(15);
    EXPECT_EQ(state(0), 0) << "the first line is highlighted";
    pointer(60, 68, 1, 0);  // line 3 (rows 64..71)
    frames(60);
    EXPECT_EQ(state(0), 3);
    EXPECT_EQ(state(1), 3) << "A chose line 3";
    frames(15);
    // The right button stays down for all 15 frames, yet state(2) must count one B, not one per
    // frame.
    pointer(60, 68, 0, 1);
    frames(15);
    EXPECT_EQ(state(2), 1) << "a right click is one B";
    qel_mouse_wheel_inject(-1);
    frames(15);
    EXPECT_EQ(state(0), 4) << "a wheel notch down moves the highlight a line";
    // W is held for a single frame and then released, so the highlight moves one line, from 4 back
    // to 3.
    pctest::g_host.keys = {SDL_SCANCODE_W};
    frames(1);
    pctest::g_host.keys.clear();
    frames(5);
    EXPECT_EQ(state(0), 3) << "W is Up";
}

}  // namespace
