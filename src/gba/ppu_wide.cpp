// The extended-view line renderer: row set-up, the window masks of the wide columns, the
// composition of backgrounds, overlay, sprites and interface pixels into the two nearest
// candidates per column, the colour effects, the black margins and the RGB888 row. The
// per-column passes go in blocks of kWideBlock columns so that they vectorise.
#include "gba/ppu_wide.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "gba/ppu_foreign.h"
#include "gba/ppu_high_resolution.h"
#include "gba/ppu_wide_internal.h"

namespace gba {

// Turns one line of the extended view into a row of RGB888 pixels, with a `WideLine` as the state
// that the passes share. The window masks come first, because background drawing and composition
// read them. Composition then leaves a top and a second candidate per column, each a colour plus a
// word holding its rank and blend flags; the overlay and the sprites update that pair. The colour
// effects reduce the pair to `shown`, interface pixels overwrite `shown`, and black margins are
// applied last, while the row is written. Margin rows without authored content and forced-blank
// lines return before any of this.
void publish_read_only_wide_bg_providers(int (*)(int, int, int, int, WsBgXSpan*, int), bool) {}
void clear_read_only_wide_bg_providers() {}

}  // namespace gba

namespace gba::ppu_detail {

// The vertical test of this renderer: a bottom beyond the screen or above the top is the
// screen's bottom, so a window is never active on a margin row.
WideWindowArea wide_window_area(int wx, int mx, int line, u16 dispcnt, const u8* io,
                                const std::array<bool, kScreenWidth>* marks) {
    // With no window enabled the area is None, which shows everything. That differs from Outside,
    // where WINOUT decides what is visible.
    if ((dispcnt & 0xE000) == 0) return WideWindowArea::None;
    const auto covers = [&](std::size_t winv_at, std::size_t winh_at) {
        const u16 winv = load16(io, winv_at);
        const int top = winv >> 8;
        int bottom = winv & 0xFF;
        if (bottom > static_cast<int>(kScreenHeight) || bottom < top) bottom = kScreenHeight;
        // The range test on wx has to come before the unsigned casts below: a negative margin
        // column would otherwise become a huge number. Columns outside the console's 240 are
        // therefore never in WIN0 or WIN1.
        if (line < top || line >= bottom || wx < 0 || wx >= static_cast<int>(kScreenWidth)) return false;
        unsigned left = 0;
        unsigned right = 0;
        window_columns(load16(io, winh_at), left, right);
        return static_cast<unsigned>(wx) >= left && static_cast<unsigned>(wx) < right;
    };
    // The order of the tests is the priority of the windows: a column covered by both WIN0 and
    // WIN1 takes WIN0's mask, and the OBJ window counts only where neither covers it.
    if ((dispcnt & 0x2000) != 0 && covers(kWin0v, kWin0h)) return WideWindowArea::Win0;
    if ((dispcnt & 0x4000) != 0 && covers(kWin1v, kWin1h)) return WideWindowArea::Win1;
    if ((dispcnt & 0x8000) != 0 && marks != nullptr && mx >= 0 && mx < static_cast<int>(kScreenWidth) &&
        (*marks)[static_cast<unsigned>(mx)])
        return WideWindowArea::ObjWindow;
    return WideWindowArea::Outside;
}

// WININ and WINOUT each hold two masks: WIN0 and the outside area use the low byte, WIN1 and the
// OBJ window the high byte. In the result, bit n admits background n and bit 5 admits colour
// effects.
u8 wide_window_mask(WideWindowArea area, const u8* io) {
    switch (area) {
    case WideWindowArea::None:
        return kMaskAll;
    case WideWindowArea::Win0:
        return static_cast<u8>(load16(io, kWinin) & kMaskAll);
    case WideWindowArea::Win1:
        return static_cast<u8>((load16(io, kWinin) >> 8) & kMaskAll);
    case WideWindowArea::ObjWindow:
        return static_cast<u8>((load16(io, kWinout) >> 8) & kMaskAll);
    default:
        return static_cast<u8>(load16(io, kWinout) & kMaskAll);
    }
}

// wx is tested against WIN0 and WIN1 while mx indexes the OBJ-window marks. They are separate
// parameters because build_wide_masks lets one provider move each of them independently.
u8 wide_window_at(int wx, int mx, int line, u16 dispcnt, const u8* io,
                  const std::array<bool, kScreenWidth>* marks) {
    return wide_window_mask(wide_window_area(wx, mx, line, dispcnt, io, marks), io);
}

namespace {

// Masks of the margin columns when no provider remaps the window tests.
void fill_margin_masks(WideLine& w, const std::array<u8, kScreenWidth>& native, u8 outside) {
    const int padded = w.blocks() * static_cast<int>(kWideBlock);
    const bool margins = w.left > 0 || w.left + static_cast<int>(kScreenWidth) < w.width;
    u8 margin = outside;
    // Only a map provider without authored margins takes this path. Otherwise the margins keep the
    // mask of the area outside the windows.
    if (w.tilemap && !w.authored) {
        // Margins next to a window that splits the line cannot be continued from a map
        // provider's world, so they go black unless the margins are authored.
        const bool uniform =
            std::all_of(native.begin() + 1, native.end(), [&](u8 m) { return m == native[0]; });
        margin = uniform ? native[0] : 0;
        // mark_black_margins reads this flag later. It stays clear when the row has no margin
        // columns to blacken.
        w.split_margins = margins && !uniform;
    }
    std::fill_n(w.mask.begin(), padded, margin);
    // A bypass of 1 lets text backgrounds show in a column even where their window bit is clear.
    // Authored margins need this, since the game's windows were set up for the console picture
    // only.
    std::fill_n(w.bypass.begin(), padded, static_cast<u8>(w.authored ? 1 : 0));
    const int first = std::max(w.left, 0);
    const int last = std::min(w.left + static_cast<int>(kScreenWidth), w.width);
    if (first >= last) return;
    // Console column 0 lands at w.left. With a width of 480 and left 120, columns 120 to 359
    // receive native masks 0 to 239.
    std::memcpy(w.mask.data() + first, native.data() + (first - w.left), static_cast<std::size_t>(last - first));
    // The console's own columns must still obey the windows, so the bypass is withdrawn there. On
    // a margin row it stays set across the whole width.
    if (w.console_line) std::fill(w.bypass.begin() + first, w.bypass.begin() + last, u8{0});
}

// Chooses between two ways of filling the masks. Without a remapping provider the native line's
// mask is built once and extended into the margins; with one, the window test runs separately for
// every column of the row, and nothing bypasses the windows.
void build_wide_masks(WideLine& w, u16 dispcnt, const u8* io, const std::array<bool, kScreenWidth>* marks) {
    const u8 outside = (dispcnt & 0xE000) == 0 ? kMaskAll : static_cast<u8>(load16(io, kWinout) & kMaskAll);
    std::array<u8, kScreenWidth> native;
    if (w.console_line) {
        build_window_mask(native, static_cast<unsigned>(w.line), dispcnt, io, marks);
    } else {
        // A margin row lies in no window, so its middle 240 columns get the outside mask too.
        native.fill(outside);
    }
    if (!w.remap) {
        fill_margin_masks(w, native, outside);
        return;
    }
    const int padded = w.blocks() * static_cast<int>(kWideBlock);
    std::fill_n(w.mask.begin(), padded, u8{0});
    std::fill_n(w.bypass.begin(), padded, u8{0});
    for (int x = 0; x < w.width; ++x) {
        const int nx = w.native_x(x);
        int wx = nx;
        int out = 0;
        // A provider's answer counts only when it returns 1; for other results the column keeps
        // its own console position. `out` can therefore be shared by both calls.
        if (w.view->window_x_provider(nx, w.line, &out) == 1) wx = out;
        int mx = nx;
        if (w.view->obj_window_x_provider != nullptr && w.view->obj_window_x_provider(nx, w.line, &out) == 1) mx = out;
        w.mask[static_cast<unsigned>(x)] =
            wide_window_at(wx, mx, w.line, dispcnt, io, w.console_line ? marks : nullptr);
    }
}

// One background as the composition loop sees it. `opaque_mask` selects the index bits that decide
// opacity: a 4-bit text layer uses 0x0F, so index 0x30 is transparent despite its palette bank,
// while 0x31 is opaque. A mask of 0 makes a feed that never shows.
struct WideFeed {
    const u8* index;
    const u8* effects;
    u8 opaque_mask;
    u16 word;
};

// Offers the backdrop and then the `Layers` drawn backgrounds (the last ones of `feed`),
// farthest first: each opaque pixel is nearer than everything before it, so it becomes the
// top and the old top the second. The colour planes receive palette indices (the backdrop is
// index 0). `columns` is a multiple of kWideBlock.
template <unsigned Layers>
void offer_wide_backgrounds(const WideFeed (&feed)[4], u16 backdrop, unsigned columns, const u8* __restrict mask,
                            const u8* __restrict t0, const u8* __restrict t1, const u8* __restrict t2,
                            const u8* __restrict t3, const u8* __restrict e0, const u8* __restrict e1,
                            const u8* __restrict e2, const u8* __restrict e3, u16* __restrict top_index,
                            u16* __restrict top_word, u16* __restrict second_index, u16* __restrict second_word) {
    const u8 m0 = feed[0].opaque_mask, m1 = feed[1].opaque_mask;
    const u8 m2 = feed[2].opaque_mask, m3 = feed[3].opaque_mask;
    const u16 w0 = feed[0].word, w1 = feed[1].word, w2 = feed[2].word, w3 = feed[3].word;
    for (unsigned x = 0; x < columns; ++x) {
        u16 ti = 0;
        // The expression clears the first-target flag when the column's effects bit is 0 and
        // changes no other bit. It relies on that flag being bit 0 of the word, where the effects
        // bit also sits.
        u16 tw = static_cast<u16>(backdrop & (~kFlagFirstTarget | ((mask[x] >> 5) & 1)));
        u16 si = 0;
        u16 sw = kEmptyWord;
        const auto offer = [&](u8 index, u8 opaque_mask, u8 effects, u16 word) {
            const u16 on = lanes((index & opaque_mask) != 0);
            // The old top must move to second before `ti` and `tw` are overwritten. With BG3 and
            // then BG0 opaque, the backdrop becomes second under BG3, then BG3 replaces it there
            // and BG0 ends on top.
            si = select(on, ti, si);
            sw = select(on, tw, sw);
            ti = select(on, u16{index}, ti);
            tw = select(on, static_cast<u16>(word & (~kFlagFirstTarget | effects)), tw);
        };
        if constexpr (Layers >= 4) offer(t0[x], m0, e0[x], w0);
        if constexpr (Layers >= 3) offer(t1[x], m1, e1[x], w1);
        if constexpr (Layers >= 2) offer(t2[x], m2, e2[x], w2);
        if constexpr (Layers >= 1) offer(t3[x], m3, e3[x], w3);
        top_index[x] = ti;
        top_word[x] = tw;
        second_index[x] = si;
        second_word[x] = sw;
    }
}

// A background's rank word names it: rank priority x 256 + 128 + number.
void take_filtered_colours(WideLine& w) {
    const auto filtered_layer = [&w](u16 word) -> int {
        const unsigned rank = word >> kRankShift;
        // Priority 2 on BG3 gives rank 2 x 256 + 128 + 3 = 643, and the low two bits recover the
        // 3. The largest background rank is 899. Ranks from 1021 up also have bit 0x80 set, so
        // without the first test 1022 would be taken for BG2.
        if (rank >= 1021 || (rank & 0x80) == 0) return -1;
        const unsigned bg = rank & 3;
        // Filtered planes exist for BG2 and BG3 only, which is why they are indexed with bg - 2.
        return (bg >= 2 && ((w.filtered >> bg) & 1) != 0) ? static_cast<int>(bg) : -1;
    };
    for (int x = 0; x < w.width; ++x) {
        const unsigned c = static_cast<unsigned>(x);
        if (const int bg = filtered_layer(w.top_word[c]); bg >= 0) w.top_colour[c] = w.filtered_colour[bg - 2][c];
        if (const int bg = filtered_layer(w.second_word[c]); bg >= 0)
            w.second_colour[c] = w.filtered_colour[bg - 2][c];
    }
}

// Fills the top and second pair from the drawn backgrounds by one of two routes. Direct-colour
// bitmaps already hold colours and have BG2 as their only layer, so the pair is chosen by hand;
// indexed layers go through offer_wide_backgrounds and are looked up in the palette afterwards.
void compose_wide_backgrounds(WideLine& w, const u8* io, const u8* palette, u16 bldcnt) {
    const u16 backdrop = backdrop_word(bldcnt);
    if (w.direct) {
        const u16 bg_colour0 = bg_colour(palette, 0);
        const u16 layer = background_word(io, 2, bldcnt);
        for (int x = 0; x < w.width; ++x) {
            const unsigned c = static_cast<unsigned>(x);
            const u16 on = w.direct_opaque[c];
            const u16 keep_layer = static_cast<u16>(~kFlagFirstTarget | w.effects[2][c]);
            const u16 keep_backdrop = static_cast<u16>(~kFlagFirstTarget | ((w.mask[c] >> 5) & 1));
            w.top_colour[c] = select(on, w.direct_colour[c], bg_colour0);
            w.top_word[c] = select(on, static_cast<u16>(layer & keep_layer), static_cast<u16>(backdrop & keep_backdrop));
            // Under an opaque bitmap pixel the backdrop is second. Where the bitmap is not shown,
            // the backdrop is on top and the empty word marks that there is no second.
            w.second_colour[c] = select(on, bg_colour0, u16{0});
            w.second_word[c] = select(on, static_cast<u16>(backdrop & keep_backdrop), kEmptyWord);
        }
        return;
    }
    // Drawn layers, farthest (highest word) first, in the last `count` places; ranks of
    // different backgrounds never tie.
    static constexpr WidePlane<u8> kNone{};
    WideFeed feed[4];
    // Unused places still need valid pointers, because the call below passes all four. Their
    // opacity mask of 0 keeps them transparent.
    for (WideFeed& layer : feed) layer = {kNone.data(), kNone.data(), 0, kEmptyWord};
    unsigned count = 0;
    for (unsigned bg = 0; bg < 4; ++bg) {
        if ((w.drawn & (1u << bg)) == 0) continue;
        const WideFeed layer{w.index[bg].data() + kPlaneGuard, w.effects[bg].data(), w.opaque_mask[bg],
                             background_word(io, bg, bldcnt)};
        insert_layer_feed(feed, count, layer);
    }
    const unsigned columns = static_cast<unsigned>(w.blocks()) * kWideBlock;
    const auto offer = [&](auto layers) {
        // During this call the colour planes hold palette indices, not colours. The loop after it
        // converts them in place, so nothing may read them as colours before then.
        offer_wide_backgrounds<decltype(layers)::value>(
            feed, backdrop, columns, w.mask.data(), feed[0].index, feed[1].index, feed[2].index, feed[3].index,
            feed[0].effects, feed[1].effects, feed[2].effects, feed[3].effects, w.top_colour.data(),
            w.top_word.data(), w.second_colour.data(), w.second_word.data());
    };
    with_layer_count(count, offer);
    for (int x = 0; x < w.width; ++x) {
        const unsigned c = static_cast<unsigned>(x);
        w.top_colour[c] = bg_colour(palette, w.top_colour[c]);
        w.second_colour[c] = bg_colour(palette, w.second_colour[c]);
    }
    // This has to follow the palette lookup, which would otherwise treat the filtered colours as
    // indices. It also has to precede the overlay and the sprites, which change what is on top.
    if (w.filtered != 0) take_filtered_colours(w);
}

// The screen overlay at wide column overlay x + j + left.
void overlay_wide(WideLine& w, const GbaForeignScreenOverlay& overlay, u16 bldcnt) {
    const int row = w.line - overlay.y;
    if (row < 0 || row >= overlay.height) return;
    for (int j = 0; j < overlay.width; ++j) {
        const int x = overlay.x + j + w.left;
        if (x < 0 || x >= w.width) continue;
        const unsigned c = static_cast<unsigned>(x);
        // The overlay is gated by BG2's window bit, so a window that hides BG2 hides the overlay
        // as well.
        if ((w.mask[c] & 0x04) == 0) continue;
        const std::size_t at = static_cast<std::size_t>(row) * overlay.stride + static_cast<std::size_t>(j);
        const unsigned a = overlay.alpha[at];
        // Opacity is counted in sixteenths: 0 contributes nothing and values above 16 are ignored.
        if (a < 1 || a > 16) continue;
        // The covered pixel is saved as second before the top is replaced. The former second is
        // dropped, since only two candidates are kept.
        w.second_colour[c] = w.top_colour[c];
        w.second_word[c] = w.top_word[c];
        w.top_colour[c] = blend_overlay(overlay.colours[at], w.top_colour[c], a);
        w.top_word[c] = foreign_word(bldcnt, (w.mask[c] & kMaskEffects) != 0);
    }
}

// The nearest two of the background pair and the sprite pair (as in the native renderer).
void merge_wide_sprites(unsigned columns, u16 bldcnt, const u32* __restrict sprite_top,
                        const u32* __restrict sprite_second, u16* __restrict top_colour, u16* __restrict top_word,
                        u16* __restrict second_colour, u16* __restrict second_word) {
    const u16 fixed = sprite_fixed_flags(bldcnt);
    for (unsigned x = 0; x < columns; ++x) {
        merge_sprite_column(sprite_top[x], sprite_second[x], fixed, top_colour[x], top_word[x], second_colour[x],
                            second_word[x]);
    }
}

// Hands over the planes as separate pointers. The inner loop declares them `__restrict`, so they
// must not overlap.
void merge_wide_sprites(WideLine& w, u16 bldcnt) {
    merge_wide_sprites(static_cast<unsigned>(w.blocks()) * kWideBlock, bldcnt, w.sprite_top.data(),
                       w.sprite_second.data(), w.top_colour.data(), w.top_word.data(), w.second_colour.data(),
                       w.second_word.data());
}

template <unsigned Mode>
void apply_wide_effects(unsigned columns, const ColourEffects& fx, const u16* __restrict top_colour,
                        const u16* __restrict top_word, const u16* __restrict second_colour,
                        const u16* __restrict second_word, u16* __restrict shown) {
    const u16 eva = fx.eva;
    const u16 evb = fx.evb;
    const u16 evy = fx.evy;
    for (unsigned x = 0; x < columns; ++x) {
        shown[x] = effect_pixel<Mode>(top_colour[x], top_word[x], second_colour[x], second_word[x], eva, evb, evy);
    }
}

template <unsigned Mode>
void apply_wide_effects(WideLine& w, const ColourEffects& fx) {
    apply_wide_effects<Mode>(static_cast<unsigned>(w.blocks()) * kWideBlock, fx, w.top_colour.data(),
                             w.top_word.data(), w.second_colour.data(), w.second_word.data(), w.shown.data());
}

// Turns the run-time effect mode into a template argument, so the mode is chosen once per line
// rather than once per pixel.
void apply_wide_effects(WideLine& w, const ColourEffects& fx) {
    with_effect_mode(fx.mode, [&](auto mode) { apply_wide_effects<decltype(mode)::value>(w, fx); });
}

// Interface pixels are in front of everything and take no effects.
void draw_ui_pixels(WideLine& w, GbaHighResolutionFrame* hrf) {
    for (int x = 0; x < w.width; ++x) {
        u16 colour = 0;
        // The provider is asked in console coordinates, so columns in the left margin are
        // negative. A result of 0 means it has no pixel there.
        if (w.view->ui_pixel_provider(w.native_x(x), w.line, &colour) == 0) continue;
        // An interface pixel is something the native renderer would not draw, so the line no
        // longer counts as native.
        w.not_native();
        w.shown[static_cast<unsigned>(x)] = colour & 0x7FFF;
        if (hrf != nullptr) hrf->submit(static_cast<unsigned>(x), colour & 0x7FFF, -1, 0, false, false);
    }
}

// Columns output black: the margins of a line whose window splits it, or the pillarbox
// margins while any background is enabled.
void mark_black_margins(WideLine& w, u16 dispcnt) {
    std::fill_n(w.black.begin(), w.width, u8{0});
    bool left = false;
    bool right = false;
    // A split line is blackened on both sides whatever the pillarbox settings or enabled
    // backgrounds are.
    if (w.split_margins) {
        left = right = true;
    } else if ((dispcnt & 0x0F00) != 0) {
        left = w.view->pillarbox != 0 || w.view->pillarbox_left != 0;
        right = w.view->pillarbox != 0 || w.view->pillarbox_right != 0;
    }
    // With a width of 480 and left 120, this is 360: the left margin is columns 0 to 119 and the
    // right one 360 to 479. The clamps keep both fills inside the row.
    const int console_end = std::min(w.width, w.left + static_cast<int>(kScreenWidth));
    if (left) std::fill_n(w.black.begin(), std::clamp(w.left, 0, w.width), u8{1});
    if (right && console_end < w.width) std::fill(w.black.begin() + std::max(console_end, 0), w.black.begin() + w.width, u8{1});
}

void wide_rgb(unsigned columns, const u16* __restrict shown, const u8* __restrict black, u32* __restrict rgb) {
    for (unsigned x = 0; x < columns; ++x) {
        // The comparison yields 1 for a normal column, and 0 - 1 is a mask of all ones that keeps
        // the colour. For a black column it is 0, which clears the pixel without a branch.
        rgb[x] = rgb888(shown[x]) & (u32{0} - static_cast<u32>(black[x] == 0));
    }
}

void write_wide_row(u8* row, WideLine& w) {
    // mark_black_margins sets flags only up to the width, but the conversion runs over whole
    // blocks and reads the padding too.
    std::fill(w.black.begin() + w.width, w.black.begin() + w.blocks() * kWideBlock, u8{0});
    wide_rgb(static_cast<unsigned>(w.blocks()) * kWideBlock, w.shown.data(), w.black.data(), w.rgb.data());
    int x = 0;
    // Four pixels (12 bytes) as three words, then the rest one by one.
    for (; x + 4 <= w.width; x += 4) {
        const u32* p = &w.rgb[static_cast<unsigned>(x)];
        // Each source word holds three bytes, low byte first, with a clear top byte. Pixels
        // 0x030201 and 0x060504 give 0x04030201 here, stored as 01 02 03 04 on a little-endian
        // host, which matches the byte order of the tail loop. `memcpy` is used because `out` need
        // not be aligned.
        const u32 first = p[0] | (p[1] << 24);
        const u32 middle = (p[1] >> 8) | (p[2] << 16);
        const u32 last = (p[2] >> 16) | (p[3] << 8);
        u8* out = row + x * 3;
        std::memcpy(out, &first, 4);
        std::memcpy(out + 4, &middle, 4);
        std::memcpy(out + 8, &last, 4);
    }
    for (; x < w.width; ++x) {
        const u32 p = w.rgb[static_cast<unsigned>(x)];
        row[x * 3] = static_cast<u8>(p);
        row[x * 3 + 1] = static_cast<u8>(p >> 8);
        row[x * 3 + 2] = static_cast<u8>(p >> 16);
    }
}

}  // namespace

}  // namespace gba::ppu_detail

namespace gba {

template <bool Reserved>
void render_scanline_wide_impl(u8* out, int line, u16 dispcnt, const PictureMemory& memory, const WideView& view,
                               u32 width, u32 left, u32 top, GbaHighResolutionFrame* hrf, bool* native_flag) {
    static_assert(!Reserved, "only the extended-view renderer is built");
    using namespace ppu_detail;
    // A line above the first margin row would put the row pointer before `out`. The caller's
    // buffer must also reach as far as row top + line.
    if (width < kScreenWidth || width > kWideMaxWidth || line < -static_cast<int>(top)) return;

    const u8* io = memory.io;
    const u8* palette = memory.palette;
    WideLine w;
    w.view = &view;
    w.line = line;
    w.width = static_cast<int>(width);
    w.left = static_cast<int>(left);
    // A view position of 0 or more replaces `left`, limited so that all 240 console columns fit:
    // at width 480, a value of 300 becomes 240.
    if (view.native_view_left >= 0) w.left = std::min(view.native_view_left, static_cast<int>(width - kScreenWidth));
    w.console_line = line >= 0 && line < static_cast<int>(kScreenHeight);
    w.native_flag = native_flag;
    // True at first only for a console line with no margins at all. Later passes withdraw it
    // through not_native() when they depart from the native picture.
    if (native_flag != nullptr) *native_flag = w.console_line && width == kScreenWidth && top == 0 && w.left == 0;
    w.tilemap = view.tilemap_provider != nullptr;
    w.authored = view.authored_margin_layers != 0;
    w.remap = view.window_x_provider != nullptr && width != kScreenWidth;

    u8* row = out + static_cast<std::size_t>(static_cast<int>(top) + line) * width * 3;
    // A margin row has content only if the margins are authored, a map provider exists and there
    // is no full pillarbox. This is tested before forced blank, so other margin rows stay black
    // even then.
    if (!w.console_line && !(w.authored && w.tilemap && view.pillarbox == 0)) {
        std::memset(row, 0, static_cast<std::size_t>(width) * 3);
        return;
    }
    if ((dispcnt & 0x80) != 0) {
        // Forced blank shows white.
        std::memset(row, 0xFF, static_cast<std::size_t>(width) * 3);
        return;
    }

    std::array<bool, kScreenWidth> marks{};
    const std::array<bool, kScreenWidth>* obj_marks = nullptr;
    // The marks are built only when the OBJ window is on and the line exists on the console.
    // Otherwise the pointer stays null, and the window tests then never report the OBJ window.
    if (w.console_line && (dispcnt & 0x8000) != 0) {
        mark_obj_window_scanline(marks, static_cast<unsigned>(line), dispcnt, memory);
        obj_marks = &marks;
    }
    build_wide_masks(w, dispcnt, io, obj_marks);
    if (hrf != nullptr) window_high_resolution(w, *hrf);

    const ColourEffects fx = read_colour_effects(io);
    draw_wide_backgrounds(w, dispcnt, memory, obj_marks);
    compose_wide_backgrounds(w, io, palette, fx.bldcnt);
    // The foreign background is not drawn in the extended view; while one is installed the
    // overlay is skipped as well.
    if (view.foreign.background == nullptr) {
        const GbaForeignScreenOverlay* overlay = view.foreign.screen_overlay;
        if (valid_foreign_screen_overlay(overlay)) overlay_wide(w, *overlay, fx.bldcnt);
    }
    if ((dispcnt & 0x1000) != 0) {
        draw_wide_sprites(w, dispcnt, memory.vram, memory.oam, memory.palette);
        // Without a sprite pixel on the line, the background pair already is the final pair and
        // the merge is skipped.
        if (w.sprites_any) merge_wide_sprites(w, fx.bldcnt);
    }
    if (hrf != nullptr) submit_high_resolution(w, *hrf, io, palette, fx.bldcnt);
    apply_wide_effects(w, fx);
    // Runs after the effects, so that interface colours are not blended, but before the margins
    // are blackened. An interface pixel in a black margin is therefore not visible in the row.
    if (view.ui_pixel_provider != nullptr) draw_ui_pixels(w, hrf);
    mark_black_margins(w, dispcnt);
    if (hrf != nullptr) blank_high_resolution(w, *hrf);
    write_wide_row(row, w);
    if (hrf != nullptr) hrf->resolve();
}

// The template's body is visible only here. This instantiation is the one promised by the header's
// `extern template`, so callers link against it.
template void render_scanline_wide_impl<false>(u8* out, int line, u16 dispcnt, const PictureMemory& memory,
                                               const WideView& view, u32 width, u32 left, u32 top,
                                               GbaHighResolutionFrame* hrf, bool* native_flag);

}  // namespace gba
