// Window rule of one line: WIN0, WIN1, the OBJ window and the outside area decide, per column,
// which layers show and whether colour effects apply.

#include "gba/ppu_internal.h"

namespace gba::ppu_detail {

// WINxV holds top in the high byte and bottom in the low byte. A bottom beyond the screen or
// above the top keeps the window open to the last line; it does not wrap to the frame's top.
bool window_covers_line(u16 winv, unsigned line) {
    const unsigned top = winv >> 8;
    const unsigned bottom = winv & 0xFF;
    return line >= top && (bottom > kScreenHeight || bottom < top || line < bottom);
}

// WINxH holds left in the high byte and right in the low byte; a right edge beyond the screen
// or left of the left edge is the screen's right edge. Columns left <= x < right are inside.
void window_columns(u16 winh, unsigned& left, unsigned& right) {
    left = winh >> 8;
    right = winh & 0xFF;
    if (right > kScreenWidth || right < left) right = kScreenWidth;
}

namespace {

void fill_window(std::array<u8, kScreenWidth>& mask, u16 winh, u8 bits) {
    unsigned left = 0;
    unsigned right = 0;
    window_columns(winh, left, right);
    for (unsigned x = left; x < right; ++x) mask[x] = bits;
}

}  // namespace

void build_window_mask(std::array<u8, kScreenWidth>& mask, unsigned line, u16 dispcnt, const u8* io,
                       const std::array<bool, kScreenWidth>* obj_marks) {
    if ((dispcnt & 0xE000) == 0) {
        mask.fill(kMaskAll);
        return;
    }
    const u16 winin = load16(io, kWinin);
    const u16 winout = load16(io, kWinout);
    // Lay the areas down from the lowest precedence up: outside, OBJ window, WIN1, WIN0.
    mask.fill(static_cast<u8>(winout & kMaskAll));
    if ((dispcnt & 0x8000) != 0 && obj_marks != nullptr) {
        const u8 bits = static_cast<u8>((winout >> 8) & kMaskAll);
        for (unsigned x = 0; x < kScreenWidth; ++x) {
            if ((*obj_marks)[x]) mask[x] = bits;
        }
    }
    if ((dispcnt & 0x4000) != 0 && window_covers_line(load16(io, kWin1v), line)) {
        fill_window(mask, load16(io, kWin1h), static_cast<u8>((winin >> 8) & kMaskAll));
    }
    if ((dispcnt & 0x2000) != 0 && window_covers_line(load16(io, kWin0v), line)) {
        fill_window(mask, load16(io, kWin0h), static_cast<u8>(winin & kMaskAll));
    }
}

WindowKey window_key(unsigned line, u16 dispcnt, const u8* io) {
    WindowKey key;
    key.enabled = static_cast<u16>(dispcnt & 0xE000);
    if (key.enabled == 0) return key;
    key.winin = load16(io, kWinin);
    key.winout = load16(io, kWinout);
    if ((dispcnt & 0x2000) != 0 && window_covers_line(load16(io, kWin0v), line)) {
        key.covers0 = 1;
        key.win0h = load16(io, kWin0h);
    }
    if ((dispcnt & 0x4000) != 0 && window_covers_line(load16(io, kWin1v), line)) {
        key.covers1 = 1;
        key.win1h = load16(io, kWin1h);
    }
    return key;
}

void build_window_areas(WindowAreas& areas, const WindowKey& key) {
    areas.obj_window = (key.enabled & 0x8000) != 0;
    areas.obj_bits = static_cast<u8>((key.winout >> 8) & kMaskAll);
    if (key.enabled == 0) {
        areas.mask.fill(kMaskAll);
        areas.obj_free.fill(0);
        return;
    }
    areas.mask.fill(static_cast<u8>(key.winout & kMaskAll));
    areas.obj_free.fill(0xFF);
    const auto lay = [&](u16 winh, u8 bits) {
        unsigned left = 0;
        unsigned right = 0;
        window_columns(winh, left, right);
        for (unsigned x = left; x < right; ++x) {
            areas.mask[x] = bits;
            areas.obj_free[x] = 0;
        }
    };
    if (key.covers1 != 0) lay(key.win1h, static_cast<u8>((key.winin >> 8) & kMaskAll));
    if (key.covers0 != 0) lay(key.win0h, static_cast<u8>(key.winin & kMaskAll));
}

void apply_obj_window(std::array<u8, kScreenWidth>& mask, const WindowAreas& areas,
                      const std::array<u8, kScreenWidth>& marks) {
    const u8 bits = areas.obj_bits;
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        const u8 obj = static_cast<u8>(marks[x] & areas.obj_free[x]);
        mask[x] = static_cast<u8>((bits & obj) | (areas.mask[x] & ~obj));
    }
}

}  // namespace gba::ppu_detail
