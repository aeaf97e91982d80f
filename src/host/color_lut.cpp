// Colour tables of the LCD correction. The screen models are colorimetric: each kind's
// chromaticities, gamma, light scale and black lift turn a console colour into linear light,
// which is mapped into the output colour space and sRGB-encoded. "classic" is a fixed
// channel-mixing formula instead.
#include "host/color_lut.h"

#include <cmath>
#include <cstring>

namespace vantle {

namespace {

// CIE xy chromaticities of red, green, blue and white. rgb_to_xyz divides by each y, so none of
// them may be zero.
struct Primaries {
    double rx, ry, gx, gy, bx, by, wx, wy;
};

using Mat3 = double[3][3];

constexpr Primaries kSrgb{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329};
constexpr Primaries kDisplayP3{0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329};

// The fields apply in this order: gamma decodes a channel to linear light, scale dims it, and lift
// raises the floor after the change of primaries, still in linear light.
struct ScreenModel {
    Primaries primaries;
    double gamma;
    double scale;
    double lift;
};

constexpr Primaries kReflectiveScreen{0.4925, 0.31, 0.315, 0.4825, 0.1625, 0.1925, 0.3127, 0.329};
constexpr Primaries kBacklitScreen{0.6191, 0.3454, 0.3269, 0.6003, 0.1436, 0.0893, 0.3127, 0.329};

// Unlit and frontlit screens darken with the correction strength; negative picks `fallback`.
double gamma_from_strength(double strength, double fallback) {
    if (strength < 0) return fallback;
    // Strength 0.5 gives 2.2 + 0.8 = 3.0. At 1 the line reaches 3.8, the value returned beyond it,
    // so the curve has no jump there.
    if (strength <= 1) return 2.2 + 1.6 * strength;
    return 3.8;
}

ScreenModel screen_model(const ColorSettings& settings) {
    switch (settings.screen) {
    case ScreenKind::Unlit:
        return {kReflectiveScreen, gamma_from_strength(settings.strength, 3.32), 0.91, 0.055};
    case ScreenKind::Frontlit:
        return {kReflectiveScreen, gamma_from_strength(settings.strength, 2.44), 0.91, 0.03};
    // Strength has no effect here. Raw and Classic are handled in the constructor and do not reach
    // this switch.
    default:
        return {kBacklitScreen, 2.2, 0.935, 0.002};
    }
}

// `out` must not be `a` or `b`: its cells are written while the inputs are still being read.
void mat_multiply(const Mat3& a, const Mat3& b, Mat3& out) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
}

// The adjugate divided by the determinant.
void mat_inverse(const Mat3& m, Mat3& out) {
    // Nothing tests for a zero determinant, so the matrix must be invertible; for primaries that
    // means the three chromaticities do not lie on one line. `out` must be a different array from
    // `m`.
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
}

// Columns are the XYZ of the red, green and blue primaries, scaled so that full RGB is white.
void rgb_to_xyz(const Primaries& p, Mat3& out) {
    // Turns xy into XYZ at luminance Y = 1. The white 0.3127, 0.329 becomes about 0.9505, 1,
    // 1.0891.
    const auto column = [](double x, double y, double* c) {
        c[0] = x / y;
        c[1] = 1;
        c[2] = (1 - x - y) / y;
    };
    double r[3], g[3], b[3];
    column(p.rx, p.ry, r);
    column(p.gx, p.gy, g);
    column(p.bx, p.by, b);
    Mat3 primaries = {{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}};
    double white[3];
    column(p.wx, p.wy, white);
    Mat3 inverse;
    mat_inverse(primaries, inverse);
    // Solves primaries * s = white. The chromaticities fix only the direction of each column;
    // these factors set how much of each primary is needed for RGB (1, 1, 1) to land on the white
    // point.
    double s[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = inverse[i][0] * white[0] + inverse[i][1] * white[1] + inverse[i][2] * white[2];
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[i][j] = primaries[i][j] * s[j];
    }
}

// Expects linear light in 0..1. The straight segment near zero replaces the power curve where that
// would be too steep.
double srgb_encode(double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// Adding 0.5 before the cast rounds to nearest, so 0.5 becomes 128. The range checks come first
// because casting an out-of-range double to a byte is undefined.
std::uint8_t quantise(double v) {
    if (v < 0) return 0;
    if (v > 1) return 255;
    return static_cast<std::uint8_t>(v * 255 + 0.5);
}

// Splits a 15-bit table index into red (low five bits), green and blue, the same layout that
// index_of packs. Dividing by 31 makes the largest level exactly 1. Blue needs no mask because j
// stays below kEntries.
void channels(std::size_t j, double c[3]) {
    c[0] = static_cast<double>(j & 31) / 31;
    c[1] = static_cast<double>((j >> 5) & 31) / 31;
    c[2] = static_cast<double>(j >> 10) / 31;
}

void build_screen_table(const ColorSettings& settings, std::uint8_t* table) {
    const ScreenModel model = screen_model(settings);
    const Primaries& output = settings.gamut == 1 ? kDisplayP3 : kSrgb;
    Mat3 to_xyz, from_xyz, output_xyz, m;
    rgb_to_xyz(model.primaries, to_xyz);
    rgb_to_xyz(output, output_xyz);
    mat_inverse(output_xyz, from_xyz);
    // One matrix takes the screen's linear RGB to XYZ and on to the output's linear RGB. All the
    // primaries above share one white point, so each row sums to 1 up to rounding, and greys stay
    // neutral.
    mat_multiply(from_xyz, to_xyz, m);
    for (std::size_t j = 0; j < ColorLut::kEntries; ++j) {
        double c[3];
        channels(j, c);
        double linear[3];
        // The models' scales are below 1, so the cap would only act for a scale above 1.
        for (int k = 0; k < 3; ++k) linear[k] = std::fmin(std::pow(c[k], model.gamma) * model.scale, 1.0);
        for (int k = 0; k < 3; ++k) {
            const double o = m[k][0] * linear[0] + m[k][1] * linear[1] + m[k][2] * linear[2];
            // A screen colour outside the output gamut gives channels below 0 or above 1. They are
            // clamped before the lift, which then maps 0..1 onto lift..1: black on the unlit
            // screen becomes 0.055 linear, stored as 66, while 1 stays 1.
            const double clamped = std::fmin(std::fmax(o, 0.0), 1.0);
            table[j * 3 + static_cast<std::size_t>(k)] =
                quantise(srgb_encode(clamped * (1 - model.lift) + model.lift));
        }
    }
}

void build_classic_table(std::uint8_t* table) {
    constexpr double kScale = 0.9107142857142857;  // 255 / 280
    constexpr double kInverseGamma = 0.45454545454545453;
    for (std::size_t j = 0; j < ColorLut::kEntries; ++j) {
        double c[3];
        channels(j, c);
        const double r = std::pow(c[0], 4), g = std::pow(c[1], 4), b = std::pow(c[2], 4);
        std::uint8_t* out = table + j * 3;
        out[0] = quantise(std::pow((255 * r + 50 * g + 0 * b) / 255, kInverseGamma) * kScale);
        out[1] = quantise(std::pow((10 * r + 230 * g + 30 * b) / 255, kInverseGamma) * kScale);
        out[2] = quantise(std::pow((50 * r + 10 * g + 220 * b) / 255, kInverseGamma) * kScale);
    }
}

// The order describes the 32-bit value, not its bytes in memory. Red 0x12, green 0x34, blue 0x56
// give 0xFF123456 as ARGB and 0xFF563412 as ABGR.
inline std::uint32_t pack(std::uint8_t r, std::uint8_t g, std::uint8_t b, bool abgr) {
    return abgr ? 0xFF00'0000u | std::uint32_t{b} << 16 | std::uint32_t{g} << 8 | r
                : 0xFF00'0000u | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
}

// Keeps the top five bits of each byte. The pixel 255, 0, 8 gives 31 | 0 | 1 << 10 = 1055.
inline std::size_t index_of(const std::uint8_t* pixel) {
    return static_cast<std::size_t>(pixel[0] >> 3) | static_cast<std::size_t>(pixel[1] >> 3) << 5 |
           static_cast<std::size_t>(pixel[2] >> 3) << 10;
}

std::size_t pixel_count(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    // Each side is widened before multiplying, so the product is not computed in int.
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

}  // namespace

ColorLut::ColorLut(const ColorSettings& settings, UploadPixelOrder order) {
    if (settings.screen == ScreenKind::Raw) {
        // Both tables stay null and `order` is not used. The mapping methods test the table
        // pointers, not this flag.
        identity = true;
        return;
    }
    // One byte past the last entry lets the frame conversion read every entry as a word.
    rgb_table = std::make_unique<std::uint8_t[]>(kEntries * 3 + 1);
    // The classic formula ignores strength and gamut.
    if (settings.screen == ScreenKind::Classic) {
        build_classic_table(rgb_table.get());
    } else {
        build_screen_table(settings, rgb_table.get());
    }
    build_upload_table(order);
}

void ColorLut::build_upload_table(UploadPixelOrder order) {
    // Returning here leaves an earlier packed table and its order in place.
    if (!rgb_table || order == UploadPixelOrder::Rgb24) return;
    auto table = std::make_unique<std::uint32_t[]>(kEntries);
    const bool abgr = order == UploadPixelOrder::Abgr8888;
    for (std::size_t i = 0; i < kEntries; ++i) {
        const std::uint8_t* c = rgb_table.get() + i * 3;
        table[i] = pack(c[0], c[1], c[2], abgr);
    }
    // The table is swapped in only once it is full, and its order is set along with it. If the
    // allocation throws, the previous pair is still intact.
    packed_table = std::move(table);
    packed_order = order;
}

void ColorLut::map_rgb888(const std::uint8_t* source, std::uint8_t* destination, int width, int height) const {
    const std::size_t count = pixel_count(width, height);
    if (count == 0) return;
    if (!rgb_table) {
        if (source != destination) std::memmove(destination, source, count * 3);
        return;
    }
    const std::uint8_t* table = rgb_table.get();
    const auto lookup = [table](std::uint32_t rgb) {
        // Takes the top five bits of the three low bytes, red lowest, which relies on a
        // little-endian word. The fourth byte, which may belong to the next pixel, is masked out.
        const std::size_t index = ((rgb >> 3) & 31) | ((rgb >> 11) & 31) << 5 | ((rgb >> 19) & 31) << 10;
        std::uint32_t entry;
        std::memcpy(&entry, table + index * 3, 4);
        return entry;
    };
    // Each pixel is read as a word and written as a word whose fourth byte lands on the next
    // pixel's first byte; that pixel was read before, so converting in place works, and the
    // next store puts the right byte there. The last pixel is written as three bytes.
    std::uint32_t current = 0;
    // Only three bytes are read, because a one-pixel frame has no fourth.
    std::memcpy(&current, source, 3);
    std::size_t i = 0;
    // While the next pixel is not the last, reading it as a word stays inside the frame.
    for (; i + 2 < count; ++i) {
        std::uint32_t next;
        std::memcpy(&next, source + (i + 1) * 3, 4);
        const std::uint32_t entry = lookup(current);
        std::memcpy(destination + i * 3, &entry, 4);
        current = next;
    }
    // Here the next pixel is the last, so it is read as three bytes, while the four-byte store
    // still fits in front of it. With three pixels, the loop handles pixel 0, this step pixel 1
    // and the code below pixel 2.
    if (i + 1 < count) {
        std::uint32_t next = 0;
        std::memcpy(&next, source + (i + 1) * 3, 3);
        const std::uint32_t entry = lookup(current);
        std::memcpy(destination + i * 3, &entry, 4);
        current = next;
    }
    const std::uint32_t last = lookup(current);
    std::memcpy(destination + (count - 1) * 3, &last, 3);
}

void ColorLut::map_packed8888(const std::uint8_t* source, std::uint32_t* destination, int width, int height,
                              bool abgr) const {
    const std::size_t count = pixel_count(width, height);
    const UploadPixelOrder wanted = abgr ? UploadPixelOrder::Abgr8888 : UploadPixelOrder::Argb8888;
    // The packed table serves only the order it was built for; a request for the other order packs
    // each pixel from the RGB table instead. The buffers must not overlap, since each four-byte
    // store outruns the three bytes read.
    if (packed_table && packed_order == wanted) {
        const std::uint32_t* table = packed_table.get();
        for (std::size_t i = 0; i < count; ++i) destination[i] = table[index_of(source + i * 3)];
        return;
    }
    if (rgb_table) {
        const std::uint8_t* table = rgb_table.get();
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = table + index_of(source + i * 3) * 3;
            destination[i] = pack(entry[0], entry[1], entry[2], abgr);
        }
        return;
    }
    // With no table, all eight bits of each channel are kept, unlike the lookups above.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* pixel = source + i * 3;
        destination[i] = pack(pixel[0], pixel[1], pixel[2], abgr);
    }
}

bool ColorLut::screen_kind_from_name(const char* text, ScreenKind& out) {
    // strcmp needs a real string, so null is turned away first.
    if (text == nullptr) return false;
    static constexpr struct {
        const char* name;
        ScreenKind kind;
    } kNames[] = {{"raw", ScreenKind::Raw},
                  {"unlit", ScreenKind::Unlit},
                  {"frontlit", ScreenKind::Frontlit},
                  {"backlit", ScreenKind::Backlit},
                  {"classic", ScreenKind::Classic}};
    for (const auto& entry : kNames) {
        if (std::strcmp(text, entry.name) == 0) {
            out = entry.kind;
            return true;
        }
    }
    return false;
}

// A string literal: the caller must not free it, and it does not depend on which tables an object
// holds.
const char* ColorLut::upload_implementation() {
    return "HLE (fused native texture packing; RGB24 capability fallback)";
}

}  // namespace vantle
