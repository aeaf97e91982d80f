// The extended-view line renderer: with margins and no hooks its console columns equal the
// native line byte for byte on random busy scenes; the margins continue the console's own
// rules; each hook does what its callers rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gba/ppu_foreign.h"
#include "gba/ppu_wide.h"
#include "ppu_scene.h"

namespace {

using namespace ppu_test;

// Puts every hook back to its default after a test.
class WideView : public ::testing::Test {
protected:
    void TearDown() override {
        gba::g_ws_native_view_left = -1;
        gba::g_ws_tilemap_provider = nullptr;
        gba::g_ws_bg_x_provider = nullptr;
        gba::g_ws_bg_x_provider_layers = 0xF;
        gba::g_ws_bg_xy_provider = nullptr;
        gba::g_ws_bg_xy_provider_layers = 0xF;
        gba::g_ws_window_x_provider = nullptr;
        gba::g_ws_obj_window_x_provider = nullptr;
        gba::g_ws_affine_filter_enabled = 0;
        gba::g_ws_affine_filter_provider = nullptr;
        gba::g_ws_authored_margin_layers = 0;
        gba::g_ws_pillarbox = 0;
        gba::g_ws_pillarbox_left = 0;
        gba::g_ws_pillarbox_right = 0;
        gba::g_ws_obj_x_provider = nullptr;
        gba::g_ws_obj_attr_x_provider = nullptr;
        gba::g_ws_obj_attr_y_provider = nullptr;
        gba::g_ws_obj_x_period_provider = nullptr;
        gba::g_ws_obj_native_clip = 0;
        gba::g_ws_obj_margin_provider = nullptr;
        gba::g_ws_ui_pixel_provider = nullptr;
        gba::foreign_presentation_internal::clear();
    }
};

// A wide frame of (240 + left + right) x (160 + top + bottom) pixels.
struct WideFrame {
    unsigned left, right, top, bottom;
    std::vector<u8> bytes;

    WideFrame(unsigned l, unsigned r, unsigned t = 0, unsigned b = 0)
        : left(l), right(r), top(t), bottom(b), bytes(static_cast<std::size_t>(width()) * height() * 3, 0xCD) {}
    unsigned width() const { return 240 + left + right; }
    unsigned height() const { return 160 + top + bottom; }
    void render_row(const Scene& s, int line, bool* native_flag = nullptr) {
        gba::render_scanline_wide_impl<false>(bytes.data(), line, s.dispcnt, s.io.data(), s.vram.data(),
                                              s.oam.data(), s.palette.data(), width(), left, top, nullptr,
                                              native_flag);
    }
    void render(const Scene& s) {
        for (int line = -static_cast<int>(top); line < static_cast<int>(160 + bottom); ++line) render_row(s, line);
    }
    // Pixel at wide column x of view row `line` (a console line or a margin row).
    Rgb pixel(int x, int line) const {
        const std::size_t at = (static_cast<std::size_t>(line + static_cast<int>(top)) * width() +
                                static_cast<std::size_t>(x)) * 3;
        return {bytes.at(at), bytes.at(at + 1), bytes.at(at + 2)};
    }
    const u8* row(int line) const {
        return bytes.data() + static_cast<std::size_t>(line + static_cast<int>(top)) * width() * 3;
    }
};

constexpr Rgb kBlack{0, 0, 0};

// A random busy scene: every background, 128 sprites, windows and effects, in the given mode.
Scene random_scene(unsigned seed, u16 mode) {
    std::mt19937 rng(seed);
    Scene s;
    for (auto& b : s.palette) b = static_cast<u8>(rng());
    for (u32 a = 0; a < gba::kVramBytes; ++a) {
        u8 b = static_cast<u8>(rng());
        if ((rng() & 3) == 0) b &= 0xF0;
        if ((rng() & 7) == 0) b = 0;
        s.vram[a] = b;
    }
    for (unsigned bg = 0; bg < 4; ++bg) {
        s.reg(kBgcnt + 2 * bg, static_cast<u16>(rng() & 0xFFFF));
        s.reg(kBghofs + 4 * bg, static_cast<u16>(rng() & 0x1FF));
        s.reg(kBgvofs + 4 * bg, static_cast<u16>(rng() & 0x1FF));
    }
    for (std::size_t off = 0x20; off < 0x40; off += 2) s.reg(off, static_cast<u16>(rng()));
    s.reg(0x20, static_cast<u16>(200 + rng() % 120));
    s.reg(0x26, static_cast<u16>(200 + rng() % 120));
    for (unsigned i = 0; i < 128; ++i) {
        u16 attr0 = static_cast<u16>(rng());
        attr0 = static_cast<u16>((attr0 & ~0x0C00) | ((rng() % 8 == 0 ? 2 : rng() % 2) << 10));
        s.sprite(i, attr0, static_cast<u16>(rng()), static_cast<u16>(rng()));
        Scene::put16(s.oam, i * 8 + 6, static_cast<u16>(rng()));
    }
    s.reg(kWin0h, static_cast<u16>(rng()));
    s.reg(kWin1h, static_cast<u16>(rng()));
    s.reg(kWin0v, static_cast<u16>(rng()));
    s.reg(kWin1v, static_cast<u16>(rng()));
    s.reg(kWinin, static_cast<u16>(rng() & 0x3F3F));
    s.reg(kWinout, static_cast<u16>(rng() & 0x3F3F));
    s.reg(kBldcnt, static_cast<u16>(rng() & 0x3FFF));
    s.reg(kBldalpha, static_cast<u16>(rng() & 0x1F1F));
    s.reg(kBldy, static_cast<u16>(rng() & 0x1F));
    s.dispcnt = static_cast<u16>((rng() & 0xFF70) | mode);
    return s;
}

TEST_F(WideView, ConsoleColumnsEqualTheNativeLineOnRandomScenes) {
    for (unsigned seed = 1; seed <= 48; ++seed) {
        const u16 mode = static_cast<u16>(seed % 6);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", mode " + std::to_string(mode));
        Scene s = random_scene(seed, mode);
        s.render();
        WideFrame wide(40, 40);
        wide.render(s);
        int wrong_lines = 0;
        for (int line = 0; line < 160; ++line) {
            const u8* native = s.frame.data() + static_cast<std::size_t>(line) * 720;
            if (std::memcmp(wide.row(line) + 40 * 3, native, 720) != 0 && ++wrong_lines <= 3)
                ADD_FAILURE() << "line " << line << " differs";
        }
        EXPECT_EQ(wrong_lines, 0);
    }
}

TEST_F(WideView, WithoutMarginsTheRowIsTheNativeLine) {
    Scene s = random_scene(7, 0);
    s.render();
    WideFrame wide(0, 0);
    for (int line = 0; line < 160; ++line) {
        bool native = false;
        wide.render_row(s, line, &native);
        EXPECT_TRUE(native);
    }
    EXPECT_EQ(wide.bytes, s.frame);
}

}  // namespace
