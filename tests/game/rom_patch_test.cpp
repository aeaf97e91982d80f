// The multiplayer-menu patch on fixture images: each result compared whole with an image
// built by hand from the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rom_patch.h"

namespace {

// Builds a made-up image in memory, runs qel::restore_multiplayer_menu over it in place and checks
// both the bytes and the return value. retail_image gives the recognisable starting point,
// set_mode adds mode records where a test wants them, and expected_from derives the result on its
// own copy, so it has to be called before the patch changes the image. The tests expect 1 for a
// patched image, 0 for one left alone and 2 with an error text for one that is too small.
constexpr std::size_t kImageBytes = 0x336000;

// Stores the word low byte first, so 0x3A becomes 3A 00 00 00 and a test can read a small count
// back from its first byte alone.
void put(std::vector<u8>& image, std::size_t offset, u32 value) {
    for (int i = 0; i < 4; ++i) image[offset + static_cast<std::size_t>(i)] = static_cast<u8>(value >> (8 * i));
}

// Zeros with the eight words the patch recognises, a header and a filled entry 3.
std::vector<u8> retail_image(std::size_t size = kImageBytes) {
    std::vector<u8> image(size, 0);
    for (std::size_t i = 0; i < 192; ++i) image[i] = static_cast<u8>(i * 7 + 1);
    put(image, 0x332D4C, 0x3A);
    put(image, 0x332D50, 3);
    put(image, 0x332D58, 0x3E);
    put(image, 0x332DE8, 0x3F);
    put(image, 0x332F08, 0x52);
    put(image, 0x334138, 0x3C);
    put(image, 0x33413C, 4);
    put(image, 0x334140, 0x08332554);
    // Position-dependent bytes make a shifted or partial copy of entry 3 show up. The loop also
    // runs over the text id four bytes into the entry, which is why that word is put again
    // afterwards.
    for (std::size_t i = 0; i < 144; ++i) image[0x332F04 + i] = static_cast<u8>(0x90 + i);
    put(image, 0x332F08, 0x52);  // entry 3's text id
    return image;
}

// What the patch must make of `image` (which passes recognition), written out step by step.
std::vector<u8> expected_from(std::vector<u8> image) {
    // Entry k starts at 0x332D54 + 144 * k, which puts entry 3 at 0x332F04 and entry 4 at
    // 0x332F94. The order matters: entry 4 is tested before the copy fills it, and entry 3 is
    // copied before it is cleared.
    const bool entry4_free = std::all_of(image.begin() + 0x332F94, image.begin() + 0x332F94 + 144, [](u8 b) { return b == 0; });
    if (entry4_free) std::copy(image.begin() + 0x332F04, image.begin() + 0x332F04 + 144, image.begin() + 0x332F94);
    std::fill(image.begin() + 0x332F04, image.begin() + 0x332F04 + 144, 0);
    image[0x332F10] = 5;
    put(image, 0x332F08, 0x3C);
    // The cartridge is mapped at 0x08000000, so this word refers to image offset 0x334138. The
    // word at 0x334140 refers back to 0x332D4C in the same way.
    put(image, 0x332F0C, 0x08334138);
    put(image, 0x332D50, entry4_free ? 5 : 4);
    put(image, 0x334140, 0x08332D4C);
    return image;
}

// Writes the count at record + 4 and a text id for entries 1 to full - 1; entry 0 is left alone.
// With full = 5 the ids are 0x101 to 0x104. The default unnamed = 0 matches no k, so all of them
// are named.
void set_mode(std::vector<u8>& image, std::size_t record, u32 count, u32 full, std::size_t unnamed = 0) {
    put(image, record + 4, count);
    for (u32 k = 1; k < full; ++k) put(image, record + 12 + 144 * k, k == unnamed ? 0 : 0x100 + k);
}

TEST(rom_patch, PreparesTheRetailImageAndOnlyOnce) {
    std::vector<u8> image = retail_image();
    const std::vector<u8> expected = expected_from(image);
    const char* error = nullptr;
    ASSERT_EQ(qel::restore_multiplayer_menu(image.data(), image.size(), &error), 1);
    EXPECT_TRUE(image == expected);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 192, retail_image().begin())) << "the header is kept";
    const std::vector<u8> once = image;
    // The first run replaced the recognised words at 0x332D50, 0x332F08 and 0x334140, so the
    // second finds no match.
    EXPECT_EQ(qel::restore_multiplayer_menu(image.data(), image.size(), &error), 0);
    EXPECT_TRUE(image == once) << "a prepared image is not recognised again";
}

TEST(rom_patch, EntryFourInUseGivesCountFour) {
    std::vector<u8> image = retail_image();
    image[0x332F94 + 100] = 1;
    const std::vector<u8> expected = expected_from(image);
    const char* error = nullptr;
    ASSERT_EQ(qel::restore_multiplayer_menu(image.data(), image.size(), &error), 1);
    EXPECT_TRUE(image == expected);
    EXPECT_EQ(image[0x332D50], 4);
    EXPECT_EQ(image[0x332F94 + 100], 1) << "entry 4 is not overwritten";
}

TEST(rom_patch, ModeRecordsRegainTheirFullCountOnlyWhenCutAndNamed) {
    struct Case {
        const char* what;
        u32 count;
        std::size_t unnamed;
        bool restored;
    };
    const Case cases[] = {{"cut to one, every entry named", 1, 0, true},
                          {"not cut", 2, 0, false},
                          {"cut, entry 2 without a text id", 1, 2, false}};
    const struct {
        std::size_t offset;
        u32 full;
    } modes[] = {{0x334534, 5}, {0x334930, 7}, {0x334D2C, 5}, {0x335128, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> image = retail_image();
        for (const auto& m : modes) set_mode(image, m.offset, c.count, m.full, c.unnamed);
        std::vector<u8> expected = expected_from(image);
        // expected_from does not touch the mode records, so their outcome is added here: 5 or 7
        // when restored, otherwise the count that was set.
        for (const auto& m : modes) put(expected, m.offset + 4, c.restored ? m.full : c.count);
        const char* error = nullptr;
        ASSERT_EQ(qel::restore_multiplayer_menu(image.data(), image.size(), &error), 1);
        EXPECT_TRUE(image == expected);
    }
}

TEST(rom_patch, CodeTableWordFollowsItsRule) {
    // The word at 0x410 takes the value 0x08000104 only in the first case, where both words match;
    // a difference in either one leaves it as it was.
    const struct {
        u32 at40c, at410, after410;
    } cases[] = {{0x08000104, 0x020004D0, 0x08000104}, {0x08000105, 0x020004D0, 0x020004D0}, {0x08000104, 0x020004D4, 0x020004D4}};
    for (const auto& c : cases) {
        std::vector<u8> image = retail_image();
        put(image, 0x40C, c.at40c);
        put(image, 0x410, c.at410);
        std::vector<u8> expected = expected_from(image);
        put(expected, 0x410, c.after410);
        const char* error = nullptr;
        ASSERT_EQ(qel::restore_multiplayer_menu(image.data(), image.size(), &error), 1);
        EXPECT_TRUE(image == expected) << std::hex << c.at40c << " " << c.at410;
    }
}

TEST(rom_patch, RefusesShortImagesAndIgnoresOthers) {
    const char* error = nullptr;
    std::vector<u8> zeros(kImageBytes, 0);
    EXPECT_EQ(qel::restore_multiplayer_menu(zeros.data(), zeros.size(), &error), 0);
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](u8 b) { return b == 0; }));

    // Nothing in this image is recognisable, yet the result is 2 and not 0: the size counts before
    // the contents do.
    std::vector<u8> short_image(3'359'287, 0);
    EXPECT_EQ(qel::restore_multiplayer_menu(short_image.data(), short_image.size(), &error), 2);
    EXPECT_STREQ(error, "ROM too small");

    // Recognised, but ending before the last mode-menu word: refused before anything changes.
    std::vector<u8> cut = retail_image(3'359'288);
    // 3'359'288 is 0x334238, past the eighth recognised word, which ends at 0x334144, but short of
    // the first mode record at 0x334534.
    const std::vector<u8> before = cut;
    error = nullptr;
    EXPECT_EQ(qel::restore_multiplayer_menu(cut.data(), cut.size(), &error), 2);
    EXPECT_STREQ(error, "ROM too small");
    EXPECT_TRUE(cut == before);

    const std::size_t words[] = {0x332D4C, 0x332D50, 0x332D58, 0x332DE8, 0x332F08, 0x334138, 0x33413C, 0x334140};
    for (const std::size_t word : words) {
        std::vector<u8> image = retail_image();
        // Flipping one bit, such as 0x3A to 0x3B, shows that each of the eight words is needed for
        // recognition.
        image[word] ^= 1;
        const std::vector<u8> unchanged = image;
        EXPECT_EQ(qel::restore_multiplayer_menu(image.data(), image.size(), &error), 0) << std::hex << word;
        EXPECT_TRUE(image == unchanged);
    }
}

}  // namespace
