// Pieces of the GPU compositor shared by its files (hd_gpu_*.cpp) only: the shader texts and
// the packing of a draw frame into the planes the shader reads.
#pragma once

#include <vector>

#include "common/types.h"
#include "gba/ppu_high_resolution.h"

namespace vantle::hd_gpu {

extern const char* const kVertexShader;
extern const char* const kFragmentShader;

// Metadata texels per row: the row's registers, then three per affine layer.
inline constexpr unsigned kMetadataTexels = 8;

// The staging planes of one frame, RGBA32I unless stated.
struct Planes {
    unsigned width = 0;   // native columns
    unsigned height = 0;  // native rows
    std::vector<s32> top;       // width x height x 4
    std::vector<s32> second;    // width x height x 4
    std::vector<s32> metadata;  // 8 x height x 4
    std::vector<u16> palette;   // 256 x height, R16UI
};

// Fills `planes` from `frame`; false when the shader cannot draw it (wrong size, a row not of
// kind 1 or 2, an incomplete row, or values outside what its 32-bit arithmetic holds).
bool pack(const gba::GbaHighResolutionFrame::DrawFrame& frame, unsigned texture_limit, Planes& planes);

}  // namespace vantle::hd_gpu
