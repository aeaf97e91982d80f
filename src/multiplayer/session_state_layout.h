// Where a session-state blob is cut for its part digests, and the three part digests. The blob
// writer fills the layout in as it writes; peers compare the parts to find which console (or
// the link and clock) went apart.
#pragma once

#include <cstddef>

#include "common/types.h"

namespace vantle {

// Byte offsets into one session-state blob: the header, manifest and session clock end at
// first_machine_offset, console 0's section at other_machines_offset, the other consoles'
// sections at medium_offset; the link medium's part runs from there to the end.
struct GbaSessionStateLayout {
    std::size_t first_machine_offset = 0;
    std::size_t other_machines_offset = 0;
    std::size_t medium_offset = 0;
};

struct GbaSessionDigestParts {
    u32 first_machine = 0;
    u32 other_machines = 0;
    u32 cable_and_scheduler = 0;

    friend bool operator==(const GbaSessionDigestParts&, const GbaSessionDigestParts&) = default;
};

}  // namespace vantle
