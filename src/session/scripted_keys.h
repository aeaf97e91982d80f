// The unattended demo input's key patterns: a pure function of a strategy name and the frame
// offset into the scripted phase, giving a KEYINPUT value (10 bits, active low, 0x3FF = nothing
// pressed).
#pragma once

#include <array>
#include <string_view>

#include "common/types.h"

namespace vantle::session {

// The strategies by name, compared exactly; the first is the default when none is chosen. Any
// other name gets the fallback pattern.
inline constexpr std::array<std::string_view, 8> kScriptedStrategies = {
    "staged", "b_rhythm", "b_rhythm_a", "left_b_rhythm_a", "a_window_b", "b_hold_a", "a_window_r", "r_hold_a",
};

u16 scripted_keyinput(std::string_view strategy, u64 frame_offset);

}  // namespace vantle::session
