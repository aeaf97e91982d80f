// vantle_finder: runs the guest function finder over a code image and prints its listing.
//
//   vantle_finder --image F --base A --seed A:arm|thumb [--seed ...] [--limit N]
//                 [--ram-code-window LO:HI] [--hint A:arm|thumb]... [--plugin-point A:arm|thumb]...
//                 [--alu-site A]... [--generator-args FILE]
//
// Numbers take 0x for hexadecimal, a leading 0 for octal, else decimal. Without --limit the
// run has no function limit. --ram-code-window sets the window [LO, HI) into which callback
// discovery looks for function pointers; without it the window is empty.
//
// Hints are addresses a game layer names as code that this image may not hold: each is
// checked against a run from the seeds and walked as a seed only where nothing found holds it
// and its bytes look like code (one line on standard error says what became of each). A
// plug-in point is a hint whose code must ask the function-entry plug-ins; an ALU site is an
// instruction whose immediate the override hook may replace. --generator-args writes, one a
// line, the generator's --hook and --alu-site arguments for those that the listing holds.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "recompiler/finder_hints.h"
#include "recompiler/finder_listing.h"
#include "recompiler/function_finder.h"

namespace {

constexpr const char kUsage[] =
    "usage: vantle_finder --image F --base A --seed A:arm|thumb [--seed ...] [--limit N] "
    "[--ram-code-window LO:HI] [--hint A:arm|thumb]... [--plugin-point A:arm|thumb]... "
    "[--alu-site A]... [--generator-args FILE]\n";

int usage(const char* message) {
    std::fprintf(stderr, "vantle_finder: %s\n", message);
    std::fputs(kUsage, stderr);
    return 2;
}

bool parse_number(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return false;
    out = value;
    return true;
}

bool parse_seed(const std::string& text, vantle::FunctionSeed& seed) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string mode = text.substr(colon + 1);
    unsigned long long addr = 0;
    if (!parse_number(text.substr(0, colon), 0xFFFF'FFFFull, addr)) return false;
    if (mode != "arm" && mode != "thumb") return false;
    seed.addr = static_cast<u32>(addr);
    seed.mode = mode == "thumb" ? vantle::CpuMode::thumb : vantle::CpuMode::arm;
    return true;
}

bool parse_window(const std::string& text, u32& lo, u32& hi) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    unsigned long long a = 0, b = 0;
    if (!parse_number(text.substr(0, colon), 0xFFFF'FFFFull, a) || !parse_number(text.substr(colon + 1), 0xFFFF'FFFFull, b))
        return false;
    if (a >= b) return false;
    lo = static_cast<u32>(a);
    hi = static_cast<u32>(b);
    return true;
}

const char* mode_name(vantle::CpuMode mode) { return mode == vantle::CpuMode::thumb ? "thumb" : "arm"; }

// The hints after a run from the seeds: what became of each, on standard error.
std::vector<vantle::HintCheck> checked_hints(const vantle::FunctionFinder& finder,
                                             const std::vector<vantle::FunctionSeed>& hints) {
    std::vector<vantle::HintCheck> checks = vantle::check_hints(finder, hints);
    for (const vantle::HintCheck& c : checks) {
        if (c.verdict == vantle::HintVerdict::found) continue;
        std::fprintf(stderr, "vantle_finder: hint 0x%08X:%s %s", c.hint.addr, mode_name(c.hint.mode),
                     vantle::hint_verdict_text(c.verdict));
        if (c.verdict == vantle::HintVerdict::inside)
            std::fprintf(stderr, " (0x%08X:%s)", c.holder->start, mode_name(c.holder->mode));
        std::fprintf(stderr, "\n");
    }
    return checks;
}

// The generator's arguments for the plug-in points and ALU sites the final listing holds.
std::string generator_args(const vantle::FunctionFinder& finder, const std::vector<vantle::FunctionSeed>& points,
                           const std::vector<u32>& alu_sites) {
    std::string text;
    char line[64];
    for (const vantle::FunctionSeed& p : points) {
        const vantle::Function* f = vantle::function_holding(finder, p.addr);
        if (f == nullptr || f->start != p.addr || f->mode != p.mode) continue;
        std::snprintf(line, sizeof line, "--hook\n0x%08X:%s\n", p.addr, mode_name(p.mode));
        text += line;
    }
    for (const u32 site : alu_sites) {
        const vantle::Function* f = vantle::function_holding(finder, site);
        if (f == nullptr || (site - f->start) % vantle::instruction_size(f->mode) != 0) {
            std::fprintf(stderr, "vantle_finder: ALU site 0x%08X dropped: no instruction of a function\n", site);
            continue;
        }
        std::snprintf(line, sizeof line, "--alu-site\n0x%08X\n", site);
        text += line;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image_path;
    unsigned long long base = 0;
    bool have_base = false;
    unsigned long long limit = std::numeric_limits<unsigned long long>::max();
    std::vector<vantle::FunctionSeed> seeds, hints, points;
    std::vector<u32> alu_sites;
    std::string args_path;
    u32 window_lo = 0, window_hi = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
        const std::string value = argv[++i];
        if (arg == "--image") {
            image_path = value;
        } else if (arg == "--base") {
            if (!parse_number(value, 0xFFFF'FFFFull, base)) return usage("bad --base address");
            have_base = true;
        } else if (arg == "--seed") {
            vantle::FunctionSeed seed;
            if (!parse_seed(value, seed)) return usage(("bad --seed " + value + " (want ADDR:arm or ADDR:thumb)").c_str());
            seeds.push_back(seed);
        } else if (arg == "--hint" || arg == "--plugin-point") {
            vantle::FunctionSeed seed;
            if (!parse_seed(value, seed)) return usage(("bad " + arg + " " + value + " (want ADDR:arm or ADDR:thumb)").c_str());
            hints.push_back(seed);
            if (arg == "--plugin-point") points.push_back(seed);
        } else if (arg == "--alu-site") {
            unsigned long long site = 0;
            if (!parse_number(value, 0xFFFF'FFFFull, site)) return usage(("bad --alu-site " + value).c_str());
            alu_sites.push_back(static_cast<u32>(site));
        } else if (arg == "--generator-args") {
            args_path = value;
        } else if (arg == "--limit") {
            if (!parse_number(value, std::numeric_limits<unsigned long long>::max(), limit))
                return usage("bad --limit count");
        } else if (arg == "--ram-code-window") {
            if (!parse_window(value, window_lo, window_hi))
                return usage(("bad --ram-code-window " + value + " (want LO:HI with LO below HI)").c_str());
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (image_path.empty() || !have_base || seeds.empty()) return usage("--image, --base and --seed are required");

    std::ifstream in(image_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vantle_finder: cannot open %s\n", image_path.c_str());
        return 1;
    }
    const std::vector<u8> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "vantle_finder: cannot read %s\n", image_path.c_str());
        return 1;
    }

    const auto run = [&](const std::vector<vantle::FunctionSeed>& from) {
        auto finder = std::make_unique<vantle::FunctionFinder>(image.data(), image.size(), static_cast<u32>(base));
        finder->ram_code_lo = window_lo;
        finder->ram_code_hi = window_hi;
        for (const vantle::FunctionSeed& seed : from) finder->add_seed(seed);
        finder->run(limit);
        return finder;
    };
    std::unique_ptr<vantle::FunctionFinder> finder = run(seeds);
    if (!hints.empty()) {
        std::vector<vantle::FunctionSeed> more = seeds;
        for (const vantle::HintCheck& c : checked_hints(*finder, hints)) {
            if (c.verdict == vantle::HintVerdict::seed) more.push_back(c.hint);
        }
        if (more.size() != seeds.size()) finder = run(more);
    }
    if (!args_path.empty()) {
        std::ofstream args(args_path, std::ios::binary | std::ios::trunc);
        args << generator_args(*finder, points, alu_sites);
        if (!args.flush()) {
            std::fprintf(stderr, "vantle_finder: cannot write %s\n", args_path.c_str());
            return 1;
        }
    }
    const std::string listing = vantle::format_finder_listing(*finder);
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
