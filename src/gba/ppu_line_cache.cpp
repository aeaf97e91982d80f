// The picture unit's per-line sprite lists and window areas.

#include "gba/ppu_line_cache.h"

#include <algorithm>
#include <cstring>

namespace gba {

using namespace ppu_detail;

// Rebuilds the per-line lists from a private copy of OAM, which line_sprites later compares with
// the live bytes. Entries that fail to decode join no list.
void PictureLineCache::sort_sprites(const u8* oam) {
    std::memcpy(oam_copy.data(), oam, kOamBytes);
    oam_source = oam;
    drawn_count.fill(0);
    window_count.fill(0);
    // The span starts inverted so that min and max can narrow it; a line without drawn sprites
    // keeps first past end, which line_sprite_span turns into an empty span.
    drawn_first.fill(SpriteLine::kWholeEnd);
    drawn_end.fill(SpriteLine::kWholeFirst);
    semi.fill(false);
    // Highest index first, the order in which lines draw them.
    for (unsigned i = 128; i-- > 0;) {
        SpriteEntry& entry = entries[i];
        if (!decode_sprite_entry(oam_copy.data(), i, entry)) continue;
        const int first = std::max(entry.y, 0);
        const int end = std::min(entry.y + entry.box_height, static_cast<int>(kScreenHeight));
        for (int line = first; line < end; ++line) {
            const auto l = static_cast<unsigned>(line);
            // Window sprites skip the column test here, since decode_sprite_row rejects boxes off
            // the screen.
            if (entry.mode == 2) {
                window[l][window_count[l]++] = static_cast<u8>(i);
            } else if (sprite_reaches_screen_columns(entry)) {
                drawn[l][drawn_count[l]++] = static_cast<u8>(i);
                drawn_first[l] = std::min(drawn_first[l], entry.x);
                drawn_end[l] = std::max(drawn_end[l], entry.x + entry.box_width);
                semi[l] = semi[l] || entry.mode == 1;
            }
        }
    }
}

LineSprites PictureLineCache::line_sprites(const u8* oam, unsigned line) {
    // After invalidate the null source forces a sort, even if the bytes still match.
    if (oam != oam_source || std::memcmp(oam_copy.data(), oam, kOamBytes) != 0) sort_sprites(oam);
    // The list pointers lead into this cache, so the next sort overwrites what they show.
    return {entries.data(), drawn[line].data(), drawn_count[line], window[line].data(), window_count[line],
            drawn_first[line], drawn_end[line], semi[line]};
}

const WindowAreas& PictureLineCache::window_areas(unsigned line, u16 dispcnt, const u8* io) {
    const WindowKey key = window_key(line, dispcnt, io);
    // The flag matters before the first build, when a default key could equal a real one.
    if (!windows_valid || !(key == last_window_key)) {
        build_window_areas(areas, key);
        last_window_key = key;
        windows_valid = true;
    }
    return areas;
}

}  // namespace gba
