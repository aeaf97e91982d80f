// The three fixture scenes: a street with flat-coloured blocks, textured roofs, and the busy
// scene of the benchmark (256 buildings, all 128 sprites, the status layer and a fade).

#include <cmath>
#include <random>

#include "scene_builder.h"

namespace scenetest {

namespace {

// Background palette: 0 backdrop, 1-15 ground, 16-47 flat building colours, 48-127 texture
// colours, bank 12 (192-207) the status layer.
void city_palette(SceneConsole& c) {
    // Colours are 15-bit words with red in bits 0-4, green in 5-9 and blue in 10-14, so each
    // component computed below has to stay under 32.
    c.bg_colour(0, 0x2884);
    const u16 ground[15] = {0x1A66, 0x1E88, 0x2108, 0x294A, 0x35AD, 0x4631, 0x7FFF, 0x03FF, 0x5294,
                            0x1D47, 0x3DEF, 0x0D43, 0x6B5A, 0x4E73, 0x2D6B};
    for (u32 i = 0; i < 15; ++i) c.bg_colour(1 + i, ground[i]);
    for (u32 i = 0; i < 32; ++i) {
        // The moduli keep red in 8-27, green in 6-23 and blue in 6-27, so no component spills into
        // its neighbour. For i = 3 they are 9, 21 and 21.
        const u32 r = 8 + (i * 7) % 20, g = 6 + (i * 11) % 18, b = 6 + (i * 5) % 22;
        c.bg_colour(16 + i, static_cast<u16>(r | g << 5 | b << 10));
    }
    // Eight texture families of ten shades each.
    const u32 hue[8][3] = {{28, 12, 8}, {20, 20, 22}, {26, 22, 14}, {12, 16, 26},
                           {22, 10, 18}, {14, 22, 12}, {30, 26, 20}, {18, 14, 10}};
    for (u32 i = 0; i < 80; ++i) {
        const u32* h = hue[i / 10];
        // Shade k runs from 4 to 13 and scales the family's hue by k/13, so the tenth shade is the
        // full hue. The first shade of family 0 is 28*4/13 = 8, 12*4/13 = 3, 8*4/13 = 2.
        const u32 k = 4 + i % 10;
        c.bg_colour(48 + i, static_cast<u16>(h[0] * k / 13 | (h[1] * k / 13) << 5 | (h[2] * k / 13) << 10));
    }
    const u16 status[16] = {0, 0x7FFF, 0x001F, 0x03E0, 0x7C00, 0x03FF, 0x7FE0, 0x4210,
                            0x0010, 0x0200, 0x4000, 0x2108, 0x56B5, 0x001A, 0x0340, 0x6800};
    for (u32 i = 0; i < 16; ++i) c.bg_colour(192 + i, status[i]);
    // Each component repeats after 32 entries, so sprite banks two apart hold the same colours.
    for (u32 i = 0; i < 256; ++i) {
        const u32 r = (i * 13) % 32, g = (i * 7 + 9) % 32, b = (i * 3 + 17) % 32;
        c.sprite_colour(i, static_cast<u16>(r | g << 5 | b << 10));
    }
}

// Ground tiles: 0 grass, 1 asphalt, 2 lane mark, 3 pavement, 4 crossing, 5 park, 6 water.
void city_ground(SceneConsole& c, s32 width, s32 height) {
    // The loops below write through the addresses in g: 7 tiles of 64 bytes, 5 blocks of 50 bytes
    // and 24 map rows of 32 cells. New tiles, blocks or rows need the loops and this call changed
    // together.
    const SceneConsole::Ground g = c.ground(width, height, 5, 24, 5, 7);
    for (u32 t = 0; t < 7; ++t) {
        for (u32 y = 0; y < 8; ++y) {
            for (u32 x = 0; x < 8; ++x) {
                u32 v = 0;
                switch (t) {
                    case 0: v = ((x * 3 + y * 5) % 7 == 0) ? 2 : 1; break;
                    case 1: v = ((x + 2 * y) % 9 == 0) ? 4 : 3; break;
                    // The lane dash covers 5 of 8 texels along x, so it only reads as a dash on an
                    // east-west road; block 2 below uses plain asphalt instead.
                    case 2: v = (y == 3 || y == 4) && x < 5 ? 7 : 3; break;
                    case 3: v = (x == 0 || y == 0) ? 6 : 5; break;
                    case 4: v = x < 4 ? 7 : 3; break;
                    case 5: v = ((x ^ y) & 2) != 0 ? 10 : 12; break;
                    default: v = ((x + y) & 3) == 0 ? 8 : 9; break;
                }
                // One byte per texel, holding a palette index directly; the values 1 to 12 stay
                // inside the ground colours.
                c.write8(g.tiles + 64 * t + 8 * y + x, v);
            }
        }
    }
    // Blocks: 0 grass, 1 road east-west, 2 road north-south, 3 crossing, 4 park with water.
    for (u32 b = 0; b < 5; ++b) {
        for (u32 r = 0; r < 5; ++r) {
            for (u32 col = 0; col < 5; ++col) {
                u32 tile = 0;
                switch (b) {
                    case 0: tile = (r == 0 || col == 0) ? 3 : 0; break;
                    case 1: tile = r == 0 || r == 4 ? 3 : r == 2 ? 2 : 1; break;
                    case 2: tile = col == 0 || col == 4 ? 3 : 1; break;
                    case 3: tile = (r == 0 || r == 4) && (col == 0 || col == 4) ? 3 : r == 1 ? 4 : 1; break;
                    default: tile = (r >= 1 && r <= 3 && col >= 1 && col <= 3) ? 6 : 5; break;
                }
                // A block is 5 x 5 halfword tile numbers stored row by row, hence 50 bytes. Row 2,
                // column 1 of block 3 is at 150 + 2 * 11 = 172.
                c.write16(g.block_table + 50 * b + 2 * (col + 5 * r), tile);
            }
        }
    }
    for (u32 r = 0; r < 24; ++r) {
        for (u32 col = 0; col < 32; ++col) {
            // Every third row is an east-west road and every fourth column a north-south one; the
            // crossing has to be tested first because it satisfies both.
            const bool ew = r % 3 == 0, ns = col % 4 == 0;
            // Row 3, column 5 is only on an east-west road and gives 1. Off the roads, row 1,
            // column 1 gives 10 % 5 = 0 and becomes a park, while row 1, column 2 gives 13 % 5 = 3
            // and stays grass.
            const u32 block = ew && ns ? 3 : ew ? 1 : ns ? 2 : (r * 7 + col * 3) % 5 == 0 ? 4 : 0;
            c.write16(g.block_map + 2 * ((r << 5) + col), block);
        }
    }
}

// Texture corners are handed out in vertex order, so callers must start with the edge that is to
// lie along v = 0. For the walls in box() that is the ground edge, and v grows upwards.
FaceSpec quad(u8 kind, u8 colour, u8 texture, std::array<std::array<int, 3>, 4> v, u8 u_max, u8 v_max) {
    FaceSpec f;
    f.kind = kind;
    f.colour = colour;
    f.texture = texture;
    f.count = 4;
    f.v = v;
    f.uv = {{{0, 0}, {u_max, 0}, {u_max, v_max}, {0, v_max}}};
    return f;
}

// A box of half-sizes hx, hy and height h, walls wound outwards. wall_kind 4 = flat, 0x34 =
// small-textured; roof_kind 4 = flat, 0x14 = large-textured.
std::vector<FaceSpec> box(int hx, int hy, int h, u8 wall_kind, u8 wall, u8 roof_kind, u8 roof) {
    // Flat faces carry texture 0. Textured faces use one number twice: as the texture, shared by
    // all four walls, and as the base of the colour field.
    const u8 wt = wall_kind == 4 ? 0 : wall;
    const u8 rt = roof_kind == 4 ? 0 : roof;
    // The largest texel coordinate is size - 1: 63 fits the 64-texel wall textures, and the roof
    // below uses 127 for the 128-texel ones.
    const u8 texel_top = wall_kind == 4 ? 0 : 63;
    std::vector<FaceSpec> faces;
    // The roof turns from +x to +y, so the cross product of its first two edges points up. There
    // is no floor face.
    faces.push_back(quad(roof_kind, roof, rt, {{{-hx, -hy, h}, {hx, -hy, h}, {hx, hy, h}, {-hx, hy, h}}}, 127, 127));
    // Vertex order sets the facing. With hx 20, hy 14 and h 30 the first edges are (0, 28, 0) and
    // (0, 0, 30), whose cross product (840, 0, 0) points out along +x. The other walls follow the
    // same rule.
    faces.push_back(quad(wall_kind, wall, wt, {{{hx, -hy, 0}, {hx, hy, 0}, {hx, hy, h}, {hx, -hy, h}}}, 63, texel_top));
    // The walls take the colours wall to wall + 3, so a flat box needs four palette entries in a
    // row. The street's last block starts at 44 and ends exactly on 47, the last flat building
    // colour.
    faces.push_back(quad(wall_kind, static_cast<u8>(wall + 1), wt, {{{-hx, hy, 0}, {-hx, -hy, 0}, {-hx, -hy, h}, {-hx, hy, h}}}, 63, texel_top));
    faces.push_back(quad(wall_kind, static_cast<u8>(wall + 2), wt, {{{hx, hy, 0}, {-hx, hy, 0}, {-hx, hy, h}, {hx, hy, h}}}, 63, texel_top));
    faces.push_back(quad(wall_kind, static_cast<u8>(wall + 3), wt, {{{-hx, -hy, 0}, {hx, -hy, 0}, {hx, -hy, h}, {-hx, -hy, h}}}, 63, texel_top));
    return faces;
}

// A texture of size x size texels in the cartridge: bricks or tiles with see-through windows.
u32 texture(SceneConsole& c, u32 size, u32 style) {
    const u32 at = c.rom_alloc(size * size);
    // Styles wrap round the eight families, so style 21 uses family 5 and its shades start at
    // palette entry 98.
    const u32 family = 48 + 10 * (style % 8);
    for (u32 y = 0; y < size; ++y) {
        for (u32 x = 0; x < size; ++x) {
            // Bricks in courses of four texels, offset every other course, with mortar lines.
            const u32 course = y / 4;
            // Odd courses are shifted by half a brick: the upright joint falls at x = 7 in course
            // 0 and at x = 3 in course 1.
            const bool mortar = y % 4 == 3 || (x + (course % 2) * 4) % 8 == 7;
            u32 v = mortar ? family + 9 : family + 3 + (course + (x + (course % 2) * 4) / 8) % 4;
            // Large textures replace every other 16 x 16 square with a fine two-shade check, which
            // makes a shifted or mirrored roof visible. This overrides bricks and mortar alike.
            if (size == 128 && ((x / 16 + y / 16) % 2 == 0)) v = family + 1 + (x + y) % 2;
            const bool window = size == 64 && (x % 16) >= 5 && (x % 16) < 11 && (y % 16) >= 4 && (y % 16) < 10;
            // Each 16 x 16 cell of a small texture has a 6 x 6 window. Odd styles write texel 0
            // there for the see-through case; even styles use the family's darkest shade, which is
            // opaque. It must come after the brick colour, which it replaces.
            if (window) v = style % 2 == 1 ? 0 : family;
            c.write8(at + y * size + x, v);
        }
    }
    return at;
}

// Cartridge texture tables: large records of two words (the second for odd facings), small
// entries of one word.
void texture_tables(SceneConsole& c, u32 numbers) {
    // Every call to texture() also reserves cartridge space, and the tables receive the addresses
    // it returns.
    for (u32 n = 0; n < numbers; ++n) {
        c.write32(kCartLargeTextures + 24 * n, texture(c, 128, 2 * n));
        // Adding 5 makes the style odd, so the two words of a record differ in family. With four
        // numbers the first words use families 0, 2, 4 and 6 and the second ones 5, 7, 1 and 3,
        // covering all eight.
        c.write32(kCartLargeTextures + 24 * n + 4, texture(c, 128, 2 * n + 5));
        c.write32(kCartSmallTextures + 4 * n, texture(c, 64, n));
    }
}

// Sprite graphics: a ringed disc for every shape and size, 16 colours, one-dimensional
// mapping; returns the first tile of each (index shape * 4 + size).
std::array<u16, 12> sprite_graphics(SceneConsole& c) {
    static constexpr int kWH[12][2] = {{8, 8},  {16, 16}, {32, 32}, {64, 64}, {16, 8},  {32, 8},
                                       {32, 16}, {64, 32}, {8, 16},  {8, 32},  {16, 32}, {32, 64}};
    std::array<u16, 12> first{};
    // Numbering starts at 1 and leaves tile 0 undrawn. The twelve pictures take 177 tiles, so the
    // last one ends at tile 177.
    u32 tile = 1;
    // Sprite tiles start at 0x10000 in video memory, at 32 bytes per 16-colour tile.
    u8* vram = c.bus().vram + 0x10000;
    for (int k = 0; k < 12; ++k) {
        const int w = kWH[k][0], h = kWH[k][1];
        first[static_cast<size_t>(k)] = static_cast<u16>(tile);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Pixel centres are mapped to -1..1, which keeps the disc symmetric: at width 8
                // the outermost columns land on -0.875 and 0.875. Oblong shapes get an ellipse.
                const float nx = (static_cast<float>(x) + 0.5f) / static_cast<float>(w) * 2 - 1;
                const float ny = (static_cast<float>(y) + 0.5f) / static_cast<float>(h) * 2 - 1;
                const float r = nx * nx + ny * ny;
                // r is the squared distance from the centre. The result is a rim of colour 1, a
                // thin ring in colours 2 to 4 and a centre of colour 6, with transparent 0 between
                // and outside them.
                const u32 v = r > 1.0f ? 0 : r > 0.6f ? 1 : r > 0.45f ? 2 + static_cast<u32>(x / 4 % 3) : r < 0.08f ? 6 : 0;
                // In one-dimensional mapping the tiles of a sprite follow each other row by row at
                // the sprite's own width. Pixel (17, 9) of the 32 x 16 picture is in tile 1 * 4 +
                // 2 = 6 from its first.
                const u32 t = tile + static_cast<u32>((y / 8) * (w / 8) + x / 8);
                u8& byte = vram[t * 32 + static_cast<u32>(y % 8) * 4 + static_cast<u32>(x % 8) / 2];
                // Two pixels share a byte, the left one in the low four bits, so each write has to
                // keep the other half.
                byte = static_cast<u8>(x % 2 == 0 ? (byte & 0xF0) | v : (byte & 0x0F) | v << 4);
            }
        }
        tile += static_cast<u32>(w / 8 * h / 8);
    }
    return first;
}

// Status layer on background 1: 16 colours, character base 2, screen base 30; tile 1 solid,
// tiles 2-5 bars, tile 6 a frame.
void status_tiles(SceneConsole& c) {
    // The fields of this value give the addresses used below: character base 2 is 2 * 0x4000 =
    // 0x8000 and screen base 30 is 30 * 0x800 = 0xF000. Changing it means changing the offset here
    // and in status_cell().
    c.io(kBG1CNT, 0x1E08);
    u8* chars = c.bus().vram + 0x8000;
    for (u32 t = 1; t < 7; ++t) {
        for (u32 y = 0; y < 8; ++y) {
            for (u32 x = 0; x < 8; ++x) {
                u32 v = 1;
                // The bars fill 2, 4, 6 and 8 columns for tiles 2 to 5 in colours 4 to 7. The rest
                // of the tile has a line of colour 1 at top and bottom, and tile 5 is filled
                // completely.
                if (t >= 2 && t <= 5) v = x < 2 * (t - 1) ? 2 + t : (y == 0 || y == 7) ? 1 : 0;
                if (t == 6) v = (x == 0 || y == 0 || x == 7 || y == 7) ? 12 : 0;
                u8& byte = chars[t * 32 + y * 4 + x / 2];
                byte = static_cast<u8>(x % 2 == 0 ? (byte & 0xF0) | v : (byte & 0x0F) | v << 4);
            }
        }
    }
}

void status_cell(SceneConsole& c, u32 col, u32 row, u32 tile) {
    // The map is 32 cells wide although only 30 show on the screen. Row 1, column 24 lies at
    // 0xF000 + 2 * 56 = 0xF070.
    const u32 at = 0xF000 + 2 * (row * 32 + col);
    // The palette bank sits in bits 12-15; bank 12 starts at 12 * 16 = 192, where city_palette()
    // puts the status colours.
    const u32 entry = tile | 12u << 12;
    c.bus().vram[at] = static_cast<u8>(entry);
    c.bus().vram[at + 1] = static_cast<u8>(entry >> 8);
}

}  // namespace

void build_street(SceneConsole& c) {
    city_palette(c);
    city_ground(c, 520, 900);
    // The game keeps the camera height at 118 times the zoom, where ground and models meet.
    c.camera(760.0f, 300.0f, 94.4f, 0.8f);
    const std::array<u16, 12> gfx = sprite_graphics(c);
    const struct { float x, y; int hx, hy, h; u8 colour; } blocks[] = {
        {690, 250, 20, 14, 30, 16}, {740, 330, 12, 18, 50, 20}, {800, 270, 16, 16, 20, 24},
        {830, 350, 10, 10, 110, 28}, {710, 380, 22, 8, 25, 32}, {650, 300, 8, 24, 40, 36},
        {790, 230, 14, 6, 60, 40}, {860, 300, 18, 12, 35, 44},
    };
    // An instance needs an entity and an entity needs a model, so they are made in that order. The
    // roof shares its colour with the third wall.
    for (const auto& b : blocks) {
        const u32 model = c.add_model(box(b.hx, b.hy, b.h, 4, b.colour, 4, static_cast<u8>(b.colour + 2)));
        c.add_instance(c.add_entity(model, 0, 0), b.x, b.y, 0.0f, 0, 0);
    }
    // The player under a building (priority 3), cars (priority 2), status icons (priority 0).
    c.sprite(0, static_cast<u16>(70 | 0 << 14), static_cast<u16>(96 | 1 << 14), static_cast<u16>(gfx[1] | 3 << 10 | 2 << 12));
    // The graphics index has to agree with the shape and size bits: shape 1 with size 1 is 1 * 4 +
    // 1 = 5, the 32 x 8 picture.
    c.sprite(1, static_cast<u16>(100 | 1 << 14), static_cast<u16>(150 | 1 << 14), static_cast<u16>(gfx[5] | 2 << 10 | 4 << 12));
    c.sprite(2, static_cast<u16>(40 | 2 << 14), static_cast<u16>(30 | 0 << 14 | 0x1000), static_cast<u16>(gfx[8] | 1 << 10 | 6 << 12));
    c.sprite(3, 4, static_cast<u16>(4 | 1 << 14), static_cast<u16>(gfx[1] | 0 << 10 | 8 << 12));
    c.sprite(4, 4, static_cast<u16>(220 | 0 << 14), static_cast<u16>(gfx[0] | 0 << 10 | 9 << 12));
    // Bit 9 without the affine bit 8 switches a sprite off. An all-zero entry would instead be an
    // 8 x 8 sprite at the top left corner.
    for (int e = 5; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);  // hidden
    c.sprite_shift = 0;
}

void build_roofs(SceneConsole& c) {
    city_palette(c);
    city_ground(c, 1200, 900);
    c.camera(420.0f, 360.0f, 88.5f, 0.75f);
    texture_tables(c, 4);
    // Entity tables: variant 1 has its own textures, variant 5 falls back to record 1 / entry 0.
    const u32 large = c.alloc(24 * 8);
    const u32 small = c.alloc(4 * 8);
    c.write32(large + 24, texture(c, 128, 21));
    c.write32(large + 24 * 2, texture(c, 128, 33));
    c.write32(small, texture(c, 64, 9));
    c.write32(small + 4, texture(c, 64, 13));
    const struct { float x, y; int hx, hy, h; u8 tex; u8 variant, facing; bool own; } roofs[] = {
        {380, 330, 18, 14, 30, 0, 0, 0x80, false}, {430, 320, 14, 10, 50, 1, 0, 0x01, false},
        {470, 360, 12, 16, 20, 2, 1, 0x80, true},  {400, 390, 20, 10, 45, 3, 2, 0x00, true},
        {360, 380, 10, 10, 60, 1, 5, 0x81, true},  {450, 405, 16, 8, 35, 0, 0, 0x03, false},
    };
    for (const auto& r : roofs) {
        // The same number selects the wall texture in the small table and the roof texture in the
        // large one. It must stay below 4, the count passed to texture_tables().
        const u32 model = c.add_model(box(r.hx, r.hy, r.h, 0x34, r.tex, 0x14, r.tex));
        c.add_instance(c.add_entity(model, r.own ? small : 0, r.own ? large : 0), r.x, r.y, 0.0f, r.variant, r.facing);
    }
    // A flat triangle just above a roof and a flat slab cutting another building.
    FaceSpec tri;
    tri.kind = 3;
    tri.colour = 30;
    tri.count = 3;
    tri.v = {{{-10, -8, 0}, {12, -8, 0}, {0, 10, 0}}};
    // The first roof is 30 high, so this triangle floats half a unit above it and lies wholly
    // inside its outline, a close call for the depth test.
    c.add_instance(c.add_entity(c.add_model({tri}), 0, 0), 380.0f, 330.0f, 30.5f, 0, 0);
    // The slab shares its centre with the second building, which is 14 x 10 in half-sizes and 50
    // high. It passes through the walls, sticks out 16 units at both ends and stops 10 below the
    // roof.
    c.add_instance(c.add_entity(c.add_model(box(30, 3, 40, 4, 20, 4, 22)), 0, 0), 430.0f, 320.0f, 0.0f, 0, 0);

    const std::array<u16, 12> gfx = sprite_graphics(c);
    // The two extra bits make this an affine sprite with a double-size drawing area, so the
    // corners of the rotated picture are not cut off.
    c.sprite(0, static_cast<u16>(80 | 0x0100 | 0x0200), static_cast<u16>(100 | 1 << 14 | 0 << 9), static_cast<u16>(gfx[1] | 2 << 10 | 3 << 12));
    // 0x00B5 is 181/256, about 0.707, the sine and cosine of 45 degrees: a rotation at unchanged
    // size.
    c.affine(0, 0x00B5, -0x00B5, 0x00B5, 0x00B5);
    c.sprite(1, static_cast<u16>(60 | 0x0400), static_cast<u16>(140 | 2 << 14), static_cast<u16>(gfx[2] | 1 << 10 | 5 << 12));
    c.sprite(2, static_cast<u16>(84), static_cast<u16>(118 | 0 << 14), static_cast<u16>(gfx[0] | 3 << 10 | 7 << 12));
    for (int e = 3; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);
    // Both blend weights are 8/16, an even mix for the semi-transparent sprite 1.
    c.io(kBLDALPHA, 0x0808);
    status_tiles(c);
    for (u32 col = 0; col < 6; ++col) status_cell(c, col, 0, col == 0 ? 6 : 1 + col % 5);
    for (u32 col = 24; col < 30; ++col) status_cell(c, col, 1, 2 + col % 4);
    // Bit 9 switches on background 1, without which the status cells written above would not show.
    c.io(kDISPCNT, kCityDispcnt | 0x0200);
    // Effect 2 brightens, and the low six bits select every layer with sprites and backdrop. The
    // level of 3 below means 3/16 of the way to white.
    c.io(kBLDCNT, 0x00BF);
    c.io(kBLDY, 3);
}

void build_busy(SceneConsole& c) {
    city_palette(c);
    city_ground(c, 1200, 900);
    c.camera(600.0f, 480.0f, 118.0f, 1.0f);
    texture_tables(c, 4);
    // A fixed seed gives the scene the same stream of numbers on each run. The pinned pictures
    // rest on it: adding, removing or moving a pick() shifts all later draws.
    std::mt19937 rng(20261219);
    const auto pick = [&rng](u32 n) { return static_cast<int>(rng() % n); };
    std::vector<u32> entities;
    for (int k = 0; k < 16; ++k) {
        const int hx = 3 + pick(5), hy = 3 + pick(5), h = 6 + pick(30);
        // Odd models are textured and use textures 1 and 3; even ones are flat, with wall colours
        // from 16 up to 33.
        const bool textured = k % 2 == 1;
        const u32 model = textured ? c.add_model(box(hx, hy, h, 0x34, static_cast<u8>(k % 4), 0x14, static_cast<u8>(k % 4)))
                                   : c.add_model(box(hx, hy, h, 4, static_cast<u8>(16 + k), 4, static_cast<u8>(18 + k)));
        entities.push_back(c.add_entity(model, 0, 0));
    }
    // 256 buildings over about half the picture, most places covered twice.
    for (int i = 0; i < 256; ++i) {
        // This spans x from 520 to 679; the y below spans 395 to 484.
        const float x = 600.0f - 80.0f + static_cast<float>(pick(160));
        // The camera's ground point lies at line 120 of 160: the picture's middle is 40 up.
        const float y = 480.0f - 40.0f - 45.0f + static_cast<float>(pick(90));
        c.add_instance(entities[static_cast<size_t>(pick(16))], x, y, 0.0f, 0, static_cast<u8>(pick(4) | (pick(2) << 7)));
    }
    // All 128 sprites: every size (8 to 64 pixels), every priority, 16 affine of them.
    const std::array<u16, 12> gfx = sprite_graphics(c);
    for (int e = 0; e < 128; ++e) {
        // Mostly small sprites, a few of the largest.
        const int roll = pick(20);
        // Of the 20 rolls 13 give the smallest size, then 4, 2 and 1 for the larger ones.
        const int shape = pick(3), size = roll < 13 ? 0 : roll < 17 ? 1 : roll < 19 ? 2 : 3;
        // This picks sprites 3, 11, ... 123. They all have e % 4 = 3, so the affine sprites all
        // end up at priority 3.
        const bool affine = e % 8 == 3;
        const u32 y = static_cast<u32>(pick(180)) & 0xFF;
        // The range -30 to 269 puts sprites across both side edges. Negative positions wrap into
        // the nine-bit field: -30 is stored as 482.
        const u32 x = static_cast<u32>(pick(300) - 30) & 0x1FF;
        u16 a0 = static_cast<u16>(y | shape << 14);
        u16 a1 = static_cast<u16>(x | size << 14);
        if (affine) {
            a0 = static_cast<u16>(a0 | 0x0100 | (e % 16 == 3 ? 0x0200 : 0));
            // Bits 9-13 select the matrix here, while bits 12 and 13 are the flips of an ordinary
            // sprite, which is why only the other branch sets flips. e / 8 runs from 0 to 15 and
            // gives each affine sprite its own matrix from the loop below.
            a1 = static_cast<u16>(x | size << 14 | ((e / 8) & 31) << 9);
        } else {
            a1 = static_cast<u16>(a1 | (pick(2) << 12) | (pick(2) << 13));
        }
        if (e % 11 == 5) a0 = static_cast<u16>(a0 | 0x0400);  // semi-transparent
        const u16 a2 = static_cast<u16>(gfx[static_cast<size_t>(shape * 4 + size)] | (e % 4) << 10 | (e % 16) << 12);
        c.sprite(e, a0, a1, a2);
    }
    for (int g = 0; g < 16; ++g) {
        const float angle = static_cast<float>(g) * 0.4f;
        const float zoom = 0.7f + 0.05f * static_cast<float>(g);
        // Matrix entries are signed 8.8 fixed point. The matrix maps screen to picture, so
        // dividing by zoom enlarges: at g = 0 the factor is 1 / 0.7, stored as 365.
        const auto fx = [](float v) { return static_cast<s16>(v * 256.0f); };
        c.affine(g, fx(std::cos(angle) / zoom), fx(-std::sin(angle) / zoom), fx(std::sin(angle) / zoom),
                 fx(std::cos(angle) / zoom));
    }
    c.io(kBLDALPHA, 0x060A);
    status_tiles(c);
    for (u32 strip : {0u, 1u, 5u, 9u, 12u, 17u, 19u}) {
        for (u32 col = 0; col < 30; ++col) {
            // Three cells in every five are filled, so the layer has gaps through which the scene
            // shows.
            if ((col * 7 + strip * 3) % 5 < 3) status_cell(c, col, strip, 1 + (col + strip) % 6);
        }
    }
    c.io(kDISPCNT, kCityDispcnt | 0x0200);
    // Effect 3 darkens all layers, by 5/16 with the level set below, where the roof scene
    // brightens.
    c.io(kBLDCNT, 0x00FF);
    c.io(kBLDY, 5);
    c.sprite_shift = 22.0f;
}

}  // namespace scenetest
