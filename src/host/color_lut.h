// LCD colour correction for presented frames: a 32,768-entry table, indexed by the console's
// 15-bit colour, of the RGB888 colour a chosen kind of handheld screen shows, and optionally
// the same table as ready-to-upload 32-bit texture pixels. Built once by the host window when
// it opens; the per-frame conversions are one table lookup per pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantle {

enum class ScreenKind : std::uint32_t {
    Raw = 0,        // no correction; no table is built
    Unlit = 1,      // unlit reflective screen
    Frontlit = 2,   // front-lit screen
    Backlit = 3,    // backlit screen
    Classic = 4,    // a fixed channel-mixing formula, no colorimetry
};

enum class UploadPixelOrder : std::uint32_t {
    Rgb24 = 0,     // no packed table
    Argb8888 = 1,  // packed value 0xAARRGGBB
    Abgr8888 = 2,  // packed value 0xAABBGGRR
};

struct ColorSettings {
    ScreenKind screen = ScreenKind::Raw;
    double strength = -1.0;  // unlit and frontlit only; negative picks the kind's default
    std::uint32_t gamut = 0;  // 1 = Display P3 output, anything else sRGB
};

class ColorLut {
public:
    static constexpr std::size_t kEntries = 32768;

    ColorLut(const ColorSettings& settings, UploadPixelOrder order);
    ColorLut(const ColorLut&) = delete;
    ColorLut& operator=(const ColorLut&) = delete;

    // Converts width x height RGB888 pixels; the low three bits of each byte are ignored.
    // Without a table the pixels are copied (the buffers may overlap or be the same).
    void map_rgb888(const std::uint8_t* source, std::uint8_t* destination, int width, int height) const;
    // Writes width x height 32-bit pixels with alpha 0xFF, in ABGR order when `abgr` is set and
    // ARGB otherwise.
    void map_packed8888(const std::uint8_t* source, std::uint32_t* destination, int width, int height,
                        bool abgr) const;
    // Rebuilds the packed table for `order` from the RGB table; nothing without an RGB table or
    // for Rgb24.
    void build_upload_table(UploadPixelOrder order);

    // Exact, case-sensitive names; anything else returns false and leaves `out` alone.
    static bool screen_kind_from_name(const char* text, ScreenKind& out);
    static const char* upload_implementation();

    // Entry index r5 | g5 << 5 | b5 << 10, three bytes each (R, G, B); null for raw.
    const std::uint8_t* rgb() const { return rgb_table.get(); }
    const std::uint32_t* packed() const { return packed_table.get(); }

    std::unique_ptr<std::uint8_t[]> rgb_table;
    bool identity = false;
    std::unique_ptr<std::uint32_t[]> packed_table;
    UploadPixelOrder packed_order = UploadPixelOrder::Rgb24;
};

}  // namespace vantle
