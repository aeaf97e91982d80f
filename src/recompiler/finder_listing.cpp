#include "recompiler/finder_listing.h"

#include <cstdio>

namespace vantle {

std::string format_finder_listing(const FunctionFinder& finder) {
    std::string out;
    char line[160];
    for (const Function& fn : finder.functions) {
        std::snprintf(line, sizeof line, "function start=%08X end=%08X mode=%s entries=%zu name=", fn.start, fn.end,
                      is_thumb(fn.mode) ? "thumb" : "arm", fn.entries.size());
        out += line;
        out += fn.name;
        out += '\n';
    }
    for (const DataRangeCollision& c : finder.collisions) {
        std::snprintf(line, sizeof line, "collision addr=%08X kind=%s function_start=%08X range=%08X-%08X function=",
                      c.addr, c.kind.c_str(), c.function_start, c.range_start, c.range_end);
        out += line;
        out += c.function_name;
        out += " range_name=";
        out += c.range_name;
        out += '\n';
    }
    return out;
}

}  // namespace vantle
