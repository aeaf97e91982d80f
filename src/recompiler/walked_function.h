// The function that a walk is building, as the per-instruction step and the table validators
// see it: the record itself and the starts of the extra blocks that Thumb relative jump tables
// lead into. One walk, one thread.
#pragma once

#include <algorithm>
#include <vector>

#include "common/types.h"
#include "recompiler/finder_types.h"

namespace vantle {

struct WalkedFunction {
    Function& function;
    std::vector<u32> block_starts;  // in the order found; the walk opens them one by one

    // Hands a table target to the walk as a further block of this function.
    void add_block(u32 target) {
        if (std::find(block_starts.begin(), block_starts.end(), target) != block_starts.end()) return;
        block_starts.push_back(target);
        function.entries.push_back(target);
    }
};

}  // namespace vantle
