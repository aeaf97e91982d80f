/*
 * Connects the diagnostic recorder and player to the running console through a table of callbacks.
 * For each frame the input from outside the guest (keys, sensors, clock, view margins) is either
 * captured or written back; machine state, timing counters and native function sets pass through
 * the same table as bytes or text. Capturing pins the clock and the light level through the same
 * override fields that playback uses, so both kinds of run see one value for a whole frame. The
 * flag frame_input_held records that the pins belong to a recording and may be released.
 */
#include "session/session_replay_host.h"

#include <cinttypes>
#include <cstdio>

#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "session/session.h"
#include "session/state_slots.h"
#include "session/view_geometry.h"
#include "selfheal/overlay_layer.h"

namespace vantle::session {

namespace {

constexpr u32 kKeyinput = 0x130;
constexpr u16 kKeyMask = 0x3FF;
constexpr u16 kReleased = 0x3FF;

// The register file is handed out as raw bytes in append_replay_regions, so a change of its size
// would make new fingerprints differ from recorded ones. This stops the build instead.
static_assert(sizeof(g_cpu) == 180, "the CPU region is the register file as recorded");

// Returns -1 for anything that is not a hexadecimal digit. Both letter cases are accepted,
// although native_keys_text writes lower case.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The recorded view goes through the session's view-geometry setter, as a change of the
// drawable would.
void apply_view(Session& s, const DiagnosticFrameInput& in) {
    ViewGeometry g;
    g.width = in.view_width;
    g.height = in.view_height;
    g.left = in.left;
    g.right = in.right;
    g.top = in.top;
    g.bottom = in.bottom;
    apply_view_geometry(s, g);
}

}  // namespace

// The order of the numbers has to match the sscanf in apply_timing_text. Two more follow the five
// counters: the cycle discount's shift and carry.
std::string timing_text() {
    RuntimeTimingContext timing;
    runtime_capture_timing_context(timing);
    char text[160];
    std::snprintf(text, sizeof text, "%llu %llu %llu %llu %lld %u %u", static_cast<unsigned long long>(timing.cycles),
                  static_cast<unsigned long long>(timing.vblank_starts),
                  static_cast<unsigned long long>(timing.yielded_vblank_start),
                  static_cast<unsigned long long>(timing.pending_cycles), static_cast<long long>(timing.event_budget),
                  timing.cycle_discount_shift, timing.cycle_discount_carry);
    return text;
}

// Nothing is restored until the text has been read and its count accepted, so a refused text
// leaves the runtime's timing as it was.
bool apply_timing_text(const std::string& text) {
    unsigned long long cycles = 0, vblank_starts = 0, yielded = 0, pending = 0;
    long long budget = 0;
    unsigned shift = 0, carry = 0;
    const int read = std::sscanf(text.c_str(), "%llu %llu %llu %llu %lld %u %u", &cycles, &vblank_starts, &yielded,
                                 &pending, &budget, &shift, &carry);
    // Five numbers are a text without the cycle discount and seven are one with it. Six would be a
    // shift without its carry, so that is refused along with anything shorter than five.
    if (read < 5 || read == 6) return false;
    RuntimeTimingContext timing;
    timing.cycles = cycles;
    timing.vblank_starts = vblank_starts;
    timing.yielded_vblank_start = yielded;
    timing.pending_cycles = pending;
    timing.event_budget = budget;
    runtime_restore_timing_values(timing);
    // A checkpoint's save state keeps no cycle discount: without it the restored guest would
    // count the cycles of its first discounted instructions differently from the recording.
    if (read == 7) runtime_restore_cycle_discount(shift, carry);
    return true;
}

// The keys 0x1F and 0xA0 become "1f a0", in the order of the vector.
std::string native_keys_text(const std::vector<u64>& keys) {
    std::string text;
    for (const u64 key : keys) {
        char number[24];
        std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(key));
        if (!text.empty()) text += ' ';
        text += number;
    }
    return text;
}

// The output is cleared first and filled while reading, so after a false return it may hold the
// keys read before the bad character and must not be used.
bool parse_native_keys(const std::string& text, std::vector<u64>* keys) {
    keys->clear();
    u64 value = 0;
    int digits = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // A blank is supplied past the end of the text so that the last number is stored by the
        // same branch as the others.
        const char c = i < text.size() ? text[i] : ' ';
        if (c == ' ') {
            // Counting digits tells a written "0", which is a key, from an empty gap between two
            // blanks, which is not.
            if (digits != 0) keys->push_back(value);
            value = 0;
            digits = 0;
            continue;
        }
        const int digit = hex_digit(c);
        // A 17th significant digit no longer fits the key.
        if (digit < 0 || (value >> 60) != 0) return false;
        value = value << 4 | static_cast<u64>(digit);
        ++digits;
    }
    return true;
}

DiagnosticFrameInput capture_frame_input(const Session& s) {
    const gba::GbaBus& bus = *s.bus;
    DiagnosticFrameInput in;
    // The register is stored low byte first and a set bit means a released key. Bytes FE and 03
    // give 0x3FE: bit 0 is clear, so button A is held.
    in.keys = static_cast<u16>((bus.io.regs[kKeyinput] | bus.io.regs[kKeyinput + 1] << 8) & kKeyMask);
    in.gyro_offset = bus.gyro.enabled ? bus.gyro.sample_offset : 0;
    in.solar_level = bus.solar.gpio_active() ? bus.solar.diagnostic_brightness() : -1;
    // The clock's reading without the game's own adjustment, which the recorded state carries.
    if (bus.rtc.gpio_active()) in.clock_offset = bus.rtc.current_seconds() - bus.rtc.offset_seconds;
    const gba::GbaPpu& ppu = *s.ppu;
    in.left = static_cast<u16>(ppu.margin_left);
    in.right = static_cast<u16>(ppu.margin_right);
    in.top = static_cast<u16>(ppu.margin_top);
    in.bottom = static_cast<u16>(ppu.margin_bottom);
    // The view is the 240 by 160 screen plus its margins: 24 on the left and 24 on the right give
    // a width of 288.
    in.view_width = static_cast<u16>(240 + in.left + in.right);
    in.view_height = static_cast<u16>(160 + in.top + in.bottom);
    return in;
}

void apply_frame_input(Session& s, const DiagnosticFrameInput& in) {
    gba::GbaBus& bus = *s.bus;
    bus.io.set_keyinput(in.keys);
    // With the synthesized half fully released, the recorded keys set above are the ones the game
    // sees.
    bus.io.set_synthesized_keyinput(kReleased);
    if (bus.gyro.enabled) bus.gyro.set_sample_offset(in.gyro_offset);
    // A recorded -1 stands for no light reading and removes the override, as
    // release_held_frame_input does.
    if (bus.solar.enabled) bus.solar.override_level = in.solar_level;
    // INT64_MIN marks a frame recorded without a clock reading; the clock's override is then left
    // alone.
    if (bus.rtc.enabled && in.clock_offset != INT64_MIN) {
        bus.rtc.replay_override = true;
        bus.rtc.replay_seconds = in.clock_offset;
    }
    apply_view(s, in);
}

DiagnosticFrameInput capture_and_hold_frame_input(Session& s) {
    gba::GbaBus& bus = *s.bus;
    // The previous frame's pins have to go before the capture. Otherwise it would read back its
    // own held values, and the clock would stand still for the whole recording.
    release_held_frame_input(s);
    const DiagnosticFrameInput in = capture_frame_input(s);
    if (bus.rtc.gpio_active() && in.clock_offset != INT64_MIN) {
        bus.rtc.replay_override = true;
        bus.rtc.replay_seconds = in.clock_offset;
    }
    if (bus.solar.gpio_active()) bus.solar.override_level = in.solar_level;
    s.loop.frame_input_held = true;
    return in;
}

void release_held_frame_input(Session& s) {
    // Without the flag this does nothing, so the pins that apply_frame_input sets during playback
    // are not removed here.
    if (!s.loop.frame_input_held) return;
    s.bus->rtc.replay_override = false;
    s.bus->solar.override_level = -1;
    s.loop.frame_input_held = false;
}

// The entries point into live console memory and copy nothing, so they have to be used before the
// guest runs on.
void append_replay_regions(Session& s, std::vector<DiagnosticRegion>& regions) {
    gba::GbaBus& bus = *s.bus;
    regions.push_back({"EWRAM", bus.ewram, sizeof bus.ewram, false});
    regions.push_back({"IWRAM", bus.iwram, sizeof bus.iwram, false});
    regions.push_back({"CPU", reinterpret_cast<const u8*>(&g_cpu), sizeof g_cpu, false});
    regions.push_back({"IO", bus.io.regs, sizeof bus.io.regs, false});
    // This region's size follows the depth at the time of the call, 4 bytes an entry: depth 3
    // gives 12 bytes, and an empty stack gives 0.
    regions.push_back({"call-stack", reinterpret_cast<const u8*>(runtime_call_stack_data()),
                       u64{runtime_call_stack_depth()} * 4, true});
    regions.push_back({"VRAM", bus.vram, sizeof bus.vram, false});
    regions.push_back({"palette", bus.palette, sizeof bus.palette, false});
    regions.push_back({"OAM", bus.oam, sizeof bus.oam, false});
}

DiagnosticReplayHost make_replay_host(Session& session) {
    // The callbacks capture this plain pointer and not a copy, so they act on the session as it
    // stands when they are called.
    Session* s = &session;
    DiagnosticReplayHost host;
    host.frame_counter = [s] { return s->frames_completed(); };
    host.identity_epoch = [] { return g_runtime_state_epoch; };
    host.save_machine = [s](std::vector<u8>& bytes, std::string& error) { return save_machine_bytes(*s, &bytes, &error); };
    host.load_machine = [s](const std::vector<u8>& bytes, std::string& error) {
        return load_machine_bytes(*s, bytes, &error);
    };
    host.timing_text = [] { return timing_text(); };
    host.apply_timing = [](const std::string& text) { return apply_timing_text(text); };
    host.regions = [s](std::vector<DiagnosticRegion>& regions) {
        // Cleared first because append_replay_regions only adds, and a reused vector would
        // otherwise list its regions twice.
        regions.clear();
        append_replay_regions(*s, regions);
    };
    host.battery_bytes = [s](std::vector<u8>& bytes) { bytes = battery_save_bytes(*s); };
    host.save_change_counter = [s] { return s->bus->save.change_count; };
    host.capture_input = [s](DiagnosticFrameInput& in) { in = capture_and_hold_frame_input(*s); };
    host.apply_input = [s](const DiagnosticFrameInput& in) { apply_frame_input(*s, in); };
    host.request_unwind = [] { runtime_request_present_unwind(); };
    // Asking for the delta is not a plain query: it runs the adoption of the parked functions and
    // reports their keys. native_set below reports the active keys.
    host.native_delta = [] { return native_keys_text(overlay_adopt_parked()); };
    host.native_set = [] { return native_keys_text(overlay_active_keys()); };
    host.end_native_parking = [] { overlay_set_adoption_mode(OverlayAdoptionMode::Immediate); };
    // A text that does not parse is refused before the overlay is asked to change its active set.
    host.apply_native_set = [](const std::string& text, std::string& error) {
        std::vector<u64> keys;
        if (!parse_native_keys(text, &keys)) {
            error = "invalid native-set record";
            return false;
        }
        return overlay_replay_set_active(keys, &error);
    };
    // Both callbacks stay unset for a game that offers no guest settings. With settings but no
    // function to pin them, applying reports failure.
    if (session.options.guest_settings != nullptr) {
        host.guest_settings = [s] { return s->loop.guest_settings; };
        host.apply_guest_settings = [s](const std::string& text) {
            return s->options.pin_guest_settings != nullptr && s->options.pin_guest_settings(text.c_str()) != 0;
        };
    }
    return host;
}

}  // namespace vantle::session
