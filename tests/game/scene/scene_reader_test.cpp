// The scene reader: address resolution at the ends of the memories, the camera's accepted
// ranges and the object list's limits.

#include <gtest/gtest.h>

#include <vector>

#include "scene/scene_reader.h"
#include "scene_builder.h"

namespace scenetest {
namespace {

// Writes a node at `node` with its bounds record at `bounds`, linked to `next`.
void put_node(SceneConsole& c, u32 node, u32 bounds, u32 next) {
    // Only the entity, bounds and next words are written here. The limit cases look at the
    // returned count alone, so the position and the bytes at 0x1E and 0x1F do not matter.
    c.write32(node + 0x00, 0x0202'0000);
    c.write32(node + 0x10, bounds);
    c.write32(node + 0x14, next);
}

// A chain of n nodes from 0x02020000, 32 bytes apart, sharing one bounds record.
void put_chain(SceneConsole& c, int n) {
    const u32 bounds = 0x0201'0000;
    // The word at 0x02016280 is the list head, the address of the first node.
    c.write32(0x0201'6280, 0x0202'0000);
    for (int i = 0; i < n; ++i) {
        const u32 node = 0x0202'0000 + 32 * static_cast<u32>(i);
        // Link 0 ends the list. The longest chain used, 1,025 nodes, takes 0x8020 bytes and ends
        // at 0x02028020, well inside external work RAM, so no node fails for its address.
        put_node(c, node, bounds, i + 1 < n ? node + 32 : 0);
    }
}

struct ListCase {
    const char* what;
    void (*setup)(SceneConsole&);
    // Must not exceed the 2,048 entries the test allocates.
    int capacity;
    // The number of instances returned, or -1 when the read fails as a whole.
    int expect;
};

const ListCase kLists[] = {
    {"empty list", [](SceneConsole& c) { c.write32(0x0201'6280, 0); }, 512, 0},
    {"head below work RAM", [](SceneConsole& c) { c.write32(0x0201'6280, 0x0100'0000); }, 512, -1},
    {"node ending at the end of external work RAM",
     [](SceneConsole& c) {
         // A node spans 32 bytes: 0x0203FFE0 + 32 = 0x02040000, exactly the end.
         c.write32(0x0201'6280, 0x0203'FFE0);
         put_node(c, 0x0203'FFE0, 0x0201'0000, 0);
     },
     512, 1},
    {"node one byte further",
     [](SceneConsole& c) {
         c.write32(0x0201'6280, 0x0203'FFE1);
         put_node(c, 0x0203'FFE1, 0x0201'0000, 0);
     },
     512, -1},
    {"node in internal work RAM's last 32 bytes",
     [](SceneConsole& c) {
         c.write32(0x0201'6280, 0x0300'7FE0);
         put_node(c, 0x0300'7FE0, 0x0201'0000, 0);
     },
     512, 1},
    {"bounds ending exactly at the cartridge's end",
     [](SceneConsole& c) {
         // A bounds record is six words, 24 bytes, so one at 0x08000FE8 ends at 0x08001000, just
         // where this cartridge ends.
         c.set_rom_size(0x1000);
         c.write32(0x0201'6280, 0x0202'0000);
         put_node(c, 0x0202'0000, 0x0800'1000 - 24, 0);
     },
     512, 1},
    {"bounds one byte past the cartridge's end",
     [](SceneConsole& c) {
         c.set_rom_size(0x1000);
         c.write32(0x0201'6280, 0x0202'0000);
         put_node(c, 0x0202'0000, 0x0800'1000 - 23, 0);
     },
     512, -1},
    {"bounds in the gap above external work RAM",
     [](SceneConsole& c) {
         c.write32(0x0201'6280, 0x0202'0000);
         put_node(c, 0x0202'0000, 0x0204'0000, 0);
     },
     512, -1},
    {"1,024 nodes at capacity 2,048", [](SceneConsole& c) { put_chain(c, 1024); }, 2048, 1024},
    {"1,025 nodes are taken for a cycle", [](SceneConsole& c) { put_chain(c, 1025); }, 2048, -1},
    {"600 nodes at capacity 512 give 512", [](SceneConsole& c) { put_chain(c, 600); }, 512, 512},
    {"a broken 513th node fails the whole read",
     [](SceneConsole& c) {
         put_chain(c, 600);
         // Index 511 is the 512th node and its link leads to the 513th. The reader checks that
         // node although the 512 entries are already full, hence -1 and not 512.
         c.write32(0x0202'0000 + 32 * 511 + 0x14, 0x0500'0000);
     },
     512, -1},
    {"a broken 514th node is never reached",
     [](SceneConsole& c) {
         put_chain(c, 600);
         // Here the bad link sits in the 513th node itself. That node resolves, and reading ends
         // without following its link.
         c.write32(0x0202'0000 + 32 * 512 + 0x14, 0x0500'0000);
     },
     512, 512},
    {"a self-linked node",
     [](SceneConsole& c) {
         c.write32(0x0201'6280, 0x0202'0000);
         // The capacity lies above the 1,024-node limit, so the limit ends this loop and not a
         // full output.
         put_node(c, 0x0202'0000, 0x0201'0000, 0x0202'0000);
     },
     2048, -1},
};

TEST(scene_reader, ObjectListLimits) {
    std::vector<qelscene::Instance> out(2048);
    for (const ListCase& c : kLists) {
        SCOPED_TRACE(c.what);
        // New for each case, since a setup leaves words and a cartridge size behind.
        SceneConsole console;
        c.setup(console);
        const qelscene::Memory memory = qelscene::memory_of(console.bus());
        EXPECT_EQ(qelscene::read_instances(memory, out.data(), c.capacity), c.expect);
    }
}

TEST(scene_reader, ObjectListCopiesNodeAndBounds) {
    SceneConsole c;
    c.write32(0x0201'6280, 0x0202'0000);
    // The node is in external and its bounds in internal work RAM, so each address has to be
    // resolved on its own.
    const u32 node = 0x0202'0000, bounds = 0x0300'0100;
    c.write32(node + 0x00, 0x0202'1234);
    c.write32(node + 0x04, 0x0012'8000);
    c.write32(node + 0x08, 0xFFFF'0000);
    c.write32(node + 0x0C, 0x0003'0000);
    c.write32(node + 0x10, bounds);
    c.write32(node + 0x14, 0);
    // The top bit is set, so a signed byte would come out as -123 instead of 0x85.
    c.write8(node + 0x1E, 0x85);
    c.write8(node + 0x1F, 0x03);
    // Three minimums, then three maximums, in x, y, z order.
    const s32 words[6] = {-10, -20, -1, 11, 21, 40};
    for (u32 i = 0; i < 6; ++i) c.write32(bounds + 4 * i, static_cast<u32>(words[i]));
    qelscene::Instance e;
    ASSERT_EQ(qelscene::read_instances(qelscene::memory_of(c.bus()), &e, 1), 1);
    EXPECT_EQ(e.entity, 0x0202'1234u);
    EXPECT_EQ(e.x, 0x0012'8000);
    EXPECT_EQ(e.y, -65536);
    EXPECT_EQ(e.z, 0x0003'0000);
    EXPECT_EQ(e.min_x, -10);
    EXPECT_EQ(e.min_y, -20);
    EXPECT_EQ(e.min_z, -1);
    EXPECT_EQ(e.max_x, 11);
    EXPECT_EQ(e.max_y, 21);
    EXPECT_EQ(e.max_z, 40);
    EXPECT_EQ(e.texture_variant, 0x85);
    EXPECT_EQ(e.facing, 0x03);
}

struct ViewCase {
    const char* what;
    s32 height;  // 16.16
    s32 zoom;    // 16.16
    u32 tiles;   // tile graphics address
    bool ok;
};

constexpr s32 kOne = 65536;
// The zoom limit 0.05 falls between 3276 / 65536 = 0.049988 and 3277 / 65536 = 0.050003. A tile
// takes 64 bytes: 0x03007FC0 + 64 = 0x03008000, the end of internal work RAM.
constexpr ViewCase kViews[] = {
    {"height 16", 16 * kOne, kOne, 0x0202'0000, true},
    {"height just under 16", 16 * kOne - 1, kOne, 0x0202'0000, false},
    {"height 2000", 2000 * kOne, kOne, 0x0202'0000, true},
    // Single precision holds 2000 with 13 fraction bits: the next value above it is 8 / 65536
    // further, and 2000 + 1 / 65536 reads as 2000.
    {"height 2000 and 1/65536 reads as 2000", 2000 * kOne + 1, kOne, 0x0202'0000, true},
    {"height just over 2000", 2000 * kOne + 8, kOne, 0x0202'0000, false},
    {"zoom just over 0.05", 100 * kOne, 3277, 0x0202'0000, true},
    {"zoom just under 0.05", 100 * kOne, 3276, 0x0202'0000, false},
    {"zoom 16", 100 * kOne, 16 * kOne, 0x0202'0000, true},
    {"zoom just over 16", 100 * kOne, 16 * kOne + 1, 0x0202'0000, false},
    {"negative zoom", 100 * kOne, -kOne, 0x0202'0000, false},
    {"one tile at the end of internal work RAM", 100 * kOne, kOne, 0x0300'7FC0, true},
    {"tile graphics one byte further", 100 * kOne, kOne, 0x0300'7FC1, false},
    {"tile graphics below work RAM", 100 * kOne, kOne, 0x0100'0000, false},
};

TEST(scene_reader, CameraRangesAndGroundTables) {
    for (const ViewCase& c : kViews) {
        SCOPED_TRACE(c.what);
        SceneConsole console;
        // These two addresses are good in every case, so a refused table can only be the tile
        // graphics.
        console.write32(0x0201'CE60, 0x0202'0000);
        console.write32(0x0201'CE64, 0x0202'0100);
        console.write32(0x0201'CE68, c.tiles);
        // In 16.16, 0x01238000 is 291.5 and -0x00404000 is -64.25.
        console.camera_raw(0x0123'8000, -0x0040'4000, c.height, c.zoom);
        qelscene::View view;
        // Marker values: the reader must leave both fields alone, whether it accepts the camera or
        // not.
        view.width = 320;
        view.row_end = 7;
        EXPECT_EQ(qelscene::read_view(qelscene::memory_of(console.bus()), &view), c.ok);
        EXPECT_EQ(view.width, 320);
        EXPECT_EQ(view.row_end, 7);
        if (c.ok) {
            EXPECT_FLOAT_EQ(view.cam_x, 291.5f);
            EXPECT_FLOAT_EQ(view.cam_y, -64.25f);
            EXPECT_FLOAT_EQ(view.focal, static_cast<float>(c.zoom) / 65536.0f * 118.0f);
        }
    }
}

TEST(scene_reader, ResolutionHasNoMirrorsAndNoWrap) {
    SceneConsole console;
    console.set_rom_size(0x100);
    const qelscene::Memory m = qelscene::memory_of(console.bus());
    EXPECT_EQ(qelscene::resolve_guest(m, 0x0203'FFFC, 4), console.bus().ewram + 0x3FFFC);
    EXPECT_EQ(qelscene::resolve_guest(m, 0x0203'FFFD, 4), nullptr);
    EXPECT_EQ(qelscene::resolve_guest(m, 0x0204'0000, 1), nullptr);  // the console would mirror here
    EXPECT_EQ(qelscene::resolve_guest(m, 0x0300'8000, 1), nullptr);
    EXPECT_EQ(qelscene::resolve_guest(m, 0x0800'00FF, 1), console.rom().data() + 0xFF);
    EXPECT_EQ(qelscene::resolve_guest(m, 0x0800'0100, 1), nullptr);
    EXPECT_EQ(qelscene::resolve_guest(m, 0xFFFF'FFFF, 0xFFFF'FFFF), nullptr);
    // In 32 bits this end would wrap to 0x01FFFFFF, which lies below the end of the memory, so a
    // plain comparison of ends would accept it.
    EXPECT_EQ(qelscene::resolve_guest(m, 0x0200'0000, 0xFFFF'FFFF), nullptr);
    // Only two of the word's four bytes are in range, and such a read gives 0.
    EXPECT_EQ(qelscene::guest_u32(m, 0x0203'FFFE), 0u);
}

}  // namespace
}  // namespace scenetest
