// The session host as the game's program sets it up, without the game's cartridge preparation
// (which accepts only the supported cartridge): the program the session tests run on the
// public test programs and the project's own.
#include "session/run_options.h"
#include "scene/city/city.h"

int main(int argc, char** argv) {
    vantle::RunOptions options{};
    vantle::set_run_option_defaults(options);
    options.title = "Varnhollow Ridozav";
    options.expected_rom_sha1 = "";
    qelscene::qel_scene_install(&options);
    options.debug_command = qelscene::qel_debug_tcp_command;
    return vantle::run_game(argc, argv, options);
}
