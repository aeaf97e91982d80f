// The game's entry point: this game's run options over the session defaults, then the session.
#include "runtime/session/run_options.h"
#include "scene/city/city.h"

int main(int argc, char** argv) {
    vantle::RunOptions options{};
    vantle::set_run_option_defaults(options);
    options.title = "Varnhollow Ridozav";
    options.expected_rom_sha1 = VANTLE_EXPECTED_ROM_SHA1;
    qelscene::qel_scene_install(&options);
    return vantle::run_game(argc, argv, options);
}
