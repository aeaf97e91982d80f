// State and passes of the extended-view line renderer (ppu_wide*.cpp), shared by its files
// only. Per-column planes are sized for the widest row; the passes walk the row in blocks of
// kWideBlock columns so that the fixed-size inner loops vectorise.
#pragma once

#include <array>

#include "gba/ppu_internal.h"
#include "gba/ppu_wide.h"

namespace gba::ppu_detail {

inline constexpr unsigned kWideBlock = 16;
static_assert(kWideMaxWidth % kWideBlock == 0);

template <class T>
using WidePlane = std::array<T, kWideMaxWidth>;

// The text walk writes whole 8-pixel tile rows, so index planes have guard lanes both sides.
using WideIndexPlane = std::array<u8, kPlaneGuard + kWideMaxWidth + kPlaneGuard>;

struct WideLine {
    // Row set-up.
    int line = 0;
    int width = 0;
    int left = 0;  // wide column of console column 0
    bool console_line = false;
    bool remap = false;     // window tests go through the window x provider
    bool tilemap = false;   // a tile-map provider is installed
    bool authored = false;  // margins carry real content
    bool split_margins = false;  // margins are black: the window differs across the line
    bool* native_flag = nullptr;
    const WideView* view = nullptr;  // the drawing unit's providers and switches

    WidePlane<u8> mask;    // window mask per wide column
    WidePlane<u8> bypass;  // 1 where margin content ignores the window
    // Backgrounds: palette indices gated by their window test, and the effects bit each
    // drawn pixel takes.
    std::array<WideIndexPlane, 4> index;
    std::array<WidePlane<u8>, 4> effects;
    std::array<u8, 4> opaque_mask{};
    u8 drawn = 0;
    bool direct = false;  // modes 3 and 5: BG2 holds direct colours
    WidePlane<u16> direct_colour;
    WidePlane<u16> direct_opaque;
    // Bilinear affine layers (bit n: BG n) show these colours instead of their palette's.
    u8 filtered = 0;
    std::array<WidePlane<u16>, 2> filtered_colour;  // BG2, BG3

    // The two nearest candidates per column (the native word layout).
    WidePlane<u16> top_colour;
    WidePlane<u16> top_word;
    WidePlane<u16> second_colour;
    WidePlane<u16> second_word;

    // Sprites, keyed as in SpriteLine.
    WidePlane<u32> sprite_top;
    WidePlane<u32> sprite_second;
    bool sprites_any = false;

    WidePlane<u16> shown;
    WidePlane<u8> black;  // 1 where the column is output black
    WidePlane<u32> rgb;   // the shown colour as R, G, B in the low three bytes

    int blocks() const { return (width + static_cast<int>(kWideBlock) - 1) / static_cast<int>(kWideBlock); }
    int native_x(int x) const { return x - left; }
    bool in_console(int x) const { return x >= left && x < left + static_cast<int>(kScreenWidth); }
    void not_native() {
        if (native_flag != nullptr) *native_flag = false;
    }
};

// Window rule of the extended view at native column `wx` (WIN0/WIN1) and OBJ-window mark
// position `mx` on line `line`; `marks` may be null (no OBJ-window marks on this line).
enum class WideWindowArea { None, Win0, Win1, ObjWindow, Outside };
WideWindowArea wide_window_area(int wx, int mx, int line, u16 dispcnt, const u8* io,
                                const std::array<bool, kScreenWidth>* marks);
u8 wide_window_mask(WideWindowArea area, const u8* io);
u8 wide_window_at(int wx, int mx, int line, u16 dispcnt, const u8* io, const std::array<bool, kScreenWidth>* marks);

// Backgrounds and sprites of the extended view (ppu_wide_backgrounds.cpp, ppu_wide_sprites.cpp).
void draw_wide_backgrounds(WideLine& w, u16 dispcnt, const PictureMemory& memory,
                           const std::array<bool, kScreenWidth>* marks);
void draw_wide_sprites(WideLine& w, u16 dispcnt, const u8* vram, const u8* oam, const u8* palette);

// The calls into a high-resolution frame on a line-path line (ppu_wide_high_resolution.cpp):
// the window controls once the masks are known, the background and sprite candidates once
// they are drawn, and the black columns once they are marked.
void window_high_resolution(const WideLine& w, GbaHighResolutionFrame& hrf);
void submit_high_resolution(const WideLine& w, GbaHighResolutionFrame& hrf, const u8* io, const u8* palette,
                            u16 bldcnt);
void blank_high_resolution(const WideLine& w, GbaHighResolutionFrame& hrf);

}  // namespace gba::ppu_detail
