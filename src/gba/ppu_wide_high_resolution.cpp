// What the extended-view renderer hands a high-resolution frame on a line-path line: every
// column's window control, and every background and sprite candidate it offers, so that the
// frame can keep the two nearest once its re-sampled layers are left out.
#include "gba/ppu_high_resolution.h"
#include "gba/ppu_wide_internal.h"

namespace gba::ppu_detail {

// The mask is passed on for each visible column unchanged, so it has to be final before this call;
// the padding lanes beyond the row's width are not sent.
void window_high_resolution(const WideLine& w, GbaHighResolutionFrame& hrf) {
    for (int x = 0; x < w.width; ++x) hrf.window(static_cast<unsigned>(x), w.mask[static_cast<unsigned>(x)]);
}

void submit_high_resolution(const WideLine& w, GbaHighResolutionFrame& hrf, const u8* io, const u8* palette,
                            u16 bldcnt) {
    const unsigned columns = static_cast<unsigned>(w.width);
    for (unsigned bg = 0; bg < 4; ++bg) {
        // A direct-colour BG2 has its own colour and opacity planes, so neither its drawn bit nor
        // its index plane is consulted.
        const bool direct = w.direct && bg == 2;
        if (!direct && (w.drawn & (1u << bg)) == 0) continue;
        const s32 rank = background_rank(load16(io, kBgcnt + 2 * bg) & 3, bg);
        const bool first = ((bldcnt >> bg) & 1) != 0;
        const bool second = ((bldcnt >> (8 + bg)) & 1) != 0;
        const bool filtered = bg >= 2 && ((w.filtered >> bg) & 1) != 0;
        // Index planes start with kPlaneGuard spare lanes, so wide column 0 lies that far in.
        const u8* index = w.index[bg].data() + kPlaneGuard;
        for (unsigned c = 0; c < columns; ++c) {
            u16 colour = 0;
            if (direct) {
                if (w.direct_opaque[c] == 0) continue;
                colour = w.direct_colour[c];
            } else {
                if ((index[c] & w.opaque_mask[bg]) == 0) continue;
                colour = filtered ? w.filtered_colour[bg - 2][c] : bg_colour(palette, index[c]);
            }
            // The first-target flag needs both the BLDCNT bit and the column's effects bit, while
            // the second-target flag depends on BLDCNT alone.
            hrf.submit(c, colour, rank, static_cast<u8>(bg), first && w.effects[bg][c] != 0, second);
        }
    }
    if (!w.sprites_any) return;
    const bool sprite_second = (bldcnt & 0x1000) != 0;
    // A key holds the colour in bits 0-15, the first-target flag in bit 16 and the rank from bit
    // 17 up. Columns hidden by the window had kNoSprite ORed into their keys, so the one
    // comparison rejects both these and empty columns.
    const auto submit_sprite = [&](unsigned c, u32 key) {
        if (key >= kNoSprite) return;
        hrf.submit(c, static_cast<u16>(key), static_cast<int>(key >> 17), kLayerSprite, ((key >> 16) & 1) != 0,
                   sprite_second);
    };
    for (unsigned c = 0; c < columns; ++c) {
        submit_sprite(c, w.sprite_top[c]);
        submit_sprite(c, w.sprite_second[c]);
    }
}

void blank_high_resolution(const WideLine& w, GbaHighResolutionFrame& hrf) {
    for (int x = 0; x < w.width; ++x) {
        if (w.black[static_cast<unsigned>(x)] != 0) hrf.blank(static_cast<unsigned>(x));
    }
}

}  // namespace gba::ppu_detail
