// Locations of the inputs the tests read: the public test programs (outside the project,
// optional) and the cartridge images the build makes from tests/programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testfiles {

inline std::filesystem::path testroms_dir() { return VANTLE_TESTROMS_DIR; }
inline std::filesystem::path program_image(const std::string& name) {
    return std::filesystem::path(VANTLE_GBA_PROGRAM_DIR) / (name + ".gba");
}
inline std::filesystem::path source_dir() { return VANTLE_SOURCE_DIR; }

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The digest that sha1sum prints for the file at path, or empty when it could not run.
inline std::string sha1sum_of(const std::filesystem::path& path) {
    const std::string command = "sha1sum '" + path.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    if (!got) return {};
    const std::string text(line);
    return text.substr(0, text.find(' '));
}

}  // namespace testfiles

// Skips the current test when the public test programs are not where the build expects them.
#define SKIP_WITHOUT_TESTROMS()                                                              \
    do {                                                                                     \
        if (!std::filesystem::is_directory(testfiles::testroms_dir()))                       \
            GTEST_SKIP() << "public test programs not found at " << testfiles::testroms_dir() \
                         << " (set VANTLE_TESTROMS_DIR)";                                    \
    } while (0)
