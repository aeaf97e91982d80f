// Helpers shared by the scanline compositor's source files (ppu_*.cpp) and nothing else:
// register and memory reads, the per-column planes of a line, the layer passes and the
// colour effect arithmetic.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/types.h"
#include "gba/ppu_render.h"

namespace gba::ppu_detail {

// Register offsets inside the 96-byte I/O prefix.
inline constexpr std::size_t kBgcnt = 0x08;   // + 2 x background
inline constexpr std::size_t kBghofs = 0x10;  // + 4 x background
inline constexpr std::size_t kBgvofs = 0x12;  // + 4 x background
inline constexpr std::size_t kBg2pa = 0x20;   // BG3 at + 0x10: PA, PB, PC, PD, X, Y
inline constexpr std::size_t kWin0h = 0x40;
inline constexpr std::size_t kWin1h = 0x42;
inline constexpr std::size_t kWin0v = 0x44;
inline constexpr std::size_t kWin1v = 0x46;
inline constexpr std::size_t kWinin = 0x48;
inline constexpr std::size_t kWinout = 0x4A;
inline constexpr std::size_t kBldcnt = 0x50;
inline constexpr std::size_t kBldalpha = 0x52;
inline constexpr std::size_t kBldy = 0x54;

// OBJ tiles start here; the palette's second half holds the OBJ colours.
inline constexpr u32 kObjTileBase = 0x10000;
inline constexpr u32 kObjPaletteBase = 0x200;

// Window mask bits (the WININ/WINOUT layout).
inline constexpr u8 kMaskSprites = 0x10;
inline constexpr u8 kMaskEffects = 0x20;
inline constexpr u8 kMaskAll = 0x3F;

// The console's memories are little-endian, as is every host this runs on.
static_assert(std::endian::native == std::endian::little);

inline u16 load16(const u8* p, std::size_t offset) {
    u16 value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
}

inline u32 load32(const u8* p, std::size_t offset) {
    u32 value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
}

inline u64 load64(const u8* p, std::size_t offset) {
    u64 value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
}

// The affine reference registers hold 28-bit signed 20.8 values.
inline s32 sign_extend28(u32 value) {
    return static_cast<s32>(value << 4) >> 4;
}

// A 4bpp tile row (eight nibbles, first texel lowest) with its texels in the opposite order,
// for horizontally flipped tiles.
inline u32 reverse_nibbles(u32 row) {
    row = __builtin_bswap32(row);
    return ((row & 0x0F0F0F0Fu) << 4) | ((row >> 4) & 0x0F0F0F0Fu);
}

// (A 64-bit index lets the load scale it in its address.)
inline u16 bg_colour(const u8* palette, std::size_t index) {
    return load16(palette, index * 2);
}
inline u16 obj_colour(const u8* palette, std::size_t index) {
    return load16(palette, kObjPaletteBase + index * 2);
}

// Column candidates are kept as planes: one 16-bit lane per column and field, so that the
// passes over a line's 240 columns vectorise. A candidate is its colour and a word holding
// its rank in ten bits (same order as the LayerPixel rank) above three flags, so that one
// compare of two words orders two candidates (ranks of different candidates never tie).
using Plane = std::array<u16, kScreenWidth>;

inline constexpr u16 kFlagFirstTarget = 1;
inline constexpr u16 kFlagSecondTarget = 2;  // a valid candidate that is a second target
inline constexpr u16 kFlagSprite = 4;
inline constexpr unsigned kRankShift = 3;

// Layer ranks (backgrounds and sprites) are below 1024 and stay as they are; the backdrop
// and an empty slot take the two highest values, and other ranks sort just below them.
constexpr u16 rank10(s32 rank) {
    if (rank >= kRankEmpty) return 1023;
    if (rank >= kRankBackdrop) return 1022;
    if (rank >= 1021) return 1021;
    return static_cast<u16>(rank);
}
constexpr u16 candidate_word(s32 rank, u16 flags) {
    return static_cast<u16>((rank10(rank) << kRankShift) | flags);
}
inline constexpr u16 kEmptyWord = candidate_word(kRankEmpty, 0);

// The decoded backgrounds of one line, before windows and ranks apply. Palette layers keep
// per column their texel's palette index; it is opaque where (index & opaque_mask) != 0
// (4bpp text keeps the palette bank in bits 4-7 and masks with 0x0F). In modes 3 and 5 BG2
// instead holds direct colours with their own opacity plane. Column x is at index
// kPlaneGuard + x: the guard lanes on both sides let a text background write whole 8-pixel
// tile rows. A drawn layer writes all 240 columns.
inline constexpr unsigned kPlaneGuard = 8;
// Past the right guard, room for a whole 32-tile run (the AVX2 rows store eight tiles at once).
inline constexpr unsigned kPlaneTail = 16;
using IndexPlane = std::array<u8, kPlaneGuard + kScreenWidth + kPlaneGuard + kPlaneTail>;

struct BackgroundLine {
    std::array<IndexPlane, 4> index;
    std::array<u8, 4> opaque_mask;
    Plane direct_colour;  // BG2 in modes 3 and 5
    Plane direct_opaque;  // 0xFFFF where that colour is opaque
    u8 drawn = 0;         // bit n: background n was decoded
    bool direct = false;  // BG2 holds direct colours
};

// The sprites of one line: per column the nearest sprite candidate and the next one, each as
// a key (rank << 17 | semi-transparent << 16 | colour) so that one compare orders them by
// rank (two sprites never share a rank). The next sprite's colour is never needed: when two
// sprites lead a column no blending happens. Keys at or above kNoSprite (a byte pattern, so
// that planes fill with memset) mean no sprite and read as the empty rank; real keys are
// below 1 << 27.
inline constexpr u32 kNoSprite = 0x7F7F'7F7Fu;

constexpr u32 sprite_key(s32 rank, bool semi_transparent, u16 colour) {
    return (static_cast<u32>(rank) << 17) | (semi_transparent ? 0x1'0000u : 0u) | colour;
}
constexpr u16 sprite_key_rank(u32 key) {
    return static_cast<u16>(std::min<u32>(key >> 17, rank10(kRankEmpty)));
}
static_assert(sprite_key_rank(kNoSprite) == rank10(kRankEmpty));

// Sprite planes keep kSpriteGuard lanes on both sides of the 240 columns, so that a box
// (at most 128 wide) is always written whole; its lanes outside the screen are never read.
inline constexpr int kSpriteGuard = 128;
inline constexpr std::size_t kSpriteLanes = kSpriteGuard + kScreenWidth + kSpriteGuard;

struct SpriteLine {
    std::array<u32, kSpriteLanes> top;
    std::array<u32, kSpriteLanes> second;
    std::array<u32, kSpriteLanes> hidden;  // kNoSprite where the window hides sprites
    bool window_hides = false;             // some column of the span hides sprites
    bool any = false;                      // some entry was drawn on the line
    bool any_semi = false;                 // some semi-transparent entry was drawn on the line
    // The columns (from -kSpriteGuard) cleared, which hold every lane the line's sprites write.
    int first = 0;
    int end = 0;

    static constexpr int kClippedGuard = 8;
    static constexpr int kWholeFirst = -kSpriteGuard;
    static constexpr int kWholeEnd = static_cast<int>(kScreenWidth) + kSpriteGuard;

    // Clears columns [from, to) (at least kWholeFirst, at most kWholeEnd); lanes outside
    // keep what they held and must not be read.
    void clear(const std::array<u8, kScreenWidth>& mask, int from, int to) {
        first = from;
        end = std::max(from, to);
        const std::size_t at = static_cast<std::size_t>(kSpriteGuard + first);
        const std::size_t bytes = static_cast<std::size_t>(end - first) * sizeof(u32);
        std::memset(top.data() + at, 0x7F, bytes);
        std::memset(second.data() + at, 0x7F, bytes);
        const unsigned shown_first = static_cast<unsigned>(std::max(first, 0));
        const unsigned shown_end = static_cast<unsigned>(std::clamp(end, 0, static_cast<int>(kScreenWidth)));
        u8 shown_everywhere = kMaskSprites;
        for (unsigned x = shown_first; x < shown_end; ++x) shown_everywhere &= mask[x];
        window_hides = shown_everywhere == 0;
        if (window_hides) {
            std::memset(hidden.data() + at, 0x7F, bytes);
            for (unsigned x = shown_first; x < shown_end; ++x) {
                hidden[kSpriteGuard + x] = (mask[x] & kMaskSprites) != 0 ? 0 : kNoSprite;
            }
        }
        any = false;
        any_semi = false;
    }
};

// The two nearest candidates of every column. While the backgrounds are offered the colour
// planes hold palette indices; they become colours before the sprites are merged.
struct ColumnPairs {
    Plane top_colour;
    Plane top_word;
    Plane second_colour;
    Plane second_word;
};

// Everything one native line keeps, on the renderer's stack. The passes take the whole
// record so that the compiler sees that its planes never overlap.
struct LineState {
    std::array<u8, kScreenWidth> mask;
    BackgroundLine backgrounds;
    SpriteLine sprites;
    ColumnPairs pairs;
    Plane shown;                        // the colour each column shows, after the effects
    std::array<u32, kScreenWidth> rgb;  // the same as R, G, B in the low three bytes
};

// Windows (ppu_windows.cpp).
bool window_covers_line(u16 winv, unsigned line);
void window_columns(u16 winh, unsigned& left, unsigned& right);
void build_window_mask(std::array<u8, kScreenWidth>& mask, unsigned line, u16 dispcnt, const u8* io,
                       const std::array<bool, kScreenWidth>* obj_marks);

// A line's window mask without the OBJ window, and where the OBJ window may show: what every
// line with the same window registers and the same WIN0/WIN1 line coverage shares.
struct WindowAreas {
    std::array<u8, kScreenWidth> mask;      // the outside area, WIN1 and WIN0 laid down
    std::array<u8, kScreenWidth> obj_free;  // 0xFF where neither WIN0 nor WIN1 covers the column
    u8 obj_bits = 0;                        // the OBJ window's layers, when it is on
    bool obj_window = false;
};
// What the areas of a line depend on.
struct WindowKey {
    u16 enabled = 0;  // DISPCNT bits 13-15
    u16 winin = 0;
    u16 winout = 0;
    u16 win0h = 0;
    u16 win1h = 0;
    u8 covers0 = 0;
    u8 covers1 = 0;
    bool operator==(const WindowKey&) const = default;
};
WindowKey window_key(unsigned line, u16 dispcnt, const u8* io);
void build_window_areas(WindowAreas& areas, const WindowKey& key);
// The line's mask: the areas' mask, with the OBJ window's layers where `marks` (0xFF at an
// OBJ-window texel) meets a column no other window covers.
void apply_obj_window(std::array<u8, kScreenWidth>& mask, const WindowAreas& areas,
                      const std::array<u8, kScreenWidth>& marks);

// The eight nibbles of a 4bpp tile row, first lowest, spread into eight bytes.
inline u64 nibbles_to_bytes(u32 nibbles) {
    u64 v = nibbles;
    v = (v | (v << 16)) & 0x0000'FFFF'0000'FFFFu;
    v = (v | (v << 8)) & 0x00FF'00FF'00FF'00FFu;
    return (v | (v << 4)) & 0x0F0F'0F0F'0F0F'0F0Fu;
}

inline void store_bytes(u8* out, u64 bytes) {
    std::memcpy(out, &bytes, sizeof bytes);
}

// The eight texels of the tile row at pixel row `y` (& 7) of text-map entry `entry`, in
// screen order, one byte each: the palette index (4bpp: bank above the nibble; nibble 0 is
// transparent). Tile rows are 4 or 8 bytes and aligned to their size, so a row lies wholly
// inside VRAM or wholly past it; a row past the end is transparent.
template <bool Bpp8>
inline u64 text_tile_row(const u8* vram, u32 char_base, u16 entry, unsigned y) {
    const u32 tile = entry & 0x3FF;
    // A vertically flipped tile reads its rows from the bottom up.
    const unsigned row = (y & 7) ^ (((entry >> 11) & 1) * 7);
    const bool hflip = (entry & 0x400) != 0;
    if constexpr (Bpp8) {
        const u32 address = char_base + tile * 64 + row * 8;
        const u64 bits = address + 8 <= kVramBytes ? load64(vram, address) : 0;
        const u64 take = u64{0} - static_cast<u64>(hflip);
        return (__builtin_bswap64(bits) & take) | (bits & ~take);
    }
    const u32 address = char_base + tile * 32 + row * 4;
    const u32 bits = address + 4 <= kVramBytes ? load32(vram, address) : 0;
    const u32 take = u32{0} - static_cast<u32>(hflip);
    const u32 texels = (reverse_nibbles(bits) & take) | (bits & ~take);
    // The palette bank goes above each nibble.
    return nibbles_to_bytes(texels) | (static_cast<u64>(entry >> 12) * 0x1010'1010'1010'1010u);
}

inline u64 text_tile_row(const u8* vram, u32 char_base, bool bpp8, u16 entry, unsigned y) {
    return bpp8 ? text_tile_row<true>(vram, char_base, entry, y) : text_tile_row<false>(vram, char_base, entry, y);
}

// Backgrounds: each decodes one layer into `out` (text and affine layers in
// ppu_background_rows.h, the bitmaps in ppu_backgrounds.cpp).
void draw_bitmap_background(BackgroundLine& out, unsigned line, u16 dispcnt, const u8* io,
                            const u8* vram);
// The enabled backgrounds of the display mode (ppu_backgrounds.cpp).
void draw_backgrounds(BackgroundLine& out, unsigned line, u16 dispcnt, const PictureMemory& memory);

// One decoded OAM entry.
struct SpriteEntry {
    unsigned index;
    int x;      // -256..255
    int y;      // -96..159
    int width;  // texels
    int height;
    int box_width;  // screen box, doubled for double-size affine sprites
    int box_height;
    unsigned tile;
    unsigned priority;
    unsigned bank;
    u8 mode;  // 0 normal, 1 semi-transparent, 2 OBJ window
    bool affine;
    bool bpp8;
    bool hflip;
    bool vflip;
    s16 pa, pb, pc, pd;
};

// Width and height in pixels by [shape][size].
struct SpriteSize {
    s32 width;
    s32 height;
};
inline constexpr SpriteSize kSpriteWH[3][4] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// Sprites (ppu_sprites.cpp). decode_sprite applies the selection rules and returns false for
// an entry that the pass skips: the sprite pass takes modes 0 and 1, the OBJ-window pass
// mode 2. decode_sprite_entry applies the rules that hold in every pass and display mode
// (false for a disabled entry, mode 3 or shape 3).
bool decode_sprite(const u8* oam, unsigned index, u16 dispcnt, bool obj_window_pass,
                   SpriteEntry& entry);
bool decode_sprite_entry(const u8* oam, unsigned index, SpriteEntry& entry);
// In the bitmap modes the lower half of OBJ VRAM belongs to the bitmap: entries whose tiles
// start there are not drawn.
inline bool sprite_tiles_in_bitmap(const SpriteEntry& entry, u16 dispcnt) {
    const unsigned bg_mode = dispcnt & 7;
    return bg_mode >= 3 && bg_mode <= 5 && entry.tile < 512;
}

// The sprites whose boxes cross one line, in drawing order (highest OAM index first):
// `drawn` those of modes 0 and 1 whose boxes reach the screen's columns, `window` the
// OBJ-window ones, as OAM indices into `entries`. The display mode's tile rule is not applied
// yet. The drawn boxes' columns span [drawn_first, drawn_end) (empty: first >= end), and
// `semi` tells whether one of them is semi-transparent.
struct LineSprites {
    const SpriteEntry* entries = nullptr;
    const u8* drawn = nullptr;
    unsigned drawn_count = 0;
    const u8* window = nullptr;
    unsigned window_count = 0;
    int drawn_first = 0;
    int drawn_end = 0;
    bool semi = false;
};

// Whether a decoded entry's box reaches one of the screen's columns.
inline bool sprite_reaches_screen_columns(const SpriteEntry& entry) {
    return entry.x + entry.box_width > 0 && entry.x < static_cast<int>(kScreenWidth);
}

// One line's sprites found by walking all of OAM, for a caller that keeps nothing between
// lines.
struct SpriteScan {
    std::array<SpriteEntry, 128> entries;
    std::array<u8, 128> drawn;
    std::array<u8, 128> window;

    LineSprites scan(const u8* oam, unsigned line);
};
// Box heights by attribute 0 bits 14-15 (shape), attribute 1 bits 14-15 (size) and the
// double-size flag; shape 3 has no box.
inline constexpr std::array<u8, 32> kBoxHeight = [] {
    std::array<u8, 32> table{};
    for (unsigned shape = 0; shape < 3; ++shape) {
        for (unsigned size = 0; size < 4; ++size) {
            const auto height = static_cast<u8>(kSpriteWH[shape][size].height);
            table[shape << 2 | size] = height;
            table[16 | shape << 2 | size] = static_cast<u8>(height * 2);
        }
    }
    return table;
}();

// Cheap rejection before decoding: whether the entry's box reaches this line, from its
// attributes alone. Most entries fail the first test, on the line offset modulo 256 against
// the tallest box.
inline bool sprite_may_cover_line(const u8* oam, unsigned index, unsigned line) {
    const u32 attrs = load32(oam, index * 8);
    if (((line - attrs) & 0xFF) >= 128) return false;
    const unsigned double_size = (attrs & 0x300) == 0x300 ? 16 : 0;
    const unsigned height = kBoxHeight[double_size | ((attrs >> 12) & 0xC) | (attrs >> 30)];
    int y = static_cast<int>(attrs & 0xFF);
    if (y >= static_cast<int>(kScreenHeight)) y -= 256;
    return static_cast<unsigned>(static_cast<int>(line) - y) < height;
}

// sprite_row_keys (ppu_sprite_rows.h): the keys (as in SpriteLine) of a box row.
// The same for a regular sprite shown zoomed at shown_width x shown_height: row `ly` of the
// shown size, shown_width keys.
void scaled_sprite_row_keys(const SpriteEntry& entry, int ly, int shown_width, int shown_height, bool map_1d,
                            const u8* vram, const u8* palette, u32* keys);
// Applies a valid foreign focus transform to a decoded entry: moves it and gives the size it
// shows at (a zoomed regular sprite shrinks); false when the transform hides it.
bool focus_sprite(const GbaForeignObjFocusTransform& transform, SpriteEntry& entry, int& shown_width,
                  int& shown_height);
// Offers the opaque texels of the drawn sprites where the window shows sprites; `transform`
// is the drawing unit's focus transform (may be null).
void draw_sprites(SpriteLine& out, unsigned line, u16 dispcnt, const PictureMemory& memory,
                  const GbaForeignObjFocusTransform* transform);
// draw_indexed_line_sprites and mark_line_window (ppu_sprite_rows.h) do the same for a line's
// listed sprites, without a focus transform, and mark the OBJ window.

// Colour special effects (ppu_compose.cpp).
struct ColourEffects {
    u16 bldcnt;
    u8 mode;  // BLDCNT bits 6-7
    u8 eva;   // coefficients clamped to 16
    u8 evb;
    u8 evy;
};
ColourEffects read_colour_effects(const u8* io);

// All ones where `condition` holds.
inline u16 lanes(bool condition) {
    return static_cast<u16>(-static_cast<int>(condition));
}

inline u16 select(u16 mask, u16 a, u16 b) {
    return static_cast<u16>((a & mask) | (b & ~mask));
}

// The colour a column shows after BLDCNT mode `Mode` where nothing blends: brightened or
// darkened where the top candidate is a first target (modes 2 and 3), else as it is. Red and
// blue are 5-bit channels; green is widened to 6 bits with colour bit 15 as its low bit, and
// narrowed again at the end.
template <unsigned Mode>
[[gnu::always_inline]] inline u16 unblended_pixel(u16 tc, u16 tf, u16 evy) {
    const u16 plain = tc & 0x7FFF;
    if constexpr (Mode == 2 || Mode == 3) {
        const u16 tr = tc & 31;
        const u16 tg = static_cast<u16>(((tc >> 4) & 0x3E) | (tc >> 15));
        const u16 tb = (tc >> 10) & 31;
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
        return select(lanes((tf & kFlagFirstTarget) != 0), adjusted, plain);
    }
    return plain;
}

// The colour a column shows after the effects of BLDCNT mode `Mode`, from its two nearest
// candidates (colours and words): alpha blending where it applies, else unblended_pixel.
// Branch-free, so that the per-column loops calling it vectorise.
template <unsigned Mode>
[[gnu::always_inline]] inline u16 effect_pixel(u16 tc, u16 tf, u16 sc, u16 sf, u16 eva, u16 evb, u16 evy) {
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
    return select(alpha, blended, unblended_pixel<Mode>(tc, tf, evy));
}

// R, G and B bytes of a colour in the low three bytes; each 5-bit channel c widened to
// (c << 3) | (c >> 2), so that 31 maps to 255.
inline u32 rgb888(u16 colour) {
    const u32 c = colour;
    const u32 v = (c & 0x1F) | ((c & 0x3E0) << 3) | ((c & 0x7C00) << 6);
    return (v << 3) | ((v >> 2) & 0x070707);
}

// One decoded background's part in the background pass; an absent layer is never opaque.
struct LayerFeed {
    const u8* index = nullptr;
    u8 opaque_mask = 0;
    u16 window_bit = 0;
    u16 word = kEmptyWord;  // rank and target flags (the first-target flag is kept only
                            // where the window enables the effects)
};

// Places one more drawn layer into the last `count` places of `feed`, which stay ordered
// farthest (highest word) first; ranks of different backgrounds never tie.
template <class Feed>
void insert_layer_feed(Feed (&feed)[4], unsigned& count, const Feed& layer) {
    ++count;
    unsigned pos = 4 - count;
    while (pos < 3 && feed[pos + 1].word > layer.word) {
        feed[pos] = feed[pos + 1];
        ++pos;
    }
    feed[pos] = layer;
}

// Calls offer(std::integral_constant<unsigned, N>) for N = count (0..4), so that the layer
// passes are built for each number of drawn layers.
template <class Offer>
void with_layer_count(unsigned count, Offer&& offer) {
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
}

// Calls apply(std::integral_constant<unsigned, M>) for the BLDCNT effect mode M (0..3), so
// that the effect passes are built for each mode.
template <class Apply>
decltype(auto) with_effect_mode(unsigned mode, Apply&& apply) {
    switch (mode) {
    case 0:
        return apply(std::integral_constant<unsigned, 0>{});
    case 1:
        return apply(std::integral_constant<unsigned, 1>{});
    case 2:
        return apply(std::integral_constant<unsigned, 2>{});
    default:
        return apply(std::integral_constant<unsigned, 3>{});
    }
}

// Rank and target flags of a background's candidates (the first-target flag still to be
// masked by the window's effects bit) and of the backdrop.
inline u16 background_word(const u8* io, unsigned bg, u16 bldcnt) {
    const u16 flags = static_cast<u16>((((bldcnt >> (8 + bg)) & 1) != 0 ? kFlagSecondTarget : 0) |
                                       (((bldcnt >> bg) & 1) != 0 ? kFlagFirstTarget : 0));
    return candidate_word(background_rank(load16(io, kBgcnt + 2 * bg) & 3, bg), flags);
}

inline u16 backdrop_word(u16 bldcnt) {
    return candidate_word(kRankBackdrop, static_cast<u16>(((bldcnt & 0x2000) != 0 ? kFlagSecondTarget : 0) |
                                                          ((bldcnt & 0x20) != 0 ? kFlagFirstTarget : 0)));
}

// The flags every sprite candidate carries.
inline u16 sprite_fixed_flags(u16 bldcnt) {
    return static_cast<u16>(kFlagSprite | ((bldcnt & 0x1000) != 0 ? kFlagSecondTarget : 0));
}

// Merges a column's nearest two sprites (keys) into its background pair. When the nearest
// sprite leads and the next sprite is nearer than the top background, the second is a
// sprite whose colour no effect uses.
inline void merge_sprite_column(u32 key, u32 next_key, u16 fixed, u16& top_colour, u16& top_word,
                                u16& second_colour, u16& second_word) {
    // The semi-transparent bit makes the sprite a first target.
    const u16 word =
        static_cast<u16>((sprite_key_rank(key) << kRankShift) | fixed | ((key >> 16) & kFlagFirstTarget));
    const u16 next = static_cast<u16>(sprite_key_rank(next_key) << kRankShift);
    const u16 colour = static_cast<u16>(key);
    const u16 front = lanes(word < top_word);
    const u16 next_sprite = lanes(next < top_word);
    const u16 sprite_second = lanes(word < second_word);
    second_colour = select(front, top_colour, select(sprite_second, colour, second_colour));
    second_word = select(front, select(next_sprite, static_cast<u16>(next | kFlagSprite), top_word),
                         select(sprite_second, word, second_word));
    top_colour = select(front, colour, top_colour);
    top_word = select(front, word, top_word);
}

// merge_sprite_column's nearest candidate alone, for lines where no column blends.
inline void merge_sprite_top(u32 key, u16 fixed, u16& top_colour, u16& top_word) {
    const u16 word =
        static_cast<u16>((sprite_key_rank(key) << kRankShift) | fixed | ((key >> 16) & kFlagFirstTarget));
    const u16 front = lanes(word < top_word);
    top_colour = select(front, static_cast<u16>(key), top_colour);
    top_word = select(front, word, top_word);
}

// An overlay colour `over` laid over `under` with weight a (1..16) of 16, green in 6 bits.
inline u16 blend_overlay(u16 over, u16 under, unsigned a) {
    const unsigned b = 16 - a;
    const unsigned r = std::min(31u, (a * (over & 31u) + b * (under & 31u) + 8) >> 4);
    const unsigned bl = std::min(31u, (a * ((over >> 10) & 31u) + b * ((under >> 10) & 31u) + 8) >> 4);
    const unsigned go = ((over >> 4) & 0x3Eu) | (over >> 15);
    const unsigned gu = ((under >> 4) & 0x3Eu) | (under >> 15);
    const unsigned g6 = (a * go + b * gu + 8) >> 4;
    const unsigned g = g6 >= 64 ? 31 : g6 >> 1;
    return static_cast<u16>(r | (g << 5) | (bl << 10));
}

// The word (rank and target flags) of a foreign background or overlay pixel in a column whose
// window has (`effects`) or lacks the effects bit.
inline u16 foreign_word(u16 bldcnt, bool effects) {
    return candidate_word(kRankForeign,
                          static_cast<u16>((effects && (bldcnt & 0x04) != 0 ? kFlagFirstTarget : 0) |
                                           ((bldcnt & 0x0400) != 0 ? kFlagSecondTarget : 0)));
}

}  // namespace gba::ppu_detail
