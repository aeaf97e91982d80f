// Packing of a draw frame into the shader's planes, with the bounds that keep every
// intermediate of the shader's 32-bit arithmetic from overflowing.
#include <algorithm>
#include <cstdlib>

#include "host/hd_gpu_internal.h"

namespace vantle::hd_gpu {

namespace {

using Frame = gba::GbaHighResolutionFrame;

// Both ends are included, and the s64 parameters keep the comparison itself from overflowing
// whatever integer width the caller passes.
bool within(s64 value, s64 limit) {
    return value >= -limit && value <= limit;
}

// Packs a pixel's small fields into one word: bits 0 to 2 hold the layer, bit 3 t1, bit 4 t2 and
// bit 5 valid. Layer 4 with t1 and valid set gives 4 + 8 + 32 = 44. Bits from 8 up stay clear for
// what pack_job adds to the top plane.
s32 flags(const Frame::Pixel& p) {
    return static_cast<s32>((p.layer & 7) | (p.t1 != 0 ? 8 : 0) | (p.t2 != 0 ? 16 : 0) | (p.valid != 0 ? 32 : 0));
}

// There is no bounds check: pack must have sized the plane before the first write.
void put(std::vector<s32>& plane, std::size_t texel, s32 x, s32 y, s32 z, s32 w) {
    s32* out = plane.data() + texel * 4;
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

bool layer_fits(const Frame::AffineLine& layer, const std::shared_ptr<const Frame::IndexedSurface>& image,
                unsigned index, unsigned scale, unsigned texture_limit) {
    // The top bits of bgcnt choose the image side: a value of 2 after the shift gives 128 << 2 =
    // 512 texels. The image must be exactly that square, because the upload later reads size x
    // size bytes from its pixels.
    const s64 side = s64{128} << (layer.bgcnt >> 14);
    if (layer.surface != static_cast<s32>(index) || !image || image->size != side || side > texture_limit ||
        image->pixels.size() != static_cast<std::size_t>(side * side))
        return false;
    // Keeps a step multiplied by up to scale - 1 inside 32 bits. At scale 128 the limit is
    // 2147483647 / 127 = 16909320; up to scale 16 the cap of 1 << 27 is the smaller one. The
    // division needs a scale of at least 2, which pack has checked.
    const s64 step_limit = std::min<s64>(2'147'483'647 / (scale - 1), s64{1} << 27);
    return within(layer.x, s64{1} << 29) && within(layer.y, s64{1} << 29) && within(layer.pa, s64{1} << 15) &&
           within(layer.pc, s64{1} << 15) && within(layer.step_x, step_limit) && within(layer.step_y, step_limit) &&
           within(layer.delta_pa, 65'535) && within(layer.delta_pc, 65'535);
}

bool pack_job(const Frame::DrawRow& row, unsigned r, unsigned scale, unsigned texture_limit, Planes& planes) {
    const unsigned width = planes.width;
    // The four per-column arrays must match the width exactly, since the loop below indexes them
    // without further checks.
    if (row.left > width || row.evy > 16 || row.top_pixels.size() != width || row.second_pixels.size() != width ||
        row.window_control.size() != width || row.blank_columns.size() != width)
        return false;
    for (unsigned c = 0; c < width; ++c) {
        const Frame::Pixel& top = row.top_pixels[c];
        const Frame::Pixel& second = row.second_pixels[c];
        if (top.layer > 5 || second.layer > 5) return false;
        // The product is formed in size_t, and the texel order is row by row, as the texture
        // upload expects.
        const std::size_t texel = std::size_t{r} * width + c;
        // The top plane's third component also carries the six window bits at 8 to 13 and the
        // blank-column bit at 14.
        put(planes.top, texel, top.color, top.key,
            flags(top) | (row.window_control[c] & 0x3F) << 8 | (row.blank_columns[c] != 0 ? 1 << 14 : 0), 0);
        put(planes.second, texel, second.color, second.key, flags(second), 0);
    }
    const std::size_t meta = std::size_t{r} * kMetadataTexels;
    // The leading 1 is the row kind; a row of kind 2 stores 2 in the same place.
    put(planes.metadata, meta, 1, static_cast<s32>(row.left), row.bldcnt, row.bldalpha);
    put(planes.metadata, meta + 1, static_cast<s32>(row.evy), row.affine_filter ? 1 : 0, 0, 0);
    for (unsigned i = 0; i < 2; ++i) {
        const Frame::AffineLine& layer = row.layers[i];
        // Layer 0 takes metadata texels 2 to 4 and layer 1 takes 5 to 7, which fills the eight
        // texels of the row.
        const std::size_t at = meta + 2 + 3 * i;
        // An inactive layer is not validated, so its surface may be null; the leading 0 marks it
        // as off.
        if (layer.active == 0) {
            put(planes.metadata, at, 0, 0, 0, 0);
            put(planes.metadata, at + 1, 0, 0, 0, 0);
            put(planes.metadata, at + 2, 0, 0, 0, 0);
            continue;
        }
        if (!layer_fits(layer, row.surfaces[i], i, scale, texture_limit)) return false;
        put(planes.metadata, at, 1, layer.bgcnt, static_cast<s32>(layer.x), static_cast<s32>(layer.y));
        put(planes.metadata, at + 1, static_cast<s32>(layer.pa), static_cast<s32>(layer.pc),
            static_cast<s32>(layer.step_x), static_cast<s32>(layer.step_y));
        put(planes.metadata, at + 2, static_cast<s32>(layer.delta_pa), static_cast<s32>(layer.delta_pc), 0, 0);
    }
    std::copy(row.palette.begin(), row.palette.end(), planes.palette.begin() + std::size_t{r} * 256);
    return true;
}

}  // namespace

bool pack(const Frame::DrawFrame& frame, unsigned texture_limit, Planes& planes) {
    // The scale range protects the division in layer_fits, and the texture limit must hold both
    // plane dimensions.
    if (frame.width < 240 || frame.width > 1280 || frame.height < 160 || frame.height > 864 || frame.scale < 2 ||
        frame.scale > 128 || frame.rows.size() != frame.height || texture_limit < std::max(frame.width, frame.height))
        return false;
    planes.width = frame.width;
    planes.height = frame.height;
    const std::size_t texels = std::size_t{frame.width} * frame.height;
    // Zeroing every plane clears the previous frame's values, so rows of kind 2 need not write
    // their second plane or palette. A false return further down leaves the planes partly filled.
    planes.top.assign(texels * 4, 0);
    planes.second.assign(texels * 4, 0);
    planes.metadata.assign(std::size_t{kMetadataTexels} * frame.height * 4, 0);
    planes.palette.assign(std::size_t{256} * frame.height, 0);
    for (unsigned r = 0; r < frame.height; ++r) {
        const Frame::DrawRow& row = frame.rows[r];
        if (row.kind == 2) {
            if (row.native_rgb.size() != std::size_t{frame.width} * 3) return false;
            for (unsigned c = 0; c < frame.width; ++c) {
                const u8* p = row.native_rgb.data() + std::size_t{c} * 3;
                // A finished colour goes in the fourth component, red lowest: bytes 0x10, 0x20,
                // 0x30 become 0x302010.
                put(planes.top, std::size_t{r} * frame.width + c, 0, 0, 0, p[0] | p[1] << 8 | p[2] << 16);
            }
            put(planes.metadata, std::size_t{r} * kMetadataTexels, 2, 0, 0, 0);
        } else if (row.kind != 1 || !pack_job(row, r, frame.scale, texture_limit, planes)) {
            return false;
        }
    }
    return true;
}

}  // namespace vantle::hd_gpu
