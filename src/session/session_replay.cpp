/*
 * Decides whether a session records, plays a recording back or does neither, and drives the
 * DiagnosticReplay object in s.replay through that choice. start_session_replay creates the object
 * and hands it a configuration and the host callbacks; the frame functions then close one frame
 * and open the next on it; finish_session_replay shuts it down and turns the outcome into an exit
 * code. A playback that ended, well or badly, stops the session by setting quit_requested in the
 * loop state. replay_frame_step and headless_replay_hook need s.replay to exist, so the start has
 * to come before them.
 */
#include "session/session_replay.h"

#include <cstdio>
#include <memory>
#include <system_error>

#include "common/env.h"
#include "debug/diagnostic_replay.h"
#include "debug/replay_hash.h"
#include "session/replay_switches.h"
#include "session/session_replay_host.h"
#include "session/session.h"
#include "selfheal/overlay_layer.h"

namespace vantle::session {

namespace fs = std::filesystem;

namespace {

constexpr u64 kDefaultBudget = 256ull << 20;
constexpr u64 kSmallestBudgetMib = 8;
constexpr u64 kLargestBudgetMib = 4096;

// If the absolute path cannot be formed, the path as given is used. The normalisation works on the
// text alone, so the file need not exist.
std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

void refuse_playback() {
    std::fprintf(stderr, "[vantle:diagnostics] --replay-diagnostic needs present-in-place and no --tcp\n");
}

// A failed playback counts as ended too, so it stops the session just as reaching the end of the
// recording does.
bool ended(const DiagnosticReplay& replay) { return replay.playback_finished() || replay.playback_failed(); }

}  // namespace

// Malformed or out-of-range text falls back to the default without a message. "64" gives 64 << 20
// = 67,108,864 bytes; "4", "5000" and "64M" each give 256 MiB.
u64 replay_checkpoint_budget(const char* history_mib) {
    if (history_mib == nullptr || history_mib[0] == '\0') return kDefaultBudget;
    u64 mib = 0;
    for (const char* c = history_mib; *c != '\0'; ++c) {
        // Testing the size before the next digit is added keeps a long digit string from
        // overflowing: the value is at most 4,096 here, so it can reach 40,969 at most before the
        // following digit is refused.
        if (*c < '0' || *c > '9' || mib > kLargestBudgetMib) return kDefaultBudget;
        mib = mib * 10 + static_cast<u64>(*c - '0');
    }
    return mib >= kSmallestBudgetMib && mib <= kLargestBudgetMib ? mib << 20 : kDefaultBudget;
}

// Recording and playback both use this configuration. The cartridge is named by identity_sha1 in
// lower case, not by the hash of the running image.
DiagnosticReplayConfig session_replay_config(const Session& s) {
    DiagnosticReplayConfig config;
    const char* directory = env_text("VANTLE_DIAGNOSTICS_DIR");
    config.replays_dir = directory != nullptr ? std::string(directory)
                                              : (s.base_directory / "diagnostics" / "replays").string();
    config.file_prefix = fs::path(s.program_path).stem().string();
    if (config.file_prefix.empty()) config.file_prefix = "vantle";
    config.rom_sha1 = lower_ascii(s.identity_sha1);
    config.engine_revision = diagnostic_engine_revision();
    config.executable_hash = diagnostic_executable_hash();
    const char* title = s.options.title;
    config.game_title = title != nullptr && title[0] != '\0' ? title : "Varnhollow Ridozav";
    config.checkpoint_budget = replay_checkpoint_budget(std::getenv("VANTLE_DIAGNOSTICS_HISTORY_MIB"));
    // Each pair is a source file and the suffix for its copy. The written sidecars further down
    // differ in that their text is made here and has no source file.
    config.copy_sidecars = {
        {player_config_file(s.base_directory, s.options.settings_file_name, "config.ini").string(), ".config.ini"},
        {absolute_text(s.args.config_path), ".game.toml"},
        {(s.base_directory / "mods" / "state.toml").string(), ".mods.toml"},
    };
    if (!s.args.save_path.empty()) config.copy_sidecars.emplace_back(absolute_text(s.args.save_path), ".sav");
    std::string arguments;
    // One word per line keeps arguments that contain blanks apart.
    for (const std::string& word : s.command_line) arguments += word + "\n";
    config.written_sidecars = {{arguments, ".args.txt"}, {recorded_switches_text(s), kReplaySwitchesSuffix}};
    return config;
}

// The variable's first character alone decides, and it overrides the settings file: "0" and "01"
// turn capture off, "1" and "yes" turn it on.
bool replay_capture_wanted(const Session& s) {
    if (const char* forced = env_text("VANTLE_DIAGNOSTICS")) return forced[0] != '0';
    const fs::path settings = player_config_file(s.base_directory, s.options.settings_file_name, "config.ini");
    return diagnostic_replay_setting(settings.string(), s.options.replay_default != 0);
}

bool playback_refused_in_debug_run(const Session& s) {
    if (s.args.replay_path.empty()) return false;
    refuse_playback();
    return true;
}

// A recording that is unwanted, ruled out or refused still returns -1, so the game runs on without
// it; just the playback path can return 2. The replay object exists in either case, which is why
// other code asks recording() or playing() and not merely whether the pointer is set.
int start_session_replay(Session& s) {
    s.replay = std::make_unique<DiagnosticReplay>();
    if (s.args.replay_path.empty()) {
        if (!replay_capture_wanted(s)) return -1;
        if (!s.cheats.empty()) {
            std::fprintf(stderr, "[vantle:diagnostics] replay capture disabled while VANTLE_CHEATS is active\n");
            return -1;
        }
        if (!s.windowed || !s.present_in_place) return -1;
        // A refused start has printed its own reason.
        if (!s.replay->start_recording(session_replay_config(s), make_replay_host(s))) return -1;
        // The mode changes after a successful start, so a refused recording leaves the overlay's
        // adoption as it was. Playback below follows the same order with its own mode.
        overlay_set_adoption_mode(OverlayAdoptionMode::Park);
        s.host_links.replay_recording = true;
        return -1;
    }
    if (!s.present_in_place) {
        refuse_playback();
        return 2;
    }
    if (!recorded_bios_matches(s)) return 2;
    // Checkpoints carry the recording's save memory: the player's battery save stays as it is.
    s.battery->hold_writes(true);
    if (!s.replay->start_playback(s.args.replay_path, session_replay_config(s), make_replay_host(s))) return 2;
    overlay_set_adoption_mode(OverlayAdoptionMode::Replay);
    return -1;
}

bool replay_recording(const Session& s) { return s.replay && s.replay->recording(); }
bool replay_playing(const Session& s) { return s.replay && s.replay->playing(); }

bool replay_frame_end(Session& s) {
    if (!s.replay) return false;
    // Asked before frame_end, which takes this boundary in and would change the answer.
    const bool boundary = s.replay->repeated_boundary();
    s.replay->frame_end();
    return boundary;
}

void replay_frame_begin(Session& s, char site) {
    if (!s.replay) return;
    s.replay->frame_begin(site);
    if (s.replay->playing() && ended(*s.replay)) s.loop.quit_requested = true;
}

void replay_frame_step(Session& s, char site) {
    LoopState& loop = s.loop;
    // The test is for a different frame, not a later one, because a restored checkpoint can move
    // the counter back. A call within the same frame marks no boundary and just repeats the stop
    // checks.
    if (s.frames_completed() != loop.last_presented_frame) {
        s.replay->frame_end();
        s.replay->frame_begin(site);
        loop.last_presented_frame = s.frames_completed();
    }
    if (ended(*s.replay)) loop.quit_requested = true;
    // A restored checkpoint may lie before the start frame: that is not the limit reached.
    const u64 frames = s.frames_completed();
    // With start frame 100 and limit 60 the run stops at frame 160. At a restored frame 40 the
    // unsigned difference would wrap to a huge number and stop at once, so the lower bound is
    // tested first.
    if (s.frame_limit() >= 0 && frames >= loop.start_frame &&
        frames - loop.start_frame >= static_cast<u64>(s.frame_limit()))
        loop.quit_requested = true;
}

bool headless_replay_hook(Session& s) {
    replay_frame_step(s, 'h');
    return s.loop.quit_requested;
}

int finish_session_replay(Session& s) {
    if (!s.replay) return 0;
    DiagnosticReplay& replay = *s.replay;
    // Whether this was a playback is noted before shutdown, so the verdict does not depend on what
    // shutdown does to that state. A failure is tested ahead of an early stop and so wins over it.
    const bool played = replay.playing();
    replay.shutdown();
    if (!played) return 0;
    if (replay.playback_failed()) return 3;
    if (!replay.playback_finished()) {
        std::fprintf(stderr, "[vantle:diagnostics] replay stopped early after %llu matched frames\n",
                     static_cast<unsigned long long>(replay.matched_frames()));
        return 4;
    }
    return 0;
}

}  // namespace vantle::session
