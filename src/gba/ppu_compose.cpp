// The native line renderer: window mask, the backgrounds of the display mode and the sprites,
// then per column the two nearest candidates, the colour special effects and conversion to
// RGB888. The per-column passes work on 16-bit planes and are written to vectorise.

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "gba/ppu_internal.h"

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

// All ones where `condition` holds.
inline u16 lanes(bool condition) {
    return static_cast<u16>(-static_cast<int>(condition));
}

inline u16 select(u16 mask, u16 a, u16 b) {
    return static_cast<u16>((a & mask) | (b & ~mask));
}

// The window's effects bit as a first-target flag.
inline u16 effects_flag(u8 mask) {
    return static_cast<u16>((mask >> 5) & kFlagFirstTarget);
}

// One decoded background's part in the background pass; an absent layer is never opaque.
struct LayerFeed {
    const u8* index = nullptr;
    u8 opaque_mask = 0;
    u16 window_bit = 0;
    u16 word = kEmptyWord;  // rank and target flags (the first-target flag is kept only
                            // where the window enables the effects)
};

// Offers the backdrop and then `Layers` layers (the last ones of `feed`), farthest first, to
// every column. Each opaque pixel is then nearer than everything offered before it: it
// becomes the top and the old top the second. The colour planes receive palette indices (the
// backdrop is index 0).
template <unsigned Layers>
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
            si = select(on, ti, si);
            sw = select(on, tw, sw);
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
        second_index[x] = si;
        second_word[x] = static_cast<u16>(sw & keep);
    }
}

constexpr IndexPlane kTransparentPlane{};

u16 background_word(const u8* io, unsigned bg, u16 bldcnt) {
    const u16 flags = static_cast<u16>((((bldcnt >> (8 + bg)) & 1) != 0 ? kFlagSecondTarget : 0) |
                                       (((bldcnt >> bg) & 1) != 0 ? kFlagFirstTarget : 0));
    return candidate_word(background_rank(load16(io, kBgcnt + 2 * bg) & 3, bg), flags);
}

u16 backdrop_word(u16 bldcnt) {
    return candidate_word(kRankBackdrop,
                          static_cast<u16>(((bldcnt & 0x2000) != 0 ? kFlagSecondTarget : 0) |
                                           ((bldcnt & 0x20) != 0 ? kFlagFirstTarget : 0)));
}

void compose_palette_backgrounds(LineState& state, const u8* io, const u8* palette, u16 bldcnt) {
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
        ++count;
        unsigned pos = 4 - count;
        while (pos < 3 && feed[pos + 1].word > layer.word) {
            feed[pos] = feed[pos + 1];
            ++pos;
        }
        feed[pos] = layer;
    }
    ColumnPairs& p = state.pairs;
    const auto offer = [&](auto layers) {
        offer_backgrounds<decltype(layers)::value>(
            feed, backdrop_word(bldcnt), state.mask.data(), feed[0].index, feed[1].index,
            feed[2].index, feed[3].index, p.top_colour.data(), p.top_word.data(),
            p.second_colour.data(), p.second_word.data());
    };
    switch (count) {
    case 0:
        offer(std::integral_constant<unsigned, 0>{});
        break;
    case 1:
        offer(std::integral_constant<unsigned, 1>{});
        break;
    case 2:
        offer(std::integral_constant<unsigned, 2>{});
        break;
    case 3:
        offer(std::integral_constant<unsigned, 3>{});
        break;
    default:
        offer(std::integral_constant<unsigned, 4>{});
        break;
    }
    // Palette indices to colours.
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        p.top_colour[x] = bg_colour(palette, p.top_colour[x]);
        p.second_colour[x] = bg_colour(palette, p.second_colour[x]);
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

// The nearest two of the background pair and the sprite pair. When the nearest sprite leads
// and the next sprite is nearer than the top background, the second is a sprite whose colour
// no effect uses.
void merge_sprites(LineState& state, u16 bldcnt) {
    ColumnPairs& p = state.pairs;
    const SpriteLine& s = state.sprites;
    const u16 fixed =
        static_cast<u16>(kFlagSprite | ((bldcnt & 0x1000) != 0 ? kFlagSecondTarget : 0));
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        const u32 key = s.top[kSpriteGuard + x];
        // The semi-transparent bit makes the sprite a first target.
        const u16 word = static_cast<u16>((sprite_key_rank(key) << kRankShift) | fixed |
                                          ((key >> 16) & kFlagFirstTarget));
        const u16 next =
            static_cast<u16>(sprite_key_rank(s.second[kSpriteGuard + x]) << kRankShift);
        const u16 colour = static_cast<u16>(key);
        const u16 front = lanes(word < p.top_word[x]);
        const u16 next_sprite = lanes(next < p.top_word[x]);
        const u16 sprite_second = lanes(word < p.second_word[x]);
        p.second_colour[x] =
            select(front, p.top_colour[x], select(sprite_second, colour, p.second_colour[x]));
        p.second_word[x] =
            select(front, select(next_sprite, static_cast<u16>(next | kFlagSprite), p.top_word[x]),
                   select(sprite_second, word, p.second_word[x]));
        p.top_colour[x] = select(front, colour, p.top_colour[x]);
        p.top_word[x] = select(front, word, p.top_word[x]);
    }
}

// Colour effects for BLDCNT mode `Mode`. Red and blue are 5-bit channels; green is widened to
// 6 bits with colour bit 15 as its low bit, and narrowed again at the end.
template <unsigned Mode>
void apply_effects(LineState& state, const ColourEffects& fx) {
    const ColumnPairs& p = state.pairs;
    const u16 eva = fx.eva;
    const u16 evb = fx.evb;
    const u16 evy = fx.evy;
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        const u16 tc = p.top_colour[x];
        const u16 sc = p.second_colour[x];
        const u16 tf = p.top_word[x];
        const u16 sf = p.second_word[x];
        const u16 plain = tc & 0x7FFF;

        const u16 tr = tc & 31;
        const u16 tg = static_cast<u16>(((tc >> 4) & 0x3E) | (tc >> 15));
        const u16 tb = (tc >> 10) & 31;
        const u16 sr = sc & 31;
        const u16 sg = static_cast<u16>(((sc >> 4) & 0x3E) | (sc >> 15));
        const u16 sb = (sc >> 10) & 31;
        const u16 ar =
            std::min<u16>(31, static_cast<u16>(static_cast<u16>(eva * tr + evb * sr + 8) >> 4));
        const u16 ag =
            std::min<u16>(63, static_cast<u16>(static_cast<u16>(eva * tg + evb * sg + 8) >> 4));
        const u16 ab =
            std::min<u16>(31, static_cast<u16>(static_cast<u16>(eva * tb + evb * sb + 8) >> 4));
        const u16 blended = static_cast<u16>(ar | ((ag >> 1) << 5) | (ab << 10));

        // A semi-transparent sprite blends whatever the mode; two sprites never blend.
        const u16 top_sprite = lanes((tf & kFlagSprite) != 0);
        const u16 second_sprite = lanes((sf & kFlagSprite) != 0);
        const u16 targets = lanes((tf & kFlagFirstTarget) != 0 && (sf & kFlagSecondTarget) != 0);
        const u16 mode_alpha = Mode == 1 ? u16{0xFFFF} : top_sprite;
        const u16 alpha = static_cast<u16>(targets & mode_alpha & ~(top_sprite & second_sprite));
        u16 result = plain;
        if constexpr (Mode == 2 || Mode == 3) {
            u16 r, g, b;
            if constexpr (Mode == 2) {
                r = static_cast<u16>(tr +
                                     (static_cast<u16>(static_cast<u16>(31 - tr) * evy + 8) >> 4));
                g = static_cast<u16>(tg +
                                     (static_cast<u16>(static_cast<u16>(63 - tg) * evy + 8) >> 4));
                b = static_cast<u16>(tb +
                                     (static_cast<u16>(static_cast<u16>(31 - tb) * evy + 8) >> 4));
            } else {
                r = static_cast<u16>(tr - (static_cast<u16>(tr * evy + 7) >> 4));
                g = static_cast<u16>(tg - (static_cast<u16>(tg * evy + 7) >> 4));
                b = static_cast<u16>(tb - (static_cast<u16>(tb * evy + 7) >> 4));
            }
            const u16 adjusted = static_cast<u16>(r | ((g >> 1) << 5) | (b << 10));
            result = select(lanes((tf & kFlagFirstTarget) != 0), adjusted, plain);
        }
        state.shown[x] = select(alpha, blended, result);
    }
}

// R, G and B bytes of a colour in the low three bytes; each 5-bit channel c widened to
// (c << 3) | (c >> 2), so that 31 maps to 255.
inline u32 rgb888(u16 colour) {
    const u32 c = colour;
    const u32 v = (c & 0x1F) | ((c & 0x3E0) << 3) | ((c & 0x7C00) << 6);
    return (v << 3) | ((v >> 2) & 0x070707);
}

void write_row(u8* row, LineState& state) {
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

void draw_backgrounds(BackgroundLine& out, unsigned line, u16 dispcnt, const u8* io,
                      const u8* vram) {
    const auto enabled = [dispcnt](unsigned bg) { return (dispcnt & (0x100u << bg)) != 0; };
    switch (dispcnt & 7) {
    case 0:
        for (unsigned bg = 0; bg < 4; ++bg) {
            if (enabled(bg)) draw_text_background(out, bg, line, io, vram);
        }
        break;
    case 1:
        if (enabled(2)) draw_affine_background(out, 2, line, io, vram);
        if (enabled(1)) draw_text_background(out, 1, line, io, vram);
        if (enabled(0)) draw_text_background(out, 0, line, io, vram);
        break;
    case 2:
        if (enabled(3)) draw_affine_background(out, 3, line, io, vram);
        if (enabled(2)) draw_affine_background(out, 2, line, io, vram);
        break;
    case 3:
    case 4:
    case 5:
        draw_bitmap_background(out, line, dispcnt, io, vram);
        break;
    default:
        // Modes 6 and 7 have no backgrounds.
        break;
    }
}

}  // namespace

}  // namespace gba::ppu_detail

namespace gba {

template <bool Reserved, bool UiJob, bool UiCoverage>
void render_scanline_impl(u8* out, unsigned line, u16 dispcnt, const u8* io, const u8* vram,
                          const u8* oam, const u8* palette) {
    static_assert(!Reserved && !UiJob && !UiCoverage, "only the native renderer is built");
    using namespace ppu_detail;
    if (line >= kScreenHeight) return;
    u8* row = out + static_cast<std::size_t>(line) * kLineBytes;
    if ((dispcnt & 0x80) != 0) {
        // Forced blank shows white.
        std::memset(row, 0xFF, kLineBytes);
        return;
    }

    LineState state;
    if ((dispcnt & 0x8000) != 0) {
        std::array<bool, kScreenWidth> marks{};
        mark_obj_window_scanline(marks, line, dispcnt, vram, oam);
        build_window_mask(state.mask, line, dispcnt, io, &marks);
    } else {
        build_window_mask(state.mask, line, dispcnt, io, nullptr);
    }

    const ColourEffects fx = read_colour_effects(io);
    draw_backgrounds(state.backgrounds, line, dispcnt, io, vram);
    if (state.backgrounds.direct) {
        compose_direct_background(state, io, palette, fx.bldcnt);
    } else {
        compose_palette_backgrounds(state, io, palette, fx.bldcnt);
    }
    if ((dispcnt & 0x1000) != 0) {
        state.sprites.clear(state.mask);
        draw_sprites(state.sprites, line, dispcnt, vram, oam, palette);
        if (state.sprites.any) merge_sprites(state, fx.bldcnt);
    }

    switch (fx.mode) {
    case 0:
        apply_effects<0>(state, fx);
        break;
    case 1:
        apply_effects<1>(state, fx);
        break;
    case 2:
        apply_effects<2>(state, fx);
        break;
    default:
        apply_effects<3>(state, fx);
        break;
    }
    write_row(row, state);
}

template void render_scanline_impl<false, false, false>(u8* out, unsigned line, u16 dispcnt,
                                                        const u8* io, const u8* vram, const u8* oam,
                                                        const u8* palette);

}  // namespace gba
