// The buildings pass's rasteriser: a projected convex outline cut into a fan of triangles,
// each drawn with a depth test into rows row_begin..row_end - 1 of the picture. Pixels depend
// only on the triangle and the row, never on which rows or bands were drawn before.
#pragma once

#include "common/types.h"
#include "scene/scene_spans.h"

namespace qelscene::detail {

// A vertex on the picture: position, 1 / depth and the texture coordinates over depth.
struct Projected {
    float sx, sy, w, uw, vw;
};

// What a face puts where it is nearest: a colour, or a texture's texels (0 transparent).
struct FaceFill {
    u32 colour;  // palette index, for flat faces
    bool textured;
    SpanTexture texture;
};

struct RasterTarget {
    u32* frame;
    float* depth;  // from row row_begin on
    s32 width;
    s32 row_begin;
    s32 row_end;
    const u32* palette;
    const u32* texel_colours;  // the palette with 0 for the transparent texel 0
    bool wide;                 // the eight-lane span loops and row setup
};

// The triangles (p[0], p[k], p[k + 1]) for k = 1..count - 2, in that order.
void draw_fan(const RasterTarget& target, const FaceFill& fill, const Projected* p, int count);

}  // namespace qelscene::detail
