// The extended (widescreen) view: line rows of 240 console columns plus left and right
// margins, and margin rows above line 0 and below line 159. What lies outside the console's
// picture comes from the console state where the hardware rules extend naturally (text maps
// wrap, affine walks continue) and otherwise from the providers of the drawing unit's
// WideView (wide_view.h).
#pragma once

#include "common/types.h"
#include "gba/picture_memory.h"
#include "gba/wide_view.h"

namespace gba {

class GbaHighResolutionFrame;

// Span providers are not used by any renderer; these exist for callers and do nothing.
void publish_read_only_wide_bg_providers(int (*provider)(int, int, int, int, WsBgXSpan*, int), bool enabled);
void clear_read_only_wide_bg_providers();

inline constexpr unsigned kWideMaxWidth = 1280;

// Draws row `line` of the extended view into `out` (RGB888, `width` pixels a row; row r is
// console line r - top). `line` 0..159 is a console line; -top..-1 and 160.. are margin rows.
// `width` is 240 + left + right, at most 1280. `memory.io` is the 96-byte register prefix as
// for the native renderer; `view` is the drawing unit's extended-view record. `hrf` may be
// null. `native_flag`, when given, tells on return whether the line equals what the native
// renderer draws. No heap use.
template <bool Reserved>
void render_scanline_wide_impl(u8* out, int line, u16 dispcnt, const PictureMemory& memory, const WideView& view,
                               u32 width, u32 left, u32 top, GbaHighResolutionFrame* hrf, bool* native_flag);

extern template void render_scanline_wide_impl<false>(u8* out, int line, u16 dispcnt, const PictureMemory& memory,
                                                      const WideView& view, u32 width, u32 left, u32 top,
                                                      GbaHighResolutionFrame* hrf, bool* native_flag);

}  // namespace gba
