// The test harnesses' schedules: "FRAME:WHAT;FRAME:WHAT;..." in the order given. An entry
// without a colon is skipped, a frame that is not a number reads as 0.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace sessiontest {

struct ScheduledEntry {
    unsigned long long frame = 0;
    std::string what;
};

inline std::vector<ScheduledEntry> parse_frame_schedule(const char* text) {
    std::vector<ScheduledEntry> entries;
    std::string rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string entry = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        entries.push_back({std::strtoull(entry.c_str(), nullptr, 10), entry.substr(colon + 1)});
    }
    return entries;
}

}  // namespace sessiontest
