// The finder's code image: mapping through code copies, checked reads near the image's end
// and near 2^32, and the configuration lists.
#include <functional>

#include "recompiler/finder_fixture.h"

namespace {

using vantle::FunctionFinder;

constexpr u32 kBase = 0x0800'0000;
constexpr u32 kSize = 0x100;

struct ImageCase {
    const char* what;
    std::function<void(FunctionFinder&)> check;
};

std::vector<u8> numbered_image(size_t size) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i);
    return bytes;
}

const ImageCase kImageCases[] = {
    {"no copies: the last byte maps, a halfword there and a word 3 bytes before it do not fit",
     [](FunctionFinder& f) {
         u32 mapped = 0;
         EXPECT_TRUE(f.map_addr_to_source(kBase + kSize - 1, mapped));
         EXPECT_EQ(mapped, kBase + kSize - 1);
         EXPECT_FALSE(f.can_read_at(kBase + kSize - 1, 2));
         EXPECT_EQ(f.read_u32_public(kBase + kSize - 3), 0u);
         EXPECT_TRUE(f.can_read_at(kBase + kSize - 4, 4));
         EXPECT_EQ(f.read_u32_public(kBase + kSize - 4), 0xFFFEFDFCu);
     }},
    {"reads that do not fit return 0 instead of reading past the image",
     [](FunctionFinder& f) {
         EXPECT_EQ(f.read_u32(kBase + kSize - 2), 0u);
         EXPECT_EQ(f.read_u16(kBase + kSize - 1), 0u);
         EXPECT_EQ(f.read_u32(kBase - 2), 0u);
         EXPECT_EQ(f.read_u16(kBase + 2), 0x0302u);
     }},
    {"an address in two overlapping copies maps through the copy added first",
     [](FunctionFinder& f) {
         f.add_code_copy(0x0300'0000, kBase + 0x10, 0x40, "first");
         f.add_code_copy(0x0300'0020, kBase + 0x80, 0x40, "second");
         u32 mapped = 0;
         ASSERT_TRUE(f.map_addr_to_source(0x0300'0030, mapped));
         EXPECT_EQ(mapped, kBase + 0x40);
         ASSERT_TRUE(f.map_addr_to_source(0x0300'0050, mapped));
         EXPECT_EQ(mapped, kBase + 0xB0);
         EXPECT_EQ(f.read_u16(0x0300'0030), 0x4140u);
     }},
    {"a copy whose source lies outside the image makes its addresses unreadable",
     [](FunctionFinder& f) {
         f.add_code_copy(0x0300'0000, kBase + kSize - 8, 0x40, "runs past the end");
         u32 mapped = 0;
         EXPECT_TRUE(f.map_addr_to_source(0x0300'0004, mapped));
         mapped = 0x1234;
         EXPECT_FALSE(f.map_addr_to_source(0x0300'0010, mapped));
         EXPECT_EQ(mapped, 0x1234u) << "written only on success";
         EXPECT_FALSE(f.can_read_at(0x0300'0010, 2));
         EXPECT_EQ(f.read_u32_public(0x0300'0010), 0u);
         EXPECT_FALSE(f.can_read_at(0x0300'0006, 4));
     }},
    {"a data range added twice is found once; the first of overlapping ranges is returned",
     [](FunctionFinder& f) {
         f.add_data_range(kBase + 0x10, kBase + 0x20, "one");
         f.add_data_range(kBase + 0x10, kBase + 0x20, "one again");
         f.add_data_range(kBase + 0x18, kBase + 0x30, "later");
         f.add_data_range(kBase + 0x40, kBase + 0x40, "empty");
         const vantle::DataRange* r = f.find_data_range(kBase + 0x1C);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->name, "one");
         EXPECT_EQ(f.find_data_range(kBase + 0x24)->name, "later");
         EXPECT_FALSE(f.addr_in_data_range(kBase + 0x40));
         EXPECT_FALSE(f.addr_in_data_range(kBase + 0x30));
     }},
    {"a collision while probing is not recorded but sets the hit flag",
     [](FunctionFinder& f) {
         f.add_data_range(kBase + 0x10, kBase + 0x20, "table");
         f.collision_probe = true;
         f.record_collision(kBase + 0x14, kBase, "tfunc_08000000", "branch");
         EXPECT_TRUE(f.collisions.empty());
         EXPECT_TRUE(f.collision_hit);
     }},
    {"a collision copies the first containing range, or zeros when there is none",
     [](FunctionFinder& f) {
         f.add_data_range(kBase + 0x10, kBase + 0x20, "table");
         f.record_collision(kBase + 0x14, 0, "entry", "seed");
         f.record_collision(kBase + 0x44, kBase, "afunc_08000000", "branch");
         ASSERT_EQ(f.collisions.size(), 2u);
         EXPECT_EQ(f.collisions[0].range_start, kBase + 0x10);
         EXPECT_EQ(f.collisions[0].range_end, kBase + 0x20);
         EXPECT_EQ(f.collisions[0].range_name, "table");
         EXPECT_EQ(f.collisions[0].kind, "seed");
         EXPECT_EQ(f.collisions[1].range_start, 0u);
         EXPECT_EQ(f.collisions[1].range_name, "");
         EXPECT_FALSE(f.collision_hit);
     }},
    {"a configured Thumb relative table covers its bytes with a data range",
     [](FunctionFinder& f) {
         f.add_thumb_relative_table(kBase + 0x40, 2, 10, kBase + 0x3C);
         ASSERT_EQ(f.data_ranges.size(), 1u);
         EXPECT_EQ(f.data_ranges[0].start, kBase + 0x40);
         EXPECT_EQ(f.data_ranges[0].end, kBase + 0x54);
         EXPECT_EQ(f.data_ranges[0].name, "Thumb relative jump_table");
         ASSERT_EQ(f.thumb_relative_tables.size(), 1u);
         EXPECT_EQ(f.thumb_relative_tables[0].pc_value, kBase + 0x3C);
     }},
    {"an exclusion added twice is kept once with the second reason",
     [](FunctionFinder& f) {
         f.add_exclude(kBase + 0x20, "first");
         f.add_exclude(kBase + 0x20, "second");
         EXPECT_EQ(f.excludes.size(), 1u);
         EXPECT_EQ(f.exclude_reasons.at(kBase + 0x20), "second");
     }},
};

TEST(finder_image, EdgeCases) {
    const std::vector<u8> bytes = numbered_image(kSize);
    for (const ImageCase& c : kImageCases) {
        SCOPED_TRACE(c.what);
        FunctionFinder finder(bytes.data(), bytes.size(), kBase);
        c.check(finder);
    }
}

// The page index of the data ranges answers like the plain list: the first range in insertion
// order that contains the address, whether it is small, wide, outside the image or appended
// to the list directly.
TEST(finder_image, DataRangeLookupKeepsInsertionOrder) {
    const std::vector<u8> bytes = numbered_image(0x10000);
    FunctionFinder f(bytes.data(), bytes.size(), kBase);
    f.add_data_range(kBase + 0xFF0, kBase + 0x1010, "across pages");
    f.add_data_range(kBase, kBase + 0x10'0000, "wide");
    f.data_ranges.push_back(vantle::DataRange{kBase, kBase + 4, "appended"});
    f.add_data_range(0x0300'0000, 0x0300'0010, "iwram");
    f.add_data_range(kBase + 0x20, kBase + 0x10, "empty");
    struct Lookup { u32 addr; const char* name; };
    const Lookup lookups[] = {
        {kBase + 0x1000, "across pages"}, {kBase + 0xFF0, "across pages"}, {kBase + 0xFEF, "wide"},
        {kBase, "wide"}, {kBase + 0x18, "wide"}, {0x0300'0008, "iwram"}, {0x0300'0010, nullptr},
        {kBase + 0x10'0000, nullptr},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.addr);
        const vantle::DataRange* found = f.find_data_range(l.addr);
        if (l.name == nullptr) {
            EXPECT_EQ(found, nullptr);
            EXPECT_FALSE(f.addr_in_data_range(l.addr));
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->name, l.name);
        }
    }
    FunctionFinder later(bytes.data(), bytes.size(), kBase);
    later.data_ranges.push_back(vantle::DataRange{kBase + 8, kBase + 12, "appended first"});
    later.add_data_range(kBase, kBase + 0x100, "added");
    EXPECT_EQ(later.find_data_range(kBase + 8)->name, "appended first");
}

TEST(finder_image, FreshFinderDefaults) {
    const std::vector<u8> bytes = numbered_image(kSize);
    FunctionFinder finder(bytes.data(), bytes.size(), kBase);
    EXPECT_TRUE(finder.all_entries);
    EXPECT_TRUE(finder.literal_code_seeds);
    EXPECT_TRUE(finder.ram_window_empty());
    EXPECT_FALSE(finder.collision_probe);
    EXPECT_EQ(finder.stats.functions, 0u);
    EXPECT_EQ(finder.stats.tables_accepted, 0u);
}

// A BIOS-like image at 0: a copy whose source lies near 2^32 must not wrap back onto it.
TEST(finder_image, CopySourceNearTopDoesNotWrapIntoImage) {
    const std::vector<u8> bytes = numbered_image(0x4000);
    FunctionFinder finder(bytes.data(), bytes.size(), 0);
    finder.add_code_copy(0x0300'0000, 0xFFFF'FFF0u, 0x100, "near the top");
    u32 mapped = 0;
    EXPECT_FALSE(finder.map_addr_to_source(0x0300'0020, mapped));  // 0x1'0000'0010 in 64 bits
    EXPECT_FALSE(finder.can_read_at(0x0300'0020, 4));
    EXPECT_EQ(finder.read_u32_public(0x0300'0020), 0u);
    EXPECT_EQ(finder.read_u16(0x0300'0020), 0u);
    EXPECT_FALSE(finder.looks_like_code(0x0300'0020, vantle::CpuMode::thumb, false));
    EXPECT_FALSE(finder.can_read_at(0x0300'000E, 4));  // straddles 2^32
}

// An image whose end lies past 2^32: addresses up to 0xFFFFFFFF read, nothing wraps to 0.
TEST(finder_image, ImagePastTopOfAddressSpace) {
    const std::vector<u8> bytes = numbered_image(0x200);
    FunctionFinder finder(bytes.data(), bytes.size(), 0xFFFF'FF00u);
    u32 mapped = 0;
    EXPECT_TRUE(finder.map_addr_to_source(0xFFFF'FFFFu, mapped));
    EXPECT_EQ(mapped, 0xFFFF'FFFFu);
    EXPECT_TRUE(finder.can_read_at(0xFFFF'FFFCu, 4));
    EXPECT_EQ(finder.read_u32(0xFFFF'FFFCu), 0xFFFEFDFCu);
    EXPECT_FALSE(finder.can_read_at(0xFFFF'FFFEu, 4));
    EXPECT_EQ(finder.read_u32(0xFFFF'FFFEu), 0u);
    EXPECT_FALSE(finder.map_addr_to_source(0, mapped));
    EXPECT_FALSE(finder.can_read_at(0, 2));
    EXPECT_FALSE(finder.looks_like_code(0xFFFF'FFFEu, vantle::CpuMode::arm, false));
}

}  // namespace
