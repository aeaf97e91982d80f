/*
 * Supplies KEYINPUT values from two sources, a recorded trace and a computed demo pattern, and
 * writes them to the bus. The set-up functions read the environment and fill the session's replay
 * or demo fields, which the step functions then work from. `demo_input_step` is the entry for each
 * step: an active replay takes it over completely, otherwise the demo keys are worked out from the
 * frame number. Button masks are built with a set bit for a held button and turned into the
 * active-low form last, by `pressed`.
 */
#include "session/input_trace.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/env.h"
#include "gba/bus.h"
#include "session/scripted_keys.h"
#include "session/session.h"

namespace vantle::session {
namespace {

constexpr u16 kA = 0x01, kB = 0x02, kStart = 0x08, kRight = 0x10, kLeft = 0x20, kUp = 0x40, kDown = 0x80, kL = 0x200;
constexpr u16 kDirs[4] = {kRight, kDown, kLeft, kUp};
// One entry per 12 frames, so the whole sequence repeats after 144.
constexpr u16 kButtons[12] = {kStart, kA, kA, kDown, kA, kRight, kB, kA, kLeft, kA, kUp, kB};
// Campaign modes play the fallback sequence before frame `kApproach` and count their own frames
// from there; `kBoss` is where campaign_clear goes over to the scripted strategy.
constexpr u64 kApproach = 9'000;
constexpr u64 kBoss = 14'500;

// Reads a decimal or hexadecimal number without sign; false without digits or beyond u64.
bool read_number(const std::string& text, std::size_t& at, int base, u64* out) {
    const std::size_t start = at;
    u64 value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        // Tested before multiplying, so the value cannot wrap: in base 10, 1844674407370955161 may
        // still take the digit 5, which gives exactly UINT64_MAX, but not 6.
        if (value > (UINT64_MAX - static_cast<u64>(digit)) / static_cast<u64>(base)) return false;
        value = value * static_cast<u64>(base) + static_cast<u64>(digit);
    }
    *out = value;
    return at > start;
}

// A alone (0x01) becomes 0x3FE; no button gives 0x3FF.
u16 pressed(u16 buttons) { return static_cast<u16>(~buttons & 0x3FF); }

// Each button is held for 6 frames and released for 6, so two equal neighbours in `kButtons` still
// make two presses. Frames 0 to 5 hold Start, 6 to 11 nothing, 12 to 17 A.
u16 fallback_keys(u64 f) { return (f / 6) % 2 == 1 ? u16{0x3FF} : pressed(kButtons[(f / 12) % 12]); }

// Walks right, down, left and up for 180 frames each, with A held in the first two frames of every
// 60.
u16 walk_keys(u64 f) { return pressed(static_cast<u16>(kDirs[(f / 180) % 4] | (f % 60 < 2 ? kA : 0))); }

}  // namespace

// `*event` is written only on success. Reading stops after the last hexadecimal digit, and what
// follows on the line is not looked at.
bool parse_input_trace_line(const std::string& line, InputTraceEvent* event) {
    std::size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;  // %llu skips blanks
    u64 frame = 0, keys = 0;
    if (!read_number(line, at, 10, &frame)) return false;
    if (line.compare(at, 3, ",0x") != 0 && line.compare(at, 3, ",0X") != 0) return false;
    at += 3;
    if (!read_number(line, at, 16, &keys) || keys > 0x3FF) return false;
    event->frame = frame;
    event->keys = static_cast<u16>(keys);
    return true;
}

bool set_up_input_replay(Session& s) {
    const char* path = env_text("VANTLE_INPUT_REPLAY");
    if (path == nullptr) {
        if (!s.quiet()) std::printf("input_replay=DISABLED\n");
        return true;
    }
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "[vantle:runtime] could not open input trace %s\n", path);
        return false;
    }
    std::vector<InputTraceEvent> events;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a copy with CRLF line ends
        if (line.empty() || line[0] == '#') continue;
        InputTraceEvent event;
        // Frames may repeat but not go back, because the replay cursor only moves forward; of
        // several events for one frame the last wins.
        if (!parse_input_trace_line(line, &event) || (!events.empty() && event.frame < events.back().frame)) {
            std::fprintf(stderr, "[vantle:runtime] invalid input trace line: %s\n", line.c_str());
            return false;
        }
        events.push_back(event);
    }
    if (events.empty()) {
        std::fprintf(stderr, "[vantle:runtime] input trace has no events: %s\n", path);
        return false;
    }
    if (!s.quiet()) std::printf("input_replay=ENABLED path=\"%s\" events=%zu\n", path, events.size());
    s.replay_events = std::move(events);
    s.replay_cursor = 0;
    s.input_replay = true;
    // Applied at once, so an event already due is in force before the first step. The session's
    // bus must exist by now.
    apply_replayed_keyinput(s);
    return true;
}

// With events at frames 0, 10, 10 and 25, frame 12 leaves the cursor on the second 10. The last
// event's keys stay in force to the end of the run.
void apply_replayed_keyinput(Session& s) {
    const std::vector<InputTraceEvent>& events = s.replay_events;
    if (events.empty()) return;
    const u64 f = s.frames_completed();
    while (s.replay_cursor + 1 < events.size() && events[s.replay_cursor + 1].frame <= f) ++s.replay_cursor;
    // The cursor starts on the first event without a test, so its frame is checked here.
    if (events[s.replay_cursor].frame <= f) s.bus->io.set_keyinput(events[s.replay_cursor].keys);
}

DemoMode demo_mode_of(const std::string& value) {
    static constexpr struct {
        const char* name;
        DemoMode mode;
    } kModes[] = {{"walk", DemoMode::walk},
                  {"campaign", DemoMode::campaign},
                  {"campaign-combat", DemoMode::campaign_combat},
                  {"campaign-traverse", DemoMode::campaign_traverse},
                  {"campaign-safe", DemoMode::campaign_safe},
                  {"campaign-clear", DemoMode::campaign_clear}};
    for (const auto& m : kModes)
        if (value == m.name) return m.mode;
    return DemoMode::none;
}

u16 demo_keyinput(u64 f, DemoMode mode, const std::string& strategy) {
    if (mode == DemoMode::walk) return walk_keys(f);
    if (mode == DemoMode::none || f < kApproach) return fallback_keys(f);
    const u64 d = f - kApproach;
    switch (mode) {
    case DemoMode::campaign_clear:
        // Strategy frames count from 0 at `kBoss`; before that this mode plays the campaign_safe
        // pattern.
        if (f >= kBoss) return scripted_keyinput(strategy, f - kBoss);
        [[fallthrough]];
    case DemoMode::campaign_safe:
        // At f = 9020, d is 20: Right is held, B is on (20 % 10 < 3) and so is A (20 lies in
        // 18..49), giving 0x3EC.
        return pressed(static_cast<u16>(kRight | (d % 10 < 3 ? kB : 0) | (d % 120 >= 18 && d % 120 <= 49 ? kA : 0)));
    case DemoMode::campaign_traverse: {
        const u64 r = d % 120;
        u16 keys = static_cast<u16>(kRight | (d % 10 < 3 ? kB : 0));
        // L is held for the first 75 frames of each 120, with A added in 18..49.
        if (r >= 18 && r <= 49) keys |= kA | kL;
        else if (r < 75) keys |= kL;
        return pressed(keys);
    }
    case DemoMode::campaign_combat: {
        const u64 r = d % 180;
        u16 keys = static_cast<u16>(kRight | (d % 12 < 3 ? kB : 0));
        // L is held for the first 50 frames of each 180, with A added in 30..39.
        if (r >= 30 && r <= 39) keys |= kA | kL;
        else if (r < 50) keys |= kL;
        return pressed(keys);
    }
    case DemoMode::campaign:
        // Passing `d` instead of `f` restarts the walk, so it begins with Right at `kApproach`.
        return walk_keys(d);
    default:
        return fallback_keys(f);
    }
}

void set_up_demo_input(Session& s) {
    const char* value = std::getenv("VANTLE_DEMO_INPUT");
    if (s.windowed || value == nullptr) return;
    s.demo_run = true;
    // An unknown name gives `DemoMode::none`, which still counts as a demo run and plays the
    // fallback sequence.
    s.demo_mode = demo_mode_of(value);
    const char* strategy = std::getenv("VANTLE_BOSS_STRATEGY");
    s.demo_strategy = strategy != nullptr ? strategy : std::string(kScriptedStrategies[0]);
}

void demo_input_step(Session& s) {
    if (s.input_replay) return apply_replayed_keyinput(s);
    if (!s.demo_run) return;
    const u64 f = s.frames_completed();
    // Many steps can fall in one frame; the keys are computed and set only when the frame number
    // changes.
    if (f == s.last_demo_frame) return;
    s.bus->io.set_keyinput(demo_keyinput(f, s.demo_mode, s.demo_strategy));
    s.last_demo_frame = f;
}

}  // namespace vantle::session
