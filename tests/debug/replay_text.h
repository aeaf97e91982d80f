// Text helpers shared by the replay tests.
#pragma once

#include <cstdio>
#include <string>

#include "common/types.h"

namespace replaytest {

// A hash as the replay files print it.
inline std::string hex16(u64 v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace replaytest
