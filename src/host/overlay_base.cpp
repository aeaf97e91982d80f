// View-space mapping shared by both overlay back ends.
#include "host/host_overlay.h"

namespace vantle {

// Scales by the game rectangle over the view size, then adds the rectangle's origin. With g.x 40,
// g.width 480 and view_w 240, x = 60 maps to 40 + 60 * 480 / 240 = 160.
OverlayPoint OverlayBase::map(float x, float y, OverlaySpace space) const {
    if (space == OverlaySpace::drawable) return {x, y};
    const OverlayRect& g = state_->game;
    // Without a usable layout, view-space shapes collapse to the origin.
    if (g.width <= 0 || g.height <= 0 || state_->view_w <= 0 || state_->view_h <= 0) return {0, 0};
    return {static_cast<float>(g.x) + x * static_cast<float>(g.width) / static_cast<float>(state_->view_w),
            static_cast<float>(g.y) + y * static_cast<float>(g.height) / static_cast<float>(state_->view_h)};
}

// Lengths take the horizontal scale alone and no origin, which keeps circles round.
float OverlayBase::to_drawable_length(float length, OverlaySpace space) const {
    if (space == OverlaySpace::drawable || state_->view_w <= 0) return length;
    return length * static_cast<float>(state_->game.width) / static_cast<float>(state_->view_w);
}

// Either output pointer may be null when only one coordinate is wanted.
void OverlayBase::to_drawable(float x, float y, OverlaySpace space, float* out_x, float* out_y) const {
    const OverlayPoint p = map(x, y, space);
    if (out_x) *out_x = p.x;
    if (out_y) *out_y = p.y;
}

}  // namespace vantle
