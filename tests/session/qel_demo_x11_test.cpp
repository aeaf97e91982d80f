// The key demo in qel's window on an X server of its own (the suite runs QelDemoX11 through
// with_xvfb.sh): xdotool holds x and Right, the keyboard state the pump samples reaches the
// demo, and the run is ended by the window's close button or by SIGTERM. Either way the session
// ends through its normal path: exit code 0, the exit dump with the held keys' cells lit, and the
// battery save holding the demo's last write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qel_run.h"

namespace {

using qel::operator+;

// Cell k (KEYINPUT bit k) of the demo covers native x 12 + 22 k .. + 15, y 72 .. 87.
int cell_x(int bit) { return 12 + 22 * bit + 8; }
constexpr int kCellY = 80;
constexpr int kScale = 3;  // the window's default scale

// Shell text: waits for the window and gives it the keyboard; its id is in $W.
const char* const kFocusWindow =
    "W=$(timeout 120 xdotool search --sync --onlyvisible --name 'Varnhollow Ridozav' | head -n 1); "
    "[ -n \"$W\" ] || echo 'window not found' >find_window.txt; timeout 20 xdotool windowfocus --sync \"$W\"";

// Shell text: waits until the window shows cells A and Right lit alike and cell B unlit.
std::string wait_for_lit_cells() {
    auto pixel = [](int bit) {
        return "%[pixel:p{" + std::to_string(kScale * cell_x(bit)) + "," + std::to_string(kScale * kCellY) + "}]";
    };
    return "for i in $(seq 400); do "
           "if timeout 20 import -depth 8 -window \"$W\" probe.png 2>/dev/null; then "
           "set -- $(convert probe.png -format '" + pixel(0) + " " + pixel(4) + " " + pixel(1) + "' info:); "
           "[ \"$1\" = \"$2\" ] && [ \"$1\" != \"$3\" ] && break; fi; sleep 0.25; done";
}

class QelDemoX11 : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (the suite runs this through with_xvfb.sh)";
        if (std::system("command -v xdotool >/dev/null 2>&1 && command -v import >/dev/null 2>&1 && "
                        "command -v python3 >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "xdotool, ImageMagick or python3 is missing";
        SKIP_WITHOUT_TESTROMS();
        ASSERT_EQ(std::system("xdotool mousemove 0 0"), 0);
    }

    // The demo windowed with x and Right held; `end` is shell text that ends the run. The keys
    // are let go only once qel has gone, so that its last write is the one with them held.
    qel::Result run(const std::string& end) {
        const std::string steps = std::string(kFocusWindow) + "; xdotool keydown x Right; " + wait_for_lit_cells() +
                                  "; " + end +
                                  "; while kill -0 $QEL_PID 2>/dev/null; do sleep 0.2; done; xdotool keyup x Right";
        return box.run(std::vector<std::string>{"--window", "--dump-png", "last.png", "--save", save()} +
                           qel::cartridge_args(testfiles::program_image("key_demo")),
                       "SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software ASAN_OPTIONS=detect_leaks=0", steps);
    }
    std::string save() const { return (box / "demo.sav").string(); }

    void expect_held_keys_shown_and_saved(const qel::Result& r) {
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(std::filesystem::exists(box / "find_window.txt")) << "qel's window did not appear";
        const std::vector<u8> rgb = qel::decoded_rgb(box / "last.png");
        ASSERT_EQ(rgb.size(), 240u * 160u * 3u) << "the exit dump is missing or not 240x160";
        for (int bit = 0; bit < 10; ++bit) {
            const u8* p = &rgb[(static_cast<std::size_t>(kCellY) * 240 + cell_x(bit)) * 3];
            const bool lit = p[0] > 200 && p[1] > 200 && p[2] > 200;
            const bool dark = p[0] < 80 && p[1] < 80 && p[2] < 80;
            EXPECT_TRUE(bit == 0 || bit == 4 ? lit : dark) << "cell " << bit;
        }
        const std::vector<u8> sav = testfiles::read_file(save());
        ASSERT_EQ(sav.size(), 32768u) << r.out;
        EXPECT_EQ(sav[0], 0x11) << "A and Right, the demo's last write";
        EXPECT_EQ(sav[1], 0x00);
    }

    qel::Sandbox box;
};

// With the settings menu attached, Escape opens the menu; the window's close button ends the run.
TEST_F(QelDemoX11, HeldKeysThenTheCloseButton) {
    const std::string close = "python3 " + qel::quoted((testfiles::source_dir() / "tests" / "session" /
                                                         "x11_close_window.py")
                                                            .string()) +
                              " \"$W\"";
    expect_held_keys_shown_and_saved(run(close));
}

TEST_F(QelDemoX11, HeldKeysThenSigterm) { expect_held_keys_shown_and_saved(run("kill -TERM $QEL_PID")); }

}  // namespace
