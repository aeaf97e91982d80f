// Draws a recorded high-resolution frame (gba::GbaHighResolutionFrame::DrawFrame) with OpenGL
// 3.0 and GLSL 1.30 into an SDL render-target texture, computing every output pixel exactly as
// the frame's CPU resolver does, optionally through an LCD colour table. Works only on SDL's
// "opengl" renderer and borrows that renderer's GL context; every call runs on the thread that
// owns the renderer. Reports through single lines on standard error prefixed "hd_gpu: ".
#pragma once

#include <memory>
#include <vector>

#include "common/types.h"
#include "gba/ppu_high_resolution.h"

struct SDL_Renderer;
struct SDL_Texture;

namespace vantle {

class ColorLut;

class HdGpuRenderer {
public:
    using DrawFrame = gba::GbaHighResolutionFrame::DrawFrame;

    HdGpuRenderer();
    ~HdGpuRenderer();
    HdGpuRenderer(const HdGpuRenderer&) = delete;
    HdGpuRenderer& operator=(const HdGpuRenderer&) = delete;

    // `texture` is any texture of `renderer`; binding it makes the renderer's GL context
    // current. False when the renderer is not "opengl", lacks render targets, or the context
    // cannot run the compositor.
    bool initialize(SDL_Renderer* renderer, SDL_Texture* texture);
    bool available() const;
    // The allocated size of the target texture; 0 before the first frame.
    unsigned width() const;
    unsigned height() const;
    // The target texture holding the drawn frame, or null when the frame cannot be drawn on the
    // GPU (the caller then draws it on the CPU) or on failure.
    SDL_Texture* render(const DrawFrame& frame, const ColorLut* table);
    // The target texture as RGB24, rows top-down.
    bool readback(std::vector<u8>& pixels, unsigned& width, unsigned& height);
    // Teardown after SDL reset the render targets or (device_lost) the render device.
    void reset(bool device_lost);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The target size for a requested picture on a device whose largest texture is max_width x
// max_height: both sides halve together (a side below 4 becomes 1) until both fit.
void hd_gpu_fit_target(unsigned& width, unsigned& height, unsigned max_width, unsigned max_height);

}  // namespace vantle
