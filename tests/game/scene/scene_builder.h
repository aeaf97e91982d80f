// Lays out a console's memory the way the game keeps its city view: game variables, ground
// map, block table, tiles, object list with bounds, entities, models with flat and textured
// faces, texture tables in a 16 MiB cartridge image, OAM, sprite VRAM, the status layer and
// the registers. The addresses are the game's, written here from its tables, so the renderer
// is checked against them rather than against its own constants. Shared by the tests and the
// benchmark.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "common/types.h"
#include "gba/bus.h"
#include "scene/scene_band.h"

namespace scenetest {

// The game's variables.
inline constexpr u32 kCameraX = 0x0300'0014;
inline constexpr u32 kCameraY = 0x0300'0018;
inline constexpr u32 kCameraHeight = 0x0300'001C;
inline constexpr u32 kZoom = 0x0300'0068;
inline constexpr u32 kListHead = 0x0201'6280;
inline constexpr u32 kMapWidth = 0x0201'CE58;
inline constexpr u32 kMapHeight = 0x0201'CE5C;
inline constexpr u32 kBlockMap = 0x0201'CE60;
inline constexpr u32 kBlockTable = 0x0201'CE64;
inline constexpr u32 kTileGraphics = 0x0201'CE68;
inline constexpr u32 kBlockShift = 0x0201'CE74;
inline constexpr u32 kCartLargeTextures = 0x08EB'EB2C;
inline constexpr u32 kCartSmallTextures = 0x08EB'F5F4;

// I/O offsets.
inline constexpr u32 kDISPCNT = 0x00;
inline constexpr u32 kBG1CNT = 0x0A;
inline constexpr u32 kBG1HOFS = 0x14;
inline constexpr u32 kBG1VOFS = 0x16;
inline constexpr u32 kBLDCNT = 0x50;
inline constexpr u32 kBLDALPHA = 0x52;
inline constexpr u32 kBLDY = 0x54;

// The city view's display mode: mode 1, BG0, BG2 and sprites on, 1D sprite mapping.
inline constexpr u16 kCityDispcnt = 0x1541;

struct FaceSpec {
    u8 kind = 3;  // bits 0-2 vertex count, bit 4 textured; 0x14 = large-textured quad
    u8 colour = 0;
    u8 texture = 0;
    int count = 3;
    std::array<std::array<int, 3>, 4> v{};  // model units, stored as s16
    std::array<std::array<u8, 2>, 4> uv{};
};

class SceneConsole {
public:
    SceneConsole();
    SceneConsole(const SceneConsole&) = delete;
    SceneConsole& operator=(const SceneConsole&) = delete;

    gba::GbaBus& bus() { return *bus_; }
    const gba::GbaBus& bus() const { return *bus_; }
    std::vector<u8>& rom() { return rom_; }
    void set_rom_size(u64 size);

    // Writes through the game's address map (EWRAM, IWRAM, cartridge); out of range throws.
    void write8(u32 address, u32 value);
    void write16(u32 address, u32 value);
    void write32(u32 address, u32 value);
    void write_bytes(u32 address, const u8* data, u32 length);
    void io(u32 offset, u16 value);
    u16 io_value(u32 offset) const;

    // Camera in world units, its height and the zoom (world units per console pixel).
    void camera(float x, float y, float height, float zoom);
    void camera_raw(s32 x, s32 y, s32 height, s32 zoom);
    void bg_colour(u32 index, u16 bgr555);
    void sprite_colour(u32 index, u16 bgr555);

    // Bump allocation in external work RAM above the game's variables, and in the cartridge.
    u32 alloc(u32 bytes);
    u32 rom_alloc(u32 bytes);

    // The ground: map size in ground pixels, block-map row length 2^shift blocks; block and
    // tile contents are supplied by the caller through the returned addresses.
    struct Ground {
        u32 block_map, block_table, tiles;
    };
    Ground ground(s32 width, s32 height, u32 shift, u32 block_rows, u32 blocks, u32 tiles);

    // A model with one face list used for every facing (or four lists), and its entity.
    u32 add_model(const std::vector<FaceSpec>& faces);
    u32 add_model(const std::array<std::vector<FaceSpec>, 4>& lists);
    u32 add_entity(u32 model, u32 small_table, u32 large_table);
    // Appends a node at the list's end; bounds cover the model's vertices (x, -y, z).
    u32 add_instance(u32 entity, float x, float y, float z, u8 variant, u8 facing);
    u32 add_instance_with_bounds(u32 entity, float x, float y, float z, u8 variant, u8 facing,
                                 const std::array<s32, 6>& bounds);
    int instance_count() const { return static_cast<int>(nodes_.size()); }

    // OAM entry e and affine parameter group g.
    void sprite(int e, u16 attr0, u16 attr1, u16 attr2);
    void affine(int g, s16 pa, s16 pb, s16 pc, s16 pd);

    // What the renderer is handed besides memory.
    float sprite_shift = 0;
    bool show_player = true;

private:
    std::unique_ptr<gba::GbaBus> bus_;
    std::vector<u8> rom_;
    u32 heap_ = 0x0202'0000;
    u32 rom_heap_ = 0x0810'0000;
    std::vector<u32> nodes_;
    std::vector<std::pair<u32, std::array<s32, 6>>> model_bounds_;
    u8* locate(u32 address, u32 length);
};

// Bounds of a model from its faces: min/max of x, -y and z.
std::array<s32, 6> model_bounds(const std::vector<FaceSpec>& faces);

struct Picture {
    s32 width = 0;
    s32 height = 0;
    std::vector<u32> frame;
    std::vector<float> depth;
};

// The band job of the console's live memory, as the compositor would post it.
struct SceneJob {
    qelscene::BandJob job;
    std::vector<qelscene::Instance> instances;
    std::vector<qelscene::BandRows> cuts;
};
SceneJob make_job(const SceneConsole& console, s32 width, s32 height, int bands, Picture* picture);

// Draws the picture as `bands` bands: all on the calling thread, or each on its own thread.
// Without `kept_depth` the job keeps no depth buffer (the bands keep their own, as the
// compositor's do) and the picture's depth rows stay 0.
Picture draw_picture(const SceneConsole& console, s32 width, s32 height, int bands, bool threaded,
                     bool kept_depth = true);

// The fixture scenes.
void build_street(SceneConsole& console);
void build_roofs(SceneConsole& console);
void build_busy(SceneConsole& console);

}  // namespace scenetest
