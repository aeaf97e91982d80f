// qel for the link program: the program's generated code and the open BIOS's are linked in,
// the run expects that cartridge unpatched, and netplay demands the open BIOS instead of the
// retail one.
// What the two-peer netplay checks play.
#include "main_start.h"
#include "session/run_options.h"

extern "C" {
const char* vantle_generated_cart_sha1(void);
const char* vantle_generated_bios_sha1(void);
}

namespace {

int run_link_game(int argc, const char* const* argv, const vantle::RunOptions& options) {
    vantle::RunOptions link = options;
    link.expected_rom_sha1 = vantle_generated_cart_sha1();
    link.netplay_bios_sha1 = vantle_generated_bios_sha1();
    // The game's ROM patch is for the game's cartridge, not the link program.
    link.rom_preparation = nullptr;
    return vantle::run_game(argc, argv, link);
}

}  // namespace

int main(int argc, char** argv) {
    qel::MainCalls calls = qel::program_calls();
    calls.run_game = run_link_game;
    return qel::qel_main(argc, argv, calls);
}
