// Random scenes against a plain per-pixel model of the compositor: every layer is asked for
// its pixel at (x, line) and the candidates are ranked one by one, with none of the
// renderer's line-wide shortcuts.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

// The model's own layer order, written from the console's rules rather than taken from the
// renderer: a lower priority value is nearer the viewer; at equal priority every sprite is in
// front of every background, a lower OAM index in front of a higher one, and a lower
// background number in front of a higher one; the backdrop is behind everything.
constexpr s32 model_sprite_depth(unsigned priority, unsigned oam_index) {
    // OAM indices end at 127, below the 500 where backgrounds of the same priority start: at
    // priority 1, sprite 5 gets 1005 and background 2 gets 1502, both ahead of the 2000 where
    // priority 2 begins.
    return static_cast<s32>(priority * 1000 + oam_index);
}
constexpr s32 model_background_depth(unsigned priority, unsigned background) {
    return static_cast<s32>(priority * 1000 + 500 + background);
}
// The largest background depth is 3 * 1000 + 500 + 3 = 3503, so the backdrop loses to any other
// layer.
constexpr s32 kModelBackdropDepth = 1'000'000;

// Holds only a reference, so the scene has to outlive the model, and a query reads the registers
// and memories as they are at that moment.
struct Model {
    const Scene& s;

    u16 io16(std::size_t offset) const {
        return static_cast<u16>(s.io[offset] | s.io[offset + 1] << 8);
    }
    u32 io32(std::size_t offset) const {
        return io16(offset) | static_cast<u32>(io16(offset + 2)) << 16;
    }
    u16 pal(unsigned index) const {
        return static_cast<u16>(s.palette[index * 2] | s.palette[index * 2 + 1] << 8);
    }
    // An address past the end of VRAM gives nullopt, which callers treat as transparent. 8bpp tile
    // 1023 at character base 3 starts at 0xC000 + 0xFFC0 = 0x1BFC0, beyond the 96 KiB.
    std::optional<u8> vram8(u32 address) const {
        if (address >= s.vram.size()) return std::nullopt;
        return s.vram[address];
    }
    u16 oam16(unsigned offset) const {
        return static_cast<u16>(s.oam[offset] | s.oam[offset + 1] << 8);
    }

    // Finds the map entry under the scrolled position, then the texel inside its tile. The map
    // repeats in both directions, so nullopt means palette index 0 or tile data past VRAM, never a
    // position outside.
    std::optional<u16> text(unsigned bg, unsigned x, unsigned line) const {
        const u16 cnt = io16(0x08 + 2 * bg);
        const unsigned w = (cnt & 0x4000) ? 512 : 256, h = (cnt & 0x8000) ? 512 : 256;
        const unsigned sx = (io16(0x10 + 4 * bg) + x) % w, sy = (io16(0x12 + 4 * bg) + line) % h;
        // Maps are made of 256 x 256 blocks, numbered across and then down. Position (300, 300) is
        // in block 1 + 1 * 2 = 3 of a 512 x 512 map, but in block 1 of a 256 x 512 map, where sx
        // has wrapped to 44.
        const unsigned block = (sx / 256) + (sy / 256) * (w / 256);
        const u32 at =
            ((cnt >> 8) & 31) * 0x800u + block * 0x800 + (sy % 256 / 8) * 64 + (sx % 256 / 8) * 2;
        const u16 entry = static_cast<u16>(s.vram[at] | s.vram[at + 1] << 8);
        const unsigned col = (entry & 0x400) ? 7 - sx % 8 : sx % 8;
        const unsigned row = (entry & 0x800) ? 7 - sy % 8 : sy % 8;
        const u32 chars = ((cnt >> 2) & 3) * 0x4000u, tile = entry & 0x3FF;
        if (cnt & 0x80) {
            const auto b = vram8(chars + tile * 64 + row * 8 + col);
            if (!b || *b == 0) return std::nullopt;
            return pal(*b);
        }
        const auto b = vram8(chars + tile * 32 + row * 4 + col / 2);
        if (!b) return std::nullopt;
        // The low nibble is the left pixel of each pair.
        const unsigned nibble = col % 2 ? *b >> 4 : *b & 15;
        if (nibble == 0) return std::nullopt;
        // Zero is tested before the bank is added because index 0 is transparent in every bank.
        // Bank 3 with nibble 5 reads palette entry 53.
        return pal((entry >> 12) * 16 + nibble);
    }

    // Texel coordinates of an affine background or bitmap at column x.
    std::pair<s32, s32> walk(unsigned bg, unsigned x, unsigned line) const {
        const std::size_t r = 0x20 + (bg - 2) * 0x10;
        // Reference points are signed 28-bit values. Moving bit 27 up to bit 31 and shifting back
        // spreads the sign, so 0x0FFFFFFF becomes -1.
        const auto ext = [](u32 v) { return static_cast<s32>(v << 4) >> 4; };
        const s32 X = ext(io32(r + 8)) + static_cast<s16>(io16(r + 2)) * static_cast<s32>(line) +
                      static_cast<s16>(io16(r)) * static_cast<s32>(x);
        const s32 Y = ext(io32(r + 12)) + static_cast<s16>(io16(r + 6)) * static_cast<s32>(line) +
                      static_cast<s16>(io16(r + 4)) * static_cast<s32>(x);
        // The arithmetic shift rounds down, so a position of -1/256 texel gives texel -1 and stays
        // outside the map; a division would turn it into texel 0.
        return {X >> 8, Y >> 8};
    }

    std::optional<u16> affine(unsigned bg, unsigned x, unsigned line) const {
        const u16 cnt = io16(0x08 + 2 * bg);
        const s32 size = 128 << (cnt >> 14);
        auto [tx, ty] = walk(bg, x, line);
        if (cnt & 0x2000) {
            // The size is a power of two, so the mask also wraps negative coordinates: -1 & 127 is
            // 127.
            tx &= size - 1;
            ty &= size - 1;
        } else if (tx < 0 || ty < 0 || tx >= size || ty >= size) {
            return std::nullopt;
        }
        // Map entries are single bytes here, with no flip or bank bits. The highest reachable
        // addresses, 0x137FF for the map and 0xFFFF for the tiles, lie inside VRAM, so the bounds
        // test of vram8 is not needed.
        const u8 tile =
            s.vram[((cnt >> 8) & 31) * 0x800u + static_cast<u32>((ty / 8) * (size / 8) + tx / 8)];
        const u8 b =
            s.vram[((cnt >> 2) & 3) * 0x4000u + tile * 64u + static_cast<u32>(ty % 8 * 8 + tx % 8)];
        if (b == 0) return std::nullopt;
        return pal(b);
    }

    std::optional<u16> bitmap(unsigned x, unsigned line) const {
        const unsigned mode = s.dispcnt & 7;
        const s32 w = mode == 5 ? 160 : 240, h = mode == 5 ? 128 : 160;
        // Mode 3 ignores the page bit: its 240 x 160 two-byte pixels take 0x12C00 bytes, more than
        // one 0xA000 page. A mode 5 picture fills a page exactly.
        const u32 base = mode != 3 && (s.dispcnt & 0x10) ? 0xA000 : 0;
        const auto [px, py] = walk(2, x, line);
        if (px < 0 || py < 0 || px >= w || py >= h) return std::nullopt;
        const u32 p = static_cast<u32>(py * w + px);
        if (mode == 4) {
            const u8 b = s.vram[base + p];
            if (b == 0) return std::nullopt;
            return pal(b);
        }
        // Direct colours have no transparent value, so black is an opaque pixel here, unlike index
        // 0 in mode 4.
        return static_cast<u16>(s.vram[base + p * 2] | s.vram[base + p * 2 + 1] << 8);
    }

    // The colour of OAM entry i at (x, line), when it shows an opaque texel there. `window`
    // selects OBJ-window entries instead of drawn ones.
    std::optional<u16> sprite(unsigned i, unsigned x, unsigned line, bool window) const {
        const u16 a0 = oam16(i * 8), a1 = oam16(i * 8 + 2), a2 = oam16(i * 8 + 4);
        const bool aff = a0 & 0x100;
        const unsigned mode = (a0 >> 10) & 3;
        // Bit 9 hides a regular sprite but means double size on an affine one, so it is tested
        // only without the affine bit. Shape 3 has to be refused before it indexes kWH, which has
        // three rows.
        if ((!aff && (a0 & 0x200)) || (window ? mode != 2 : mode >= 2) || (a0 >> 14) == 3)
            return std::nullopt;
        const unsigned bg_mode = s.dispcnt & 7;
        // In the bitmap modes the lower 512 sprite tiles overlap bitmap memory and are not shown.
        if (bg_mode >= 3 && bg_mode <= 5 && (a2 & 0x3FF) < 512) return std::nullopt;
        // Indexed by shape, then size, giving width and height in pixels.
        static constexpr int kWH[3][4][2] = {{{8, 8}, {16, 16}, {32, 32}, {64, 64}},
                                             {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
                                             {{8, 16}, {8, 32}, {16, 32}, {32, 64}}};
        const int w = kWH[a0 >> 14][a1 >> 14][0], h = kWH[a0 >> 14][a1 >> 14][1];
        int sy = a0 & 0xFF;
        // The position wraps, so a sprite can enter from the top or the left: y = 250 becomes -6
        // and x = 500 becomes -12.
        if (sy >= 160) sy -= 256;
        int sx = a1 & 0x1FF;
        if (sx >= 256) sx -= 512;
        // Double size enlarges only the box on screen; the texture keeps w x h, and the bounds
        // test on tx and ty leaves the margin transparent.
        const int bw = aff && (a0 & 0x200) ? 2 * w : w, bh = aff && (a0 & 0x200) ? 2 * h : h;
        const int ly = static_cast<int>(line) - sy, i_col = static_cast<int>(x) - sx;
        if (ly < 0 || ly >= bh || i_col < 0 || i_col >= bw) return std::nullopt;
        int tx, ty;
        if (aff) {
            // A parameter group is spread over the fourth halfword of four successive OAM entries,
            // so groups are 32 bytes apart.
            const unsigned g = (a1 >> 9) & 31;
            const s32 pa = static_cast<s16>(oam16(g * 32 + 6)),
                      pb = static_cast<s16>(oam16(g * 32 + 14));
            const s32 pc = static_cast<s16>(oam16(g * 32 + 22)),
                      pd = static_cast<s16>(oam16(g * 32 + 30));
            // Offsets are measured from the centre of the box and land around the centre of the
            // texture. With pa = 0x100, pb = 0 and w = 8, column 0 gives 4 - 4 = 0 in a normal box
            // but 4 - 8 = -4, transparent, in a doubled one.
            const s32 dy = ly - bh / 2;
            tx = w / 2 + ((dy * pb - bw / 2 * pa + i_col * pa) >> 8);
            ty = h / 2 + ((dy * pd - bw / 2 * pc + i_col * pc) >> 8);
            if (tx < 0 || tx >= w || ty < 0 || ty >= h) return std::nullopt;
        } else {
            // Flips apply only to regular sprites; in an affine entry the same bits belong to the
            // group number.
            tx = (a1 & 0x1000) ? w - 1 - i_col : i_col;
            ty = (a1 & 0x2000) ? h - 1 - ly : ly;
        }
        const bool bpp8 = a0 & 0x2000;
        const u32 tile = a2 & 0x3FF, utx = static_cast<u32>(tx), uty = static_cast<u32>(ty);
        u32 at;
        // One-dimensional mapping stores the tiles of a sprite one after another, w / 8 to a row.
        // Tile numbers count units of 32 bytes even at 8bpp, where each tile takes two units.
        if (s.dispcnt & 0x40) {
            const u32 n = uty / 8 * static_cast<u32>(w / 8) + utx / 8;
            at = bpp8 ? 0x10000 + tile * 32 + n * 64 + uty % 8 * 8 + utx % 8
                      : 0x10000 + (tile + n) * 32 + uty % 8 * 4 + utx % 8 / 2;
        } else {
            // Two-dimensional mapping treats sprite memory as a sheet 32 units wide, so the next
            // row of tiles is 1024 bytes on, whatever the sprite width.
            at = bpp8 ? 0x10000 + tile * 32 + uty / 8 * 1024 + utx / 8 * 64 + uty % 8 * 8 + utx % 8
                      : 0x10000 + tile * 32 + uty / 8 * 1024 + utx / 8 * 32 + uty % 8 * 4 +
                            utx % 8 / 2;
        }
        const auto b = vram8(at);
        if (!b) return std::nullopt;
        const unsigned v = bpp8 ? *b : (utx % 2 ? *b >> 4 : *b & 15);
        if (v == 0) return std::nullopt;
        // Sprite colours use the second half of the palette, from entry 256.
        return pal(256 + (bpp8 ? v : (a2 >> 12) * 16 + v));
    }

    u8 window(unsigned x, unsigned line) const {
        const u16 d = s.dispcnt;
        // With no window enabled, all layers (bits 0 to 4) and the colour effects (bit 5) are
        // allowed.
        if ((d & 0xE000) == 0) return 0x3F;
        const auto inside = [&](std::size_t h, std::size_t v) {
            const unsigned top = io16(v) >> 8, bottom = io16(v) & 0xFF;
            unsigned left = io16(h) >> 8, right = io16(h) & 0xFF;
            // A right edge past the screen or left of the left edge extends the window to column
            // 240: left 100 with right 50 covers columns 100 to 239. Equal edges cover nothing.
            // The lines follow the same rule with 160.
            if (right > 240 || right < left) right = 240;
            return line >= top && (bottom > 160 || bottom < top || line < bottom) && x >= left &&
                   x < right;
        };
        // The first match wins: window 0, window 1, the OBJ window, then the outside setting.
        // Reordering these tests would change overlapping windows.
        if ((d & 0x2000) && inside(0x40, 0x44)) return io16(0x48) & 0x3F;
        if ((d & 0x4000) && inside(0x42, 0x46)) return (io16(0x48) >> 8) & 0x3F;
        if (d & 0x8000) {
            for (unsigned i = 0; i < 128; ++i) {
                // Only the presence of an opaque texel matters; its colour is dropped.
                if (sprite(i, x, line, true)) return (io16(0x4A) >> 8) & 0x3F;
            }
        }
        return io16(0x4A) & 0x3F;
    }

    u16 pixel(unsigned x, unsigned line) const {
        const u16 bldcnt = io16(0x50);
        const u8 mask = window(x, line);
        gba::LayerPixel top, second;
        // Keeps the two nearest candidates. A new front pixel pushes the old one into second
        // place, which blending needs.
        const auto offer = [&](const gba::LayerPixel& c) {
            if (c.rank < top.rank) {
                second = top;
                top = c;
            } else if (c.rank < second.rank) {
                second = c;
            }
        };
        // The backdrop is placed directly rather than offered, so top is filled even where a
        // window masks every layer.
        top = {pal(0),
               kModelBackdropDepth,
               5,
               static_cast<u8>((mask & 0x20) && (bldcnt & 0x20)),
               static_cast<u8>((bldcnt >> 13) & 1),
               1};
        // The effects bit of the window gates only the first-target flag; a layer may still serve
        // as second target where effects are off.
        const auto offer_bg = [&](unsigned bg, std::optional<u16> colour) {
            if (!colour || !(mask & (1 << bg))) return;
            offer({*colour, model_background_depth(io16(0x08 + 2 * bg) & 3, bg), static_cast<u8>(bg),
                   static_cast<u8>((mask & 0x20) && ((bldcnt >> bg) & 1)),
                   static_cast<u8>((bldcnt >> (8 + bg)) & 1), 1});
        };
        const u16 d = s.dispcnt;
        const auto on = [&](unsigned bg) { return (d >> (8 + bg)) & 1; };
        // Depths are distinct, so the order of the offers does not affect the result. Modes 6 and
        // 7 show no background, leaving sprites over the backdrop.
        switch (d & 7) {
        case 0:
            for (unsigned bg = 4; bg-- > 0;) {
                if (on(bg)) offer_bg(bg, text(bg, x, line));
            }
            break;
        case 1:
            if (on(2)) offer_bg(2, affine(2, x, line));
            if (on(1)) offer_bg(1, text(1, x, line));
            if (on(0)) offer_bg(0, text(0, x, line));
            break;
        case 2:
            if (on(3)) offer_bg(3, affine(3, x, line));
            if (on(2)) offer_bg(2, affine(2, x, line));
            break;
        case 3:
        case 4:
        case 5:
            if (on(2)) offer_bg(2, bitmap(x, line));
            break;
        default:
            break;
        }
        if ((d & 0x1000) && (mask & 0x10)) {
            for (int i = 127; i >= 0; --i) {
                const auto colour = sprite(static_cast<unsigned>(i), x, line, false);
                if (!colour) continue;
                const u16 a0 = oam16(static_cast<unsigned>(i) * 8),
                          a2 = oam16(static_cast<unsigned>(i) * 8 + 4);
                offer({*colour, model_sprite_depth((a2 >> 10) & 3, static_cast<unsigned>(i)), 4,
                       static_cast<u8>(((a0 >> 10) & 3) == 1), static_cast<u8>((bldcnt >> 12) & 1),
                       1});
            }
        }

        const unsigned mode = (bldcnt >> 6) & 3;
        // The fields hold up to 31, but anything above 16 counts as 16, a full weight.
        const unsigned eva = std::min(16, io16(0x52) & 31),
                       evb = std::min(16, (io16(0x52) >> 8) & 31);
        const unsigned evy = std::min(16, io16(0x54) & 31);
        const auto r = [](u16 c) { return c & 31u; };
        // Green is computed with six bits, bit 15 being the lowest; join drops that bit after the
        // arithmetic, so it can only influence rounding.
        const auto g6 = [](u16 c) { return ((c >> 5) & 31u) * 2 + (c >> 15); };
        const auto b = [](u16 c) { return (c >> 10) & 31u; };
        const auto join = [](unsigned rr, unsigned gg, unsigned bb) {
            return static_cast<u16>(rr | (gg / 2) << 5 | bb << 10);
        };
        // This test comes before brightening and darkening, so a first-target sprite over a second
        // target blends even in those modes. Two sprites never blend with each other.
        if ((top.layer == 4 || mode == 1) && top.first_target && second.valid &&
            second.second_target && !(top.layer == 4 && second.layer == 4)) {
            const auto mix = [&](unsigned t, unsigned u, unsigned limit) {
                // The 8 rounds to nearest, and the limit catches weights that sum to more than 16.
                // Red 20 and 10 at 8/16 each give (160 + 80 + 8) / 16 = 15.
                return std::min(limit, (eva * t + evb * u + 8) / 16);
            };
            return join(mix(r(top.colour), r(second.colour), 31),
                        mix(g6(top.colour), g6(second.colour), 63),
                        mix(b(top.colour), b(second.colour), 31));
        }
        if (mode == 2 && top.first_target) {
            const auto up = [&](unsigned c, unsigned limit) {
                return c + ((limit - c) * evy + 8) / 16;
            };
            return join(up(r(top.colour), 31), up(g6(top.colour), 63), up(b(top.colour), 31));
        }
        if (mode == 3 && top.first_target) {
            // Darkening rounds with 7 where brightening uses 8: 31 at evy 8 loses 255 / 16 = 15
            // and becomes 16, and evy 16 reaches exactly 0.
            const auto down = [&](unsigned c) { return c - (c * evy + 7) / 16; };
            return join(down(r(top.colour)), down(g6(top.colour)), down(b(top.colour)));
        }
        return static_cast<u16>(top.colour & 0x7FFF);
    }
};

// A random scene in display mode `mode`: random memories, registers drawn from ranges that
// keep the layers, windows and effects busy.
Scene random_scene(unsigned mode, unsigned seed) {
    // A seed repeats its scene within one build. Several draws share an expression or an argument
    // list, whose evaluation order the language leaves open, so another compiler may produce a
    // different scene.
    std::mt19937 rng(seed);
    const auto any = [&](u32 limit) { return static_cast<u32>(rng() % limit); };
    Scene s;
    // At least a quarter of the bytes are zero, so transparent texels are common and lower layers
    // show through.
    for (auto& byte : s.vram) byte = any(4) == 0 ? 0 : static_cast<u8>(rng());
    for (auto& byte : s.palette) byte = static_cast<u8>(rng());
    for (unsigned i = 0; i < 128; ++i) {
        // Mostly small sprites; a few affine, OBJ-window, semi-transparent or disabled ones.
        u16 a0 = static_cast<u16>(any(256) | (any(4) << 10) | (any(3) << 14) |
                                  (any(4) == 0 ? 0x2000 : 0));
        if (any(6) == 0) a0 |= any(2) ? 0x0300 : 0x0100;
        // This hides a regular sprite but doubles the box of an affine one.
        if (any(10) == 0) a0 |= 0x0200;
        s.sprite(i, a0, static_cast<u16>(any(512) | (any(32) << 9) | (any(3) << 14)),
                 static_cast<u16>(rng()));
    }
    for (unsigned g = 0; g < 32; ++g) {
        s.affine_group(g, static_cast<s16>(any(512) - 256), static_cast<s16>(any(256) - 128),
                       static_cast<s16>(any(256) - 128), static_cast<s16>(any(512) - 256));
    }
    for (unsigned bg = 0; bg < 4; ++bg) {
        // The mask clears the mosaic bit, an effect the model does not compute.
        s.reg(kBgcnt + 2 * bg, static_cast<u16>(rng() & 0xFFBF));
        s.reg(kBghofs + 4 * bg, static_cast<u16>(rng()));
        s.reg(kBgvofs + 4 * bg, static_cast<u16>(rng()));
    }
    for (std::size_t r : {0x20u, 0x30u}) {
        s.reg(r, static_cast<u16>(any(600) - 300));
        s.reg(r + 2, static_cast<u16>(any(200) - 100));
        s.reg(r + 4, static_cast<u16>(any(200) - 100));
        s.reg(r + 6, static_cast<u16>(any(600) - 300));
        // Reference points span -128 to just under 128 texels, so positions outside the map occur.
        // The unsigned subtraction wraps, and the mask leaves the 28-bit form that walk
        // sign-extends.
        s.reg32(r + 8, (any(0x10000) - 0x8000) & 0x0FFF'FFFF);
        s.reg32(r + 12, (any(0x10000) - 0x8000) & 0x0FFF'FFFF);
    }
    // The ranges run past 240 columns and, below, 160 lines, and the two ends are independent, so
    // oversized and reversed windows come up too.
    for (std::size_t r : {kWin0h, kWin1h}) s.reg(r, static_cast<u16>(any(250) << 8 | any(250)));
    for (std::size_t r : {kWin0v, kWin1v}) s.reg(r, static_cast<u16>(any(170) << 8 | any(170)));
    s.reg(kWinin, static_cast<u16>(rng() & 0x3F3F));
    s.reg(kWinout, static_cast<u16>(rng() & 0x3F3F));
    // Odd seeds blend: alpha mode with random targets.
    s.reg(kBldcnt, static_cast<u16>((rng() & 0x3FFF) | (seed % 2 != 0 ? 0x0040 : 0)));
    s.reg(kBldalpha, static_cast<u16>(rng() & 0x1F1F));
    s.reg(kBldy, static_cast<u16>(rng() & 0x1F));
    // The mask leaves bit 7, forced blank, clear, along with the mode bits that the argument
    // supplies.
    s.dispcnt = static_cast<u16>(mode | (rng() & 0xFF50));
    return s;
}

TEST(GbaPpuRenderReference, RandomScenesMatchAPlainPerPixelModel) {
    // Both builds of the native renderer: the portable one and the widest this processor runs.
    for (const auto build : {gba::LineRendererBuild::Portable, gba::LineRendererBuild::Best})
    for (unsigned mode = 0; mode < 8; ++mode) {
        for (unsigned seed = 0; seed < 3; ++seed) {
            // Selects the build for this scene; its destructor puts the best one back, even if the
            // body leaves early.
            const RendererBuild chosen(build);
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", seed " << seed << ", build "
                                            << (build == gba::LineRendererBuild::Portable ? "portable" : "best"));
            // Two unsigned arguments select the local overload, (mode, seed). The one in ppu_test
            // takes (seed, mode) with a u16 mode, so passing a u16 second argument would silently
            // switch to it and swap the roles.
            Scene s = random_scene(mode, mode * 100 + seed);
            const Model model{s};
            // Every fourth line keeps the slow model quick; the offset varies with the seed.
            int mismatches = 0;
            for (unsigned y = seed; y < gba::kScreenHeight; y += 4) {
                s.render_line(y);
                for (unsigned x = 0; x < gba::kScreenWidth; ++x) {
                    if (s.pixel(x, y) == shown(model.pixel(x, y))) continue;
                    // All differences are counted, but only the first four of a scene are printed.
                    if (++mismatches <= 4) {
                        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << s.pixel(x, y)
                                      << ", want " << shown(model.pixel(x, y));
                    }
                }
            }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

}  // namespace
