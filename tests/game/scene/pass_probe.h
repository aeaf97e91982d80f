// A picture and a camera for probing one drawing pass at a time.
#pragma once

#include <vector>

#include "scene/scene_raster.h"
#include "scene/scene_reader.h"
#include "scene_builder.h"

namespace scenetest {

struct Canvas {
    s32 width;
    s32 height;
    std::vector<u32> frame;
    std::vector<float> depth;

    Canvas(s32 w, s32 h, u32 fill = 0xFF10'2030u)
        : width(w), height(h), frame(static_cast<size_t>(w) * static_cast<size_t>(h), fill),
          depth(static_cast<size_t>(w) * static_cast<size_t>(h), 0.0f) {}
    u32& at(s32 x, s32 y) { return frame[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
    float& depth_at(s32 x, s32 y) {
        return depth[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
    qelscene::Layout layout() const { return qelscene::make_layout(width, height); }
};

// The view of the console's camera for a whole canvas; fails the test when unreadable.
inline qelscene::View view_of(const SceneConsole& console, const Canvas& canvas) {
    qelscene::View view;
    view.width = canvas.width;
    view.height = canvas.height;
    view.row_begin = 0;
    view.row_end = canvas.height;
    if (!qelscene::read_view(qelscene::memory_of(console.bus()), &view)) throw std::runtime_error("camera unreadable");
    return view;
}

// The renderer's colour of a BGR555 value.
inline u32 rgb_of(u16 bgr555) {
    const auto widen = [](u32 c) { return (c << 3) | (c >> 2); };
    return 0xFF00'0000u | widen(bgr555 & 31u) << 16 | widen((bgr555 >> 5) & 31u) << 8 | widen((bgr555 >> 10) & 31u);
}

// A ground of one tile everywhere (texel value `texel`), map size in ground pixels.
inline void flat_ground(SceneConsole& c, s32 width, s32 height, u8 texel) {
    const SceneConsole::Ground g = c.ground(width, height, 5, 32, 1, 1);
    for (u32 i = 0; i < 64; ++i) c.write8(g.tiles + i, texel);
}

}  // namespace scenetest
