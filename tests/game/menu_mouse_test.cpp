// The menu mouse: menu lines found on hand-made screens, the background weights against the
// console's own renderer, and the pointer walking the game's highlight with taps.
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "gba/console_wiring.h"
#include "gba/ppu.h"
#include "menu_detect.h"
#include "pc_fixture.h"

namespace {

using pctest::PcTest;

constexpr u16 warm(int r, int g) { return static_cast<u16>(r | g << 5 | 4 << 10); }

// Mode 0, BG0 over a map at screen block 31; tile 1 is solid colour 1 of bank 0 and tile 2
// solid colour 2; text lines are rows of those tiles.
class MenuScreenTest : public PcTest {
protected:
    void SetUp() override {
        PcTest::SetUp();
        dispcnt(0x0100);
        bus->io.regs[0x08] = 0;
        bus->io.regs[0x09] = 31;  // screen base 31
        palette(1, warm(18, 12));  // weight 120
        palette(2, warm(31, 31));  // weight 248
        palette(3, static_cast<u16>(15 | 15 << 5 | 15 << 10));  // grey: weight 0
        for (u32 t = 1; t <= 3; ++t)
            for (u32 i = 0; i < 32; ++i) bus->vram[t * 32 + i] = static_cast<u8>(t * 0x11);
    }
    void palette(int index, u16 colour) {
        bus->palette[2 * index] = static_cast<u8>(colour);
        bus->palette[2 * index + 1] = static_cast<u8>(colour >> 8);
    }
    // A text line of `rows` pixel rows (whole tiles) from pixel row `top`, columns 2..9.
    void text_line(int tile_row, int tile_rows, u16 tile) {
        for (int r = tile_row; r < tile_row + tile_rows; ++r)
            for (int c = 2; c < 10; ++c) {
                const u32 at = 0xF800 + static_cast<u32>(r * 32 + c) * 2;
                bus->vram[at] = static_cast<u8>(tile);
                bus->vram[at + 1] = static_cast<u8>(tile >> 8);
            }
    }
};

TEST_F(MenuScreenTest, menu_detect_LinesOnTheScreen) {
    text_line(1, 1, 1);
    text_line(3, 1, 2);  // 16 rows below, brighter: the highlight
    qel::MenuScreen menu = qel::detect_menu(*bus);
    ASSERT_TRUE(menu.screen);
    ASSERT_EQ(menu.lines.size(), 2u);
    EXPECT_EQ(menu.lines[0].top, 8);
    EXPECT_EQ(menu.lines[0].bottom, 16);
    EXPECT_EQ(menu.lines[0].left, 16);
    EXPECT_EQ(menu.lines[0].right, 80);
    EXPECT_EQ(menu.lines[0].brightness, 120);
    EXPECT_EQ(menu.lines[1].brightness, 248);
    EXPECT_EQ(menu.selected, 1);

    SetUp();
    text_line(1, 1, 1);
    EXPECT_TRUE(qel::detect_menu(*bus).lines.empty()) << "a single line is no menu";

    SetUp();
    text_line(1, 1, 3);
    text_line(3, 1, 3);
    menu = qel::detect_menu(*bus);
    EXPECT_TRUE(menu.screen) << "grey text: a screen without lines";
    EXPECT_TRUE(menu.lines.empty());

    for (const u16 display : {pctest::kCity, static_cast<u16>(0x0180)}) {
        SetUp();
        text_line(1, 1, 1);
        text_line(3, 1, 2);
        dispcnt(display);
        menu = qel::detect_menu(*bus);
        EXPECT_FALSE(menu.screen) << std::hex << display << ": the city view or a blanked display";
        EXPECT_TRUE(menu.lines.empty());
    }
}

// A detection answers again without detecting only while every byte it reads is unchanged:
// each change below, made after a detection of the two-line menu, shows in the next one.
TEST_F(MenuScreenTest, menu_detect_SeesEveryChangeOfWhatItReads) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::size_t lines;
        int selected, first_top, last_bottom;
    };
    const Case cases[] = {
        {"nothing", [] {}, 2, 1, 8, 32},
        {"the highlight's colour dims", [this] { palette(2, warm(18, 12)); }, 2, -1, 8, 32},
        {"the highlight's tile takes colour 1", [this] { std::memset(bus->vram + 2 * 32, 0x11, 32); }, 2, -1, 8, 32},
        {"the last row of the highlight's tile goes dark", [this] { std::memset(bus->vram + 2 * 32 + 28, 0, 4); }, 2, 1, 8, 31},
        {"a third line in the map", [this] { text_line(5, 1, 1); }, 3, 1, 8, 48},
        {"scrolled up by 4", [this] { bus->io.regs[0x12] = 4; }, 2, 1, 4, 28},
        {"the map moves to screen block 30", [this] { bus->io.regs[0x09] = 30; }, 0, -1, 0, 0},
        {"BG1 in front, over an empty map",
         [this] {
             dispcnt(0x0300);
             bus->io.regs[0x08] = 1;  // BG0 behind
             bus->io.regs[0x0A] = 0;
             bus->io.regs[0x0B] = 30;
         },
         0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        text_line(1, 1, 1);
        text_line(3, 1, 2);
        ASSERT_EQ(qel::detect_menu(*bus).selected, 1);
        c.change();
        const qel::MenuScreen menu = qel::detect_menu(*bus);
        ASSERT_EQ(menu.lines.size(), c.lines);
        EXPECT_EQ(menu.selected, c.selected);
        if (c.lines == 0) continue;
        EXPECT_EQ(menu.lines.front().top, c.first_top);
        EXPECT_EQ(menu.lines.back().bottom, c.last_bottom);
    }
}

qel::MenuLine line(int top, int bottom, int brightness) { return qel::MenuLine{top, bottom, 10, 50, brightness}; }

TEST(menu_detect, EvenlySpacedRunAndItsHighlight) {
    const auto run = qel::menu_run({line(32, 40, 120), line(48, 56, 120), line(82, 90, 120)});
    ASSERT_EQ(run.size(), 2u) << "bottoms 40, 56 and 90: the 34-row gap ends the run";
    EXPECT_EQ(run[1].bottom, 56);
    EXPECT_EQ(qel::menu_run({line(0, 8, 1), line(16, 24, 1), line(33, 41, 1), line(49, 57, 1)}).size(), 4u)
        << "spacings 16, 17, 16 are within 2 of the first";
    EXPECT_EQ(qel::menu_run({line(0, 8, 1), line(16, 24, 1), line(35, 43, 1), line(58, 66, 1), line(81, 89, 1)})[0].bottom, 43)
        << "the longer later run wins";
    EXPECT_EQ(qel::selected_line({line(0, 8, 120), line(16, 24, 118), line(32, 40, 100)}), -1);
    EXPECT_EQ(qel::selected_line({line(0, 8, 120), line(16, 24, 100), line(32, 40, 100)}), 0);
    EXPECT_EQ(qel::selected_line({line(0, 8, 120), line(16, 24, 120)}), -1);
}

// px against the console renderer: every palette entry its own colour, so each drawn pixel
// names the entry it came from. Tile data stays below 64 KiB, where both read the same (past it
// the menu mouse reads colour 0 as the hardware does, while the console model reads on).
TEST(menu_detect, WeightsEqualTheConsoleRenderersPicture) {
    std::mt19937 random(7);
    const struct {
        const char* what;
        u16 bgcnt;
        u16 hofs, vofs;
    } cases[] = {{"256x256, 4-bit", 0x1F00, 0, 0},           {"256x256 scrolled", 0x1F00, 37, 201},
                 {"512 wide, 8-bit", 0x5C80, 300, 10},  {"512 high", 0x9C00, 5, 400},
                 {"512x512, 8-bit, scrolled", 0xD880, 411, 333}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bus = std::make_unique<gba::GbaBus>();
        std::map<u32, int> index_of;
        for (int i = 0; i < 256; ++i) {
            u16 colour = 0;
            do {
                colour = static_cast<u16>(random() & 0x7FFF);
                if (i % 3 == 0) colour = static_cast<u16>((18 + random() % 14) | (12 + random() % 6) << 5 | (random() % 13) << 10);
            } while (index_of.count(colour) != 0);
            index_of[colour] = i;
            bus->palette[2 * i] = static_cast<u8>(colour);
            bus->palette[2 * i + 1] = static_cast<u8>(colour >> 8);
        }
        for (u32 i = 0; i < gba::GbaBus::kVramBytes; ++i) bus->vram[i] = static_cast<u8>(random());
        const u16 dispcnt = 0x0100;
        bus->io.regs[0] = static_cast<u8>(dispcnt);
        bus->io.regs[1] = static_cast<u8>(dispcnt >> 8);
        bus->io.regs[0x08] = static_cast<u8>(c.bgcnt);
        bus->io.regs[0x09] = static_cast<u8>(c.bgcnt >> 8);
        bus->io.regs[0x10] = static_cast<u8>(c.hofs);
        bus->io.regs[0x11] = static_cast<u8>(c.hofs >> 8);
        bus->io.regs[0x12] = static_cast<u8>(c.vofs);
        bus->io.regs[0x13] = static_cast<u8>(c.vofs >> 8);
        qel::detect_menu(*bus);
        const u8* px = qel::menu_weights();
        gba::GbaPpu ppu;
        std::vector<u8> picture(ppu.frame_bytes());
        ppu.render(picture.data(), dispcnt, gba::picture_memory_of(*bus));
        std::map<std::array<u8, 3>, u16> colour_of_rgb;
        const auto widen = [](unsigned v) { return static_cast<u8>(v << 3 | v >> 2); };
        for (const auto& [colour, index] : index_of)
            colour_of_rgb[{widen(colour & 31), widen(colour >> 5 & 31), widen(colour >> 10 & 31)}] = static_cast<u16>(colour);
        int wrong = 0;
        for (int p = 0; p < 240 * 160; ++p) {
            const std::array<u8, 3> rgb{picture[3 * p], picture[3 * p + 1], picture[3 * p + 2]};
            const u16 colour = colour_of_rgb.at(rgb);
            const int red = colour & 31, green = colour >> 5 & 31, blue = colour >> 10 & 31;
            const int weight = red > 17 && green > 11 && green <= red && blue < 13 ? 4 * (red + green) : 0;
            wrong += px[p] != weight;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The game's menu as a script: five lines 16 rows apart, the highlight moving a frame after
// the game registers Up or Down, A and B counted.
class menu_mouse : public MenuScreenTest {
protected:
    void SetUp() override {
        MenuScreenTest::SetUp();
        selected = 0;
        draw();
        qel_menu_tcp_command(R"({"cmd":"qel_pointer","x":-1,"y":-1})", [](void*, const char*, size_t) {}, nullptr);
    }
    void draw() {
        for (int i = 0; i < 5; ++i) text_line(1 + 2 * i, 1, i == selected ? 2 : 1);
    }
    // One frame: the menu mouse's keys, then the game reads them (a frame late for the highlight).
    u16 step() {
        u16 keys = 0x3FF;
        qel_menu_mouse(&keys);
        const u16 held = static_cast<u16>(~keys & 0x3FF);
        if ((pending & 0x40) != 0 && selected > 0) --selected;
        if ((pending & 0x80) != 0 && selected < 4) ++selected;
        pending = static_cast<u16>(held & ~previous);
        if ((pending & 1) != 0) ++a_presses;
        if ((pending & 2) != 0) ++b_presses;
        previous = held;
        game_keys(held);
        draw();
        return held;
    }
    void point(int line_index, int clicks = 0) {
        const std::string request = R"({"cmd":"qel_pointer","x":40,"y":)" + std::to_string(12 + 16 * line_index) +
                                    R"(,"l":)" + std::to_string(clicks) + "}";
        qel_menu_tcp_command(request.c_str(), [](void*, const char*, size_t) {}, nullptr);
    }
    void right_click() {
        qel_menu_tcp_command(R"({"cmd":"qel_pointer","x":40,"y":12,"r":1})", [](void*, const char*, size_t) {}, nullptr);
    }
    int selected = 0;
    u16 pending = 0, previous = 0;
    int a_presses = 0, b_presses = 0;
};

TEST_F(menu_mouse, AClickWalksToTheLineATapAtATimeThenChoosesIt) {
    for (int f = 0; f < 12; ++f) step();  // the first 11 frames of a screen ignore clicks
    point(3, 1);
    int frames = 0;
    while (a_presses == 0 && frames < 200) {
        step();
        ++frames;
    }
    EXPECT_EQ(selected, 3);
    EXPECT_EQ(a_presses, 1);
    EXPECT_GE(frames, 3 * 10) << "at most one line per 10 frames";

    // On the selected line A comes at once, once the 11 quiet frames after a choice are over.
    for (int f = 0; f < 12; ++f) step();
    point(3, 1);
    step();
    step();
    EXPECT_EQ(a_presses, 2);
}

TEST_F(menu_mouse, ClicksInTheQuietFramesAndTheSettleAreLost) {
    point(2, 1);
    for (int f = 0; f < 40; ++f) step();
    EXPECT_EQ(selected, 2) << "pointing moves the highlight";
    EXPECT_EQ(a_presses, 0) << "the click came in the first 11 frames";
    right_click();
    step();
    step();
    EXPECT_EQ(b_presses, 1);
    point(2, 1);  // during the settle after B: lost
    for (int f = 0; f < 30; ++f) step();
    EXPECT_EQ(a_presses, 0);
}

TEST_F(menu_mouse, WheelTapsUpAndDown) {
    for (int f = 0; f < 12; ++f) step();
    qel_mouse_wheel_inject(-2);
    for (int f = 0; f < 40; ++f) step();
    EXPECT_EQ(selected, 2);
    qel_mouse_wheel_inject(9);  // clamped to 4 notches
    for (int f = 0; f < 80; ++f) step();
    EXPECT_EQ(selected, 0);
}

TEST_F(menu_mouse, TwelveTapsThenTheTargetIsDropped) {
    // A game whose highlight never moves: the walk gives up after 12 taps.
    for (int f = 0; f < 12; ++f) step();
    point(4);
    int taps = 0;
    u16 last = 0;
    for (int f = 0; f < 400; ++f) {
        u16 keys = 0x3FF;
        qel_menu_mouse(&keys);
        const u16 held = static_cast<u16>(~keys & 0x3FF);
        taps += (held & 0x80) != 0 && (last & 0x80) == 0;
        last = held;
        game_keys(held);
    }
    EXPECT_EQ(taps, 12);
}

TEST(menu_mouse_pointer, LetterboxedWindowMapsToConsolePixels) {
    // 1920 x 1080: scale 6.75, the console's 1620 pixels centred between bars of 150.
    const struct {
        int x, y, width, height, cx, cy;
    } cases[] = {{150 + 810, 540, 1920, 1080, 120, 80}, {150, 0, 1920, 1080, 0, 0}, {0, 1079, 1920, 1080, -22, 159},
                 {1919, 540, 1920, 1080, 262, 80},     {240, 160, 480, 320, 120, 80}};
    for (const auto& c : cases) {
        int x = 0, y = 0;
        ASSERT_TRUE(qel::console_position(qel::PcPointer{true, c.x, c.y, c.width, c.height, false, false}, &x, &y));
        EXPECT_EQ(x, c.cx) << c.x;
        EXPECT_EQ(y, c.cy) << c.y;
    }
    int x = 0, y = 0;
    EXPECT_FALSE(qel::console_position(qel::PcPointer{false, 1, 1, 10, 10, false, false}, &x, &y));
    EXPECT_FALSE(qel::console_position(qel::PcPointer{true, 1, 1, 0, 10, false, false}, &x, &y));
}

TEST_F(menu_mouse, MenuCommandListsTheLines) {
    std::string reply;
    const auto capture = [](void* context, const char* text, size_t length) {
        static_cast<std::string*>(context)->assign(text, length);
    };
    EXPECT_EQ(qel_menu_tcp_command(R"({"cmd":"qel_menu"})", capture, &reply), 1);
    EXPECT_EQ(reply, R"({"ok":true,"screen":1,"selected":0,"lines":[[16,8,80,16,248],[16,24,80,32,120],[16,40,80,48,120],[16,56,80,64,120],[16,72,80,80,120]]})");
    EXPECT_EQ(qel_menu_tcp_command(R"({"cmd":"read_mem"})", capture, &reply), 0);
}

}  // namespace
