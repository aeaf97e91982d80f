// Whether this run is a netplay peer and how: the serial device, the players and this peer's
// seat, the console each seat drives, how the peers reach each other, the view, and the game
// layer's hooks. The entry point makes one launch, the command line fills it, the game layer
// adds its hooks, and the session hands over to `run` instead of booting a console when it is
// enabled. Also the records `run` receives and its present hook fills.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "multiplayer/netplay_view.h"

namespace gba {
class GbaBios;
class GbaBus;
}  // namespace gba

namespace vantle {

// One console of a multiplayer session.
struct GbaInstance;
class GbaNetplayWindow;

// What a netplay launch receives from the session in place of a console.
struct GbaNetplayBoot {
    const gba::GbaBios* bios = nullptr;
    const std::vector<u8>* rom = nullptr;
    std::string rom_sha1;
    std::string title;
    std::string screen;
    u32 save_type = 0;
    u64 save_size = 0;
    u32 save_type_source = 0;
    std::string save_path;
    std::string base_directory;
    std::string rom_path;
    std::string bios_path;
    s32 scale = 3;
    s32 fullscreen = 0;
    s32 volume = 100;
    s32 audio_rate = 65536;
    s32 internal_resolution = 1;
    s32 frame_limit = 0;  // 0: none
    bool linear_filter = false;
    bool sharp_filter = false;
    bool fps_readout = false;
    bool affine_filter = false;
    // The BIOS digest netplay demands (40 lower-case hex digits), as the session checked it.
    std::string expected_bios_sha1;
    // Makes the run's window (the session's window library); null when there is none.
    std::function<std::unique_ptr<GbaNetplayWindow>()> make_window;
};

// The picture a netplay present shows; the launch's present hook may replace it.
struct GbaNetplayPresentFrame {
    const u8* pixels = nullptr;  // RGB888, rows top-down
    u32 width = 0;
    u32 height = 0;
    s32 drawable_width = 960;   // 960 when unknown
    s32 drawable_height = 540;  // 540 when unknown
    gba::GbaBus* bus = nullptr;  // the local seat's console
    u32 tick = 0;                // ticks done (during the opening: opening ticks run)
    u32 script_end = 0;          // the input script's last tick, 0 without one (opening: its length)
    bool close_pending = false;  // one Escape press waits for its second
    s32 seconds_waiting = 0;     // 0: a fresh frame; else presented again while the peer is silent
    u32* output = nullptr;       // out: 0xFFRRGGBB pixels owned by the hook
    s32 output_width = 0;
    s32 output_height = 0;
};

// A netplay launch made by the entry point; the session hands over to `run` when `enabled`.
struct GbaNetplayLaunch {
    u32 supported_devices = 1;  // bit 0 link cable, bit 1 wireless adapter
    u8 device = 0;              // 0 link cable, 1 wireless adapter
    GbaNetplayViewPolicy view_policy;
    GbaNetplayView view = kNetplayViewNative;
    bool view_chosen = false;
    bool enabled = false;
    bool rollback = true;  // false: delay mode
    bool raised_delay_floor = false;
    u32 link_capability = 2;  // consoles the game can link, 2 to 4
    u32 players = 2;
    u32 seat = 0;
    u32 input_delay = 6;  // ticks, 2 to 20
    u32 prediction = 6;   // ticks, 6 to 16
    u32 session = 0;      // agreed by the peers; never 0 in a match
    std::array<u32, 4> ports{0, 1, 2, 3};  // the console (cable port) each seat drives
    bool relay = false;
    std::string bind;  // "host:port"
    std::string peer;  // "host:port"; empty: wait for the peers
    std::filesystem::path checkpoint_path;  // empty: the default path
    std::filesystem::path resume_path;
    std::string title_id;          // 1 to 128 characters
    std::string build_identity;    // 64 lower-case hex digits
    std::string content_identity;  // 64 lower-case hex digits
    // Called once for every console of the session when it is configured, before the match.
    void (*setup_instance)(GbaInstance& instance) = nullptr;
    // Called once per loop iteration before the window is pumped.
    std::function<void()> loop_hook;
    // Called before every netplay present: true with the out fields set shows that picture.
    std::function<bool(GbaNetplayPresentFrame& frame)> present_hook;
    bool escape_closes = true;  // false: Escape twice within 3 s
    u32 link_lookahead = 0;     // look-ahead budget; part of the match identity when not 0
    // Told once how the match ended: whether the local player ended it, and a message.
    std::function<void(bool clean, const std::string& message)> finished_hook;
    int (*run)(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) = nullptr;
};

// A launch with the defaults above, the three texts, the setup function and the netplay run.
// Checks nothing.
std::shared_ptr<GbaNetplayLaunch> make_gba_netplay_launch(std::string title_id, std::string build_identity,
                                                          std::string content_identity,
                                                          void (*setup)(GbaInstance& instance));

// Takes every "--netplay-*" option (and its value) out of `arguments` (argument 0 is the
// program) and stores it in `launch`; a launch that ends up enabled is validated. Throws
// std::invalid_argument, leaving both unchanged.
void parse_gba_netplay_arguments(std::vector<std::string>& arguments, GbaNetplayLaunch& launch);

// Throws std::invalid_argument at the first rule the launch breaks.
void validate_gba_netplay_launch(const GbaNetplayLaunch& launch);

// The port of every seat in seat order, joined by ":" ("0:1" for two players).
std::string gba_netplay_seat_identity(const GbaNetplayLaunch& launch);

// How the peers meet.
inline constexpr u32 kNetplayTransportDirect = 0;
inline constexpr u32 kNetplayTransportRelay = 1;
inline constexpr u32 kNetplayTransportHubHost = 2;
inline constexpr u32 kNetplayTransportHubClient = 3;
u32 gba_netplay_transport(const GbaNetplayLaunch& launch);

// Rollback for two players, delay mode for three and four.
bool gba_netplay_default_rollback(u32 players);

}  // namespace vantle
