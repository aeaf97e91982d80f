// Hints for a discovery run: addresses a game layer names as code (the entries it hooks, the
// routines its plug-ins jump to) that the cartridge at hand may not hold, as a stand-in or a
// revision of the game need not. A hint is checked against a run from the certain seeds and
// becomes a seed only where the cartridge plausibly has code there.
#pragma once

#include <vector>

#include "recompiler/function_finder.h"

namespace vantle {

enum class HintVerdict {
    found,     // a function found from the seeds starts there in the hint's mode
    seed,      // no function holds it and its bytes look like code: walk it as a seed
    blank,     // erased or zero-filled bytes: padding, not code
    not_code,  // its bytes do not decode as a run of instructions
    inside,    // a function found from the seeds holds it, in another mode or past its start
};

struct HintCheck {
    FunctionSeed hint;
    HintVerdict verdict = HintVerdict::seed;
    const Function* holder = nullptr;  // for `inside` and `found`
};

// `finder` has run from the certain seeds. Accepted hints are `found` and `seed`.
std::vector<HintCheck> check_hints(const FunctionFinder& finder, const std::vector<FunctionSeed>& hints);

// The function of `finder` whose range holds `addr` (in either mode), or null.
const Function* function_holding(const FunctionFinder& finder, u32 addr);

const char* hint_verdict_text(HintVerdict verdict);

}  // namespace vantle
