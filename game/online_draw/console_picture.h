// The console picture under the online layer's drawing: a canvas of the window's drawable size,
// opaque black, with the picture enlarged by a whole factor in its middle. The window stretches
// the picture it is handed over its whole drawable, so a canvas of any other shape would be
// shown distorted.
#pragma once

#include <vector>

#include "common/types.h"

namespace qel::online {

struct ConsolePicture {
    const u8* rgb = nullptr;  // RGB888 rows of `stride` pixels
    s32 width = 0;            // the part of each row that is copied
    s32 height = 0;
    s32 stride = 0;
};

// Fills `canvas` (width x height ARGB) and copies the picture into its middle at `factor`.
void draw_console_picture(std::vector<u32>& canvas, s32 width, s32 height, const ConsolePicture& picture, s32 factor);

}  // namespace qel::online
