// The session host as the game's program sets it up, without the game's cartridge preparation
// (which accepts only the supported cartridge): the program the session tests run on the
// public test programs and the project's own.
#include <cstdlib>

#include "session/run_options.h"
#include "scene/city/city.h"

int main(int argc, char** argv) {
    vantle::RunOptions options{};
    vantle::set_run_option_defaults(options);
    options.title = "Varnhollow Ridozav";
    options.expected_rom_sha1 = "";
    qelscene::qel_scene_install(&options);
    options.debug_command = qelscene::qel_debug_tcp_command;
    // The game keeps no rewind history; the tests that rewind ask for one.
    if (const char* seconds = std::getenv("QEL_TEST_REWIND_SECONDS")) options.rewind_seconds = static_cast<u8>(std::atoi(seconds));
    return vantle::run_game(argc, argv, options);
}
