// The drawing core of the high-resolution frame: incremental decodes, samples at the edges
// and with the bilinear filter, sub-pixel positions, the composition rule and the checks of
// a recorded frame's replay.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/ppu_high_resolution.h"
#include "ppu_scene.h"

namespace {

using namespace ppu_test;
using Frame = gba::GbaHighResolutionFrame;

// BG2: 128 x 128, 8bpp tiles at character base 0, map at screen base 16 (0x8000).
constexpr u16 kBg2cnt = 16 << 8;
constexpr u32 kMap = 0x8000;

// An 8bpp tile is 64 bytes, one palette index per texel.
void fill_tile(Scene& s, unsigned tile, u8 index) {
    for (unsigned i = 0; i < 64; ++i) s.vram[tile * 64 + i] = index;
}

void texel(Scene& s, unsigned tile, unsigned x, unsigned y, u8 index) {
    s.vram[tile * 64 + y * 8 + x] = index;
}

// A frame whose BG2 is active on line 0 with the scene's memories, decoded.
void prepare(Frame& f, const Scene& s, u16 bgcnt) {
    // Slot 0 of the layer state and of the surfaces is BG2. It is reset first so that nothing from
    // an earlier call affects the decode.
    f.current_layer[0] = {};
    f.current_layer[0].active = 1;
    f.current_layer[0].bgcnt = bgcnt;
    f.current_layer[0].line = 0;
    // The frame is given pointers into the scene, so the scene must stay alive, and later edits to
    // its memories are visible to the next prepare.
    f.line_vram = s.vram.data();
    f.line_palette = s.palette.data();
    f.prepare_surfaces_palette();
}

// Bounds-checked, so a surface that was not decoded, or is too small, throws instead of reading
// stray memory.
u8 decoded(const Frame& f, unsigned x, unsigned y) {
    return f.surfaces[0].pixels.at(y * f.surfaces[0].size + x);
}

TEST(GbaHighResolutionResample, DecodesOnlyWhatChanged) {
    Scene s;
    fill_tile(s, 1, 1);
    fill_tile(s, 2, 2);
    // A 128 x 128 map has 16 x 16 one-byte cells. Cell 17 is column 1 of row 1, which covers
    // texels (8, 8) to (15, 15).
    for (unsigned i = 0; i < 256; ++i) s.vram[kMap + i] = 1;
    s.vram[kMap + 0] = 2;
    s.vram[kMap + 17] = 2;
    Frame f(2);
    prepare(f, s, kBg2cnt);
    EXPECT_EQ(decoded(f, 0, 0), 2);
    EXPECT_EQ(decoded(f, 8, 0), 1);
    EXPECT_EQ(decoded(f, 15, 15), 2);
    // Publishing twice without a change must return the same image, so pointer equality shows
    // below whether a decode changed anything.
    const auto first = f.surfaces[0].publish();
    EXPECT_EQ(f.surfaces[0].publish(), first);

    // The wrap bit is not part of the decode.
    prepare(f, s, kBg2cnt | 0x2000);
    EXPECT_EQ(f.surfaces[0].publish(), first);

    // A changed tile re-decodes exactly the cells that show it: a cell of another tile keeps
    // what it holds (here a planted marker).
    fill_tile(s, 2, 5);
    // Texel (8, 0) is the first of cell 1, which shows tile 1 and so is not affected by the change
    // to tile 2.
    f.surfaces[0].pixels[8] = 9;
    prepare(f, s, kBg2cnt);
    EXPECT_EQ(decoded(f, 0, 0), 5);
    EXPECT_EQ(decoded(f, 15, 15), 5);
    EXPECT_EQ(decoded(f, 8, 0), 9);
    EXPECT_NE(f.surfaces[0].publish(), first);
    EXPECT_EQ(first->pixels[0], 2) << "a published image never changes";

    // A new screen base re-decodes every cell.
    for (unsigned i = 0; i < 256; ++i) s.vram[0xA000 + i] = s.vram[kMap + i];
    // Screen base 20 is 0xA000, where the map was just copied unchanged. The cell contents are
    // equal, so only the new base can cause the marker 9 to be replaced by 1.
    prepare(f, s, 20 << 8);
    EXPECT_EQ(decoded(f, 8, 0), 1);
}

TEST(GbaHighResolutionResample, SamplesAtTheEdgesAndFiltered) {
    Scene s;
    s.bg_colour(3, bgr(3, 0, 0));
    s.bg_colour(4, bgr(4, 0, 0));
    s.bg_colour(6, bgr(31, 0, 0));
    s.bg_colour(7, bgr(0, 0, 0) | 0x8000);  // an opaque colour whose green low bit is set
    // Map cell 0 shows tile 1, cell 15 (texels 120-127 of row 0) tile 2, the rest tile 0.
    s.vram[kMap + 0] = 1;
    s.vram[kMap + 15] = 2;
    texel(s, 1, 0, 0, 4);
    texel(s, 1, 5, 0, 4);  // its right neighbour (6, 0) is transparent
    texel(s, 1, 5, 1, 4);
    // Both rows carry the same pair, so the row below, which the filter may also read, cannot
    // alter the expected mix.
    for (unsigned y = 0; y < 2; ++y) {
        texel(s, 1, 2, y, 6);
        texel(s, 1, 3, y, 7);
    }
    texel(s, 2, 7, 0, 3);  // texel (127, 0)
    texel(s, 2, 7, 1, 3);

    // u and v are in 1/256 texel, and a colour of -1 means transparent.
    struct Case {
        const char* what;
        u16 bgcnt;
        s64 u, v;
        bool filter;
        int colour;
    };
    // The filtered values follow (31 * (256 - fx) * 256 + 32768) >> 16: fx = 128 gives 16 and fx =
    // 64 gives 23. Where the right neighbour is transparent or past the edge, the texel's own
    // colour is expected unmixed rather than darkened.
    const Case cases[] = {
        {"u = -1 without wrap", kBg2cnt, -1, 0, false, -1},
        {"u = -1 with wrap reads column 127", kBg2cnt | 0x2000, -1, 0, false, bgr(3, 0, 0)},
        {"v beyond the bottom", kBg2cnt, 0, 128 * 256, false, -1},
        {"index 0 is transparent", kBg2cnt, 1 * 256, 0, false, -1},
        {"filtered: right neighbour beyond the edge", kBg2cnt, 127 * 256 + 128, 0, true, bgr(3, 0, 0)},
        {"filtered: transparent neighbour", kBg2cnt, 5 * 256 + 128, 0, true, bgr(4, 0, 0)},
        {"filtered: half way between red 31 and 0", kBg2cnt, 2 * 256 + 128, 0, true, bgr(16, 0, 0)},
        {"filtered: a quarter of the way", kBg2cnt, 2 * 256 + 64, 0, true, bgr(23, 0, 0)},
    };
    for (const Case& c : cases) {
        // A new frame for each case keeps decoded surfaces from carrying over.
        Frame f(2);
        prepare(f, s, c.bgcnt);
        EXPECT_EQ(f.sample(0, c.u, c.v, c.filter), c.colour) << c.what;
    }
}

// Scale 3 with PA = 0x100: the sub-columns of screen column 0 sample at x, x + 85 and x + 170,
// which the bilinear weights between a red and a black texel show.
TEST(GbaHighResolutionResample, SubColumnsSampleAtTheirOwnPositions) {
    Scene s;
    s.dispcnt = kMode1 | kBg2;
    s.reg(ppu_test::kBgcnt + 4, kBg2cnt);
    // PA and PD are 1.0 while PB, PC and the reference point stay zero, so screen column 0 starts
    // exactly at texel 0.
    s.reg(0x20, 0x100);
    s.reg(0x26, 0x100);
    s.bg_colour(6, bgr(31, 0, 0));
    s.bg_colour(7, bgr(0, 0, 1));
    s.vram[kMap] = 1;
    for (unsigned y = 0; y < 8; ++y) {
        texel(s, 1, 0, y, 6);
        texel(s, 1, 1, y, 7);
    }
    Frame f(3);
    f.configure(240, 160);
    // The size has to be configured before the line is recorded, and resolve draws what was
    // recorded, so the test stops here if the line is refused.
    ASSERT_TRUE(f.begin_line(0, 0, 0, s.dispcnt, s.memory(),
                             [](int, int) { return true; }, true));
    f.resolve();
    // (31 x (256 - fx) x 256 + 32768) >> 16 for fx = 0, 85, 170.
    const unsigned red[3] = {31, 21, 10};
    for (unsigned j = 0; j < 3; ++j) {
        // Only red is compared, because the second texel also mixes in a little blue.
        EXPECT_EQ(f.rgb[j * 3], shown(bgr(red[j], 0, 0)).r) << "sub-column " << j;
    }
    // One console line was recorded, and it is expected to count once although the scale is 3.
    EXPECT_EQ(f.rows_written, 1u);
}

TEST(GbaHighResolutionResample, CompositionRule) {
    using Pixel = Frame::Pixel;
    // write_color receives the top and second pixels already ranked, so both can have the same
    // key.
    const auto pixel = [](u16 colour, u8 layer, bool t1, bool t2) {
        Pixel p;
        p.color = colour;
        p.key = 0;
        p.layer = layer;
        p.t1 = t1 ? 1 : 0;
        p.t2 = t2 ? 1 : 0;
        p.valid = 1;
        return p;
    };
    const u16 white = bgr(31, 31, 31);
    const u16 red20 = bgr(20, 0, 0);
    const u16 red10 = bgr(10, 0, 0);
    struct Case {
        const char* what;
        u16 bldcnt, bldalpha;
        u32 evy;
        Pixel top, second;
        u16 want;
    };
    // The bldcnt values set only the effect mode; the targets come from the t1 and t2 flags.
    // Weights of 8 give (8 * 20 + 8 * 10 + 8) / 16 = 15. The two object cases use evy 16, which
    // would give full red or black if the brightness effect won over blending.
    const Case cases[] = {
        {"alpha blend of two backgrounds", 0x40, 0x0808, 0, pixel(red20, 0, true, false), pixel(red10, 1, false, true),
         bgr(15, 0, 0)},
        {"an object over an object never blends", 0x40, 0x0808, 0, pixel(red20, 4, true, true),
         pixel(red10, 4, true, true), red20},
        {"an object blends over a second target in brighten mode", 0x80, 0x0808, 16, pixel(red20, 4, true, false),
         pixel(red10, 1, false, true), bgr(15, 0, 0)},
        {"an object blends over a second target in darken mode", 0xC0, 0x0808, 16, pixel(red20, 4, true, false),
         pixel(red10, 1, false, true), bgr(15, 0, 0)},
        {"brightening white by 16 stays white", 0x80, 0, 16, pixel(white, 0, true, false), Pixel{}, white},
        {"darkening 31 by 16 gives 0", 0xC0, 0, 16, pixel(bgr(31, 0, 0), 0, true, false), Pixel{}, 0},
        {"darkening 31 by 8 gives 16", 0xC0, 0, 8, pixel(bgr(31, 0, 0), 0, true, false), Pixel{}, bgr(16, 0, 0)},
        {"no first target, no effect", 0xC0, 0, 8, pixel(red20, 0, false, false), Pixel{}, red20},
        {"coefficients above 16 count as 16", 0x40, 0x1F1F, 0, pixel(red20, 0, true, false),
         pixel(red10, 1, false, true), bgr(30, 0, 0)},
    };
    for (const Case& c : cases) {
        Frame f(2);
        f.bldcnt = c.bldcnt;
        f.bldalpha = c.bldalpha;
        f.evy = c.evy;
        u8 out[3];
        f.write_color(out, c.top, c.second);
        const Rgb want = shown(c.want);
        EXPECT_EQ((Rgb{out[0], out[1], out[2]}), want) << c.what;
    }
}

// The smallest frame that replay accepts at scale 2: 160 rows of kind 2, each with 240 RGB
// triples. The tests below damage one property of it at a time.
Frame::DrawFrame upscaled_frame() {
    Frame::DrawFrame frame;
    frame.width = 240;
    frame.height = 160;
    frame.scale = 2;
    frame.rows.resize(160);
    for (Frame::DrawRow& row : frame.rows) {
        row.kind = 2;
        row.native_rgb.assign(240 * 3, 0x20);
    }
    return frame;
}

TEST(GbaHighResolutionResample, ReplayRefusesBadFrames) {
    // Turns the outcome into text so that refusals can be told apart by reason. An exception of
    // another type is not caught and fails the test.
    const auto message = [](const Frame::DrawFrame& frame) -> std::string {
        try {
            Frame::render_jobs(frame);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    Frame::DrawFrame frame = upscaled_frame();
    EXPECT_EQ(message(frame), "accepted");
    // Both dimensions are doubled and a pixel takes three bytes.
    EXPECT_EQ(Frame::render_jobs(frame).size(), std::size_t{480} * 320 * 3);

    Frame::DrawFrame unrecorded = upscaled_frame();
    unrecorded.rows[5] = {};
    EXPECT_EQ(message(unrecorded), "incomplete HD draw row");

    Frame::DrawFrame short_rows = upscaled_frame();
    short_rows.rows.pop_back();
    EXPECT_EQ(message(short_rows), "invalid HD draw frame");

    Frame::DrawFrame narrow = upscaled_frame();
    // Dropping a single byte, 719 instead of 720, is enough to be refused.
    narrow.rows[7].native_rgb.pop_back();
    EXPECT_EQ(message(narrow), "invalid HD upscale row");

    Frame::DrawFrame job = upscaled_frame();
    // This is a reference into job, so the edits below accumulate and each check sees the frame as
    // it stands by then.
    Frame::DrawRow& row = job.rows[9];
    row = {};
    row.kind = 1;
    // A kind 1 row needs these four arrays at full width. With no active layer it is accepted
    // without any surface.
    row.top_pixels.resize(240);
    row.second_pixels.resize(240);
    row.window_control.resize(240);
    row.blank_columns.resize(240);
    EXPECT_EQ(message(job), "accepted");
    // An active layer needs an indexed image to sample, and none is attached yet.
    row.layers[0].active = 1;
    EXPECT_EQ(message(job), "invalid HD indexed surface");
    auto image = std::make_shared<Frame::IndexedSurface>();
    // A bgcnt of 0 means a 128 x 128 background, so this image matches it.
    image->size = 128;
    image->pixels.resize(128 * 128);
    row.surfaces[0] = image;
    EXPECT_EQ(message(job), "accepted");
    row.layers[0].bgcnt = 0x4000;  // 256 x 256: the image does not fit
    EXPECT_EQ(message(job), "invalid HD indexed surface");
}

}  // namespace
