/*
 * Finds the lines of a text menu on the emulated screen, and the highlighted one, by looking for
 * warm-coloured text. detect_menu picks the frontmost enabled text background and gathers every
 * byte its answer depends on; if those equal the last ones, the stored answer is returned.
 * Otherwise the background is drawn as weights into g_px, lit rows are grouped into bands, the
 * longest evenly spaced run is kept and its clearly brightest line is chosen. g_px and g_last are
 * shared without a lock, so calls must not overlap.
 */
#include "menu_detect.h"

#include <cstring>

#include "gba/bus.h"

namespace qel {
namespace {

// Holds the picture of the last full detection; early returns and repeated inputs leave it
// untouched.
u8 g_px[160][240];

u16 halfword(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

// Warm (yellow to orange) colours weigh by their brightness; everything else is 0.
void palette_weights(const gba::GbaBus& bus, u8 weights[256]) {
    for (int c = 0; c < 256; ++c) {
        const u16 colour = halfword(bus.palette + 2 * c);
        const int red = colour & 31, green = colour >> 5 & 31, blue = colour >> 10 & 31;
        // Red 31, green 24, blue 0 weighs 4 * 55 = 220, while white fails the blue test and weighs
        // 0. The largest weight is 4 * 62 = 248, so it fits a byte.
        weights[c] = red > 17 && green > 11 && green <= red && blue < 13 ? static_cast<u8>(4 * (red + green)) : 0;
    }
}

// One text background's layout as the detection fetches it.
struct BackgroundView {
    // Both bases are byte offsets into VRAM.
    u32 char_base = 0, screen_base = 0;
    bool colour256 = false;
    int width = 256, height = 256, hofs = 0, vofs = 0;
};

BackgroundView background_view(gba::GbaBus& bus, int bg) {
    // A control value of 0x4584 gives char_base 0x4000, screen_base 0x2800, 256 colours and a 512
    // x 256 map.
    const u16 cnt = bus.io.read16(0x08 + 2 * static_cast<u32>(bg));
    BackgroundView view;
    view.hofs = bus.io.read16(0x10 + 4 * static_cast<u32>(bg)) & 0x1FF;
    view.vofs = bus.io.read16(0x12 + 4 * static_cast<u32>(bg)) & 0x1FF;
    view.char_base = ((cnt >> 2) & 3) * 0x4000u;
    view.screen_base = ((cnt >> 8) & 31) * 0x800u;
    view.colour256 = (cnt & 0x80) != 0;
    view.width = (cnt & 0x4000) != 0 ? 512 : 256;
    view.height = (cnt & 0x8000) != 0 ? 512 : 256;
    return view;
}

// The map entry of map pixel (px, py). Screen blocks of 32 x 32 entries: the right half follows
// the left, the lower pair follows the upper pair (one block further for a 512-wide map).
u16 map_entry(const gba::GbaBus& bus, const BackgroundView& view, int px, int py) {
    // In a 512 x 512 map, pixel (300, 260) lies in block 1 + 2 = 3, row 0, column 5, so its entry
    // is 0x180A bytes past screen_base.
    const int block = (px >> 8) + ((py >> 8) != 0 ? (view.width == 512 ? 2 : 1) : 0);
    const u32 entry_at = view.screen_base + static_cast<u32>(block) * 0x800u + static_cast<u32>((py & 255) >> 3) * 64u +
                         static_cast<u32>((px & 255) >> 3) * 2u;
    // An entry past the end of VRAM reads as 0: tile 0, unflipped, palette bank 0.
    return entry_at + 1 < gba::GbaBus::kVramBytes ? halfword(bus.vram + entry_at) : 0;
}

// The background alone, as the console's text renderer fetches it, one weight per pixel.
void render_weights(gba::GbaBus& bus, const BackgroundView& view, const u8 weights[256]) {
    for (int y = 0; y < 160; ++y) {
        // Map sizes are 256 or 512, so the mask wraps the scrolled position round the map.
        const int py = (y + view.vofs) & (view.height - 1);
        for (int x = 0; x < 240; ++x) {
            const int px = (x + view.hofs) & (view.width - 1);
            const u16 entry = map_entry(bus, view, px, py);
            int tx = px & 7, ty = py & 7;
            if ((entry & 0x400) != 0) tx = 7 - tx;
            if ((entry & 0x800) != 0) ty = 7 - ty;
            const u32 tile = entry & 0x3FFu;
            int colour = 0;
            if (view.colour256) {
                const u32 at = view.char_base + tile * 64u + static_cast<u32>(ty * 8 + tx);
                colour = at < 0x10000 ? bus.vram[at] : 0;
            } else {
                const u32 at = view.char_base + tile * 32u + static_cast<u32>(ty * 4 + tx / 2);
                const int nibble = at < 0x10000 ? (bus.vram[at] >> ((tx & 1) * 4)) & 15 : 0;
                // Bank 3 with nibble 5 is colour 53, but nibble 0 is colour 0 in every bank, not
                // 48.
                colour = nibble != 0 ? (entry >> 12) * 16 + nibble : 0;
            }
            g_px[y][x] = weights[colour];
        }
    }
}

template <typename T>
void append(std::vector<u8>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const u8*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// Every byte a detection of background `bg` can read past the display register: its layout,
// the palette, the map entries in view and the whole tiles they name (below 64 KiB, where the
// fetch stops). Equal bytes give an equal answer, so a menu standing still is detected once.
void detection_inputs(gba::GbaBus& bus, int bg, const BackgroundView& view, std::vector<u8>& out) {
    out.clear();
    for (const int field : {bg, static_cast<int>(view.char_base), static_cast<int>(view.screen_base),
                            static_cast<int>(view.colour256), view.width, view.height, view.hofs, view.vofs})
        append(out, field);
    out.insert(out.end(), bus.palette, bus.palette + 512);
    std::vector<u16> entries;
    for (int y = 0; y < 160; ++y) {
        const int py = (y + view.vofs) & (view.height - 1);
        // One screen row per tile row is enough: with vofs 3 these are y = 0, 5, 13 and so on. The
        // first row is taken even when it starts inside a tile.
        if (y != 0 && (py & 7) != 0) continue;
        for (int x = 0; x < 240; ++x) {
            const int px = (x + view.hofs) & (view.width - 1);
            if (x == 0 || (px & 7) == 0) entries.push_back(map_entry(bus, view, px, py));
        }
    }
    out.insert(out.end(), reinterpret_cast<const u8*>(entries.data()),
               reinterpret_cast<const u8*>(entries.data() + entries.size()));
    const u32 tile_bytes = view.colour256 ? 64u : 32u;
    bool named[1024] = {};
    for (const u16 entry : entries) {
        const u32 tile = entry & 0x3FFu;
        if (named[tile]) continue;
        named[tile] = true;
        const u32 start = view.char_base + tile * tile_bytes;
        const u32 end = start + tile_bytes < 0x10000 ? start + tile_bytes : 0x10000;
        // A tile can start past the limit: with char_base 0xC000 and 64-byte tiles, tile 256
        // starts at 0x10000 and adds nothing.
        if (start < end) out.insert(out.end(), bus.vram + start, bus.vram + end);
    }
}

// The last full detection: what it read and what it found.
struct LastDetection {
    // scratch takes the current inputs; swapping it with inputs after a full detection lets both
    // buffers be reused.
    std::vector<u8> inputs, scratch;
    std::vector<MenuLine> lines;
    int selected = -1;
    bool valid = false;
};
LastDetection g_last;

std::vector<MenuLine> candidate_lines() {
    std::vector<MenuLine> out;
    int open = -1;
    const auto close = [&](int top, int bottom) {
        // bottom is the row after the last lit one, so rows 40 to 51 make a band of 12; bands
        // under 7 or over 24 rows are not text lines.
        if (bottom - top < 7 || bottom - top > 24) return;
        // left starts at 240 and right at 0 so that the first lit pixel sets both.
        MenuLine line{top, bottom, 240, 0, 0};
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < 240; ++x)
                if (g_px[y][x] != 0) {
                    if (x < line.left) line.left = x;
                    if (x + 1 > line.right) line.right = x + 1;
                }
        long sum = 0, count = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = line.left; x < line.right; ++x)
                if (g_px[y][x] != 0) {
                    sum += g_px[y][x];
                    ++count;
                }
        // The mean covers lit pixels alone, so a short word and a long one compare fairly.
        line.brightness = count != 0 ? static_cast<s32>(sum / count) : 0;
        out.push_back(line);
    };
    for (int y = 0; y < 160; ++y) {
        int lit = 0;
        for (int x = 0; x < 240; ++x) lit += g_px[y][x] != 0;
        if (lit > 3) {
            if (open < 0) open = y;
        } else if (open >= 0) {
            close(open, y);
            open = -1;
        }
    }
    // Closes a band that still reaches the last screen row.
    if (open >= 0) close(open, 160);
    return out;
}

}  // namespace

// The longest run of evenly spaced lines (bottom to bottom at most 30 rows, within 2 of the
// run's first spacing); the earliest wins a tie.
std::vector<MenuLine> menu_run(const std::vector<MenuLine>& lines) {
    std::size_t best_start = 0, best_length = 0;
    for (std::size_t start = 0; start < lines.size(); ++start) {
        std::size_t length = 1;
        int first = -1;
        for (std::size_t i = start + 1; i < lines.size(); ++i) {
            const int distance = lines[i].bottom - lines[i - 1].bottom;
            if (first < 0) first = distance;
            // Bottoms at 20, 36, 52 and 100 are spaced 16, 16 and 48, so the run from the first
            // line has length 3. Comparing with the first spacing keeps small differences from
            // adding up.
            if (distance > 30 || distance - first > 2 || first - distance > 2) break;
            ++length;
        }
        if (length > best_length) {
            best_length = length;
            best_start = start;
        }
    }
    if (best_length < 2) return {};
    return {lines.begin() + static_cast<std::ptrdiff_t>(best_start),
            lines.begin() + static_cast<std::ptrdiff_t>(best_start + best_length)};
}

// The chosen line must beat each other line by more than 4: 200, 150, 152 gives index 0, while
// 200, 197 gives -1. At most one line can qualify, and an empty list gives -1.
int selected_line(const std::vector<MenuLine>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool above_all = true;
        for (std::size_t j = 0; j < lines.size(); ++j)
            if (j != i && lines[i].brightness - lines[j].brightness <= 4) above_all = false;
        if (above_all) return static_cast<int>(i);
    }
    return -1;
}

// Refuses mode 1 with backgrounds 0 and 2 both on, and a display in forced blank; 0x0501 is
// refused, 0x0101 accepted.
bool menu_screen(u16 dispcnt) { return !(((dispcnt & 7) == 1 && (dispcnt & 0x500) == 0x500) || (dispcnt & 0x80) != 0); }

MenuScreen detect_menu(gba::GbaBus& bus) {
    MenuScreen result;
    const u16 dispcnt = bus.io.read16(0);
    const int mode = dispcnt & 7;
    if (!menu_screen(dispcnt)) return result;
    result.screen = true;
    if (mode > 1) return result;
    int chosen = -1, priority = 4;
    // Mode 0 has four text backgrounds; in mode 1 only 0 and 1 are text.
    for (int bg = 0; bg < (mode == 0 ? 4 : 2); ++bg) {
        if ((dispcnt & (0x100 << bg)) == 0) continue;
        const int p = bus.io.read16(0x08 + 2 * static_cast<u32>(bg)) & 3;
        // A lower priority number is nearer the front, and on a tie the lower background wins, as
        // on the console.
        if (chosen < 0 || p < priority) {
            chosen = bg;
            priority = p;
        }
    }
    if (chosen < 0) return result;
    const BackgroundView view = background_view(bus, chosen);
    detection_inputs(bus, chosen, view, g_last.scratch);
    if (!g_last.valid || g_last.scratch != g_last.inputs) {
        u8 weights[256];
        palette_weights(bus, weights);
        render_weights(bus, view, weights);
        g_last.lines = menu_run(candidate_lines());
        g_last.selected = selected_line(g_last.lines);
        g_last.inputs.swap(g_last.scratch);
        g_last.valid = true;
    }
    result.lines = g_last.lines;
    result.selected = g_last.selected;
    return result;
}

// Row by row, 240 weights each, so pixel (x, y) is at y * 240 + x; the next full detection
// overwrites them.
const u8* menu_weights() { return &g_px[0][0]; }

}  // namespace qel
