// Background layers of one line: scrolled text maps (4bpp and 8bpp tiles), rotated and scaled
// affine planes, and the three bitmap modes on BG2. Each decodes its 240 columns into the
// line's background planes; windows and ranks apply when the line is composed.

#include <array>

#include "gba/ppu_internal.h"

namespace gba::ppu_detail {

namespace {

// Four texels, first lowest, spread into four 16-bit lanes of a word: the nibbles of a 4bpp
// row half, the bytes of an 8bpp row half.
inline u64 nibbles_to_lanes(u16 nibbles) {
    const u64 v = nibbles;
    const u64 bytes = (v & 0xFF) | ((v & 0xFF00) << 24);
    return (bytes & 0x0000'000F'0000'000Fu) | ((bytes & 0x0000'00F0'0000'00F0u) << 12);
}

inline u64 bytes_to_lanes(u32 bytes) {
    const u64 v = bytes;
    const u64 halves = (v & 0xFFFF) | ((v & 0xFFFF'0000u) << 16);
    return (halves & 0x0000'00FF'0000'00FFu) | ((halves & 0x0000'FF00'0000'FF00u) << 8);
}

inline void store_lanes(u16* out, u64 lanes) {
    std::memcpy(out, &lanes, sizeof lanes);
}

// Start of the affine walk for this line: the reference point plus line x PB (or PD).
struct AffineWalk {
    s32 x, y, pa, pc;
};

AffineWalk affine_walk(const u8* io, unsigned bg, unsigned line) {
    const std::size_t regs = kBg2pa + (bg - 2) * 0x10;
    const s32 pa = static_cast<s16>(load16(io, regs));
    const s32 pb = static_cast<s16>(load16(io, regs + 2));
    const s32 pc = static_cast<s16>(load16(io, regs + 4));
    const s32 pd = static_cast<s16>(load16(io, regs + 6));
    const s32 n = static_cast<s32>(line);
    return {sign_extend28(load32(io, regs + 8)) + pb * n,
            sign_extend28(load32(io, regs + 12)) + pd * n, pa, pc};
}

}  // namespace

void draw_text_background(BackgroundLine& out, unsigned bg, unsigned line, const u8* io,
                          const u8* vram) {
    const u16 cnt = load16(io, kBgcnt + 2 * bg);
    const u32 char_base = ((cnt >> 2) & 3) * 0x4000u;
    const u32 screen_base = ((cnt >> 8) & 0x1F) * 0x800u;
    const bool bpp8 = (cnt & 0x80) != 0;
    const bool wide = (cnt & 0x4000) != 0;
    const bool tall = (cnt & 0x8000) != 0;
    const unsigned x_mask = wide ? 511 : 255;
    const unsigned y_mask = tall ? 511 : 255;
    const unsigned hofs = load16(io, kBghofs + 4 * bg) & 0x1FF;
    const unsigned vofs = load16(io, kBgvofs + 4 * bg) & 0x1FF;

    const unsigned y = (vofs + line) & y_mask;
    // Screen blocks are 32 x 32 entries; a 512-tall map's lower half starts after the one or
    // two blocks of its upper half.
    u32 row_base = screen_base + ((y >> 3) & 31) * 64;
    if (tall && y >= 256) row_base += wide ? 0x1000 : 0x800;

    u16* texel = out.texel[bg].data() + kPlaneGuard;
    out.opaque_mask[bg] = bpp8 ? 0xFF : 0x0F;
    out.drawn = static_cast<u8>(out.drawn | (1u << bg));

    // The tile grid is fixed across the line, so the walk goes a whole tile row (eight
    // columns) per map entry from the tile holding column 0; the plane's guard lanes take the
    // columns outside the screen. Tile rows are 4 or 8 bytes and aligned to their size, so a
    // row lies wholly inside VRAM or wholly past it; a row past the end is transparent. The
    // row's texels are consumed from the low bits, in screen order.
    for (int x = -static_cast<int>(hofs & 7); x < static_cast<int>(kScreenWidth); x += 8) {
        const unsigned sx = (hofs + static_cast<unsigned>(x)) & x_mask;
        const u16 entry = load16(vram, row_base + (sx >= 256 ? 0x800 : 0) + ((sx >> 3) & 31) * 2);
        const u32 tile = entry & 0x3FF;
        const unsigned row = (entry & 0x800) != 0 ? 7 - (y & 7) : (y & 7);
        const bool hflip = (entry & 0x400) != 0;
        u16* t = texel + x;
        if (bpp8) {
            const u32 address = char_base + tile * 64 + row * 8;
            const u64 bits = address + 8 <= kVramBytes ? load64(vram, address) : 0;
            const u64 take = u64{0} - static_cast<u64>(hflip);
            const u64 texels = (__builtin_bswap64(bits) & take) | (bits & ~take);
            store_lanes(t, bytes_to_lanes(static_cast<u32>(texels)));
            store_lanes(t + 4, bytes_to_lanes(static_cast<u32>(texels >> 32)));
        } else {
            const u32 address = char_base + tile * 32 + row * 4;
            const u32 bits = address + 4 <= kVramBytes ? load32(vram, address) : 0;
            const u32 take = u32{0} - static_cast<u32>(hflip);
            const u32 texels = (reverse_nibbles(bits) & take) | (bits & ~take);
            // The palette bank goes above each nibble.
            const u64 bank = static_cast<u64>(entry >> 12) * 0x0010'0010'0010'0010u;
            store_lanes(t, nibbles_to_lanes(static_cast<u16>(texels)) | bank);
            store_lanes(t + 4, nibbles_to_lanes(static_cast<u16>(texels >> 16)) | bank);
        }
    }
}

namespace {

// One affine layer's texels; index 0, also used outside a plane without wrap-around, is
// transparent. The walk is done in two passes: the coordinates of all columns first (a
// vectorisable loop), then the two dependent fetches per column. Every address stays inside
// VRAM: the map ends by 0xF800 + 128 x 128 and the tile data by 0xC000 + 256 x 64.
template <bool Wrap>
void affine_texels(u16* texel, AffineWalk walk, const u8* map, const u8* tiles,
                   unsigned size_shift) {
    const u32 size_mask = (128u << size_shift) - 1;
    const unsigned row_shift = 4 + size_shift;  // log2 of the map's width in tiles
    std::array<u32, kScreenWidth> map_at;
    std::array<u32, kScreenWidth> pixel_at;
    std::array<u16, kScreenWidth> keep;
    for (unsigned x = 0; x < kScreenWidth; ++x, walk.x += walk.pa, walk.y += walk.pc) {
        u32 tx = static_cast<u32>(walk.x >> 8);
        u32 ty = static_cast<u32>(walk.y >> 8);
        // Outside a plane without wrap-around the fetch is kept in bounds and masked off.
        keep[x] = Wrap || ((tx | ty) & ~size_mask) == 0 ? 0xFF : 0;
        tx &= size_mask;
        ty &= size_mask;
        map_at[x] = ((ty >> 3) << row_shift) + (tx >> 3);
        pixel_at[x] = ((ty & 7) << 3) | (tx & 7);
    }
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        texel[x] = static_cast<u16>(tiles[map[map_at[x]] * 64u + pixel_at[x]] & keep[x]);
    }
}

}  // namespace

void draw_affine_background(BackgroundLine& out, unsigned bg, unsigned line, const u8* io,
                            const u8* vram) {
    const u16 cnt = load16(io, kBgcnt + 2 * bg);
    const u8* tiles = vram + ((cnt >> 2) & 3) * 0x4000u;
    const u8* map = vram + ((cnt >> 8) & 0x1F) * 0x800u;
    const unsigned size_shift = cnt >> 14;  // 128 << size_shift pixels square
    u16* texel = out.texel[bg].data() + kPlaneGuard;
    out.opaque_mask[bg] = 0xFF;
    out.drawn = static_cast<u8>(out.drawn | (1u << bg));
    const AffineWalk walk = affine_walk(io, bg, line);
    if ((cnt & 0x2000) != 0) {
        affine_texels<true>(texel, walk, map, tiles, size_shift);
    } else {
        affine_texels<false>(texel, walk, map, tiles, size_shift);
    }
}

void draw_bitmap_background(BackgroundLine& out, unsigned line, u16 dispcnt, const u8* io,
                            const u8* vram) {
    if ((dispcnt & 0x0400) == 0) return;
    const unsigned mode = dispcnt & 7;
    const u32 width = mode == 5 ? 160 : kScreenWidth;
    const u32 height = mode == 5 ? 128 : kScreenHeight;
    // Modes 4 and 5 have two pages; mode 3's single page fills the area of both.
    const u32 base = (mode != 3 && (dispcnt & 0x10) != 0) ? 0xA000 : 0;

    u16* texel = out.texel[2].data() + kPlaneGuard;
    u16* opaque = out.direct_opaque.data() + kPlaneGuard;
    out.opaque_mask[2] = 0xFF;
    out.drawn = static_cast<u8>(out.drawn | (1u << 2));
    out.direct = mode != 4;

    AffineWalk walk = affine_walk(io, 2, line);
    for (unsigned x = 0; x < kScreenWidth; ++x, walk.x += walk.pa, walk.y += walk.pc) {
        const u32 px = static_cast<u32>(walk.x >> 8);
        const u32 py = static_cast<u32>(walk.y >> 8);
        texel[x] = 0;
        opaque[x] = 0;
        if (px >= width || py >= height) continue;
        const u32 at = py * width + px;
        if (mode == 4) {
            texel[x] = vram[base + at];
        } else if (base + at * 2 + 2 <= kVramBytes) {
            // Direct colours are always opaque.
            texel[x] = load16(vram, base + at * 2);
            opaque[x] = 0xFFFF;
        }
    }
}

}  // namespace gba::ppu_detail
