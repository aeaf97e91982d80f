// The views a netplay peer can show (the console's 240 columns, three fixed wide shapes and one
// that follows the window), the game's authorisation of them and the checks the command line
// and the run make against it.
#pragma once

#include <string_view>
#include <vector>

#include "common/types.h"

namespace vantle {

using GbaNetplayView = u32;
inline constexpr GbaNetplayView kNetplayViewNative = 0;
inline constexpr GbaNetplayView kNetplayView16x9 = 1;
inline constexpr GbaNetplayView kNetplayView21x9 = 2;
inline constexpr GbaNetplayView kNetplayView32x9 = 3;
inline constexpr GbaNetplayView kNetplayViewAdaptive = 4;

// What the game hears about each presented frame once it has been told of margins.
struct GbaNetplayViewFrame {
    u64 frame = 0;  // the local console's frame counter
    u32 width = 240;
    u32 left = 0;
    u32 right = 0;
    u32 height = 160;
    u32 top = 0;     // always 0
    u32 bottom = 0;  // always 0
    const u8* io_registers = nullptr;  // the line's I/O register block
    u64 io_size = 1024;
    u64 generation = 0;  // counts state restores
};

// The game's authorisation of views wider than the console's. Callbacks may be null.
struct GbaNetplayViewPolicy {
    bool allow_wide = false;      // the fixed wide views and widths above 240
    bool allow_adaptive = false;  // the window-shaped view (only with allow_wide)
    // Told once when the presentation first draws margins.
    void (*on_margins)(u32 left, u32 right) = nullptr;
    // Told at line 0 of every frame once margins were announced.
    void (*on_frame)(const GbaNetplayViewFrame* frame) = nullptr;
    // Told when announced margins lose their meaning: after a restore, and at the end.
    void (*on_margins_cleared)() = nullptr;
    u32 max_width = 576;  // 240 to 1280
    // The high-resolution renderer's affine-layer predicate; null: native resolution only.
    bool (*affine_predicate)(int background, int line) = nullptr;
};

// "native", "16:9", "21:9", "32:9" or "adaptive", exactly; else throws std::invalid_argument.
GbaNetplayView parse_gba_netplay_view(std::string_view name);

// Throws std::invalid_argument when the policy does not allow the view.
void validate_gba_netplay_view(GbaNetplayView view, const GbaNetplayViewPolicy& policy);

// Native, then the wide views the policy allows in order of width, then the adaptive view.
std::vector<GbaNetplayView> gba_netplay_available_views(const GbaNetplayViewPolicy& policy);

// The view's width in pixels; the adaptive view keeps 160 lines at the drawable's aspect (an
// unknown drawable gives the 16:9 width), within 240 and `max_width` (clamped to 240..1280).
u32 gba_netplay_view_width(GbaNetplayView view, s32 drawable_width, s32 drawable_height, u32 max_width);

}  // namespace vantle
