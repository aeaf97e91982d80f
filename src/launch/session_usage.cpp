// The session's usage text: the options a player reaches for first.
#include "launch/session_config.h"

namespace vantle {

// Builds the help text as one string: a first line carrying the caller's program name, then a
// fixed block of option lines. It prints nothing and reads no configuration, so the caller chooses
// where the text goes. The defaults and ranges it shows are plain words in the literal, so a
// change to an option has to be repeated here by hand.
std::string session_usage(std::string_view program) {
    std::string text = "usage: " + std::string(program) + " [options]\n";
    // Adjacent literals join into one at compile time, so each line carries its own newline and
    // the columns are padded by hand.
    text +=
        "Boots the cartridge named on the command line or in the per-game TOML and runs it, in a window\n"
        "when a display is available and no bound is given.\n"
        "  --config FILE              the per-game TOML (default game.toml)\n"
        "  --rom FILE                 the cartridge; --rom-sha1 HEX its expected SHA-1\n"
        "  --bios FILE                the BIOS image; --bios-sha1 HEX its expected SHA-1\n"
        "  --bios-skip-intro          start the cartridge as the BIOS leaves it\n"
        "  --window, --no-window      run in a window, or without one\n"
        "  --frames N                 end after N frames (without a window)\n"
        "  --steps N                  end after N steps\n"
        "  --save FILE                the battery save (default: the cartridge path with .sav)\n"
        "  --load-state FILE          start from a state file\n"
        "  --dump-state FILE          write a state file at the end\n"
        "  --replay-diagnostic FILE   play a recorded diagnostic replay back\n"
        "  --tcp PORT                 serve the debug protocol on 127.0.0.1:PORT, without a window\n"
        "  --tcp-observe PORT         with --window: serve reads, state saves and pause\n"
        "  --fullscreen[=0|1|2]       windowed, desktop fullscreen, exclusive fullscreen\n"
        "  --scale N, --integer-scale 0|1, --linear-filter 0|1, --sharp-filter 0|1\n"
        "  --volume 0..100, --audio-rate HZ, --uncapped, --quiet\n"
        "  --help, -h                 print this text\n";
    return text;
}

}  // namespace vantle
