// The city-view renderer's read-only view of one console's memory: the one rule by which a
// guest address becomes a host pointer, the camera record and the copy of the game's object
// list. Plain functions over plain records; the emulation thread and the band workers call
// them while the guest is stopped.
#pragma once

#include "common/types.h"

namespace gba {
class GbaBus;
}

namespace qelscene {

// Borrowed views of the console's memories. `video` is palette RAM (256 background colours,
// then 256 sprite colours, BGR555) with video RAM at +1 KiB and OAM at +97 KiB, as in the bus.
struct Memory {
    const u8* ewram = nullptr;
    const u8* iwram = nullptr;
    const u8* rom = nullptr;
    u64 rom_size = 0;
    const u8* video = nullptr;
};

// The memory of a console, borrowed for as long as the bus lives.
Memory memory_of(const gba::GbaBus& bus);

// Host pointer to `length` bytes at a guest address in external or internal work RAM or the
// cartridge, or null when any of them lies outside. There are no mirrors.
const u8* resolve_guest(const Memory& memory, u32 address, u32 length);

// Little-endian reads through resolve_guest; an unresolvable address reads as 0.
u32 guest_u32(const Memory& memory, u32 address);
u32 guest_u16(const Memory& memory, u32 address);
u32 guest_u8(const Memory& memory, u32 address);
inline s32 guest_s32(const Memory& memory, u32 address) { return static_cast<s32>(guest_u32(memory, address)); }

// The camera: the caller sets the picture size and its band of rows, read_view the rest.
struct View {
    s32 width = 0;
    s32 height = 0;
    float cam_x = 0;
    float cam_y = 0;
    float cam_z = 0;  // height above the ground, 16..2000
    float focal = 0;  // the game's zoom (world units per console pixel) times 118
    s32 row_begin = 0;
    s32 row_end = 0;
};

// One node of the game's object list with its bounds record (whole world units, relative to
// the position; max_z is the object's height above its base).
struct Instance {
    u32 entity = 0;
    s32 x = 0;  // 16.16
    s32 y = 0;  // 16.16
    s32 z = 0;  // 16.16, height of the base
    s32 min_x = 0;
    s32 min_y = 0;
    s32 min_z = 0;
    s32 max_x = 0;
    s32 max_y = 0;
    s32 max_z = 0;
    u8 texture_variant = 0;
    u8 facing = 0;
};

// Where the game keeps what the renderer reads.
inline constexpr u32 kCameraX = 0x0300'0014;
inline constexpr u32 kCameraY = 0x0300'0018;
inline constexpr u32 kCameraHeight = 0x0300'001C;
inline constexpr u32 kZoom = 0x0300'0068;
inline constexpr u32 kObjectListHead = 0x0201'6280;
inline constexpr u32 kGroundWidth = 0x0201'CE58;
inline constexpr u32 kGroundHeight = 0x0201'CE5C;
inline constexpr u32 kBlockMapAddress = 0x0201'CE60;
inline constexpr u32 kBlockTableAddress = 0x0201'CE64;
inline constexpr u32 kTileGraphicsAddress = 0x0201'CE68;
inline constexpr u32 kBlockMapShift = 0x0201'CE74;

// Fills the camera fields of *view; false when the ground tables or the camera are not
// those of a city view (the camera fields may then be partly written).
bool read_view(const Memory& memory, View* view);

// Copies up to `capacity` nodes of the object list into out; the number copied, or -1 for a
// list that cannot be trusted (a node or bounds record outside the memories, or more than
// 1,024 nodes, which is taken for a cycle).
int read_instances(const Memory& memory, Instance* out, int capacity);

}  // namespace qelscene
