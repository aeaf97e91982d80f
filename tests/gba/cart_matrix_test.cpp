#include "gba/cart_matrix.h"

#include <gtest/gtest.h>

#include <random>

#include "bus_fixture.h"

namespace {

constexpr u64 k64MiB = 0x4000000;

// A large image is mostly untouched zero pages: only the header byte decides the mapper.
std::vector<u8> big_image(u64 size, char code) {
    std::vector<u8> image(size);
    image[0xAC] = static_cast<u8>(code);
    return image;
}

TEST(GbaMatrix, ActivationByImage) {
    struct Case {
        const char* what;
        u64 size;
        char code;
        bool active;
    };
    const Case cases[] = {
        {"16 MiB image", 0x1000000, 'M', false},
        {"64 MiB image without the M code", k64MiB, 'B', false},
        {"64 MiB image with the M code", k64MiB, 'M', true},
        {"exactly 32 MiB", 0x2000000, 'M', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BusFixture f;
        f.rom = big_image(c.size, c.code);
        f.bus.set_rom(f.rom.data(), f.rom.size());
        EXPECT_EQ(f.bus.rom_mapper.active, c.active);
        const u64 before = f.bus.unmapped_accesses;
        f.bus.write16(0x08800100, 0x11);
        EXPECT_EQ(f.bus.unmapped_accesses, before + (c.active ? 0 : 1));
    }
}

TEST(GbaMatrix, PowerOnPagesAndTranslation) {
    std::vector<u8> image = big_image(k64MiB, 'M');
    gba::GbaMatrixMemory m;
    m.configure(image.data(), image.size());
    u64 out = 0;
    ASSERT_TRUE(m.translate(0x1000, 2, &out));
    EXPECT_EQ(out, 0x200u);
    ASSERT_TRUE(m.translate(0x0FFF, 1, &out));
    EXPECT_EQ(out, 0xFFFu);
    EXPECT_TRUE(m.translate(k64MiB - 4, 4, &out));
    EXPECT_FALSE(m.translate(k64MiB - 2, 4, &out));
    EXPECT_FALSE(m.translate(0, 0, &out));
    EXPECT_FALSE(m.translate(0, 1, nullptr));
    EXPECT_EQ(m.mapped_end, 0x1200u);
}

TEST(GbaMatrix, MappingCommands) {
    struct Case {
        const char* what;
        u32 destination;
        u32 length_pages;
        u32 command;
        bool maps;
    };
    const Case cases[] = {
        {"four pages at 0x400", 0x400, 4, 0x11, true},
        {"command 1 maps too", 0x0, 1, 0x1, true},
        {"runs past the window", 0x1E00, 2, 0x1, false},
        {"destination not page-aligned", 0x300, 1, 0x1, false},
        {"other commands do nothing", 0x400, 4, 0x2, false},
    };
    std::vector<u8> image = big_image(k64MiB, 'M');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gba::GbaMatrixMemory m;
        m.configure(image.data(), image.size());
        const u32 pages_before = m.pages[c.destination >> 9 & 15];
        m.write32(0x08800104, 0x3000000);
        m.write32(0x08800108, c.destination);
        m.write32(0x0880010C, c.length_pages);
        m.write32(0x08800100, c.command);
        EXPECT_EQ(m.remap_count, c.maps ? 1u : 0u);
        u64 out = 0;
        if (c.maps) {
            ASSERT_TRUE(m.translate(c.destination + 0x10, 1, &out));
            EXPECT_EQ(out, 0x3000010u);
            ASSERT_TRUE(m.translate(c.destination + c.length_pages * 0x200 - 1, 1, &out));
            EXPECT_EQ(out, 0x3000000u + c.length_pages * 0x200 - 1);
            EXPECT_EQ(m.mapped_end, 0x3000000u + c.length_pages * 0x200);
        } else {
            EXPECT_EQ(m.pages[c.destination >> 9 & 15], pages_before);
        }
    }
}

TEST(GbaMatrix, RegisterWritesThroughTheBus) {
    BusFixture f;
    f.rom = big_image(k64MiB, 'M');
    for (u32 i = 0; i < 0x200; ++i) f.rom[0x3000000 + i] = static_cast<u8>(0xA0 + i);
    f.bus.set_rom(f.rom.data(), f.rom.size());
    f.bus.write16(0x08800104, 0x0000);  // source low half
    f.bus.write16(0x08800106, 0x0300);  // +2 selects the same register's low half
    EXPECT_EQ(f.bus.rom_mapper.source, 0x0300u);
    f.bus.write32(0x08800104, 0x3000000);
    f.bus.write32(0x08800108, 0x0000);
    f.bus.write32(0x0880010C, 0);  // a zero length keeps the previous one
    EXPECT_EQ(f.bus.rom_mapper.length, 0x1000u);
    f.bus.write32(0x0880010C, 1);
    f.bus.write16(0x08800100, 0x11);
    EXPECT_EQ(f.bus.read8(0x08000000), 0xA0);
    EXPECT_EQ(f.bus.read16(0x0A000002), 0xA3A2) << "mirrors share the mapping";
    const u64 before = f.bus.unmapped_accesses;
    f.bus.write8(0x08800100, 0x11);
    EXPECT_EQ(f.bus.unmapped_accesses, before + 1) << "byte writes to mapper registers are unmapped";
}

TEST(GbaMatrix, PageMappedPastTheImageReadsThePattern) {
    BusFixture f;
    f.rom = big_image(0x3000000, 'M');  // 48 MiB: the source range reaches past the image
    f.bus.set_rom(f.rom.data(), f.rom.size());
    f.bus.write32(0x08800104, 0x3000000);
    f.bus.write32(0x08800108, 0);
    f.bus.write32(0x0880010C, 1);
    f.bus.write32(0x08800100, 1);
    EXPECT_EQ(f.bus.rom_mapper.remap_count, 1u);
    EXPECT_EQ(f.bus.read16(0x08000010), 0x0008) << "failed translation gives the address halves";
}

TEST(GbaBusCodeView, RamViews) {
    BusFixture f;
    for (u32 i = 0; i < 16; ++i) f.bus.ewram[i] = static_cast<u8>(0x40 + i);
    for (u32 i = 0; i < 16; ++i) f.bus.ewram[0x3FFF0 + i] = static_cast<u8>(0x80 + i);
    const u8* view = f.bus.native_code_view(0x0203FFF0, 32);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view, f.bus.ewram + 0x3FFF0) << "wrapping ranges are copied";
    EXPECT_EQ(view[0], 0x80);
    EXPECT_EQ(view[16], 0x40);
    EXPECT_EQ(view[31], 0x4F);
    EXPECT_EQ(f.bus.native_code_view(0x03007FF0, 65), nullptr);
    EXPECT_EQ(f.bus.native_code_view(0x03000010, 0), nullptr);
    EXPECT_EQ(f.bus.native_code_view(0x03000010, 16), f.bus.iwram + 0x10);
    EXPECT_EQ(f.bus.native_code_view(0x03FFFFF0, 32), nullptr) << "crosses into the next region";
    EXPECT_EQ(f.bus.native_code_view(0x06000000, 4), nullptr);
}

TEST(GbaBusCodeView, MappedRomViews) {
    BusFixture f;
    f.rom = big_image(k64MiB, 'M');
    f.bus.set_rom(f.rom.data(), f.rom.size());
    // Power-on: window pages 0-7 map straight, 8-15 map image 0x200.. (window 0x1000 -> 0x200).
    EXPECT_EQ(f.bus.native_code_view(0x08000100, 64), f.rom.data() + 0x100);
    EXPECT_EQ(f.bus.native_code_view(0x080001F0, 32), f.rom.data() + 0x1F0) << "contiguous pages";
    const u8* crossing = f.bus.native_code_view(0x08000FF0, 32);
    ASSERT_NE(crossing, nullptr);
    EXPECT_NE(crossing, f.rom.data() + 0xFF0) << "discontiguous pages are copied";
    EXPECT_EQ(f.bus.native_code_view(0x08000FF0, 65), nullptr);
    EXPECT_EQ(f.bus.native_code_view(0x08000E00, 0x400), nullptr) << "over a page and crossing";
    EXPECT_EQ(f.bus.native_code_view(0x08002000, 4), nullptr) << "outside the first 8 KiB";
    BusFixture plain;
    plain.load_counting_rom(0x4000);
    EXPECT_EQ(plain.bus.native_code_view(0x08000100, 4), nullptr) << "no view without the mapper";
}

TEST(GbaBusDma, RamBlockCopy) {
    struct Case {
        const char* what;
        u32 source, destination, length;
        bool copies;
    };
    const Case cases[] = {
        {"EWRAM to IWRAM", 0x02000000, 0x03000000, 64, true},
        {"mirror addresses are masked", 0x02F00010, 0x03FF0000, 16, true},
        {"empty block", 0x02000000, 0x03000000, 0, false},
        {"runs past the end of EWRAM", 0x0203FFF0, 0x03000000, 32, false},
        {"overlapping ranges", 0x02000000, 0x02000008, 16, false},
        {"not RAM", 0x06000000, 0x03000000, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BusFixture f;
        for (u32 i = 0; i < 64; ++i) f.bus.write8(c.source + i, static_cast<u8>(i + 1));
        EXPECT_EQ(f.bus.dma_copy_ram(c.source, c.destination, c.length), c.copies);
        if (c.copies) {
            EXPECT_EQ(f.bus.read8(c.destination + c.length - 1), c.length);
        }
    }
}

// Outside input: random and truncated images must never read out of bounds.
TEST(GbaBusCart, RandomAndTruncatedImages) {
    std::mt19937 rng(0xC0FFEE);
    for (int round = 0; round < 200; ++round) {
        const u64 size = rng() % 0x3000;
        auto owned = std::make_unique<std::vector<u8>>(size);
        for (auto& b : *owned) b = static_cast<u8>(rng());
        BusFixture f;
        f.bus.set_rom(owned->empty() ? nullptr : owned->data(), size);
        f.bus.cpu_pc = 0x08000000 + static_cast<u32>(rng() % 0x4000);
        f.bus.cpu_thumb = (rng() & 1) != 0;
        for (int k = 0; k < 64; ++k) {
            const u32 address = 0x08000000 + static_cast<u32>(rng() % 0x4000);
            (void)f.bus.read8(address);
            (void)f.bus.read16(address & ~1u);
            (void)f.bus.read32(address & ~3u);
            (void)f.bus.read32(0x01000000);
            (void)f.bus.native_code_view(address, 1 + rng() % 64);
        }
    }
}

}  // namespace
