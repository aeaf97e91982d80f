// The project's own picture programs (tests/programs/ppu_*), run from a direct cartridge start:
// the latched frame must equal the picture painted here, pixel by pixel, from the parameters
// the program shares in its scene.h and a plain per-pixel model of what it draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/types.h"
#include "frame_png.h"
#include "gba/digest.h"
#include "headless_run.h"
#include "support/test_files.h"

#include "programs/ppu_mode3/scene.h"
#include "programs/ppu_mode4/scene.h"
#include "programs/ppu_sprites/scene.h"
#include "programs/ppu_text/scene.h"

namespace {

constexpr int kWidth = 240;
constexpr int kHeight = 160;

// A 240 x 160 RGB888 picture painted from BGR555 colours.
class Picture {
public:
    Picture() : bytes_(kWidth * kHeight * 3, 0) {}
    void put(int x, int y, unsigned colour) {
        const auto widen = [](unsigned c) { return static_cast<u8>((c << 3) | (c >> 2)); };
        u8* p = &bytes_[static_cast<std::size_t>((y * kWidth + x) * 3)];
        p[0] = widen(colour & 31);
        p[1] = widen((colour >> 5) & 31);
        p[2] = widen((colour >> 10) & 31);
    }
    const std::vector<u8>& bytes() const { return bytes_; }

private:
    std::vector<u8> bytes_;
};

// ---- mode 3

Picture paint_mode3() {
    Picture p;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int sx = x + MODE3_START_X, sy = y + MODE3_START_Y;
            unsigned colour = MODE3_BACKDROP;
            if (sx >= 0 && sx < kWidth && sy >= 0 && sy < kHeight) {
                const unsigned ux = static_cast<unsigned>(sx), uy = static_cast<unsigned>(sy);
                colour = (ux % 32) | (uy % 32) << 5 | ((ux / 32 + 3 * (uy / 32)) % 32) << 10;
            }
            p.put(x, y, colour);
        }
    }
    return p;
}

// ---- mode 4

unsigned mode4_palette(unsigned i) { return ((i * 7) & 31) | ((i >> 2) & 31) << 5 | ((255 - i) >> 3) << 10; }

Picture paint_mode4(int page) {
    Picture p;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned index = 0;
            if (page == 0) {
                index = static_cast<unsigned>(x / 4 + 7 * (y / 4)) % 256;
            } else if (((x ^ y) & 16) == 0) {
                index = static_cast<unsigned>(3 * x + y) % 256;
            }
            p.put(x, y, mode4_palette(index));  // index 0 shows the backdrop, entry 0
        }
    }
    return p;
}

// ---- text backgrounds

unsigned text_palette(unsigned i) { return ((i * 11) & 31) | ((i * 7 + 3) & 31) << 5 | ((i / 4 + 5) & 31) << 10; }

unsigned text_tile4(unsigned t, unsigned c, unsigned r) {
    if (t == 0 || (c + 2 * r + t) % 5 == 0) return 0;
    return (3 * c + r + t) % 15 + 1;
}

unsigned text_tile8(unsigned t, unsigned c, unsigned r) {
    if (t == 0 || ((c ^ r) + t) % 6 == 0) return 0;
    return (4 * t + 8 * c + r) % 256;
}

struct MapEntry {
    unsigned tile = 0, bank = 0;
    bool hflip = false, vflip = false;
};

MapEntry text_entry(int bg, unsigned mx, unsigned my) {
    switch (bg) {
        case 0: return {1 + (mx + 3 * my) % 31, (mx + my) % 16, mx % 2 == 1, (my / 2) % 2 == 1};
        case 1: return {(mx + my) % 3 == 0 ? 32 + (5 * mx + my) % 31 : 0, (mx / 4) % 16, false, (mx / 2) % 2 == 1};
        case 2: return {(mx * my) % 7 == 1 ? 1 + (mx + my) % 40 : 0, mx % 16, my % 2 == 1, false};
        default: return {1 + (mx + 2 * my) % 63, my % 16, (mx / 2) % 2 == 1, my % 2 == 1};
    }
}

struct TextLayer {
    int bg;
    unsigned cnt, hofs, vofs;
};

constexpr TextLayer kTextLayers[] = {
    {0, TEXT_BG0CNT, TEXT_BG0HOFS, TEXT_BG0VOFS},
    {1, TEXT_BG1CNT, TEXT_BG1HOFS, TEXT_BG1VOFS},
    {2, TEXT_BG2CNT, TEXT_BG2HOFS, TEXT_BG2VOFS},
    {3, TEXT_BG3CNT, TEXT_BG3HOFS, TEXT_BG3VOFS},
};

std::optional<unsigned> text_pixel(const TextLayer& layer, int x, int y) {
    const unsigned width = (layer.cnt & 0x4000) != 0 ? 512 : 256;
    const unsigned height = (layer.cnt & 0x8000) != 0 ? 512 : 256;
    const unsigned px = ((layer.hofs % 512) + static_cast<unsigned>(x)) % width;
    const unsigned py = ((layer.vofs % 512) + static_cast<unsigned>(y)) % height;
    const MapEntry e = text_entry(layer.bg, px / 8, py / 8);
    const unsigned c = e.hflip ? 7 - px % 8 : px % 8;
    const unsigned r = e.vflip ? 7 - py % 8 : py % 8;
    if ((layer.cnt & 0x80) != 0) {
        const unsigned index = text_tile8(e.tile, c, r);
        if (index == 0) return std::nullopt;
        return text_palette(index);
    }
    const unsigned nibble = text_tile4(e.tile, c, r);
    if (nibble == 0) return std::nullopt;
    return text_palette(e.bank * 16 + nibble);
}

Picture paint_text() {
    // Front to back: lower priority first, then lower background number.
    std::vector<TextLayer> order(std::begin(kTextLayers), std::end(kTextLayers));
    std::stable_sort(order.begin(), order.end(),
                     [](const TextLayer& a, const TextLayer& b) { return (a.cnt & 3) < (b.cnt & 3); });
    Picture p;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned colour = text_palette(0);
            for (const TextLayer& layer : order) {
                if (const auto c = text_pixel(layer, x, y)) {
                    colour = *c;
                    break;
                }
            }
            p.put(x, y, colour);
        }
    }
    return p;
}

// ---- sprites over BG0

unsigned sprites_bg_palette(unsigned i) { return ((i * 4) & 31) | ((31 - i * 3) & 31) << 5 | 12 << 10; }
unsigned sprites_obj_palette(unsigned i) {
    return ((i * 5 + 9) & 31) | ((i * 13) & 31) << 5 | ((i / 2 * 3) & 31) << 10;
}
unsigned obj_byte(unsigned a) { return a % 7 == 3 ? 0 : (13 * a + a / 64) % 256; }

constexpr unsigned short kSpriteAttributes[SPRITES_COUNT][3] = SPRITES_ATTRIBUTES;
constexpr unsigned short kSpriteAffine[SPRITES_AFFINE_COUNT][5] = SPRITES_AFFINE;

// Width and height by shape (square, wide, tall) and size.
constexpr int kSpriteSize[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// The colour and priority of sprite `index` at screen (x, y), if it shows an opaque texel there.
struct SpriteHit {
    unsigned colour, priority;
};

std::optional<SpriteHit> sprite_pixel(unsigned index, int x, int y, bool mapping_1d) {
    const unsigned a0 = kSpriteAttributes[index][0], a1 = kSpriteAttributes[index][1],
                   a2 = kSpriteAttributes[index][2];
    const bool affine = (a0 & 0x100) != 0, double_size = (a0 & 0x200) != 0;
    if (!affine && double_size) return std::nullopt;  // disabled
    const unsigned shape = a0 >> 14, size = a1 >> 14;
    const int w = kSpriteSize[shape][size][0], h = kSpriteSize[shape][size][1];
    int top = static_cast<int>(a0 & 0xFF);
    if (top >= 160) top -= 256;
    int left = static_cast<int>(a1 & 0x1FF);
    if (left >= 256) left -= 512;
    const int box_w = affine && double_size ? 2 * w : w, box_h = affine && double_size ? 2 * h : h;
    const int i = x - left, j = y - top;
    if (i < 0 || j < 0 || i >= box_w || j >= box_h) return std::nullopt;

    int tx = 0, ty = 0;
    if (affine) {
        static constexpr unsigned short kUnset[5] = {};
        const unsigned short* m = kUnset;
        for (const auto& group : kSpriteAffine)
            if (group[0] == ((a1 >> 9) & 31)) m = group;
        const int pa = static_cast<s16>(m[1]), pb = static_cast<s16>(m[2]), pc = static_cast<s16>(m[3]),
                  pd = static_cast<s16>(m[4]);
        // The matrix maps screen offsets from the box centre to texture offsets from the
        // sprite centre.
        const int ix = i - box_w / 2, iy = j - box_h / 2;
        tx = ((pa * ix + pb * iy) >> 8) + w / 2;
        ty = ((pc * ix + pd * iy) >> 8) + h / 2;
        if (tx < 0 || ty < 0 || tx >= w || ty >= h) return std::nullopt;
    } else {
        tx = (a1 & 0x1000) != 0 ? w - 1 - i : i;
        ty = (a1 & 0x2000) != 0 ? h - 1 - j : j;
    }

    const bool bpp8 = (a0 & 0x2000) != 0;
    const unsigned tile = a2 & 0x3FF, bank = a2 >> 12;
    const unsigned tile_x = static_cast<unsigned>(tx) / 8, tile_y = static_cast<unsigned>(ty) / 8;
    const unsigned cx = static_cast<unsigned>(tx) % 8, cy = static_cast<unsigned>(ty) % 8;
    // Byte offset of the 8x8 tile holding the texel: in 1D the sprite's tiles follow each
    // other row by row; in 2D tile rows are 32 units of 32 bytes apart.
    const unsigned tile_bytes = bpp8 ? 64 : 32;
    const unsigned tile_at = mapping_1d ? tile * 32 + (tile_y * static_cast<unsigned>(w) / 8 + tile_x) * tile_bytes
                                        : tile * 32 + tile_y * 1024 + tile_x * tile_bytes;
    unsigned colour_index = 0;
    if (bpp8) {
        colour_index = obj_byte(tile_at + cy * 8 + cx);
    } else {
        const unsigned byte = obj_byte(tile_at + cy * 4 + cx / 2);
        const unsigned nibble = cx % 2 == 1 ? byte >> 4 : byte & 15;
        colour_index = nibble == 0 ? 0 : bank * 16 + nibble;
    }
    if (colour_index == 0) return std::nullopt;
    return SpriteHit{sprites_obj_palette(colour_index), (a2 >> 10) & 3};
}

Picture paint_sprites(bool mapping_1d) {
    Picture p;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The nearest layer: lower priority first; at equal priority a sprite is in front
            // of the background and a lower OAM index in front of a higher one.
            unsigned colour = sprites_bg_palette(0);
            unsigned best = 4;
            const unsigned mx = static_cast<unsigned>(x) / 8, my = static_cast<unsigned>(y) / 8;
            if ((mx + my) % 4 == 0) {
                colour = sprites_bg_palette(1 + mx % 7);
                best = SPRITES_BG0CNT & 3;
            }
            for (unsigned k = SPRITES_COUNT; k-- > 0;) {
                if (const auto hit = sprite_pixel(k, x, y, mapping_1d); hit && hit->priority <= best) {
                    colour = hit->colour;
                    best = hit->priority;
                }
            }
            p.put(x, y, colour);
        }
    }
    return p;
}

// ---- the runs

struct ProgramPicture {
    const char* program;
    int frames;
    const char* what;
    std::function<Picture()> paint;
};

const ProgramPicture kPrograms[] = {
    {"ppu_mode3", 120, "mode 3 bitmap through a shifted walk", paint_mode3},
    {"ppu_mode4", 10, "mode 4 before the flip: page 0", [] { return paint_mode4(0); }},
    {"ppu_mode4", 120, "mode 4 after the flip: page 1", [] { return paint_mode4(1); }},
    {"ppu_text", 120, "four scrolled text backgrounds", paint_text},
    {"ppu_sprites", 120, "regular and affine sprites, 1D mapping", [] { return paint_sprites(true); }},
    {"ppu_sprites_2d", 120, "regular and affine sprites, 2D mapping", [] { return paint_sprites(false); }},
};

std::string hex_rgb(const u8* p) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
    return text;
}

TEST(PictureProgramsTest, LatchedFrameEqualsThePaintedPicture) {
    const std::string dir = ::testing::TempDir() + "/ppu_programs_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::vector<std::future<headless::Result>> runs;
    std::vector<std::string> pngs;
    for (std::size_t k = 0; k < std::size(kPrograms); ++k) {
        const ProgramPicture& p = kPrograms[k];
        pngs.push_back(dir + "/" + std::to_string(k) + ".png");
        const std::string args = "--rom '" + testfiles::program_image(p.program).string() + "' --frames " +
                                 std::to_string(p.frames) + " --dump-png '" + pngs.back() + "'";
        runs.push_back(std::async(std::launch::async, [args] { return headless::run(args); }));
    }
    for (std::size_t k = 0; k < std::size(kPrograms); ++k) {
        const ProgramPicture& p = kPrograms[k];
        SCOPED_TRACE(std::string(p.program) + " after " + std::to_string(p.frames) + " frames: " + p.what);
        const headless::Result r = runs[k].get();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string error;
        const std::vector<u8> got = headless::read_rgb_png(pngs[k], kWidth, kHeight, &error);
        ASSERT_FALSE(got.empty()) << error;
        const Picture expected = p.paint();
        const std::vector<u8>& want = expected.bytes();

        int wrong = 0;
        std::string first;
        for (int i = 0; i < kWidth * kHeight; ++i) {
            const u8* g = &got[static_cast<std::size_t>(i) * 3];
            const u8* w = &want[static_cast<std::size_t>(i) * 3];
            if (std::equal(g, g + 3, w)) continue;
            if (wrong++ == 0) {
                std::ostringstream where;
                where << "(" << i % kWidth << ", " << i / kWidth << ") is " << hex_rgb(g) << ", expected " << hex_rgb(w);
                first = where.str();
            }
        }
        EXPECT_EQ(wrong, 0) << "pixels differ; the first at " << first;
        EXPECT_EQ(r.frame_sha1, gba::sha1(want.data(), want.size()).hex());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
