// The symbol table of a program the build made from tests/programs, as arm-none-eabi-nm
// lists it: name to address (THUMB functions carry bit 0 as the linker gives it).
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace testfiles {

inline std::map<std::string, unsigned> program_symbols(const std::string& program) {
    std::map<std::string, unsigned> out;
    const std::string elf = std::string(VANTLE_GBA_PROGRAM_DIR) + "/" + program + ".elf";
    FILE* pipe = popen((std::string(VANTLE_ARM_NM) + " '" + elf + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        unsigned value = 0;
        char kind = 0;
        char name[200] = {};
        if (std::sscanf(line, "%x %c %199s", &value, &kind, name) == 3) out[name] = value;
    }
    pclose(pipe);
    return out;
}

}  // namespace testfiles
