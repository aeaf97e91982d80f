// What the line renderer of one picture unit keeps from line to line: the sprites that cross
// each line, sorted out of OAM once for as long as OAM's bytes stay the same, and the window
// areas of the last line, kept while the window registers and the lines' window coverage stay.
// Both are checked against the memory on every line, so a change by any path (CPU stores of
// any width, DMA, a loaded state, another console's memory) shows from the next line drawn.
#pragma once

#include <array>

#include "gba/ppu_internal.h"

namespace gba {

class PictureLineCache {
public:
    // The sprites crossing `line` of the OAM at `oam`.
    ppu_detail::LineSprites line_sprites(const u8* oam, unsigned line);
    // The window areas of `line` under these registers.
    const ppu_detail::WindowAreas& window_areas(unsigned line, u16 dispcnt, const u8* io);
    // Forgets both, so the next line sorts and builds afresh.
    void invalidate() {
        oam_source = nullptr;
        windows_valid = false;
    }

private:
    void sort_sprites(const u8* oam);

    const u8* oam_source = nullptr;  // null: nothing sorted
    std::array<u8, kOamBytes> oam_copy{};
    std::array<ppu_detail::SpriteEntry, 128> entries{};
    std::array<u8, kScreenHeight> drawn_count{};
    std::array<u8, kScreenHeight> window_count{};
    std::array<std::array<u8, 128>, kScreenHeight> drawn{};
    std::array<std::array<u8, 128>, kScreenHeight> window{};
    std::array<int, kScreenHeight> drawn_first{};
    std::array<int, kScreenHeight> drawn_end{};
    std::array<bool, kScreenHeight> semi{};

    bool windows_valid = false;
    ppu_detail::WindowKey last_window_key{};
    ppu_detail::WindowAreas areas{};
};

}  // namespace gba
