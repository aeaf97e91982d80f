// Scanline compositor of the picture unit: turns one line of the console's picture state
// (DISPCNT, the first 96 bytes of the I/O registers, VRAM, OAM, palette RAM) into 240 RGB888
// pixels. Stateless free functions; gba::GbaPpu calls them at the HBlank of each visible line
// and 160 times in a row for whole-frame renders. They write no global state (the build
// choice below is read on every line).
#pragma once

#include <array>
#include <cstddef>

#include "common/types.h"
#include "gba/picture_memory.h"
#include "gba/wide_view.h"

namespace gba {

inline constexpr unsigned kScreenWidth = 240;
inline constexpr unsigned kScreenHeight = 160;
inline constexpr std::size_t kLineBytes = kScreenWidth * 3;
inline constexpr std::size_t kScreenFrameBytes = kLineBytes * kScreenHeight;

// Sizes of the blocks a line renderer reads.
inline constexpr std::size_t kRenderIoBytes = 0x60;
inline constexpr std::size_t kVramBytes = 0x18000;
inline constexpr std::size_t kOamBytes = 0x400;
inline constexpr std::size_t kPaletteBytes = 0x400;

// One ranked candidate for a pixel column, the record that the line renderers and the
// high-resolution frame share. Each column keeps the two nearest (`top` and `second`); the
// colour effects look at both. Colours are BGR555 with bit 15 carried along as the low bit of
// a 6-bit green for the effect arithmetic. (The native renderer keeps the same order in packed
// per-column planes.)
struct LayerPixel {
    u16 colour = 0;
    s32 rank = 0x7FFF'FFFF;  // lower is nearer the viewer
    u8 layer = 5;            // 0-3 background, 4 sprite, 5 backdrop or empty
    u8 first_target = 0;
    u8 second_target = 0;
    u8 valid = 0;
};

inline constexpr u8 kLayerSprite = 4;
inline constexpr u8 kLayerBackdrop = 5;

inline constexpr s32 kRankEmpty = 0x7FFF'FFFF;
inline constexpr s32 kRankBackdrop = 0x7000'0000;
// Pixels of a picture laid over the console's backgrounds from outside the console.
inline constexpr s32 kRankForeign = 0x1'0000;

// At equal priority every sprite is in front of every background, a lower OAM index in front
// of a higher one, and a lower background number in front of a higher one.
constexpr s32 background_rank(unsigned priority, unsigned background) {
    return static_cast<s32>(priority * 256 + 128 + background);
}
constexpr s32 sprite_rank(unsigned priority, unsigned oam_index) {
    return static_cast<s32>(priority * 256 + oam_index);
}

// Draws screen line `line` into row `line` of `out` (240 x 3 bytes per row, rows top-down).
// Lines 160 and above leave `out` untouched. `memory.io` is the 96-byte register prefix; the line
// starts its affine walks at BGxX + line x PB and BGxY + line x PD, so a caller that latches
// the reference points passes (latched X - line x PB) and (latched Y - line x PD), masked to
// 28 bits, in those registers. `view` is the drawing unit's record, of which the native
// renderer reads the foreign presentation hooks. No heap use.
//
// The flags select the renderer variant; the native renderer is <false, false, false>, the
// only instantiation built so far.
template <bool Reserved, bool UiJob, bool UiCoverage>
void render_scanline_impl(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory, const WideView& view);

extern template void render_scanline_impl<false, false, false>(u8* out, unsigned line, u16 dispcnt,
                                                               const PictureMemory& memory, const WideView& view);

// The native renderer is built twice: portably (SSE2 on x86-64) and, where the compiler can,
// for AVX2, which it takes when the processor has it. Both draw the same pixels; tests that
// compare them choose one. The choice holds for the whole process.
enum class LineRendererBuild : u8 { Best, Portable };
void choose_line_renderer_build(LineRendererBuild build);
bool line_renderer_has_wide_vectors();

// The native renderer's line with `cache` (ppu_line_cache.h) keeping the per-line sprite lists
// and window areas between the lines a unit draws; the same pixels as render_scanline_impl.
class PictureLineCache;
void render_scanline_cached(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory, const WideView& view,
                            PictureLineCache& cache);

// Sets marks[x] where an opaque texel of an OBJ-window sprite (attribute 0 mode 2) covers
// column x on this line. The caller zeroes `marks`; columns without such a texel are left
// alone.
void mark_obj_window_scanline(std::array<bool, kScreenWidth>& marks, unsigned line, u16 dispcnt,
                              const PictureMemory& memory);

}  // namespace gba
