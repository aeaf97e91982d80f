// Command line of the headless runner: which cartridge and BIOS to run, for how many frames,
// and what to print or dump at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace vantle::headless {

struct MemoryRequest {
    u32 address = 0;
    u32 words = 0;
};

struct StateSave {
    u64 frame = 0;  // the picture unit's frame count at which the state is saved
    std::string path;
};

struct Options {
    std::string rom_path;
    std::string bios_path;  // empty: direct cartridge start
    bool skip_bios_intro = false;  // with a BIOS image: start at the cartridge as the BIOS leaves it
    u64 frames = 60;
    std::string dump_png;
    std::string dump_wav;  // empty: no sound dump
    bool print_regs = false;
    std::vector<MemoryRequest> print_mem;
    std::string load_state;  // loaded before the first step
    std::vector<StateSave> save_states;
    bool self_heal = false;  // no generated code: every function is healed by the self-heal layer
    bool help = false;  // --help: print the usage and run nothing
};

// The usage text --help prints.
extern const char* const kUsage;

// Parses argv[1..]; on failure returns nothing and fills `error` with one line.
std::optional<Options> parse_options(int argc, const char* const* argv, std::string* error);

}  // namespace vantle::headless
