// Probes of the ground and the polygon pass: the map's edge, shared ground lines, the near
// plane, depth ties, see-through texels, back faces, texture choice and roof mapping.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/bytes.h"
#include "pass_probe.h"

namespace scenetest {
namespace {

constexpr u16 kGroundColour = 0x03E0;
constexpr u16 kBackdrop = 0x7C00;

// Camera over world (8, 0): with zoom 1.6 at 240 x 160 one output column is one ground pixel
// and column j shows ground x = j - 115.
void ground_probe(SceneConsole& c) {
    // Colour 0 is what shows outside the map, so it must differ from the ground's colour 5 for the
    // edge probes to mean anything.
    c.bg_colour(0, kBackdrop);
    c.bg_colour(5, kGroundColour);
    flat_ground(c, 16, 16, 5);
    // World units become ground pixels by 0.625, so x 8 is ground x 5. At one ground pixel a
    // column, column 115 shows 5 + (115 - 119.5) = 0.5, which is ground column 0, and column 114
    // shows -0.5, which is column -1.
    c.camera(8.0f, 0.0f, 188.8f, 1.6f);
}

TEST(scene_passes_ground, MapEdgeColumns) {
    SceneConsole c;
    ground_probe(c);
    Canvas canvas(240, 160);
    qelscene::draw_ground(qelscene::memory_of(c.bus()), view_of(c, canvas), canvas.frame.data());
    // Row 130: ground y = 0.625 * 0 + (130 - 119.5) = 10.5, inside the 16-pixel map.
    struct Probe {
        const char* what;
        s32 column;
        u16 colour;
    };
    const Probe probes[] = {
        {"tx = -1", 114, kBackdrop},
        {"tx = 0", 115, kGroundColour},
        {"tx = width - 1", 130, kGroundColour},
        {"tx = width", 131, kBackdrop},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(canvas.at(p.column, 130), rgb_of(p.colour));
    }
    EXPECT_EQ(canvas.at(120, 119 - 1), rgb_of(kBackdrop)) << "ty = -1";
}

TEST(scene_passes_ground, RowsOfOneGroundLineAreEqualInAnyBand) {
    SceneConsole c;
    ground_probe(c);
    // Give every ground line its own colour: tile rows 0-7 of the one tile differ.
    const u32 tiles = load_le<4>(c.bus().ewram + (0x0201'CE68 - 0x0200'0000));
    for (u32 y = 0; y < 8; ++y) {
        c.bg_colour(16 + y, static_cast<u16>(0x0421 * (y + 2)));
        for (u32 x = 0; x < 8; ++x) c.write8(tiles + 8 * y + x, 16 + y);
    }
    c.camera(8.0f, 0.0f, 47.2f, 0.4f);  // four output rows per ground line
    Canvas whole(240, 160);
    const qelscene::Memory memory = qelscene::memory_of(c.bus());
    qelscene::View view = view_of(c, whole);
    qelscene::draw_ground(memory, view, whole.frame.data());
    // Copies the row out, so that two rows can be compared as values.
    const auto row = [](Canvas& k, s32 y) { return std::vector<u32>(&k.at(0, y), &k.at(0, y) + k.width); };
    // Ground y at row i is (i - 119.5) / 4: rows 120-123 share line 0, 124 starts line 1.
    EXPECT_EQ(row(whole, 121), row(whole, 120));
    EXPECT_EQ(row(whole, 123), row(whole, 120));
    EXPECT_NE(row(whole, 124), row(whole, 123));
    // Bands starting inside a group of shared rows draw the same rows.
    for (s32 start : {41, 122, 123}) {
        // The picture is drawn in two bands that meet at `start`. Rows 122 and 123 fall inside the
        // group 120-123, so the lower band begins with a ground line whose first row it does not
        // own; it has to work that row out itself and not rely on the row above.
        Canvas banded(240, 160);
        qelscene::View top = view, bottom = view;
        top.row_end = start;
        bottom.row_begin = start;
        qelscene::draw_ground(memory, top, banded.frame.data());
        qelscene::draw_ground(memory, bottom, banded.frame.data());
        EXPECT_EQ(banded.frame, whole.frame) << "band starting at row " << start;
    }
}

// Every column of a ground row shows the ground column its own position gives, however the
// picture's columns fall into runs: ground columns coloured by x & 7, the map's edges inside
// the picture, zooms from several output columns per ground column to nearly one, and one
// past it (more than one ground column per output column).
TEST(scene_passes_ground, EveryColumnShowsItsGroundColumn) {
    struct ColumnCase {
        const char* what;
        float cam_x;
        float zoom;
        s32 width;
    };
    // The ground step per output column is 0.625 * zoom / s, with s = 270 / 160 = 1.6875. Zoom 0.9
    // gives 0.333, three columns to a ground column; 2.6 gives 0.963; and 3.0 gives 1.111, where
    // some ground columns are passed over.
    const ColumnCase cases[] = {
        {"zoomed in, whole map inside", 20.0f, 0.1f, 1920},
        {"zoomed in, off the left edge", 1.3f, 0.37f, 1917},
        {"about three columns a ground column", 15.77f, 0.9f, 1280},
        {"nearly one column a ground column", 30.01f, 2.6f, 640},
        {"more than one ground column a column", 29.5f, 3.0f, 480},
    };
    for (const ColumnCase& k : cases) {
        SCOPED_TRACE(k.what);
        SceneConsole c;
        c.bg_colour(0, kBackdrop);
        for (u32 x = 0; x < 8; ++x) c.bg_colour(16 + x, static_cast<u16>(0x0C63 * (x + 1)));
        flat_ground(c, 64, 64, 16);
        const u32 tiles = load_le<4>(c.bus().ewram + (0x0201'CE68 - 0x0200'0000));
        // Each tile line runs through indices 16-23, so the colour tells the ground column modulo
        // 8 and a slip of one column changes it.
        for (u32 i = 0; i < 64; ++i) c.write8(tiles + i, 16 + i % 8);
        c.camera(k.cam_x, 48.0f, 118.0f, k.zoom);
        Canvas canvas(k.width, 270);
        const qelscene::View view = view_of(c, canvas);
        qelscene::draw_ground(qelscene::memory_of(c.bus()), view, canvas.frame.data());
        // The renderer's ground column of output column j, in its float steps.
        const float s = static_cast<float>(canvas.height) / 160.0f;
        // These steps stay in float on purpose: near a ground column's boundary, double arithmetic
        // could round to the other side and report a column as wrong when it is not.
        const float step = 0.625f * view.focal / (118.0f * s);
        const float origin_x = 0.625f * view.cam_x;
        const float centre_x = static_cast<float>(canvas.width) * 0.5f - 0.5f;
        // The camera's line is at 120 * 1.6875 - 0.5 = 202 in a picture 270 high. Ground y 30 is
        // well inside the 64-pixel map, so backdrop in this row comes from the left and right
        // edges alone.
        const s32 row = 202;  // the camera's ground line, ground y = 0.625 * 48 = 30
        int wrong = 0;
        for (s32 j = 0; j < canvas.width; ++j) {
            // Floor matters left of the map: -0.5 must become column -1, whereas a plain cast
            // would turn it into column 0 and expect ground there.
            const float gx = std::floor(origin_x + (static_cast<float>(j) - centre_x) * step);
            const s32 tx = static_cast<s32>(gx);
            const u32 expect = tx >= 0 && tx < 64 ? rgb_of(static_cast<u16>(0x0C63 * (tx % 8 + 1))) : rgb_of(kBackdrop);
            // Every wrong column is counted, but only the first three are reported, which keeps a
            // broken row from flooding the log.
            if (canvas.at(j, row) != expect && ++wrong <= 3) ADD_FAILURE() << "column " << j << " ground column " << tx;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(scene_passes_ground, AnyBlockMapShiftIsSafe) {
    SceneConsole c;
    ground_probe(c);
    c.write8(0x0201'CE74, 0xFF);  // taken & 31: rows of 2^31 blocks
    Canvas canvas(240, 160);
    qelscene::draw_ground(qelscene::memory_of(c.bus()), view_of(c, canvas), canvas.frame.data());
    EXPECT_EQ(canvas.at(115, 130), rgb_of(kGroundColour)) << "block row 0 still reads its first block";
}

// --- polygons -----------------------------------------------------------------------------

constexpr u16 kFar = 0x001F;
constexpr u16 kNear = 0x7FE0;

// Camera straight above world (100, 100) at height 118, zoom 1: at 240 x 160 a model unit at
// depth d spans 118 / d pixels around (120, 120).
void polygon_probe(SceneConsole& c) {
    // The general palette comes first, because entries 30 and 31 are then replaced. Expected
    // colours for the other indices are index * 97.
    for (u32 i = 1; i < 256; ++i) c.bg_colour(i, static_cast<u16>(i * 97));
    c.bg_colour(30, kFar);
    c.bg_colour(31, kNear);
    flat_ground(c, 64, 64, 1);
    c.camera(100.0f, 100.0f, 118.0f, 1.0f);
}

// The order of the corners decides which side is the front: the NearPlane cases swap the last two
// to get a back face. The fourth vertex is filler, as count is 3.
FaceSpec triangle(u8 colour, std::array<int, 3> a, std::array<int, 3> b, std::array<int, 3> d) {
    FaceSpec f;
    f.kind = 3;
    f.colour = colour;
    f.count = 3;
    f.v = {{a, b, d, {0, 0, 0}}};
    return f;
}

// Corners and texture coordinates run in the same order, so u grows with x and v with y across the
// face. In these tests kind 4 draws a plain colour, 0x34 uses the 64 x 64 table and 0x14 the 128 x
// 128 one.
FaceSpec square(u8 kind, u8 colour, u8 texture, int half, int z, std::array<u8, 2> uv_max) {
    FaceSpec f;
    f.kind = kind;
    f.colour = colour;
    f.texture = texture;
    f.count = 4;
    f.v = {{{-half, -half, z}, {half, -half, z}, {half, half, z}, {-half, half, z}}};
    f.uv = {{{0, 0}, {uv_max[0], 0}, {uv_max[0], uv_max[1]}, {0, uv_max[1]}}};
    return f;
}

void add_object(SceneConsole& c, const std::vector<FaceSpec>& faces, u8 facing = 0, u32 small = 0, u32 large = 0,
                u8 variant = 0) {
    // The model must exist before the entity and the entity before the instance, since each call
    // takes the previous one's result. The instance stands right under the camera, so its origin
    // is drawn around (120, 120).
    c.add_instance(c.add_entity(c.add_model(faces), small, large), 100.0f, 100.0f, 0.0f, variant, facing);
}

// The depth buffer holds 1 / D and 0 where nothing was drawn, so max_depth belongs to the nearest
// pixel.
struct Drawn {
    Canvas canvas{240, 160};
    int pixels = 0;
    float max_depth = 0;
};

// Runs the polygon pass alone on a fresh canvas. The ground is not drawn, so each pixel counted
// comes from a face. The instances are read from the console's memory first, and that list is what
// the pass draws.
Drawn draw_objects_of(const SceneConsole& c) {
    Drawn d;
    std::vector<qelscene::Instance> list(64);
    const qelscene::Memory memory = qelscene::memory_of(c.bus());
    const int n = qelscene::read_instances(memory, list.data(), 64);
    EXPECT_GE(n, 0);
    qelscene::draw_buildings(memory, view_of(c, d.canvas), list.data(), n, d.canvas.frame.data(), d.canvas.depth.data());
    for (float w : d.canvas.depth) {
        d.pixels += w != 0.0f;
        d.max_depth = std::max(d.max_depth, w);
    }
    return d;
}

TEST(scene_passes_buildings, NearPlane) {
    {
        SCOPED_TRACE("a triangle wholly behind D = 6 draws nothing");
        SceneConsole c;
        polygon_probe(c);
        // The camera is at height 118, so D = 118 - z: z 114 gives D = 4, nearer than the plane at
        // 6.
        add_object(c, {triangle(30, {-20, -20, 114}, {20, -20, 114}, {0, 20, 114})});
        EXPECT_EQ(draw_objects_of(c).pixels, 0);
    }
    {
        SCOPED_TRACE("a triangle crossing D = 6 is cut there");
        SceneConsole c;
        polygon_probe(c);
        // The corners lie at D = 18, 18 and 2. After the cut the nearest remaining point is at D =
        // 6, so the stored depth may reach 1/6; exceeding 1/8 shows that the face was not dropped
        // or cut much too early.
        add_object(c, {triangle(30, {-20, -20, 100}, {20, -20, 100}, {0, 20, 116})});
        const Drawn d = draw_objects_of(c);
        EXPECT_GT(d.pixels, 100);
        EXPECT_LE(d.max_depth, 1.0f / 6.0f + 1e-6f);
        EXPECT_GT(d.max_depth, 1.0f / 8.0f) << "drawn up to the cut";
    }
    {
        SCOPED_TRACE("back faces are culled");
        SceneConsole c;
        polygon_probe(c);
        // At D = 108 the face is far beyond the near plane, so the reversed corner order is the
        // one thing that can hide it.
        add_object(c, {triangle(30, {-20, -20, 10}, {0, 20, 10}, {20, -20, 10})});
        EXPECT_EQ(draw_objects_of(c).pixels, 0);
    }
}

// Both squares lie at D = 118 - 10 = 108 and cover the same pixels. The colour of the first must
// survive, so a later polygon has to be strictly nearer to replace it.
TEST(scene_passes_buildings, EqualDepthKeepsTheFirstPolygon) {
    SceneConsole c;
    polygon_probe(c);
    add_object(c, {square(4, 30, 0, 20, 10, {0, 0})});
    add_object(c, {square(4, 31, 0, 20, 10, {0, 0})});
    const Drawn d = draw_objects_of(c);
    ASSERT_GT(d.pixels, 0);
    Canvas canvas = d.canvas;
    EXPECT_EQ(canvas.at(120, 120), rgb_of(kFar));
    EXPECT_NEAR(canvas.depth_at(120, 120), 1.0f / 108.0f, 1e-8f);
}

u32 solid_texture(SceneConsole& c, u32 size, u8 index) {
    const u32 at = c.rom_alloc(size * size);
    // rom_alloc returns a console address, while the cartridge bytes are indexed from 0, hence the
    // subtraction of the cartridge's base.
    std::fill_n(c.rom().data() + (at - 0x0800'0000), size * size, index);
    return at;
}

TEST(scene_passes_buildings, TexelZeroLeavesColourAndDepth) {
    SceneConsole c;
    polygon_probe(c);
    // Small texture: left half transparent, right half colour 31.
    const u32 tex = c.rom_alloc(64 * 64);
    for (u32 y = 0; y < 64; ++y) {
        for (u32 x = 0; x < 64; ++x) c.write8(tex + 64 * y + x, x < 32 ? 0 : 31);
    }
    c.write32(kCartSmallTextures + 4 * 7, tex);
    // Drawing the near face first is what makes this a depth test: if its texel 0 wrote depth
    // 1/108, the far face at 1/118 would be rejected at column 100 and nothing would show there.
    add_object(c, {square(0x34, 0, 7, 20, 10, {63, 63})});  // near, drawn first
    add_object(c, {square(4, 30, 0, 30, 0, {0, 0})});       // far
    Drawn d = draw_objects_of(c);
    EXPECT_EQ(d.canvas.at(100, 120), rgb_of(kFar)) << "texel 0: the far face shows through";
    EXPECT_NEAR(d.canvas.depth_at(100, 120), 1.0f / 118.0f, 1e-8f);
    EXPECT_EQ(d.canvas.at(140, 120), rgb_of(kNear));
    EXPECT_NEAR(d.canvas.depth_at(140, 120), 1.0f / 108.0f, 1e-8f);
}

struct TextureCase {
    const char* what;
    bool large;
    u8 facing;
    u8 variant;
    u32 entity_own;     // texture colour in the entity's entry for the variant (0 = unset)
    u32 entity_first;   // colour in the entity's fallback entry (record 1 / entry 0)
    bool entity_table;  // whether the entity has a table at all
    u64 rom_size;       // 0 = whole cartridge
    u32 expect;         // colour drawn at the centre, 0 = nothing drawn
};

// Small entries are 4 bytes and large records 24, so the cartridge ends exactly where entry 2, the
// one the faces use, would begin.
constexpr u64 kShortOfSmall = 0xEB'F5F4 + 4 * 2;  // ends before small entry 2
constexpr u64 kShortOfLarge = 0xEB'EB2C + 24 * 2;  // ends before large record 2

// The rows spell out the search order: the entity's entry for the variant without bit 7 (0x83
// reads entry 3), then the entity's fallback entry, then the cartridge table. For large textures
// the cartridge record offers two words, and the second is taken for an odd facing unless bit 7 is
// set. With no source left the face is skipped.
constexpr TextureCase kTextures[] = {
    {"large, cartridge word 0", true, 0x00, 0, 0, 0, false, 0, 40},
    {"large, odd facing takes word 1", true, 0x01, 0, 0, 0, false, 0, 41},
    {"large, odd facing with bit 7 takes word 0", true, 0x81, 0, 0, 0, false, 0, 40},
    {"large, the entity's record for the variant", true, 0x00, 3, 43, 44, true, 0, 43},
    {"large, variant bit 7 is not part of it", true, 0x00, 0x83, 43, 44, true, 0, 43},
    {"large, unset variant falls back to record 1", true, 0x00, 3, 0, 44, true, 0, 44},
    {"large, nothing set in the entity: cartridge", true, 0x01, 3, 0, 0, true, 0, 41},
    {"small, cartridge entry", false, 0x00, 0, 0, 0, false, 0, 42},
    {"small, the entity's entry for the variant", false, 0x00, 3, 45, 46, true, 0, 45},
    {"small, unset variant falls back to entry 0", false, 0x00, 3, 0, 46, true, 0, 46},
    {"small, short cartridge and no entity table: skipped", false, 0x00, 0, 0, 0, false, kShortOfSmall, 0},
    {"small, short cartridge, entity table set", false, 0x00, 3, 45, 0, true, kShortOfSmall, 45},
    {"large, short cartridge and no entity table: skipped", true, 0x00, 0, 0, 0, false, kShortOfLarge, 0},
    {"large, short cartridge, empty entity table: skipped", true, 0x00, 3, 0, 0, true, kShortOfLarge, 0},
};

TEST(scene_passes_buildings, TextureChoice) {
    for (const TextureCase& t : kTextures) {
        SCOPED_TRACE(t.what);
        SceneConsole c;
        polygon_probe(c);
        const u32 size = t.large ? 128 : 64;
        // Each candidate source gets a solid texture of its own index, so the colour at the centre
        // names the source that was chosen.
        c.write32(kCartLargeTextures + 24 * 2, solid_texture(c, 128, 40));
        c.write32(kCartLargeTextures + 24 * 2 + 4, solid_texture(c, 128, 41));
        c.write32(kCartSmallTextures + 4 * 2, solid_texture(c, 64, 42));
        u32 large = 0, small = 0;
        if (t.entity_table) {
            large = c.alloc(24 * 8);
            small = c.alloc(4 * 8);
            if (t.large) {
                if (t.entity_own != 0) c.write32(large + 24 * 3, solid_texture(c, size, static_cast<u8>(t.entity_own)));
                if (t.entity_first != 0) c.write32(large + 24, solid_texture(c, size, static_cast<u8>(t.entity_first)));
            } else {
                if (t.entity_own != 0) c.write32(small + 4 * 3, solid_texture(c, size, static_cast<u8>(t.entity_own)));
                if (t.entity_first != 0) c.write32(small, solid_texture(c, size, static_cast<u8>(t.entity_first)));
            }
        }
        // The cartridge is shortened last, because the table words for entry 2 lie beyond the new
        // end and have to be written while it still reaches them.
        if (t.rom_size != 0) c.set_rom_size(t.rom_size);
        add_object(c, {square(t.large ? 0x14 : 0x34, 0, 2, 20, 10, {63, 63})}, t.facing, small, large, t.variant);
        Drawn d = draw_objects_of(c);
        if (t.expect == 0) {
            EXPECT_EQ(d.pixels, 0);
        } else {
            EXPECT_EQ(d.canvas.at(120, 120), rgb_of(static_cast<u16>(t.expect * 97)));
        }
    }
}

TEST(scene_passes_buildings, TextureMustResolveWhole) {
    SceneConsole c;
    polygon_probe(c);
    c.set_rom_size(0xEC'0000);
    // The table entry itself is inside the cartridge; the texture needs 4096 bytes but has 4095
    // before the end. The face must be skipped even though a single missing texel is all that is
    // wrong.
    c.write32(kCartSmallTextures + 4 * 2, 0x08EC'0000 - 4095);  // one byte short of 64 x 64
    add_object(c, {square(0x34, 0, 2, 20, 10, {63, 63})});
    EXPECT_EQ(draw_objects_of(c).pixels, 0);
}

TEST(scene_passes_buildings, RoofMappingSpansTheTextureOverTheFace) {
    // Texture quadrants: top-left 50, top-right 52, bottom-left 51, bottom-right 53.
    const auto setup = [](SceneConsole& c, u8 facing) {
        polygon_probe(c);
        const u32 tex = c.rom_alloc(128 * 128);
        for (u32 v = 0; v < 128; ++v) {
            for (u32 u = 0; u < 128; ++u) c.write8(tex + 128 * v + u, 50 + (v >= 64 ? 1 : 0) + (u >= 64 ? 2 : 0));
        }
        c.write32(kCartLargeTextures + 24 * 2, tex);
        add_object(c, {square(0x14, 0, 2, 20, 10, {0, 0})}, facing);  // texture coordinates all 0
    };
    {
        SCOPED_TRACE("facing bit 7: mapped from the face's extents");
        SceneConsole c;
        setup(c, 0x80);
        Drawn d = draw_objects_of(c);
        // Column 105 is at model x (105.5 - 120) * 108 / 118 = -13.3, about a sixth of the way
        // across the face, and column 135 at 14.2, well past the middle. The four probes therefore
        // fall into four different quadrants.
        EXPECT_EQ(d.canvas.at(105, 105), rgb_of(50 * 97));
        EXPECT_EQ(d.canvas.at(135, 105), rgb_of(52 * 97));
        EXPECT_EQ(d.canvas.at(105, 135), rgb_of(51 * 97));
        EXPECT_EQ(d.canvas.at(135, 135), rgb_of(53 * 97));
    }
    {
        SCOPED_TRACE("without it: the face's own coordinates (one texel)");
        SceneConsole c;
        setup(c, 0x00);
        Drawn d = draw_objects_of(c);
        for (s32 x : {105, 135}) {
            // With all coordinates (0, 0) the whole face shows one texel, and it comes from the
            // bottom-left quadrant: a v of 0 reads the lower part of the stored texture here,
            // unlike the mapping from the extents.
            for (s32 y : {105, 135}) EXPECT_EQ(d.canvas.at(x, y), rgb_of(51 * 97));
        }
    }
}

}  // namespace
}  // namespace scenetest
