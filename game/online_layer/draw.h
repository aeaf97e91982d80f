// The menu's screens drawn onto the canvas; the click areas of the drawing go to ui().hits.
#pragma once

#include "online_draw/canvas.h"

namespace qel::online {

void draw(Canvas& canvas);
// One menu pixel in picture pixels for a canvas `height` pixels high.
s32 canvas_scale(s32 height);

}  // namespace qel::online
