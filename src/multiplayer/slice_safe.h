// The full slice check of linked consoles: whether the instruction at a console's program
// counter may run inside a look-ahead slice, while the other consoles stand still. It may when
// it touches no memory, or only the console's own work RAM, palette, video or object memory,
// or only reads cartridge ROM. The runtime's yield test asks it (once installed) about every
// instruction its quick test leaves open. Session thread only: the decode caches are
// process-wide and unguarded.
#pragma once

#include <cstddef>

#include "gba/bus.h"
#include "runtime/runtime_internal.h"

namespace vantle {

// Reads R15 as the program counter and the CPSR's T bit as the instruction set; changes
// nothing. Any fetch that fails answers false.
bool multiplayer_slice_safe(const gba::GbaBus& bus, const ArmCpuState& cpu);

// The same answer with every encoding decoded afresh: what the caches must agree with.
bool multiplayer_slice_safe_uncached(const gba::GbaBus& bus, const ArmCpuState& cpu);

// Distinct ARM encodings the ARM cache holds now: it is emptied when it holds more than the
// bound and needs another, so at most one more than the bound.
std::size_t slice_safe_arm_cache_entries();
inline constexpr std::size_t kSliceSafeArmCacheBound = 16384;

// Installs the check as the runtime's full slice test for its lifetime and puts back the one
// installed before, however the scope ends.
class SliceSafeCheckScope {
public:
    SliceSafeCheckScope();
    ~SliceSafeCheckScope();
    SliceSafeCheckScope(const SliceSafeCheckScope&) = delete;
    SliceSafeCheckScope& operator=(const SliceSafeCheckScope&) = delete;

private:
    SliceSafeCheck previous_;
};

}  // namespace vantle
