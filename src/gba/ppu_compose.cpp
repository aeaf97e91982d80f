// The native line renderer: window mask, the backgrounds of the display mode and the sprites,
// then per column the two nearest candidates, the colour special effects and conversion to
// RGB888. The per-column passes work on 16-bit planes and are written to vectorise.

// Whether the native renderer has a build for AVX2 (x86-64 with GCC or Clang).
#if defined(__x86_64__) && defined(__GNUC__)
#define VANTLE_PPU_AVX2 1
#else
#define VANTLE_PPU_AVX2 0
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "gba/ppu_background_rows.h"
#include "gba/ppu_compose_avx2.h"
#include "gba/ppu_foreign.h"
#include "gba/ppu_internal.h"
#include "gba/ppu_line_cache.h"
#include "gba/ppu_sprite_rows.h"

namespace gba::ppu_detail {

ColourEffects read_colour_effects(const u8* io) {
    const u16 bldcnt = load16(io, kBldcnt);
    const u16 bldalpha = load16(io, kBldalpha);
    const u16 bldy = load16(io, kBldy);
    return {bldcnt, static_cast<u8>((bldcnt >> 6) & 3),
            static_cast<u8>(std::min(16u, bldalpha & 0x1Fu)),
            static_cast<u8>(std::min(16u, (bldalpha >> 8) & 0x1Fu)),
            static_cast<u8>(std::min(16u, bldy & 0x1Fu))};
}

namespace {

// The window's effects bit as a first-target flag.
inline u16 effects_flag(u8 mask) {
    return static_cast<u16>((mask >> 5) & kFlagFirstTarget);
}

// Offers the backdrop and then `Layers` layers (the last ones of `feed`), farthest first, to
// every column. Each opaque pixel is then nearer than everything offered before it: it
// becomes the top and the old top the second. The colour planes receive palette indices (the
// backdrop is index 0). Without `Second` (no column of the line can blend) the second
// candidates are not written.
template <unsigned Layers, bool Second>
void offer_backgrounds(const LayerFeed (&feed)[4], u16 backdrop_word, const u8* __restrict mask,
                       const u8* __restrict t0, const u8* __restrict t1, const u8* __restrict t2,
                       const u8* __restrict t3, u16* __restrict top_index, u16* __restrict top_word,
                       u16* __restrict second_index, u16* __restrict second_word) {
    const u8 m0 = feed[0].opaque_mask, m1 = feed[1].opaque_mask;
    const u8 m2 = feed[2].opaque_mask, m3 = feed[3].opaque_mask;
    const u16 b0 = feed[0].window_bit, b1 = feed[1].window_bit;
    const u16 b2 = feed[2].window_bit, b3 = feed[3].window_bit;
    const u16 w0 = feed[0].word, w1 = feed[1].word, w2 = feed[2].word, w3 = feed[3].word;
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        const u16 window = mask[x];
        u16 ti = 0;
        u16 tw = backdrop_word;
        u16 si = 0;
        u16 sw = kEmptyWord;
        const auto offer = [&](u8 index, u8 opaque_mask, u16 window_bit, u16 word) {
            const u16 on = static_cast<u16>(lanes((index & opaque_mask) != 0) &
                                            lanes((window & window_bit) != 0));
            if constexpr (Second) {
                si = select(on, ti, si);
                sw = select(on, tw, sw);
            }
            ti = select(on, u16{index}, ti);
            tw = select(on, word, tw);
        };
        if constexpr (Layers >= 4) offer(t0[x], m0, b0, w0);
        if constexpr (Layers >= 3) offer(t1[x], m1, b1, w1);
        if constexpr (Layers >= 2) offer(t2[x], m2, b2, w2);
        if constexpr (Layers >= 1) offer(t3[x], m3, b3, w3);
        // Backgrounds and the backdrop are first targets only where the window has bit 5.
        const u16 keep =
            static_cast<u16>(~kFlagFirstTarget | effects_flag(static_cast<u8>(window)));
        top_index[x] = ti;
        top_word[x] = static_cast<u16>(tw & keep);
        if constexpr (Second) {
            second_index[x] = si;
            second_word[x] = static_cast<u16>(sw & keep);
        }
    }
}

constexpr IndexPlane kTransparentPlane{};

// Palette indices (0-511: backgrounds, then sprites) to colours, in place. (Plain loads beat
// AVX2 gathers here.)
void palette_colours(Plane& plane, const u8* palette) {
    // Four indices in one load and four colours in one store: the loop is bound by its memory
    // accesses.
#pragma GCC unroll 2
    for (unsigned x = 0; x < kScreenWidth; x += 4) {
        const u64 four = load64(reinterpret_cast<const u8*>(plane.data()), x * 2);
        const u64 colours = u64{bg_colour(palette, four & 0xFFFF)} | u64{bg_colour(palette, (four >> 16) & 0xFFFF)} << 16 |
                            u64{bg_colour(palette, (four >> 32) & 0xFFFF)} << 32 | u64{bg_colour(palette, four >> 48)} << 48;
        std::memcpy(plane.data() + x, &colours, sizeof colours);
    }
}

// The backgrounds' two nearest candidates of each column (without `second`, the nearest only);
// with `colours`, their colours, else their palette indices (the line looks them up once the
// sprites are in).
template <bool Avx2>
void compose_palette_backgrounds(LineState& state, const u8* io, const u8* palette, u16 bldcnt, bool colours,
                                 bool second) {
    // Drawn layers, farthest first; absent layers before them.
    LayerFeed feed[4];
    for (LayerFeed& layer : feed) layer.index = kTransparentPlane.data();
    unsigned count = 0;
    for (unsigned bg = 0; bg < 4; ++bg) {
        if ((state.backgrounds.drawn & (1u << bg)) == 0) continue;
        LayerFeed layer;
        layer.index = state.backgrounds.index[bg].data() + kPlaneGuard;
        layer.opaque_mask = state.backgrounds.opaque_mask[bg];
        layer.window_bit = static_cast<u16>(1u << bg);
        layer.word = background_word(io, bg, bldcnt);
        // The drawn layers so far fill feed[4 - count..3], farthest (highest word) first;
        // ranks of different backgrounds never tie.
        insert_layer_feed(feed, count, layer);
    }
    ColumnPairs& p = state.pairs;
    const auto offer = [&](auto layers, auto with_second) {
        constexpr unsigned kLayers = decltype(layers)::value;
        constexpr bool kSecond = decltype(with_second)::value;
#if VANTLE_PPU_AVX2
        if constexpr (Avx2) {
            avx2::offer_backgrounds<kLayers, kSecond>(feed, backdrop_word(bldcnt), state.mask.data(),
                                                      p.top_colour.data(), p.top_word.data(), p.second_colour.data(),
                                                      p.second_word.data());
            return;
        }
#endif
        offer_backgrounds<kLayers, kSecond>(feed, backdrop_word(bldcnt), state.mask.data(), feed[0].index,
                                            feed[1].index, feed[2].index, feed[3].index, p.top_colour.data(),
                                            p.top_word.data(), p.second_colour.data(), p.second_word.data());
    };
    with_layer_count(count, [&](auto layers) {
        if (second) {
            offer(layers, std::true_type{});
        } else {
            offer(layers, std::false_type{});
        }
    });
    if (colours) {
        palette_colours(p.top_colour, palette);
        if (second) palette_colours(p.second_colour, palette);
    }
}

// Modes 3 and 5: BG2's direct colours over the backdrop.
void compose_direct_background(LineState& state, const u8* io, const u8* palette, u16 bldcnt) {
    ColumnPairs& p = state.pairs;
    const BackgroundLine& bgs = state.backgrounds;
    const u16 backdrop = bg_colour(palette, 0);
    const u16 backdrop_flags = backdrop_word(bldcnt);
    const u16 layer = background_word(io, 2, bldcnt);
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        const u8 window = state.mask[x];
        const u16 keep = static_cast<u16>(~kFlagFirstTarget | effects_flag(window));
        const u16 on = static_cast<u16>(bgs.direct_opaque[x] & lanes((window & 0x04) != 0));
        p.top_colour[x] = select(on, bgs.direct_colour[x], backdrop);
        p.top_word[x] = static_cast<u16>(select(on, layer, backdrop_flags) & keep);
        p.second_colour[x] = select(on, backdrop, u16{0});
        p.second_word[x] = static_cast<u16>(select(on, backdrop_flags, kEmptyWord) & keep);
    }
}

// The candidate a focus transform's inset keeps in front of a foreign background: per column
// the opaque text-background pixel, inside the inset's map and screen rectangles, of the
// lowest-numbered inset layer; word kEmptyWord where there is none.
void inset_candidates(const LineState& state, const GbaForeignObjFocusTransform& t, unsigned line,
                      u16 dispcnt, const u8* io, const u8* palette, u16 bldcnt, Plane& colour,
                      Plane& word) {
    word.fill(kEmptyWord);
    colour.fill(0);
    if (line < t.inset_screen_y || line >= unsigned{t.inset_screen_y} + t.inset_screen_height) return;
    const unsigned mode = dispcnt & 7;
    const unsigned text_layers = mode == 0 ? 0xF : mode == 1 ? 0x3 : 0;
    for (unsigned bg = 4; bg-- > 0;) {
        const unsigned bit = 1u << bg;
        if ((t.inset_layers & text_layers & bit) == 0 || (state.backgrounds.drawn & bit) == 0) continue;
        const u16 cnt = load16(io, kBgcnt + 2 * bg);
        const unsigned width_mask = (cnt & 0x4000) != 0 ? 511 : 255;
        const unsigned height_mask = (cnt & 0x8000) != 0 ? 511 : 255;
        const unsigned map_row = (((load16(io, kBgvofs + 4 * bg) & 0x1FF) + line) & height_mask) >> 3;
        if (map_row < t.inset_map_row || map_row >= unsigned{t.inset_map_row} + t.inset_map_rows) continue;
        const unsigned hofs = load16(io, kBghofs + 4 * bg) & 0x1FF;
        const u16 layer_word = background_word(io, bg, bldcnt);
        const u8* index = state.backgrounds.index[bg].data() + kPlaneGuard;
        const u8 opaque = state.backgrounds.opaque_mask[bg];
        const unsigned right = unsigned{t.inset_screen_x} + t.inset_screen_width;
        for (unsigned x = t.inset_screen_x; x < right; ++x) {
            const unsigned map_col = ((hofs + x) & width_mask) >> 3;
            if (map_col < t.inset_map_col || map_col >= unsigned{t.inset_map_col} + t.inset_map_cols) continue;
            if ((index[x] & opaque) == 0 || (state.mask[x] & bit) == 0) continue;
            colour[x] = bg_colour(palette, index[x]);
            word[x] = static_cast<u16>(layer_word & (~kFlagFirstTarget | effects_flag(state.mask[x])));
        }
    }
}

// A foreign background replaces the backgrounds everywhere but the inset; otherwise a screen
// overlay is blended over them. Sprites drawn afterwards are in front of both.
void apply_foreign_presentation(LineState& state, const ForeignPresentation& foreign, unsigned line, u16 dispcnt,
                                const u8* io, const u8* palette, u16 bldcnt) {
    ColumnPairs& p = state.pairs;
    if (const u16* background = foreign.background) {
        const GbaForeignObjFocusTransform* focus = foreign.obj_focus;
        const bool inset = valid_foreign_obj_focus(focus) && focus->inset_enabled == 1;
        if (inset) {
            inset_candidates(state, *focus, line, dispcnt, io, palette, bldcnt, p.second_colour, p.second_word);
        } else {
            p.second_word.fill(kEmptyWord);
        }
        for (unsigned x = 0; x < kScreenWidth; ++x) {
            if (p.second_word[x] != kEmptyWord) {
                p.top_colour[x] = p.second_colour[x];
                p.top_word[x] = p.second_word[x];
            } else {
                p.top_colour[x] = background[line * kScreenWidth + x];
                p.top_word[x] = foreign_word(bldcnt, (state.mask[x] & kMaskEffects) != 0);
            }
            p.second_colour[x] = 0;
            p.second_word[x] = kEmptyWord;
        }
        return;
    }
    const GbaForeignScreenOverlay* overlay = foreign.screen_overlay;
    if (!valid_foreign_screen_overlay(overlay)) return;
    const int row = static_cast<int>(line) - overlay->y;
    if (row < 0 || row >= overlay->height) return;
    for (int j = 0; j < overlay->width; ++j) {
        const int c = overlay->x + j;
        if (c < 0 || c >= static_cast<int>(kScreenWidth)) continue;
        const unsigned x = static_cast<unsigned>(c);
        if ((state.mask[x] & 0x04) == 0) continue;
        const std::size_t at = static_cast<std::size_t>(row) * overlay->stride + static_cast<std::size_t>(j);
        const unsigned a = overlay->alpha[at];
        if (a < 1 || a > 16) continue;
        p.second_colour[x] = p.top_colour[x];
        p.second_word[x] = p.top_word[x];
        p.top_colour[x] = blend_overlay(overlay->colours[at], p.top_colour[x], a);
        p.top_word[x] = foreign_word(bldcnt, (state.mask[x] & kMaskEffects) != 0);
    }
}

// The nearest two of the background pair and the sprite pair. When the nearest sprite leads
// and the next sprite is nearer than the top background, the second is a sprite whose colour
// no effect uses.
// Columns outside the sprites' span have no sprite and are left as they are. Without
// `second` (no column of the line can blend) only the nearest candidates are kept. The AVX2
// build takes sixteen columns a step: its span's ends are multiples of 16 (see native_line).
template <bool Avx2>
void merge_sprites(LineState& state, u16 bldcnt, bool second) {
    ColumnPairs& p = state.pairs;
    const SpriteLine& s = state.sprites;
    const u16 fixed = sprite_fixed_flags(bldcnt);
    const unsigned first = static_cast<unsigned>(std::max(s.first, 0));
    const unsigned end = static_cast<unsigned>(std::clamp(s.end, 0, static_cast<int>(kScreenWidth)));
    if (!second) {
        for (unsigned x = first; x < end; ++x) {
            merge_sprite_top(s.top[kSpriteGuard + x], fixed, p.top_colour[x], p.top_word[x]);
        }
        return;
    }
#if VANTLE_PPU_AVX2
    if constexpr (Avx2) {
        avx2::merge_sprite_columns(s.top.data() + kSpriteGuard, s.second.data() + kSpriteGuard, fixed,
                                   p.top_colour.data(), p.top_word.data(), p.second_colour.data(),
                                   p.second_word.data(), first, end);
        return;
    }
#endif
    for (unsigned x = first; x < end; ++x) {
        merge_sprite_column(s.top[kSpriteGuard + x], s.second[kSpriteGuard + x], fixed, p.top_colour[x],
                            p.top_word[x], p.second_colour[x], p.second_word[x]);
    }
}

// Colour effects for BLDCNT mode `Mode` over the line's columns.
// Without `blend` (no alpha mode and no semi-transparent sprite on the line) no column
// blends, and the second candidates are not read.
template <unsigned Mode>
void apply_effects(LineState& state, const ColourEffects& fx, bool blend) {
    const ColumnPairs& p = state.pairs;
    // The coefficients in locals, so that the loop does not reload them after each store.
    const u16 eva = fx.eva;
    const u16 evb = fx.evb;
    const u16 evy = fx.evy;
    if (!blend) {
        for (unsigned x = 0; x < kScreenWidth; ++x) {
            state.shown[x] = unblended_pixel<Mode>(p.top_colour[x], p.top_word[x], evy);
        }
        return;
    }
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        state.shown[x] = effect_pixel<Mode>(p.top_colour[x], p.top_word[x], p.second_colour[x],
                                            p.second_word[x], eva, evb, evy);
    }
}

// A line without backgrounds, sprites or windows shows one colour in every column: the
// backdrop, as the only candidate of a column where the window allows the effects. It is
// worked out once and repeated, without the per-column passes.
void draw_backdrop_line(u8* row, const u8* io, const u8* palette) {
    const ColourEffects fx = read_colour_effects(io);
    const u16 keep = static_cast<u16>(~kFlagFirstTarget | effects_flag(kMaskAll));
    const u16 backdrop = bg_colour(palette, 0);
    const u16 top_word = static_cast<u16>(backdrop_word(fx.bldcnt) & keep);
    const u16 second_word = static_cast<u16>(kEmptyWord & keep);
    const u16 eva = fx.eva;
    const u16 evb = fx.evb;
    const u16 evy = fx.evy;
    const u16 shown = with_effect_mode(fx.mode, [&](auto mode) {
        return effect_pixel<decltype(mode)::value>(backdrop, top_word, backdrop, second_word, eva, evb, evy);
    });
    const u32 rgb = rgb888(shown);
    const u8 pixel[3] = {static_cast<u8>(rgb), static_cast<u8>(rgb >> 8), static_cast<u8>(rgb >> 16)};
    for (unsigned x = 0; x < kScreenWidth; ++x) std::memcpy(row + x * 3, pixel, 3);
}

// The line's listed sprites, keyed with palette indices; with `colours`, then their colours.
template <bool Avx2>
void draw_native_line_sprites(SpriteLine& out, unsigned line, u16 dispcnt, const PictureMemory& memory,
                              const LineSprites& sprites, bool colours) {
#if VANTLE_PPU_AVX2
    if constexpr (Avx2) {
        draw_indexed_line_sprites(out, line, dispcnt, memory, sprites, avx2::SpriteRows{});
        if (colours && out.any) sprite_index_colours(out, memory.palette);
        return;
    }
#endif
    draw_indexed_line_sprites(out, line, dispcnt, memory, sprites);
    if (colours && out.any) sprite_index_colours(out, memory.palette);
}

template <bool Avx2>
void write_row(u8* row, LineState& state) {
#if VANTLE_PPU_AVX2
    if constexpr (Avx2) {
        avx2::write_rgb_row(row, state.shown.data());
        return;
    }
#endif
    for (unsigned x = 0; x < kScreenWidth; ++x) state.rgb[x] = rgb888(state.shown[x]);
    // Four pixels (12 bytes) as three words.
    for (unsigned x = 0; x < kScreenWidth; x += 4) {
        const u32* p = &state.rgb[x];
        const u32 first = p[0] | (p[1] << 24);
        const u32 middle = (p[1] >> 8) | (p[2] << 16);
        const u32 last = (p[2] >> 16) | (p[3] << 8);
        u8* out = row + x * 3;
        std::memcpy(out, &first, 4);
        std::memcpy(out + 4, &middle, 4);
        std::memcpy(out + 8, &last, 4);
    }
}

}  // namespace

}  // namespace gba::ppu_detail

namespace gba {

namespace {

// The native line, with or without a cache. Everything it calls in this file and the row
// headers is inlined into each build below, so that each build's loops use its own vectors.
template <bool Avx2>
[[gnu::always_inline]] inline void native_line(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory,
                                               const WideView& view, PictureLineCache* cache) {
    using namespace ppu_detail;
    if (line >= kScreenHeight) return;
    const u8* io = memory.io;
    const u8* palette = memory.palette;
    const ForeignPresentation& foreign = view.foreign;
    u8* row = out + static_cast<std::size_t>(line) * kLineBytes;
    if ((dispcnt & 0x80) != 0) {
        // Forced blank shows white.
        std::memset(row, 0xFF, kLineBytes);
        return;
    }

    if ((dispcnt & 0xFF00) == 0 && !foreign.any_installed()) {
        draw_backdrop_line(row, io, palette);
        return;
    }

    LineState state;
    // One walk finds the line's sprites for the OBJ window and for the sprite pass.
    const bool sprites_on = (dispcnt & 0x1000) != 0;
    const bool obj_window = (dispcnt & 0x8000) != 0;
    LineSprites sprites;
    SpriteScan scan;
    if (sprites_on || obj_window) {
        sprites = cache != nullptr ? cache->line_sprites(memory.oam, line) : scan.scan(memory.oam, line);
    }
    WindowAreas local_areas;
    const WindowAreas* areas = nullptr;
    if (cache != nullptr) {
        areas = &cache->window_areas(line, dispcnt, io);
    } else {
        build_window_areas(local_areas, window_key(line, dispcnt, io));
        areas = &local_areas;
    }
    if (obj_window && sprites.window_count != 0) {
        std::array<u8, kScreenWidth> marks{};
        mark_line_window(marks, line, dispcnt, memory, sprites);
        apply_obj_window(state.mask, *areas, marks);
    } else {
        state.mask = areas->mask;
    }

    const ColourEffects fx = read_colour_effects(io);
    // Two candidates blend only in alpha mode or under a semi-transparent sprite (a focus
    // transform's lines and foreign pictures do not tell); on other lines the second
    // candidates are never read.
    const bool may_blend = fx.mode == 1 || foreign.any_installed() || (sprites_on && sprites.semi);
#if VANTLE_PPU_AVX2
    if constexpr (Avx2) {
        draw_line_backgrounds(state.backgrounds, line, dispcnt, memory, avx2::TextRows{});
    } else
#endif
    {
        draw_line_backgrounds(state.backgrounds, line, dispcnt, memory);
    }
    // Without direct colours or a foreign picture, the column pairs keep palette indices
    // (sprites' from 256) through the sprite merge and become colours once, at the end.
    const bool late_colours = !state.backgrounds.direct && !foreign.any_installed();
    if (state.backgrounds.direct) {
        compose_direct_background(state, io, palette, fx.bldcnt);
    } else {
        compose_palette_backgrounds<Avx2>(state, io, palette, fx.bldcnt, !late_colours, may_blend);
    }
    if (foreign.any_installed()) apply_foreign_presentation(state, foreign, line, dispcnt, io, palette, fx.bldcnt);
    if (sprites_on) {
        // A focus transform moves sprites off their lines: those lines walk all of OAM, and
        // write whole box rows.
        const bool focus = valid_foreign_obj_focus(foreign.obj_focus);
        if (focus) {
            state.sprites.clear(state.mask, SpriteLine::kWholeFirst, SpriteLine::kWholeEnd);
            draw_sprites(state.sprites, line, dispcnt, memory, foreign.obj_focus);
        } else {
            int first = 0;
            int end = 0;
            line_sprite_span(sprites, dispcnt, first, end);
            if constexpr (Avx2) {
                // Whole steps of sixteen columns for the sprite merge: lanes with no sprite
                // merge as nothing.
                if (first < end) {
                    first = first & ~15;
                    end = (end + 15) & ~15;
                }
            }
            state.sprites.clear(state.mask, first, end);
            if (first < end) draw_native_line_sprites<Avx2>(state.sprites, line, dispcnt, memory, sprites, !late_colours);
        }
        if (state.sprites.any) merge_sprites<Avx2>(state, fx.bldcnt, may_blend);
    }
    const bool blend = fx.mode == 1 || state.sprites.any_semi || valid_foreign_obj_focus(foreign.obj_focus);
    if (late_colours) {
#if VANTLE_PPU_AVX2
        if constexpr (Avx2) {
            avx2::palette_colours(state.pairs.top_colour.data(), palette);
            if (blend) avx2::palette_colours(state.pairs.second_colour.data(), palette);
        } else
#endif
        {
            palette_colours(state.pairs.top_colour, palette);
            if (blend) palette_colours(state.pairs.second_colour, palette);
        }
    }

    with_effect_mode(fx.mode, [&](auto mode) { apply_effects<decltype(mode)::value>(state, fx, blend); });
    write_row<Avx2>(row, state);
}

using NativeLine = void (*)(u8*, unsigned, u16, const PictureMemory&, const WideView&, PictureLineCache*);

[[gnu::flatten]] void native_line_portable(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory,
                                           const WideView& view, PictureLineCache* cache) {
    native_line<false>(out, line, dispcnt, memory, view, cache);
}

#if VANTLE_PPU_AVX2
[[gnu::flatten, gnu::target("avx2")]] void native_line_avx2(u8* out, unsigned line, u16 dispcnt,
                                                             const PictureMemory& memory, const WideView& view,
                                                             PictureLineCache* cache) {
    native_line<true>(out, line, dispcnt, memory, view, cache);
}
#endif

NativeLine best_native_line() {
#if VANTLE_PPU_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return native_line_avx2;
#endif
    return native_line_portable;
}

std::atomic<NativeLine> g_native_line{best_native_line()};

void render_native_line(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory, const WideView& view,
                        PictureLineCache* cache) {
    g_native_line.load(std::memory_order_relaxed)(out, line, dispcnt, memory, view, cache);
}

}  // namespace

bool line_renderer_has_wide_vectors() {
    return best_native_line() != native_line_portable;
}

void choose_line_renderer_build(LineRendererBuild build) {
    g_native_line.store(build == LineRendererBuild::Portable ? native_line_portable : best_native_line(),
                        std::memory_order_relaxed);
}

template <bool Reserved, bool UiJob, bool UiCoverage>
void render_scanline_impl(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory, const WideView& view) {
    static_assert(!Reserved && !UiJob && !UiCoverage, "only the native renderer is built");
    render_native_line(out, line, dispcnt, memory, view, nullptr);
}

template void render_scanline_impl<false, false, false>(u8* out, unsigned line, u16 dispcnt,
                                                        const PictureMemory& memory, const WideView& view);

void render_scanline_cached(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory, const WideView& view,
                            PictureLineCache& cache) {
    render_native_line(out, line, dispcnt, memory, view, &cache);
}

}  // namespace gba
