// State the city-view hooks and the compositor share: the settings record, the world steps
// latched at the game's flips, the smooth-motion clock and the captured object list. One
// record for the process, touched only on the emulation thread (the band workers read it
// while the guest is stopped).
#pragma once

#include <array>

#include "common/types.h"
#include "runtime/runtime.h"
#include "scene/scene_raster.h"
#include "scene/scene_reader.h"

namespace gba {
class GbaBus;
}

namespace qelscene {

struct SceneSettings {
    s32 native_renderer = 1;
    s32 resolution = 0;  // index into kPercent
    s32 smooth_motion = 1;
    s32 show_player = 1;
    s32 frame_rate = 1;  // sub-frames per game frame; 0 or less: match the display
};

// One world step of the game, latched at its flip.
struct SceneTick {
    float cam_x = 0;
    float cam_y = 0;
    float cam_z = 0;
    float focal = 0;
    float obj_shift = 0;  // sprite x offset against the native picture, console pixels
    u8 player_valid = 0;
    float player_x = 0;
    float player_y = 0;
    std::array<u8, 1024> oam{};
};

inline constexpr int kMaxInstances = 512;
inline constexpr int kTickRing = 4;

// What of the settings and the window reaches the guest through the hooks (not only the
// picture): whether the native renderer draws (the game's own drawing is skipped) and how far
// the culling range is widened.
struct GuestSettings {
    s32 native_renderer = 1;
    float wide_factor = 1.0f;
};

struct CityState {
    SceneSettings settings;
    bool netplay = false;               // set once by qel_scene_netplay, never cleared
    gba::GbaBus* local_bus = nullptr;   // in netplay, the local seat's console
    float wide_factor = 1.0f;
    // Taken at each frame boundary of a windowed session, or pinned by a replay playing back;
    // until the first, the hooks follow the settings and wide_factor as they stand.
    GuestSettings guest;
    bool guest_taken = false;
    bool guest_pinned = false;
    int registered = 0;        // the three widening plug-ins
    int scene_registered = 0;  // after-sort and both drawing skips
    int flip_registered = 0;
    SceneTick latched;
    bool flip_pending = false;
    std::array<SceneTick, kTickRing> ticks{};
    s32 tick_count = 0;
    s32 display_frame = 0;
    s32 last_tick_frame = 0;
    double play = 0;
    double play_rate = 0.25;
    std::array<Instance, kMaxInstances> instances{};
    s32 instance_count = -1;  // -1: never read
    s32 instance_age = 0;
    // What the compositor keeps between pictures.
    float shown_cam_x = 0;
    float shown_cam_y = 0;
    float focus_x = 120;
    float focus_y = 88;
};

CityState& city();

// The game's variables the hooks read and write, directly in the bus's RAM arrays.
inline constexpr u32 kLeftLimit = 0x0300'0050;
inline constexpr u32 kRightLimit = 0x0300'0058;
inline constexpr u32 kPixelScale = 0x0300'0060;
inline constexpr u32 kPlayerPointer = 0x0200'0F10;
inline constexpr u32 kRightLimitCompare = 0x0801'4650;

// The two plug-in groups; enabling one whose registration failed does nothing.
inline constexpr const char* kWidescreenPlugin = "qel.widescreen";
inline constexpr const char* kScenePlugin = "qel.scene";
void enable_widescreen_plugins();
void enable_scene_plugins();

// Hooked guest entries.
inline constexpr u32 kWidenEntries[3] = {0x0800'9832, 0x0800'A0C0, 0x0801'0110};
inline constexpr u32 kAfterSortEntry = 0x0800'E3E4;
inline constexpr u32 kDrawingEntries[2] = {0x0800'FDEC, 0x0800'DB64};
inline constexpr u32 kFlipEntry = 0x0801'27EC;

// DISPCNT mode 1 with BG0 and BG2 on.
bool is_city_view(gba::GbaBus& bus);
// The sprite shift of the live camera: camera x - camera height - left limit, in pixels.
float live_obj_shift(const gba::GbaBus& bus);

int widen_hook(u32 pc, int thumb, ArmCpuState* cpu);
int after_sort_hook(u32 pc, int thumb, ArmCpuState* cpu);
int skip_drawing_hook(u32 pc, int thumb, ArmCpuState* cpu);
int flip_hook(u32 pc, int thumb, ArmCpuState* cpu);
int right_limit_override(u32 pc, u32 imm, u32* out);

// Sprite positions between two steps: each drawable sprite of cur (priority above 0) takes
// its previous position from the most likely sprite of prev (same kind, nearest to where the
// camera move would have put it, another tile costing extra) and moves t of the way to its
// position in cur. Other entries of out are left alone.
void match_sprites(const SceneTick& prev, const SceneTick& cur, float t, SpritePos* out);

// One display frame of the smooth-motion clock; stores a pending flip when bus is non-null.
void advance_display_frame(const gba::GbaBus* bus);
// The settings the hooks act on this frame.
GuestSettings guest_settings_now();
// Cycle-discount shift 3 while the active console shows the city view, else 0; nothing in
// netplay.
void apply_cycle_shift();
// Sub-frames for a display refresh rate in Hz (0 or less: unknown).
int subframes_for_refresh_rate(int hz);
int present_subframes();

}  // namespace qelscene
