// The city-view game hooks: widening the game's culling range, the right-limit compare,
// capturing the sorted object list, skipping the game's drawing while the native renderer
// draws, latching each world step at the flip, and the per-frame smooth-motion clock.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <SDL.h>

#include "gba/bus.h"
#include "runtime/runtime_internal.h"
#include "scene/city/city.h"
#include "scene/city/city_state.h"

namespace qelscene {

namespace {

constexpr u32 kEwramBase = 0x0200'0000;
constexpr u32 kIwramBase = 0x0300'0000;
constexpr float kNetplayFactor = 1.1851852f;  // 16:9 over 3:2, used by netplay seats

// The address is not checked and must lie inside internal work RAM. Copying with memcpy avoids any
// alignment demand on the host.
u32 iwram_u32(const gba::GbaBus& bus, u32 address) {
    u32 v;
    std::memcpy(&v, bus.iwram + (address - kIwramBase), 4);
    return v;
}
void iwram_write32(gba::GbaBus& bus, u32 address, u32 value) {
    std::memcpy(bus.iwram + (address - kIwramBase), &value, 4);
}
// Reads the signed whole part of a 16.16 value: 0x00780000 gives 120, and 0xFFFF8000 gives -1.
s32 iwram_high_half(const gba::GbaBus& bus, u32 address) {
    s16 v;
    std::memcpy(&v, bus.iwram + (address + 2 - kIwramBase), 2);
    return v;
}
u32 ewram_u32(const gba::GbaBus& bus, u32 address) {
    u32 v;
    std::memcpy(&v, bus.ewram + (address - kEwramBase), 4);
    return v;
}
// The scale is 16.16 fixed point, so 0x18000 gives 1.5.
float pixel_scale(const gba::GbaBus& bus) {
    return static_cast<float>(static_cast<s32>(iwram_u32(bus, kPixelScale))) / 65536.0f;
}

// In netplay only the local seat's console feeds the picture; every console does otherwise.
bool is_local_seat(const gba::GbaBus* bus) {
    const gba::GbaBus* local = city().local_bus;
    return local == nullptr || local == bus;
}

// Whole word at address inside external work RAM.
bool ewram_word(u32 address) { return address - kEwramBase <= gba::GbaBus::kEwramBytes - 4; }

void latch_player(const gba::GbaBus& bus, SceneTick& tick) {
    tick.player_valid = 0;
    const u32 object = ewram_u32(bus, kPlayerPointer);
    // The pointers come from guest memory and may hold anything, so each is checked before it is
    // followed. An address below the RAM's base wraps to a large unsigned offset and fails too.
    // Until the end of the function the player stays marked invalid.
    if (!ewram_word(object + 0x14)) return;
    const u32 position = ewram_u32(bus, object + 0x14);
    if (!ewram_word(position) || !ewram_word(position + 4)) return;
    tick.player_x = static_cast<float>(static_cast<s32>(ewram_u32(bus, position))) / 65536.0f;
    tick.player_y = static_cast<float>(static_cast<s32>(ewram_u32(bus, position + 4))) / 65536.0f;
    // A coordinate of exactly 0 or below is refused, so compose keeps its previous focus point.
    const auto inside = [](float v) { return v > 0.0f && v < 32768.0f; };
    tick.player_valid = inside(tick.player_x) && inside(tick.player_y) ? 1 : 0;
}

template <size_t N>
int register_group(const char* name, const u32 (&entries)[N], int (*handler)(u32, int, ArmCpuState*)) {
    // Stops at the first refusal. Entries registered before it stay registered, so callers must
    // keep the result and enable the plug-in only on success.
    for (const u32 pc : entries) {
        if (gba_mod_register_function_entry_plugin(name, pc, 1, handler) == 0) return 0;
    }
    return 1;
}

// The plug-ins are registered disabled when the program starts; frame_start enables them.
[[maybe_unused]] const bool g_plugins_registered = [] {
    // This runs during static initialisation, before main. It relies on city() building its state
    // on first call, which a plain global in another file would not guarantee.
    CityState& s = city();
    s.registered = register_group(kWidescreenPlugin, kWidenEntries, widen_hook);
    const u32 after_sort[] = {kAfterSortEntry};
    s.scene_registered = register_group(kScenePlugin, after_sort, after_sort_hook) != 0 &&
                         register_group(kScenePlugin, kDrawingEntries, skip_drawing_hook) != 0;
    const u32 flip[] = {kFlipEntry};
    s.flip_registered = register_group(kScenePlugin, flip, flip_hook);
    return true;
}();

}  // namespace

CityState& city() {
    static CityState state;
    return state;
}

// Tests for video mode 1 with backgrounds 0 and 2 on. Unlike compose, it does not look at forced
// blank.
bool is_city_view(gba::GbaBus& bus) {
    const u16 dispcnt = bus.io.read16(0);
    return (dispcnt & 7) == 1 && (dispcnt & 0x0500) == 0x0500;
}

// Gives how many pixels the widened left limit moves the game's sprites. A left limit of camera x
// minus height gives 0. At height 100, a limit widened to x - 131 gives 31 units, times the pixel
// scale.
float live_obj_shift(const gba::GbaBus& bus) {
    const s64 left = static_cast<s32>(iwram_u32(bus, kLeftLimit));
    const s64 offset = static_cast<s64>(iwram_high_half(bus, kCameraX)) - iwram_high_half(bus, kCameraHeight) - left;
    return static_cast<float>(offset) * pixel_scale(bus);
}

int widen_hook(u32, int, ArmCpuState*) {
    const CityState& s = city();
    const GuestSettings guest = guest_settings_now();
    // Netplay seats always show 16:9, whatever the local window.
    const float factor = s.netplay ? kNetplayFactor : guest.wide_factor;
    // The negated comparison also stops a NaN factor, which pinned settings can carry because they
    // are given as raw float bits.
    if (!s.netplay && (guest.native_renderer == 0 || !(factor > 1.001f))) return 0;
    gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr || (bus->io.read16(0) & 7) != 1) return 0;
    const s32 height = iwram_high_half(*bus, kCameraHeight);
    // A height outside this range is not taken for a usable camera, and the game's own limits
    // stay.
    if (height < 16 || height > 2000) return 0;
    // Height 100 with the netplay factor gives 119 + 12 = 131 units on each side of the camera.
    const s64 half = static_cast<s64>(std::ceil(static_cast<float>(height) * factor)) + 12;
    const s64 x = static_cast<s32>(iwram_u32(*bus, kCameraX)) >> 16;
    iwram_write32(*bus, kLeftLimit, static_cast<u32>(x - half));
    iwram_write32(*bus, kRightLimit, static_cast<u32>(x + half));
    return 0;
}

int right_limit_override(u32 pc, u32, u32* out) {
    if (pc != kRightLimitCompare || (!city().netplay && guest_settings_now().native_renderer == 0)) return 0;
    const gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr || out == nullptr) return 0;
    // The width comes from the limits now in memory, so it follows whatever widen_hook wrote.
    // Limits 262 units apart at scale 1 give 262 in place of the instruction's immediate.
    const s64 span = static_cast<s64>(static_cast<s32>(iwram_u32(*bus, kRightLimit))) -
                     static_cast<s32>(iwram_u32(*bus, kLeftLimit));
    const float width = static_cast<float>(span) * pixel_scale(*bus);
    // At 244 pixels or less the game's own compare value stands. Implausibly large widths and NaN
    // are refused as well.
    if (!(width > 244.0f && width <= 1000.0f)) return 0;
    *out = static_cast<u32>(static_cast<s32>(width));
    return 1;
}

int after_sort_hook(u32, int, ArmCpuState*) {
    const gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr || !is_local_seat(bus)) return 0;
    static std::array<Instance, kMaxInstances> scratch;
    // Reading into a scratch array first keeps the last good list when the read fails. An empty
    // list is accepted here, unlike in refresh_instances.
    const int n = read_instances(memory_of(*bus), scratch.data(), kMaxInstances);
    if (n < 0) return 0;
    CityState& s = city();
    std::copy_n(scratch.begin(), n, s.instances.begin());
    s.instance_count = n;
    s.instance_age = 0;
    return 0;
}

int skip_drawing_hook(u32, int, ArmCpuState* cpu) {
    gba::GbaBus* bus = vantle::active_bus();
    if (city().netplay || guest_settings_now().native_renderer == 0 || bus == nullptr || cpu == nullptr ||
        !is_city_view(*bus))
        return 0;
    // Leaves the drawing function before it starts by moving the program counter to its return
    // address. Bit 0 of the link register is the Thumb flag, not part of the address. Netplay
    // consoles never get this far, so they run the game's drawing in full.
    const u32 lr = cpu->R[14] & ~1u;
    runtime_call_should_return(lr);
    cpu->R[15] = lr;
    return 1;
}

int flip_hook(u32, int, ArmCpuState*) {
    gba::GbaBus* bus = vantle::active_bus();
    if (bus == nullptr || !is_local_seat(bus)) return 0;
    CityState& s = city();
    View view;
    if (!is_city_view(*bus) || !read_view(memory_of(*bus), &view)) {
        // Forgetting the steps makes choose_step fall back to live memory, and the next step
        // stored restarts the clock from step 0.
        s.tick_count = 0;
        return 0;
    }
    s.latched.cam_x = view.cam_x;
    s.latched.cam_y = view.cam_y;
    s.latched.cam_z = view.cam_z;
    s.latched.focal = view.focal;
    s.latched.obj_shift = live_obj_shift(*bus);
    latch_player(*bus, s.latched);
    // The step is only latched here; advance_display_frame stores it at the next display frame. A
    // second flip before that replaces the first.
    s.flip_pending = true;
    return 0;
}

void advance_display_frame(const gba::GbaBus* bus) {
    CityState& s = city();
    // Counted before a step is stored, so a new step starts at age 0 for choose_step's staleness
    // test.
    s.display_frame += 1;
    s.instance_age += 1;
    if (s.flip_pending) {
        s.flip_pending = false;
        if (bus != nullptr) {
            s.last_tick_frame = s.display_frame;
            const s32 n = s.tick_count;
            SceneTick& slot = s.ticks[static_cast<size_t>(n) % kTickRing];
            slot = s.latched;
            // The sprites are copied now and not at the flip, replacing the older OAM bytes that
            // came over with the latched step.
            std::memcpy(slot.oam.data(), bus->oam, slot.oam.size());
            s.tick_count = n + 1;
            double p;
            const double lag = n - s.play;
            // The very first step only sets the rate; the cap below holds play at 0 until a second
            // step exists to blend towards.
            if (n == 0) {
                s.play_rate = 0.25;
                p = 0.25;
            } else if (lag > 2.6 || lag < 0) {
                s.play_rate = 0.25;
                p = (n - 1) + 0.25;
            } else {
                // Steers towards a lag of 1.25 steps, where the rate is 0.25, or four display
                // frames a step. A lag of 2.25 aims at 0.3375. Taking half the difference each
                // time avoids visible jerks in speed.
                const double target = std::max(0.15, 0.25 * (1.0 + 0.35 * (lag - 1.25)));
                s.play_rate += 0.5 * (target - s.play_rate);
                p = s.play + s.play_rate;
            }
            s.play = std::min(p, static_cast<double>(std::max(n, 0)));
            return;
        }
    }
    // Without a new step the clock runs on at the same rate and waits at the newest step.
    s.play = std::min(s.play + s.play_rate, static_cast<double>(std::max(s.tick_count - 1, 0)));
}

void apply_cycle_shift() {
    // Netplay leaves the shift alone; otherwise it is set on every frame, so leaving the city view
    // puts it back to 0.
    if (city().netplay) return;
    gba::GbaBus* bus = vantle::active_bus();
    g_runtime_cycle_discount_shift = bus != nullptr && is_city_view(*bus) ? 3 : 0;
}

int subframes_for_refresh_rate(int hz) {
    // SDL reports 0 for an unknown rate, which must still give one picture. Otherwise 60 Hz gives
    // 1, 144 gives 2 and 240 gives 4.
    if (hz < 40) return 1;
    return std::min((hz + 20) / 60, 4);
}

int present_subframes() {
    const SceneSettings& settings = city().settings;
    if (settings.native_renderer == 0 || settings.smooth_motion == 0) return 1;
    if (settings.frame_rate > 0) return std::min(settings.frame_rate, 4);
    // The display is asked once, at the first call that needs it, and the answer is kept for the
    // process.
    static const int automatic = [] {
        SDL_DisplayMode mode;
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_GetCurrentDisplayMode(0, &mode) != 0) return 1;
        return subframes_for_refresh_rate(mode.refresh_rate);
    }();
    return automatic;
}

void enable_scene_plugins() {
    const CityState& s = city();
    // Both groups share one plug-in name and are switched on together. If either failed to
    // register, all stay off, so the game's drawing is not skipped without steps being latched.
    if (s.scene_registered != 0 && s.flip_registered != 0) gba_mod_set_function_hook_enabled(kScenePlugin, 1);
}

void enable_widescreen_plugins() {
    if (city().registered != 0) gba_mod_set_function_hook_enabled(kWidescreenPlugin, 1);
}

void frame_start(const vantle::ExtendedViewFrameInfo*) {
    // In netplay the plug-ins are enabled once and the clock follows the presents.
    if (city().netplay) return;
    enable_scene_plugins();
    apply_cycle_shift();
    advance_display_frame(vantle::active_bus());
    enable_widescreen_plugins();
    // Installed whatever the settings are, since right_limit_override checks them itself at each
    // call.
    g_runtime_thumb_alu_imm_override = right_limit_override;
}

// The pointer leads to the live record, so compose sees an edit at once, while the hooks see the
// native renderer setting through the per-frame copy once one has been taken.
SceneSettings* qel_scene_settings() { return &city().settings; }

}  // namespace qelscene
