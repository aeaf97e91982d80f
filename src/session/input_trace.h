// Scripted keys: an input trace replayed frame by frame (VANTLE_INPUT_REPLAY) and the
// unattended demo input of headless runs (VANTLE_DEMO_INPUT). All keys are KEYINPUT values,
// 10 bits, active low.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace vantle::session {

struct Session;

struct InputTraceEvent {
    u64 frame = 0;
    u16 keys = 0x3FF;
};

// One data line "frame,0xKEYS": false for a line that breaks the reading rules (keys above
// 0x3FF, no comma, no number). Comment and empty lines are the caller's to skip.
bool parse_input_trace_line(const std::string& line, InputTraceEvent* event);

// The replay set-up at boot: reads the trace VANTLE_INPUT_REPLAY names, prints its status line;
// false (after its message) when the boot must end with exit code 1.
bool set_up_input_replay(Session& session);

// Sets the keys of the latest due event (nothing before the first event's frame); the cursor
// never moves back.
void apply_replayed_keyinput(Session& session);

enum class DemoMode { none, walk, campaign, campaign_combat, campaign_traverse, campaign_safe, campaign_clear };

DemoMode demo_mode_of(const std::string& value);
// The demo keys for frame `frame`; `strategy` names the boss phase's pattern.
u16 demo_keyinput(u64 frame, DemoMode mode, const std::string& strategy);

// The demo set-up at boot (headless sessions with VANTLE_DEMO_INPUT set), and its step after
// each guest step: new keys once per frame, nothing while a trace is replayed.
void set_up_demo_input(Session& session);
void demo_input_step(Session& session);

}  // namespace vantle::session
