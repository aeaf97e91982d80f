// Sprites of the extended view: entries land wherever their box reaches across the wide row;
// the view's providers place them, repeat them every 240 columns, clip them to the console
// columns and add ready-made pixels for the margins, each tested for null before use.
#include <algorithm>
#include <cstring>

#include "gba/ppu_foreign.h"
#include "gba/ppu_sprite_rows.h"
#include "gba/ppu_wide_internal.h"

namespace gba::ppu_detail {

namespace {

// Keys at or above kNoSprite displace nothing; keys stay below 2^31, so they compare as
// signed words.
inline void insert_sprite_key(WideLine& w, unsigned c, u32 key) {
    const s32 k = static_cast<s32>(key);
    const s32 t = static_cast<s32>(w.sprite_top[c]);
    const s32 s = static_cast<s32>(w.sprite_second[c]);
    const s32 behind = k < t ? t : k;
    w.sprite_top[c] = static_cast<u32>(k < t ? k : t);
    w.sprite_second[c] = static_cast<u32>(behind < s ? behind : s);
}

// Which columns admit sprites: those whose window shows sprites, and (for sprites placed by
// the y provider on authored margins) the margin columns; never outside the console columns
// while sprites are clipped to them.
struct SpriteAdmission {
    WidePlane<u32> windowed;
    WidePlane<u32> authored;
};

void build_admission(const WideLine& w, SpriteAdmission& admit) {
    const unsigned columns = static_cast<unsigned>(w.blocks()) * kWideBlock;
    const u8* __restrict mask = w.mask.data();
    u32* __restrict windowed = admit.windowed.data();
    u32* __restrict authored = admit.authored.data();
    for (unsigned x = 0; x < columns; ++x) windowed[x] = (mask[x] & kMaskSprites) != 0 ? 0 : kNoSprite;
    const bool clip = w.view->obj_native_clip != 0;
    const bool bypass = !w.remap && w.authored;
    // Only sprites placed by the y provider use the authored plane.
    const bool placed = w.view->obj_attr_y_provider != nullptr;
    if (!clip && !(bypass && placed)) {
        if (placed) std::copy_n(admit.windowed.begin(), columns, admit.authored.begin());
        return;
    }
    for (int x = 0; x < w.width; ++x) {
        const unsigned c = static_cast<unsigned>(x);
        const bool margin = !w.console_line || !w.in_console(x);
        const bool clipped = clip && !w.in_console(x);
        if (clipped) windowed[c] = kNoSprite;
        authored[c] = clipped ? kNoSprite : (bypass && margin) ? 0 : windowed[c];
    }
}

struct EntryAttributes {
    u16 attr0, attr1, attr2;
};

EntryAttributes entry_attributes(const u8* oam, unsigned index) {
    return {load16(oam, index * 8), load16(oam, index * 8 + 2), load16(oam, index * 8 + 4)};
}

// The sprite providers of the view, read once per line.
struct SpriteProviders {
    WsObjAttrXProvider attr_x;
    WsObjXProvider x;
    WsObjAttrYProvider attr_y;
    WsObjXPeriodProvider period;
};

// The sprite's x from the providers, preset to the raw 9-bit value; the sign-extended value
// when neither answers. Kept inside the sprite loop: as a call it costs more than its work.
[[gnu::always_inline]] inline int resolve_sprite_x(WideLine& w, const SpriteProviders& p, const SpriteEntry& e,
                                                   const EntryAttributes& a) {
    const int raw = a.attr1 & 0x1FF;
    const int index = static_cast<int>(e.index);
    int x = raw;
    if (p.attr_x == nullptr || p.attr_x(index, a.attr0, a.attr1, a.attr2, &x) == 0) {
        x = raw;
        if (p.x == nullptr || p.x(raw, &x) == 0) x = e.x;
    }
    if (x != e.x) w.not_native();
    return x;
}

void insert_sprite_row(WideLine& w, const u32* keys, int count, int start, const WidePlane<u32>& admit,
                       bool repeat) {
    if (!repeat) {
        const int first = std::max(start, 0);
        const int last = std::min(start + count, w.width);
        if (first >= last) return;
        u32* __restrict top = w.sprite_top.data() + first;
        u32* __restrict second = w.sprite_second.data() + first;
        const u32* __restrict from = keys + (first - start);
        const u32* __restrict hidden = admit.data() + first;
        for (int i = 0; i < last - first; ++i) {
            const s32 k = static_cast<s32>(from[i] | hidden[i]);
            const s32 t = static_cast<s32>(top[i]);
            const s32 s = static_cast<s32>(second[i]);
            const s32 behind = k < t ? t : k;
            top[i] = static_cast<u32>(k < t ? k : t);
            second[i] = static_cast<u32>(behind < s ? behind : s);
        }
        return;
    }
    // Texels inside the console columns repeat every 240 columns both ways; others are not
    // drawn at all.
    constexpr int kPeriod = static_cast<int>(kScreenWidth);
    for (int i = 0; i < count; ++i) {
        const int col = start + i;
        if (!w.in_console(col) || keys[i] >= kNoSprite) continue;
        for (int at = col; at >= 0; at -= kPeriod) {
            if (at < w.width) insert_sprite_key(w, static_cast<unsigned>(at), keys[i] | admit[static_cast<unsigned>(at)]);
        }
        for (int at = col + kPeriod; at < w.width; at += kPeriod)
            insert_sprite_key(w, static_cast<unsigned>(at), keys[i] | admit[static_cast<unsigned>(at)]);
    }
}

void draw_margin_sprite_pixels(WideLine& w) {
    int start = 0;
    int count = 0;
    const WsMarginObjPixel* records = w.view->obj_margin_provider(w.line, &start, &count);
    if (records == nullptr || count < 1 || count > static_cast<int>(kWideMaxWidth) || start < -1280 || start > 1280)
        return;
    for (int i = 0; i < count; ++i) {
        const WsMarginObjPixel& p = records[i];
        const int nx = start + i;
        const int x = nx + w.left;
        if (w.console_line && nx >= 0 && nx < static_cast<int>(kScreenWidth)) continue;
        if (x < 0 || x >= w.width || p.colour < 0 || p.priority > 3) continue;
        const unsigned c = static_cast<unsigned>(x);
        if ((w.mask[c] & kMaskSprites) == 0 && !(!w.remap && w.authored)) continue;
        const s32 rank = static_cast<s32>(p.priority) * 256 + (p.order & 0x7F);
        insert_sprite_key(w, c, sprite_key(rank, p.first_target != 0, static_cast<u16>(p.colour)));
        w.sprites_any = true;
    }
}

}  // namespace

void draw_wide_sprites(WideLine& w, u16 dispcnt, const u8* vram, const u8* oam, const u8* palette) {
    const int padded = w.blocks() * static_cast<int>(kWideBlock);
    std::memset(w.sprite_top.data(), 0x7F, static_cast<std::size_t>(padded) * sizeof(u32));
    std::memset(w.sprite_second.data(), 0x7F, static_cast<std::size_t>(padded) * sizeof(u32));
    w.sprites_any = false;
    const SpriteProviders providers{w.view->obj_attr_x_provider, w.view->obj_x_provider,
                                    w.view->obj_attr_y_provider, w.view->obj_x_period_provider};
    const bool entries = w.console_line || providers.attr_y != nullptr;
    const bool margin_pixels = w.view->obj_margin_provider != nullptr && w.view->pillarbox == 0;
    if (!entries && !margin_pixels) return;

    SpriteAdmission admit;
    build_admission(w, admit);
    if (entries) {
        const bool map_1d = (dispcnt & 0x40) != 0;
        const GbaForeignObjFocusTransform* transform = w.view->foreign.obj_focus;
        const bool focus = valid_foreign_obj_focus(transform);
        // Without providers that move sprites, the quick test on the raw attributes holds.
        const bool quick = !focus && providers.attr_y == nullptr && w.console_line;
        u32 keys[128];
        for (int index = 127; index >= 0; --index) {
            const unsigned i = static_cast<unsigned>(index);
            if (quick && !sprite_may_cover_line(oam, i, static_cast<unsigned>(w.line))) continue;
            SpriteEntry e;
            if (!decode_sprite(oam, i, dispcnt, false, e)) continue;
            const EntryAttributes a = entry_attributes(oam, i);
            bool y_provided = false;
            if (providers.attr_y != nullptr) {
                int y = e.y;
                if (providers.attr_y(index, a.attr0, a.attr1, a.attr2, &y) != 0) {
                    if (y != e.y) w.not_native();
                    e.y = y;
                    y_provided = true;
                }
            }
            if (!w.console_line && !y_provided) continue;
            int shown_width = e.box_width;
            int shown_height = e.box_height;
            if (focus) {
                e.x = resolve_sprite_x(w, providers, e, a);
                if (!focus_sprite(*transform, e, shown_width, shown_height)) continue;
            }
            const int ly = w.line - e.y;
            if (ly < 0 || ly >= shown_height) continue;
            if (!focus) e.x = resolve_sprite_x(w, providers, e, a);
            if (shown_width == e.box_width && shown_height == e.box_height) {
                sprite_row_keys(e, ly, map_1d, vram, palette, keys);
            } else {
                scaled_sprite_row_keys(e, ly, shown_width, shown_height, map_1d, vram, palette, keys);
            }
            const bool repeat =
                providers.period != nullptr && providers.period(index, a.attr0, a.attr1, a.attr2) == 240;
            insert_sprite_row(w, keys, shown_width, e.x + w.left, y_provided ? admit.authored : admit.windowed,
                              repeat);
            w.sprites_any = true;
        }
    }
    if (margin_pixels) draw_margin_sprite_pixels(w);
}

}  // namespace gba::ppu_detail
