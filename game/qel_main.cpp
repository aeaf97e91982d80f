// The game's program, in its first form: the session with this game's title and the city view.
// The full start-up (qel_game's qel_main) refuses every cartridge but the supported one, so it
// takes over once a stand-in of that cartridge runs here.
#include "crash_report.h"
#include "main_start.h"
#include "runtime/session/run_options.h"
#include "scene/city/city.h"

int main(int argc, char** argv) {
    qel::install_crash_report(qel::kBuildIdentity);
    vantle::RunOptions options{};
    vantle::set_run_option_defaults(options);
    options.title = "Varnhollow Ridozav";
    options.expected_rom_sha1 = VANTLE_EXPECTED_ROM_SHA1;
    qelscene::qel_scene_install(&options);
    options.debug_command = qelscene::qel_debug_tcp_command;
    return vantle::run_game(argc, argv, options);
}
