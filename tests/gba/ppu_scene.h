// A synthetic picture state (registers, VRAM, OAM, palette) for the scanline compositor tests,
// with helpers that lay out tiles, maps and sprites the way a game would, and a frame to
// render into.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <ostream>
#include <random>
#include <vector>

#include "common/types.h"
#include "gba/ppu_render.h"
#include "gba/wide_view.h"

namespace ppu_test {

struct Rgb {
    u8 r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Rgb& c) {
        return os << "rgb(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
    }
};

inline constexpr u16 bgr(unsigned r, unsigned g, unsigned b) {
    return static_cast<u16>(r | (g << 5) | (b << 10));
}

// The picture a BGR555 colour shows as (bit 15 plays no part in a plain pixel).
inline Rgb shown(u16 colour) {
    const auto widen = [](unsigned c) { return static_cast<u8>((c << 3) | (c >> 2)); };
    return {widen(colour & 31), widen((colour >> 5) & 31), widen((colour >> 10) & 31)};
}

// DISPCNT bits.
inline constexpr u16 kMode1 = 1, kMode2 = 2, kMode3 = 3, kMode4 = 4, kMode5 = 5;
inline constexpr u16 kFrame1 = 0x0010;
inline constexpr u16 kObj1d = 0x0040;
inline constexpr u16 kForcedBlank = 0x0080;
inline constexpr u16 kBg0 = 0x0100, kBg1 = 0x0200, kBg2 = 0x0400, kBg3 = 0x0800;
inline constexpr u16 kObj = 0x1000;
inline constexpr u16 kWin0 = 0x2000, kWin1 = 0x4000, kObjWin = 0x8000;

// I/O register offsets.
inline constexpr std::size_t kBgcnt = 0x08, kBghofs = 0x10, kBgvofs = 0x12;
inline constexpr std::size_t kWin0h = 0x40, kWin1h = 0x42, kWin0v = 0x44, kWin1v = 0x46;
inline constexpr std::size_t kWinin = 0x48, kWinout = 0x4A;
inline constexpr std::size_t kBldcnt = 0x50, kBldalpha = 0x52, kBldy = 0x54;

inline constexpr u32 kObjVram = 0x10000;

struct Scene {
    u16 dispcnt = 0;
    std::array<u8, gba::kRenderIoBytes> io{};
    // Heap blocks of exactly the hardware size, so that a read past the end trips the
    // address sanitizer.
    std::vector<u8> vram = std::vector<u8>(gba::kVramBytes, 0);
    std::vector<u8> oam = std::vector<u8>(gba::kOamBytes, 0);
    std::vector<u8> palette = std::vector<u8>(gba::kPaletteBytes, 0);
    std::vector<u8> frame = std::vector<u8>(gba::kScreenFrameBytes, 0);
    // The extended-view record of the unit the scene is drawn for (foreign hooks and providers).
    gba::WideView view;

    Scene() {
        // Every entry hidden (regular sprite with the disable bit) unless a test places it.
        for (unsigned i = 0; i < 128; ++i) put16(oam, i * 8, 0x0200);
    }

    static void put16(std::vector<u8>& block, std::size_t offset, u16 value) {
        block.at(offset) = static_cast<u8>(value);
        block.at(offset + 1) = static_cast<u8>(value >> 8);
    }
    void reg(std::size_t offset, u16 value) {
        io.at(offset) = static_cast<u8>(value);
        io.at(offset + 1) = static_cast<u8>(value >> 8);
    }
    void reg32(std::size_t offset, u32 value) {
        reg(offset, static_cast<u16>(value));
        reg(offset + 2, static_cast<u16>(value >> 16));
    }
    void bg_colour(unsigned index, u16 colour) { put16(palette, index * 2, colour); }
    void obj_colour(unsigned index, u16 colour) { put16(palette, 0x200 + index * 2, colour); }
    void backdrop(u16 colour) { bg_colour(0, colour); }

    // One 8 x 8 tile of palette indices (pixels[row][column]) at a byte address.
    void tile4(u32 address, const std::array<std::array<u8, 8>, 8>& pixels) {
        for (unsigned r = 0; r < 8; ++r) {
            for (unsigned c = 0; c < 8; c += 2) {
                vram.at(address + r * 4 + c / 2) =
                    static_cast<u8>((pixels[r][c] & 15) | ((pixels[r][c + 1] & 15) << 4));
            }
        }
    }
    void tile8(u32 address, const std::array<std::array<u8, 8>, 8>& pixels) {
        for (unsigned r = 0; r < 8; ++r) {
            for (unsigned c = 0; c < 8; ++c) vram.at(address + r * 8 + c) = pixels[r][c];
        }
    }

    // A text background made of one 4bpp tile whose every pixel is index 1, in palette bank
    // bg + 1, covering the whole 256 x 256 map. Tile data at character base 0, map at
    // 0xC000 + bg x 2 KiB.
    void solid_text_bg(unsigned bg, unsigned priority, u16 colour) {
        for (unsigned i = 0; i < 32; ++i) vram.at(0x20 + i) = 0x11;
        const u32 map = 0xC000 + bg * 0x800;
        for (unsigned i = 0; i < 1024; ++i)
            put16(vram, map + i * 2, static_cast<u16>(1 | ((bg + 1) << 12)));
        bg_colour((bg + 1) * 16 + 1, colour);
        reg(kBgcnt + 2 * bg, static_cast<u16>(priority | ((24 + bg) << 8)));
        dispcnt |= static_cast<u16>(0x100 << bg);
    }

    // OAM entry attributes (the affine fourth halfword is left alone).
    void sprite(unsigned index, u16 attr0, u16 attr1, u16 attr2) {
        put16(oam, index * 8, attr0);
        put16(oam, index * 8 + 2, attr1);
        put16(oam, index * 8 + 4, attr2);
    }
    void affine_group(unsigned group, s16 pa, s16 pb, s16 pc, s16 pd) {
        put16(oam, group * 32 + 6, static_cast<u16>(pa));
        put16(oam, group * 32 + 14, static_cast<u16>(pb));
        put16(oam, group * 32 + 22, static_cast<u16>(pc));
        put16(oam, group * 32 + 30, static_cast<u16>(pd));
    }
    // Every OBJ tile byte set, so any 4bpp sprite shows index 1 of its bank everywhere.
    void fill_obj_tiles(u8 value) {
        for (u32 a = kObjVram; a < gba::kVramBytes; ++a) vram[a] = value;
    }
    // An 8 x 8 4bpp sprite of one colour (bank = index & 15) over tiles filled by
    // fill_obj_tiles(0x11).
    void solid_sprite(unsigned index, int x, int y, unsigned priority, u16 colour,
                      u16 attr0_extra = 0, u16 tile = 0) {
        const unsigned bank = index & 15;
        obj_colour(bank * 16 + 1, colour);
        sprite(index, static_cast<u16>((y & 0xFF) | attr0_extra), static_cast<u16>(x & 0x1FF),
               static_cast<u16>(tile | (priority << 10) | (bank << 12)));
    }

    gba::PictureMemory memory() const { return {io.data(), vram.data(), oam.data(), palette.data()}; }
    void render_line(unsigned line) {
        gba::render_scanline_impl<false, false, false>(frame.data(), line, dispcnt, memory(), view);
    }
    void render() {
        for (unsigned line = 0; line < gba::kScreenHeight; ++line) render_line(line);
    }
    Rgb pixel(unsigned x, unsigned y) const {
        const std::size_t at = (static_cast<std::size_t>(y) * gba::kScreenWidth + x) * 3;
        return {frame.at(at), frame.at(at + 1), frame.at(at + 2)};
    }
};

// Chooses a build of the native renderer for the scope; the best one again afterwards.
struct RendererBuild {
    explicit RendererBuild(gba::LineRendererBuild build) { gba::choose_line_renderer_build(build); }
    ~RendererBuild() { gba::choose_line_renderer_build(gba::LineRendererBuild::Best); }
    RendererBuild(const RendererBuild&) = delete;
    RendererBuild& operator=(const RendererBuild&) = delete;
};

// A random busy scene in the given mode: every register of the picture drawn at random, 128
// random sprites (some OBJ-window ones), random windows and effects; never forced blank.
inline Scene random_scene(unsigned seed, u16 mode) {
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

// Compares a rendered frame with an expected picture given as BGR555 per pixel; reports the
// number of differing pixels and the first few.
template <class Expect>
void expect_picture(const Scene& scene, Expect&& expect) {
    int mismatches = 0;
    for (unsigned y = 0; y < gba::kScreenHeight; ++y) {
        for (unsigned x = 0; x < gba::kScreenWidth; ++x) {
            const Rgb want = shown(expect(x, y));
            const Rgb got = scene.pixel(x, y);
            if (got == want) continue;
            if (++mismatches <= 4) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << got << ", want "
                              << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace ppu_test
