// Guest address resolution, the camera and the object list.

#include "scene/scene_reader.h"

#include "common/bytes.h"
#include "gba/bus.h"

namespace qelscene {

namespace {

constexpr u32 kEwramBase = 0x0200'0000;
constexpr u32 kIwramBase = 0x0300'0000;
constexpr u32 kRomBase = 0x0800'0000;
constexpr u64 kEwramBytes = 0x40000;
constexpr u64 kIwramBytes = 0x8000;

// A list of more nodes than the game ever links is taken for a cycle.
constexpr int kMaxListNodes = 1024;
// Both lengths cover the last field read_instances takes: byte 0x1F of a node, and the sixth
// 4-byte word of a bounds record, at offset 20.
constexpr u32 kNodeBytes = 32;
constexpr u32 kBoundsBytes = 24;

constexpr float kMinCameraHeight = 16.0f;
constexpr float kMaxCameraHeight = 2000.0f;
constexpr float kMinZoom = 0.05f;
constexpr float kMaxZoom = 16.0f;
constexpr float kFocalPerZoom = 118.0f;

// Signed 16.16 to float: the raw word 0x00018000 is 98304, and 98304 / 65536 gives 1.5.
float fixed_16_16(const Memory& memory, u32 address) {
    return static_cast<float>(guest_s32(memory, address)) / 65536.0f;
}

}  // namespace

Memory memory_of(const gba::GbaBus& bus) {
    Memory memory;
    memory.ewram = bus.ewram;
    memory.iwram = bus.iwram;
    memory.rom = bus.rom_data;
    memory.rom_size = bus.rom_data != nullptr ? bus.rom_size : 0;
    memory.video = bus.palette;
    return memory;
}

// Offsets and lengths are added in 64 bits, so an address near the top of a region with a
// long length cannot wrap back inside it.
const u8* resolve_guest(const Memory& memory, u32 address, u32 length) {
    // Regions are tried in ascending order, and each lower-bound test keeps the unsigned
    // subtraction after it from wrapping. Four bytes at 0x0203FFFE give 0x3FFFE + 4 = 0x40002,
    // past the 0x40000 limit, so the address falls through to the next bound and yields null.
    if (address < kEwramBase) return nullptr;
    if (u64{address - kEwramBase} + length <= kEwramBytes) return memory.ewram + (address - kEwramBase);
    if (address < kIwramBase) return nullptr;
    if (u64{address - kIwramBase} + length <= kIwramBytes) return memory.iwram + (address - kIwramBase);
    if (address < kRomBase) return nullptr;
    if (memory.rom != nullptr && u64{address - kRomBase} + length <= memory.rom_size) {
        return memory.rom + (address - kRomBase);
    }
    return nullptr;
}

u32 guest_u32(const Memory& memory, u32 address) {
    const u8* p = resolve_guest(memory, address, 4);
    return p != nullptr ? load_le<4>(p) : 0;
}

u32 guest_u16(const Memory& memory, u32 address) {
    const u8* p = resolve_guest(memory, address, 2);
    return p != nullptr ? load_le<2>(p) : 0;
}

u32 guest_u8(const Memory& memory, u32 address) {
    const u8* p = resolve_guest(memory, address, 1);
    return p != nullptr ? *p : 0;
}

bool read_view(const Memory& memory, View* view) {
    // A table pointer that cannot be read comes back as 0, which resolve_guest rejects below, so
    // both failures end in the same false.
    const u32 block_map = guest_u32(memory, kBlockMapAddress);
    const u32 block_table = guest_u32(memory, kBlockTableAddress);
    const u32 tiles = guest_u32(memory, kTileGraphicsAddress);
    // One block index, one 5 x 5 block of tile numbers and one 8 x 8 tile must exist.
    if (resolve_guest(memory, block_map, 2) == nullptr || resolve_guest(memory, block_table, 50) == nullptr ||
        resolve_guest(memory, tiles, 64) == nullptr) {
        return false;
    }
    view->cam_x = fixed_16_16(memory, kCameraX);
    view->cam_y = fixed_16_16(memory, kCameraY);
    view->cam_z = fixed_16_16(memory, kCameraHeight);
    if (view->cam_z < kMinCameraHeight || view->cam_z > kMaxCameraHeight) return false;
    const float zoom = fixed_16_16(memory, kZoom);
    if (zoom < kMinZoom || zoom > kMaxZoom) return false;
    // This 118 cancels the one in draw_ground's step: at zoom 1 and a height of 160 rows, the step
    // is 0.625 * 118 / 118 = 0.625 ground pixels per output pixel.
    view->focal = zoom * kFocalPerZoom;
    return true;
}

// Walks the links from the list head, resolving each node and its bounds record whole before
// reading either, so the raw offsets below stay inside the checked bytes. An empty list gives 0;
// after -1, out may already hold the nodes copied so far.
int read_instances(const Memory& memory, Instance* out, int capacity) {
    u32 node = guest_u32(memory, kObjectListHead);
    if (node == 0) return 0;
    int n = 0;
    for (;;) {
        const u8* p = resolve_guest(memory, node, kNodeBytes);
        if (p == nullptr) return -1;
        const u8* bounds = resolve_guest(memory, load_le<4>(p + 0x10), kBoundsBytes);
        if (bounds == nullptr) return -1;
        // Tested only after the node has resolved, so a full array followed by a bad node still
        // gives -1, not a count.
        if (n >= capacity) return n;
        Instance& e = out[n];
        e.entity = load_le<4>(p + 0x00);
        e.x = static_cast<s32>(load_le<4>(p + 0x04));
        e.y = static_cast<s32>(load_le<4>(p + 0x08));
        e.z = static_cast<s32>(load_le<4>(p + 0x0C));
        e.min_x = static_cast<s32>(load_le<4>(bounds + 0));
        e.min_y = static_cast<s32>(load_le<4>(bounds + 4));
        e.min_z = static_cast<s32>(load_le<4>(bounds + 8));
        e.max_x = static_cast<s32>(load_le<4>(bounds + 12));
        e.max_y = static_cast<s32>(load_le<4>(bounds + 16));
        e.max_z = static_cast<s32>(load_le<4>(bounds + 20));
        e.texture_variant = p[0x1E];
        e.facing = p[0x1F];
        ++n;
        const u32 next = load_le<4>(p + 0x14);
        if (next == 0) return n;
        // The end of the list is tested first, so exactly 1024 nodes pass and only a further link
        // fails. A capacity below 1024 stops the walk earlier, at the test above.
        if (n == kMaxListNodes) return -1;
        node = next;
    }
}

}  // namespace qelscene
