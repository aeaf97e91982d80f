// One game session's state, owned by vantle::run_game for the length of the call, and the
// pieces of the run that work on it: boot, the step loop with its per-frame sequence and
// hooks, and shutdown. Everything runs on the session's thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "debug/diagnostic_replay.h"
#include "gba/bios.h"
#include "gba/bus.h"
#include "gba/cart_header.h"
#include "gba/ppu.h"
#include "host/frame_pacer.h"
#include "host/host_window.h"
#include "session/battery_save.h"
#include "session/cheats.h"
#include "session/frame_phase.h"
#include "session/frame_series.h"
#include "session/host_service.h"
#include "session/rewind_history.h"
#include "ui/assets.h"
#include "session/input_trace.h"
#include "session/run_options.h"
#include "session/save_configuration.h"
#include "session/session_menu.h"
#include "session/state_slots.h"
#include "session/view_geometry.h"
#include "session/native_share.h"
#include "session/wram_trace.h"
#include "launch/session_config.h"

namespace vantle::session {

class ObserveServer;

// The loop state shared by the step loop, the frame-present hooks and the host service.
struct LoopState {
    bool quit_requested = false;
    bool fast_forward_active = false;
    s32 fast_forward_skip = 4;
    u64 last_presented_frame = 0;
    s32 presented_frames = 0;
    u64 hd_presented = 0;  // frames presented from the high-resolution picture
    bool mid_frame_service = false;
    bool pause_requested = false;
    std::atomic<bool> observe_pause_requested{false};
    std::atomic<bool> paused{false};
    u64 step_budget = ~u64{0};
    u64 steps_taken = 0;
    u64 halted_cycles_total = 0;
    u64 halted_steps = 0;
    u32 halted_cycles_this_step = 0;
    u64 frame_marker = 0;
    // A halted step also ends where a frame ends: the headless runner stops runs at exact frame
    // ends. The game's loop leaves it off and lets a halted step run its whole budget.
    bool halted_step_ends_at_frame = false;
    u64 start_frame = 0;
    u64 audio_epoch = 0;
    // The game's synthesized keys of the last VBlank, held for the next frame boundary while a
    // diagnostic replay records.
    std::optional<u16> held_synthesized_keys;
    std::string guest_settings;  // the game's settings the guest sees this frame, as text
    bool frame_input_held = false;  // a recording holds the clock and the light for the frame
    FrameSeries frame_series;  // dumped by the step loop's own present path
    std::unique_ptr<FramePhaseRing> frame_phase;  // VANTLE_FRAME_PHASE profiling, else null
    std::unique_ptr<WramTrace> wram_trace;        // VANTLE_WRAM_TRACE, else null
    std::optional<NativeShare> native_share;      // VANTLE_NATIVE_SHARE_FROM, else empty
    bool present_ends_run = false;  // a headless bounded run ends at the present its hook ends
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct Session {
    const RunOptions& options;
    Args args;
    std::filesystem::path base_directory;
    std::string program_path;
    std::vector<std::string> command_line;  // every argument, for the replay's sidecar
    std::vector<std::string> config_places;  // the folders looked in for the default game.toml
    // The BIOS and cartridge paths to remember (bios.cfg, rom.cfg) once the boot has succeeded.
    std::vector<AssetMemo> remember_on_boot;
    gba::GbaBios bios;
    std::vector<u8> rom;
    std::string bios_sha1;
    std::string identity_sha1;  // the cartridge as read
    bool generated_code = false;  // the program's code generated ahead of time runs this cartridge
    std::string running_sha1;   // after preparation
    gba::RomHeader header;
    std::unique_ptr<gba::GbaBus> bus;
    std::unique_ptr<gba::GbaPpu> ppu;
    SaveConfiguration save_config;
    std::unique_ptr<BatterySave> battery;
    SessionMenu menu;  // windowed sessions only; declared before the window, so it outlives it
    HostWindow window;
    std::unique_ptr<FramePacer> pacer;  // windowed sessions only
    bool windowed = false;
    bool netplay = false;
    bool present_in_place = true;
    bool runtime_started = false;  // the self-heal compiler and runtime need shutting down
    std::string miss_fragment_path;  // the self-heal reports, chosen at boot
    std::string coverage_path;
    std::vector<u8> frame_buffer;
    ViewState view;  // view mode and the resize-driven view
    std::vector<Cheat> cheats;  // VANTLE_CHEATS, written at every frame start
    LoopState loop;
    RewindHistory rewind;
    SuspendState suspend;
    // The windowed session's host service, the settings-menu requests it reads and what it
    // reaches, filled at boot; the input record file it writes, when one was asked for.
    HostService host_service;
    HostServiceMenu host_menu;
    HostServiceLinks host_links;
    std::unique_ptr<std::FILE, FileCloser> input_record;
    // The replayed input trace and its cursor; the headless demo input.
    std::vector<InputTraceEvent> replay_events;
    u64 replay_cursor = 0;
    bool input_replay = false;
    bool demo_run = false;
    DemoMode demo_mode = DemoMode::none;
    std::string demo_strategy;
    u64 last_demo_frame = ~u64{0};
    std::shared_ptr<ObserveServer> observe;  // "--tcp-observe"; stopped first when the session ends
    // The diagnostic replay; last, so that it goes first and its end still sees the console.
    std::unique_ptr<DiagnosticReplay> replay;

    explicit Session(const RunOptions& run_options) : options(run_options) {}

    s32 frame_limit() const { return args.frames; }
    u64 frames_completed() const { return ppu->frame_counter; }
    bool quiet() const { return args.quiet; }
};

// Boot up to the run; returns -1 to go on, else the exit code to return.
int boot(Session& session, int argc, const char* const* argv);
// Hands the checked BIOS and cartridge to the netplay launch; returns its exit code.
int run_netplay(Session& session);
// The run and its shutdown; returns the exit code.
int run_normal(Session& session);

// One guest step (always true).
bool step_guest(Session& session);
// The normal step loop, until quit, the step budget or the headless frame limit.
void run_step_loop(Session& session);
bool headless_frame_limit_hook(Session& session);
bool present_in_place_hook(Session& session);
void shadow_driver_observer(u32 address, bool thumb);

// Printable form of a text from the cartridge: bytes outside 0x20..0x7E, '"' and '\' as \xNN,
// so that a header cannot forge status lines for tools reading standard output.
std::string escaped_text(const std::string& text);

}  // namespace vantle::session
