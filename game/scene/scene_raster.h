// The drawing passes of the native city view: the ground, the buildings with their depth
// buffer, the sprites, the status layer and the brightness fade. Each pass draws the rows
// row_begin..row_end - 1 of a picture of any size and nothing else, so bands of one picture
// may be drawn on different threads at once. Frames are 0xFFRRGGBB, row-major; the depth
// rows hold 1 / depth of the nearest polygon, 0 where there is none. A pass's depth buffer
// holds only its rows: row row_begin comes first, so that a band can keep the depth of the
// rows it is drawing in a small buffer of its own.
#pragma once

#include "common/types.h"
#include "scene/scene_reader.h"

namespace gba {
class GbaBus;
}

namespace qelscene {

// Frame geometry of the sprite and status passes: the console's 160 lines span the height,
// its 240 columns start at x_offset when centred.
struct Layout {
    s32 width = 0;
    s32 height = 0;
    float scale = 0;     // output pixels per console pixel (height / 160)
    float x_offset = 0;  // (width - 240 * scale) / 2
    s32 row_begin = 0;
    s32 row_end = 0;
};

Layout make_layout(s32 width, s32 height);

// A sprite's position in console pixels, x relative to the native picture's console origin.
struct SpritePos {
    float x = 0;
    float y = 0;
};

// Fills every pixel of the band with the street layer.
void draw_ground(const Memory& memory, const View& view, u32* frame);

// Clears the band's depth rows, then draws every instance's model.
void draw_buildings(const Memory& memory, const View& view, const Instance* instances, int count, u32* frame,
                    float* depth);

// One face the buildings pass draws, for estimating drawing cost: rows row_begin..row_end - 1
// hold its outline's `pixels` pixels, and each row is set up once for each of its triangles.
struct FaceCost {
    s32 row_begin = 0;
    s32 row_end = 0;
    float pixels = 0;
    int triangles = 0;
};

// Calls add(context, face) for every face draw_buildings would draw within the view's rows.
void building_face_costs(const Memory& memory, const View& view, const Instance* instances, int count,
                         void (*add)(void* context, const FaceCost& face), void* context);

// Draws the sprites of `oam` whose priority lies in lowest..highest. With positions, sprites
// of priorities above 0 take their place from there. A non-zero see-through weight mixes
// sprite and picture in weight : 16 - weight and skips semi-transparent sprites; a depth
// buffer limits drawing to pixels a polygon covers.
void draw_objects(const Layout& layout, u32* frame, const gba::GbaBus* bus, u16 dispcnt, int lowest, int highest,
                  const u8* oam, float shift, const SpritePos* positions, u32 weight, const float* depth);
void draw_objects(const Layout& layout, u32* frame, const gba::GbaBus* bus, u16 dispcnt, int lowest, int highest,
                  const u8* oam, float shift, const SpritePos* positions);

// Output pixels a sprite can touch: columns col_begin..col_end - 1 of rows
// row_begin..row_end - 1. Affine sprites are drawn pixel by pixel, the others run by run.
struct SpriteBox {
    s32 col_begin = 0;
    s32 col_end = 0;
    s32 row_begin = 0;
    s32 row_end = 0;
    bool affine = false;
};

// The non-empty boxes, within the layout's rows, of the sprites that draw_objects with the
// same arguments draws (at most 128); their number. For estimating drawing cost.
int sprite_boxes(const Layout& layout, int lowest, int highest, const u8* oam, float shift, const SpritePos* positions,
                 bool see_through, SpriteBox* out);

// Whether an OAM entry with attribute 0 `a0` takes part in a sprite pass: shown, not a
// window mask, a real shape, and in a see-through pass not already semi-transparent.
bool sprite_drawable(u32 a0, bool see_through);

// The hardware's alpha blend of a sprite over the picture, per channel, capped at 255.
u32 blend(u32 sprite, u32 destination, u32 eva, u32 evb);

// Background 1, the status layer: its runs of tiles scaled and pinned to the picture's edges.
void draw_status(const Layout& layout, const gba::GbaBus* bus, u32* frame);

// The brightness fade of BLDCNT and BLDY over the band's rows.
void apply_fade(const Layout& layout, u16 bldcnt, u16 bldy, u32* frame);

}  // namespace qelscene
