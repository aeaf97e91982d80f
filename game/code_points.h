// The guest code the game layer reaches into: the entries its plug-ins hook, the routine a
// plug-in continues at, and the instruction whose immediate it overrides. The build hands
// them to the function finder as hints, so that the generated program asks the plug-ins
// where the game layer expects it to.
#pragma once

#include "common/types.h"
#include "scene/city/city_state.h"

namespace qel {

struct GuestCodePoint {
    u32 address;
    bool thumb;
};

// The link-port interrupt: the game's interrupt dispatcher (ARM), its copy in work RAM, the
// serial handler the dispatcher calls and the link routine the plug-in continues at.
inline constexpr u32 kDispatcher = 0x0800'01AC;
inline constexpr u32 kDispatcherCopy = 0x0200'0578;
inline constexpr u32 kHandler = 0x0800'0734;
inline constexpr u32 kLinkRoutine = 0x0806'6554;
// The routine the multiplayer events skip.
inline constexpr u32 kRampage = 0x0806'219C;

inline constexpr GuestCodePoint kPluginPoints[] = {
    {kDispatcher, false},
    {kHandler, true},
    {kRampage, true},
    {qelscene::kWidenEntries[0], true},
    {qelscene::kWidenEntries[1], true},
    {qelscene::kWidenEntries[2], true},
    {qelscene::kAfterSortEntry, true},
    {qelscene::kDrawingEntries[0], true},
    {qelscene::kDrawingEntries[1], true},
    {qelscene::kFlipEntry, true},
};
inline constexpr GuestCodePoint kJumpTargets[] = {{kLinkRoutine, true}};
inline constexpr u32 kAluSites[] = {qelscene::kRightLimitCompare};

}  // namespace qel
