// LCD colour correction: golden table entries for every correcting screen kind, the raw copy,
// the packed upload orders and their fallbacks, and the screen-kind names.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/color_lut.h"

namespace {

using vantle::ColorLut;
using vantle::ColorSettings;
using vantle::ScreenKind;
using vantle::UploadPixelOrder;

// The channels are ints, so streaming them in a failure message prints numbers, where std::uint8_t
// would print characters.
struct Rgb {
    int r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The table holds three bytes per 15-bit colour, in the order red, green, blue, so the entry for
// an index starts at index * 3. The index carries red in its low five bits, green in the next five
// and blue above them. The caller must pass a table that exists: rgb() is null for the Raw kind.
Rgb entry(const ColorLut& lut, unsigned index) {
    const std::uint8_t* e = lut.rgb() + index * 3;
    return {e[0], e[1], e[2]};
}

// A strength of -1 asks for the screen kind's own default, while 0 is a real setting. The last two
// rows show the difference: the same grey gives 138 with strength 0 and 108 with -1.
struct GoldenCase {
    const char* what;
    ScreenKind kind;
    double strength;
    unsigned index;
    Rgb expect;
};

// Indices 0x001F, 0x03E0 and 0x7C00 are a single channel at its maximum of 31, and 0x7FFF is all
// three. 0x4210 is 16 in each channel (16 << 10 | 16 << 5 | 16), a middle grey on which a change
// of gamma shows clearly.
constexpr GoldenCase kGolden[] = {
    {"unlit black", ScreenKind::Unlit, -1, 0x0000, {66, 66, 66}},
    {"unlit red", ScreenKind::Unlit, -1, 0x001F, {236, 105, 120}},
    {"unlit green", ScreenKind::Unlit, -1, 0x03E0, {129, 206, 117}},
    {"unlit blue", ScreenKind::Unlit, -1, 0x7C00, {66, 142, 212}},
    {"unlit white", ScreenKind::Unlit, -1, 0x7FFF, {245, 245, 245}},
    {"frontlit black", ScreenKind::Frontlit, -1, 0x0000, {48, 48, 48}},
    {"frontlit red", ScreenKind::Frontlit, -1, 0x001F, {235, 96, 113}},
    {"frontlit green", ScreenKind::Frontlit, -1, 0x03E0, {123, 204, 110}},
    {"frontlit blue", ScreenKind::Frontlit, -1, 0x7C00, {48, 137, 211}},
    {"frontlit white", ScreenKind::Frontlit, -1, 0x7FFF, {245, 245, 245}},
    {"backlit black", ScreenKind::Backlit, -1, 0x0000, {7, 7, 7}},
    {"backlit red", ScreenKind::Backlit, -1, 0x001F, {243, 50, 10}},
    {"backlit green", ScreenKind::Backlit, -1, 0x03E0, {91, 235, 7}},
    {"backlit blue", ScreenKind::Backlit, -1, 0x7C00, {7, 77, 251}},
    {"backlit white", ScreenKind::Backlit, -1, 0x7FFF, {248, 248, 248}},
    {"classic black", ScreenKind::Classic, -1, 0x0000, {0, 0, 0}},
    {"classic red", ScreenKind::Classic, -1, 0x001F, {232, 53, 111}},
    {"classic green", ScreenKind::Classic, -1, 0x03E0, {111, 222, 53}},
    {"classic blue", ScreenKind::Classic, -1, 0x7C00, {0, 88, 217}},
    {"classic white", ScreenKind::Classic, -1, 0x7FFF, {252, 238, 242}},
    {"unlit strength 0 is gamma 2.2", ScreenKind::Unlit, 0, 0x4210, {138, 138, 138}},
    {"unlit default strength is gamma 3.32", ScreenKind::Unlit, -1, 0x4210, {108, 108, 108}},
};

TEST(ColorLut, GoldenEntriesOfEachScreenKind) {
    for (const GoldenCase& c : kGolden) {
        SCOPED_TRACE(c.what);
        const ColorLut lut({c.kind, c.strength, 0}, UploadPixelOrder::Rgb24);
        // This must be an assertion that stops the test, since entry() below would otherwise
        // offset and read a null pointer.
        ASSERT_NE(lut.rgb(), nullptr);
        EXPECT_FALSE(lut.identity);
        // Rgb24 asks for no packed upload table, so only the three-byte table exists.
        EXPECT_EQ(lut.packed(), nullptr);
        const Rgb got = entry(lut, c.index);
        EXPECT_EQ(got, c.expect) << "got (" << got.r << ", " << got.g << ", " << got.b << ")";
    }
}

// The two tables differ only in the third settings field, so a differing red entry can come only
// from the choice of output space.
TEST(ColorLut, DisplayP3OutputDiffersFromSrgb) {
    const ColorLut srgb({ScreenKind::Backlit, -1, 0}, UploadPixelOrder::Rgb24);
    const ColorLut p3({ScreenKind::Backlit, -1, 1}, UploadPixelOrder::Rgb24);
    // The screen's red lies inside P3, so it needs less P3 red than sRGB red.
    EXPECT_NE(entry(srgb, 0x001F), entry(p3, 0x001F));
    // Grey stays grey: both spaces share the white point.
    const Rgb grey = entry(p3, 0x4210);
    EXPECT_EQ(grey.r, grey.g);
    EXPECT_EQ(grey.g, grey.b);
}

TEST(ColorLut, FrameConversionIgnoresTheLowBitsOfEachByte) {
    const ColorLut lut({ScreenKind::Unlit, -1, 0}, UploadPixelOrder::Rgb24);
    // A byte is cut to its top five bits: 0xFF and 0xF8 both become 31, and 0x07 becomes 0. The
    // first pixel is therefore index 0x001F and the second 0x7FFF, whose expected values are the
    // unlit red and white of the golden table.
    const std::array<std::uint8_t, 6> source = {0xFF, 0x07, 0x00, 0xF8, 0xF8, 0xFF};
    std::array<std::uint8_t, 6> out{};
    lut.map_rgb888(source.data(), out.data(), 2, 1);
    EXPECT_EQ((Rgb{out[0], out[1], out[2]}), (Rgb{236, 105, 120}));
    EXPECT_EQ((Rgb{out[3], out[4], out[5]}), (Rgb{245, 245, 245}));
    // In place works too.
    std::array<std::uint8_t, 6> same = source;
    lut.map_rgb888(same.data(), same.data(), 2, 1);
    EXPECT_EQ(same, out);
}

TEST(ColorLut, EveryPixelGoesThroughTheTableWhateverTheFrameSize) {
    const ColorLut lut({ScreenKind::Backlit, -1, 0}, UploadPixelOrder::Abgr8888);
    // The frames have 1, 2, 3 and 21 pixels, so a conversion that handles several pixels at a time
    // must also get the leftover ones at the end right.
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{3, 1}, std::pair{7, 3}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const std::size_t pixels = static_cast<std::size_t>(width * height);
        std::vector<std::uint8_t> source(pixels * 3);
        // The cast wraps modulo 256: byte 7 is 270, stored as 14. Because 37 is odd, values repeat
        // only after 256 bytes, so the 63 bytes of the largest frame all differ and a swapped or
        // skipped pixel shows up.
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 37 + 11);
        // Exactly sized buffers, so that a write or read past the end trips the sanitizer.
        std::vector<std::uint8_t> out(source.size());
        lut.map_rgb888(source.data(), out.data(), width, height);
        std::vector<std::uint32_t> packed(pixels);
        // The last argument asks for ABGR, the order this table was built with, so the packed
        // entries can be used directly.
        lut.map_packed8888(source.data(), packed.data(), width, height, true);
        for (std::size_t p = 0; p < pixels; ++p) {
            const std::uint8_t* s = &source[p * 3];
            // This rebuilds the index independently of the converter. The first pixel has bytes
            // 11, 48 and 85, which shift down to 1, 6 and 10 and give 1 | 6 << 5 | 10 << 10 =
            // 0x28C1.
            const unsigned index = (s[0] >> 3) | (s[1] >> 3) << 5 | (s[2] >> 3) << 10;
            const Rgb want = entry(lut, index);
            const std::uint8_t* o = &out[p * 3];
            EXPECT_EQ((Rgb{o[0], o[1], o[2]}), want) << "pixel " << p;
            EXPECT_EQ(packed[p], 0xFF000000u | static_cast<unsigned>(want.b) << 16 |
                                     static_cast<unsigned>(want.g) << 8 | static_cast<unsigned>(want.r));
        }
        // This has to come last, because it overwrites the source bytes from which the expected
        // entries above are computed.
        lut.map_rgb888(source.data(), source.data(), width, height);
        EXPECT_EQ(source, out);  // in place
    }
}

TEST(ColorLut, RawCopiesAndPacksTheSourceColour) {
    const ColorLut lut({ScreenKind::Raw, -1, 0}, UploadPixelOrder::Argb8888);
    EXPECT_TRUE(lut.identity);
    EXPECT_EQ(lut.rgb(), nullptr);
    EXPECT_EQ(lut.packed(), nullptr);
    // Argb8888 was requested, but with no packed table built the object reports Rgb24, so
    // packed_order tells what exists and not what was asked for.
    EXPECT_EQ(lut.packed_order, UploadPixelOrder::Rgb24);

    const std::array<std::uint8_t, 6> source = {255, 0, 0, 1, 2, 3};
    std::array<std::uint8_t, 6> copy{};
    lut.map_rgb888(source.data(), copy.data(), 2, 1);
    EXPECT_EQ(copy, source);

    // Overlapping buffers: the copy is a move.
    std::array<std::uint8_t, 9> overlap = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The destination starts one pixel into the source. A plain forward byte copy would read bytes
    // it had just written and end in 1, 2, 3 again instead of 4, 5, 6.
    lut.map_rgb888(overlap.data(), overlap.data() + 3, 2, 1);
    EXPECT_EQ(overlap, (std::array<std::uint8_t, 9>{1, 2, 3, 1, 2, 3, 4, 5, 6}));

    std::uint32_t packed = 0;
    // Without a table the colour is packed straight from the source with alpha 0xFF. Red lands in
    // bits 16 to 23 for ARGB and in the low byte for ABGR.
    lut.map_packed8888(source.data(), &packed, 1, 1, false);
    EXPECT_EQ(packed, 0xFFFF0000u);
    lut.map_packed8888(source.data(), &packed, 1, 1, true);
    EXPECT_EQ(packed, 0xFF0000FFu);
}

TEST(ColorLut, PackedOrdersAndTheirFallback) {
    const std::array<std::uint8_t, 3> red = {0xF8, 0, 0};  // index 0x001F
    // The field built is the order the table is made for, and abgr is the order asked for at
    // conversion. Where the two disagree, the output must still follow abgr.
    struct Case {
        const char* what;
        UploadPixelOrder built;
        bool abgr;
        std::uint32_t expect;
    };
    // Unlit red is (236, 105, 120) = 0xEC, 0x69, 0x78.
    const Case cases[] = {
        {"ARGB table, ARGB output", UploadPixelOrder::Argb8888, false, 0xFFEC6978u},
        {"ABGR table, ABGR output", UploadPixelOrder::Abgr8888, true, 0xFF7869ECu},
        {"ARGB table asked for ABGR packs the RGB entry", UploadPixelOrder::Argb8888, true, 0xFF7869ECu},
        {"no packed table", UploadPixelOrder::Rgb24, false, 0xFFEC6978u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ColorLut lut({ScreenKind::Unlit, -1, 0}, c.built);
        EXPECT_EQ(lut.packed_order, c.built);
        // A packed table exists exactly when one of the two 32-bit orders was requested.
        EXPECT_EQ(lut.packed() != nullptr, c.built != UploadPixelOrder::Rgb24);
        std::uint32_t out = 0;
        lut.map_packed8888(red.data(), &out, 1, 1, c.abgr);
        EXPECT_EQ(out, c.expect);
    }
}

TEST(ColorLut, BuildUploadTableReplacesThePackedTable) {
    ColorLut lut({ScreenKind::Unlit, -1, 0}, UploadPixelOrder::Argb8888);
    EXPECT_EQ(lut.packed()[0x001F], 0xFFEC6978u);
    lut.build_upload_table(UploadPixelOrder::Abgr8888);
    EXPECT_EQ(lut.packed_order, UploadPixelOrder::Abgr8888);
    // The same entry now has red and blue exchanged, so the old table was rebuilt and not just
    // relabelled.
    EXPECT_EQ(lut.packed()[0x001F], 0xFF7869ECu);
    lut.build_upload_table(UploadPixelOrder::Rgb24);  // nothing changes
    EXPECT_EQ(lut.packed_order, UploadPixelOrder::Abgr8888);

    ColorLut raw({ScreenKind::Raw, -1, 0}, UploadPixelOrder::Rgb24);
    // Raw has no colour table to pack from, so the request leaves packed() null.
    raw.build_upload_table(UploadPixelOrder::Argb8888);
    EXPECT_EQ(raw.packed(), nullptr);
}

TEST(ColorLut, EmptyOrNegativeSizesConvertNothing) {
    const ColorLut lut({ScreenKind::Unlit, -1, 0}, UploadPixelOrder::Argb8888);
    const std::array<std::uint8_t, 3> source = {0xF8, 0, 0};
    std::array<std::uint8_t, 3> out = {9, 9, 9};
    std::uint32_t packed = 7;
    // The pair -2, -2 matters because its product is +4: a check on the pixel count alone would
    // let it through and run past these one-pixel buffers.
    for (const auto& [w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{-1, 3}, std::pair{-2, -2}}) {
        lut.map_rgb888(source.data(), out.data(), w, h);
        lut.map_packed8888(source.data(), &packed, w, h, false);
    }
    EXPECT_EQ(out, (std::array<std::uint8_t, 3>{9, 9, 9}));
    EXPECT_EQ(packed, 7u);
}

TEST(ColorLut, ScreenKindNamesAreExactAndCaseSensitive) {
    struct Case {
        const char* name;
        bool accepted;
        ScreenKind kind;
    };
    // Rejected rows leave kind as {}, which the loop does not compare. The name with a trailing
    // blank shows that input is not trimmed.
    const Case cases[] = {
        {"raw", true, ScreenKind::Raw},          {"unlit", true, ScreenKind::Unlit},
        {"frontlit", true, ScreenKind::Frontlit}, {"backlit", true, ScreenKind::Backlit},
        {"classic", true, ScreenKind::Classic},  {"Unlit", false, {}},
        {"BACKLIT", false, {}},                  {"Classic", false, {}},
        {"raw ", false, {}},                     {"", false, {}},
        {nullptr, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
        // The value 77 is a marker: a rejected name must leave the output argument as it was, so
        // callers keep their earlier setting.
        ScreenKind out = static_cast<ScreenKind>(77);
        EXPECT_EQ(ColorLut::screen_kind_from_name(c.name, out), c.accepted);
        EXPECT_EQ(out, c.accepted ? c.kind : static_cast<ScreenKind>(77));
    }
    EXPECT_STREQ(ColorLut::upload_implementation(),
                 "HLE (fused native texture packing; RGB24 capability fallback)");
}

}  // namespace
