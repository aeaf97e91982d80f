// qel_code_points: prints the game layer's code points as the function finder's arguments,
// one a line, for the build step that generates the cartridge's code.
#include <cstdio>

#include "code_points.h"

namespace {

void print_point(const char* option, const qel::GuestCodePoint& point) {
    std::printf("%s\n0x%08X:%s\n", option, point.address, point.thumb ? "thumb" : "arm");
}

}  // namespace

int main() {
    for (const qel::GuestCodePoint& point : qel::kPluginPoints) print_point("--plugin-point", point);
    for (const qel::GuestCodePoint& point : qel::kJumpTargets) print_point("--hint", point);
    for (const u32 site : qel::kAluSites) std::printf("--alu-site\n0x%08X\n", site);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
