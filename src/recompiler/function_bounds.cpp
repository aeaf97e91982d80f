// Function bounds from the finder tool's listing, and the checks every set of bounds passes
// before any code is generated.
#include "recompiler/function_bounds.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vantle {
namespace {

// Turns listing text into function bounds and checks bounds from either reader. Parsing goes line
// by line: the text after each key is cut out, then converted, and the first bad function line
// throws with its line number. The parser neither sorts nor compares functions, so its result
// still has to go through check_bounds, which reorders the caller's vector in place and throws at
// the first fault.
std::string hex(u32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The value of " key=" in a listing line, up to the next space ("name" takes the rest).
bool field(const std::string& line, const std::string& key, std::string& out) {
    const std::string tag = key + "=";
    size_t at = line.find(" " + tag);
    if (at == std::string::npos) return false;
    // Skips the space and the tag: in "function start=100", " start=" is found at 8, and 8 + 6 + 1
    // = 15 is the first digit.
    at += tag.size() + 1;
    const size_t end = key == "name" ? std::string::npos : line.find(' ', at);
    out = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
}

bool parse_hex(const std::string& text, u32& out) {
    // Eight digits keep the value within 32 bits even where unsigned long is wider. A "0x" prefix
    // counts towards the eight.
    if (text.empty() || text.size() > 8) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (errno != 0 || *end != '\0') return false;
    out = static_cast<u32>(value);
    return true;
}

}  // namespace

std::vector<FunctionBounds> parse_function_listing(const std::string& text) {
    std::vector<FunctionBounds> out;
    std::istringstream in(text);
    std::string line;
    // Skipped lines are counted too, so the number in an error matches the text.
    for (u32 number = 1; std::getline(in, line); ++number) {
        if (line.rfind("function ", 0) != 0) continue;
        const std::string where = "listing line " + std::to_string(number) + ": ";
        std::string start, end, mode;
        FunctionBounds f;
        if (!field(line, "start", start) || !field(line, "end", end) || !field(line, "mode", mode))
            throw GeneratorError(where + "needs start=, end= and mode=");
        if (!parse_hex(start, f.start) || !parse_hex(end, f.end)) throw GeneratorError(where + "bad hexadecimal address");
        if (mode != "arm" && mode != "thumb") throw GeneratorError(where + "mode must be arm or thumb");
        f.mode = mode == "thumb" ? CpuMode::thumb : CpuMode::arm;
        f.source = f.start;
        // The result is ignored because the name is optional; without it f.name stays empty.
        field(line, "name", f.name);
        out.push_back(std::move(f));
    }
    if (out.empty()) throw GeneratorError("the listing holds no function lines");
    return out;
}

void check_bounds(std::vector<FunctionBounds>& functions, u32 base, u64 size) {
    // Once sorted, comparing each function with its successor is enough to find any overlap.
    std::sort(functions.begin(), functions.end(),
              [](const FunctionBounds& a, const FunctionBounds& b) { return a.start < b.start; });
    for (size_t i = 0; i < functions.size(); ++i) {
        const FunctionBounds& f = functions[i];
        const u32 step = instruction_size(f.mode);
        const std::string name = "function " + hex(f.start);
        // Must come before the length is computed below, since end - start would wrap.
        if (f.end <= f.start) throw GeneratorError(name + " is empty (end " + hex(f.end) + ")");
        if (f.start % step != 0 || f.end % step != 0 || f.source % step != 0)
            throw GeneratorError(name + " is not aligned for " + (is_thumb(f.mode) ? "THUMB" : "ARM"));
        // 64-bit sums cannot wrap: source 0xFFFFFFF0 with length 0x20 ends at 0x100000010, not at
        // 0x10.
        const u64 from = f.source;
        const u64 to = from + (f.end - f.start);
        if (from < base || to > u64{base} + size)
            throw GeneratorError(name + " lies outside the image " + hex(base) + "-" + hex(static_cast<u32>(base + size)));
        // The end is exclusive, so a successor starting exactly there passes; two functions with
        // the same start do not.
        if (i + 1 < functions.size() && functions[i + 1].start < f.end)
            throw GeneratorError(name + " overlaps function " + hex(functions[i + 1].start));
    }
}

}  // namespace vantle
