// The ONLINE entry's image patch on the synthetic cartridge, and the plug-ins on crafted
// registers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "gba/bus.h"
#include "online_layer/menu.h"
#include "runtime/runtime_internal.h"

#include "online_layer.h"
#include "online_layer/layer_state.h"
#include "online_layer/rom_patch_hooks.h"
#include "synthetic_cartridge.h"

namespace {

using qel_test::word;

// Checks the image patch and the three hooks that work with it. The patch adds an ONLINE text and
// menu entries that refer to it by text id 900, and string_hook answers that id with the text's
// address. The other two hooks are called with hand-made registers, as if the game had just
// reached their addresses. The constant is the offset of a table of 22 records, 664 bytes apart,
// of which the patch changes two.
constexpr std::size_t kRecords = 0x32C14C;

TEST(OnlineRomPatch, AddsTheEntryRewritesMatchingRecordsAndLeavesTheRest) {
    struct Case {
        const char* name;
        u32 count_before;
        u32 count_after;
        bool sixth_entry;
    };
    // The menu gets its sixth entry only if its count is 5 beforehand. With 4 that menu stays as
    // it was, yet the text and the two records are still written and the call still returns 1.
    for (const Case c : {Case{"count 5", 5, 6, true}, Case{"count 4", 4, 4, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<u8> image = qel_test::synthetic_cartridge();
        qel_test::put_word(image, 0x332D50, c.count_before);
        const std::vector<u8> before = image;
        ASSERT_EQ(qel_online_prepare_rom(image.data(), image.size()), 1);
        // Seven bytes, so the closing zero of the text is compared too.
        EXPECT_EQ(std::memcmp(image.data() + 0xFD3000, "ONLINE\0", 7), 0);
        EXPECT_EQ(word(image, 0x332D50), c.count_after);
        EXPECT_EQ(word(image, 0x333028), c.sixth_entry ? 900u : 0u);
        EXPECT_EQ(image[0x333030], c.sixth_entry ? 5 : 0);
        for (int r = 0; r < 22; ++r) {
            const std::size_t at = kRecords + 664 * static_cast<std::size_t>(r);
            const bool matching = r == 2 || r == 9;
            EXPECT_EQ(word(image, at), matching ? 4u : 3u) << r;
            EXPECT_EQ(word(image, at + 0x64), matching ? 2u : 0u) << r;
            EXPECT_EQ(word(image, at + 0x68), matching ? 900u : 0u) << r;
            // This is the address hideout_hook is called for, 0x08000734, with bit 0 set to mark
            // Thumb code.
            EXPECT_EQ(word(image, at + 0x7C), matching ? 0x08000735u : 0u) << r;
        }
        // Nothing else moved: undo the expected writes and compare whole.
        std::vector<u8> undone = image;
        // Every expected write is taken back by hand, so a stray change anywhere else in the image
        // makes the whole comparison fail.
        std::memset(undone.data() + 0xFD3000, 0, 7);
        qel_test::put_word(undone, 0x332D50, c.count_before);
        qel_test::put_word(undone, 0x333028, 0);
        undone[0x333030] = 0;
        for (const int r : {2, 9}) {
            const std::size_t at = kRecords + 664 * static_cast<std::size_t>(r);
            qel_test::put_word(undone, at, 3);
            qel_test::put_word(undone, at + 0x64, 0);
            qel_test::put_word(undone, at + 0x68, 0);
            qel_test::put_word(undone, at + 0x7C, 0);
        }
        EXPECT_TRUE(undone == before);
    }
}

TEST(OnlineRomPatch, RefusesASmallOccupiedOrPatchedImage) {
    std::vector<u8> image = qel_test::synthetic_cartridge();
    const std::vector<u8> small(image.begin(), image.end() - 1);
    std::vector<u8> copy = small;
    EXPECT_EQ(qel_online_prepare_rom(copy.data(), copy.size()), 0) << "16 MiB - 1";
    EXPECT_TRUE(copy == small);

    std::vector<u8> occupied = image;
    // The last of the 64 bytes from 0xFD3000: one used byte at the far end is enough to refuse,
    // although the text needs only seven.
    occupied[0xFD3000 + 63] = 1;
    const std::vector<u8> occupied_before = occupied;
    EXPECT_EQ(qel_online_prepare_rom(occupied.data(), occupied.size()), 0);
    EXPECT_TRUE(occupied == occupied_before);

    ASSERT_EQ(qel_online_prepare_rom(image.data(), image.size()), 1);
    const std::vector<u8> once = image;
    // After the first run the text itself occupies that area, and the refusal must leave the image
    // untouched.
    EXPECT_EQ(qel_online_prepare_rom(image.data(), image.size()), 0) << "a second run";
    EXPECT_TRUE(image == once);
}

TEST(OnlinePlugins, TextLookupAnswersOnlyItsOwnText) {
    EXPECT_TRUE(qel::online::g_hooks_registered);
    for (const u32 id : {900u, 899u, 901u, 0u, 617u}) {
        ArmCpuState cpu{};
        cpu.R[0] = id;
        // A Thumb return address has bit 0 set; the hook must clear it, so 0x0805F001 becomes
        // 0x0805F000 in R15. The text pointer in R0 is the image offset 0xFD3000 plus the
        // cartridge base 0x08000000.
        cpu.R[14] = 0x0805F001;
        cpu.R[15] = 0x0805E330;
        const int handled = qel::online::string_hook(0x0805E330, 1, &cpu);
        if (id == 900) {
            EXPECT_EQ(handled, 1);
            EXPECT_EQ(cpu.R[0], 0x08FD3000u);
            EXPECT_EQ(cpu.R[15], 0x0805F000u) << "returns from the lookup";
        } else {
            EXPECT_EQ(handled, 0) << id;
            EXPECT_EQ(cpu.R[0], id);
            EXPECT_EQ(cpu.R[15], 0x0805E330u);
        }
    }
}

TEST(OnlinePlugins, ActionIgnoresTheInterruptDispatch) {
    for (const u32 back : {0x080001F1u, 0x020005BDu, 0x080001F0u, 0x08012345u}) {
        ArmCpuState cpu{};
        cpu.R[14] = back;
        cpu.R[15] = 0x08000734;
        // Without a console the menu cannot open; either way the guest function runs on.
        EXPECT_EQ(qel::online::hideout_hook(0x08000734, 1, &cpu), 0);
        EXPECT_EQ(cpu.R[15], 0x08000734u);
        EXPECT_EQ(qel::online::ui().screen, qel::online::Screen::closed);
    }
}

TEST(OnlinePlugins, HandshakeOpensTheMenuOnlyForTheSixthEntryOfTheMultiplayerMenu) {
    std::vector<u8> image = qel_test::synthetic_cartridge();
    auto bus = std::make_unique<gba::GbaBus>();
    bus->rom_data = image.data();
    bus->rom_size = image.size();
    vantle::set_active_bus(bus.get());
    // A loopback address keeps the case that opens the menu away from the default server.
    qel::online::identity().server = "127.0.0.1:9";
    struct Case {
        u32 menu;
        u16 chosen;
        bool opens;
    };
    // Wrong entry, wrong menu, then both right. The opening case must come last, because the
    // others expect the menu to be closed and nothing closes it inside the loop.
    for (const Case c : {Case{0x08332D4C, 4, false}, Case{0x08332D4D, 5, false}, Case{0x08332D4C, 5, true}}) {
        // Stores the menu address lowest byte first: 0x08332D4C becomes 4C 2D 33 08. Its count
        // word, four bytes further on, is the one the patch test changes.
        for (int i = 0; i < 4; ++i) bus->iwram[0x7D80 + i] = static_cast<u8>(c.menu >> (8 * i));
        bus->iwram[0x7D78] = static_cast<u8>(c.chosen);
        bus->iwram[0x7D79] = 0;
        ArmCpuState cpu{};
        cpu.R[0] = 77;
        cpu.R[14] = 0x08001235;
        cpu.R[15] = 0x08065E5C;
        EXPECT_EQ(qel::online::handshake_hook(0x08065E5C, 1, &cpu), c.opens ? 1 : 0);
        EXPECT_EQ(cpu.R[0], c.opens ? 0u : 77u);
        EXPECT_EQ(cpu.R[15], c.opens ? 0x08001234u : 0x08065E5Cu);
        EXPECT_EQ(qel::online::ui().screen, c.opens ? qel::online::Screen::home : qel::online::Screen::closed);
    }
    // The menu is closed before its state is replaced. The bus and the image are locals of this
    // test, so the global bus pointer must not outlive them.
    qel::online::close_menu();
    qel::online::ui() = qel::online::Ui{};
    qel::online::modes().clear();
    qel::online::identity().server = qel::online::kDefaultServer;
    vantle::set_active_bus(nullptr);
    qel::online::rom() = {};
}

}  // namespace
