// A scratch folder for the settings-file tests and whole-file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace settings_test {

// The project's temporary folder with the string paths these tests use.
class ScratchDir {
public:
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    testfiles::TempDir dir_;
    std::string path_ = dir_.path().string();
};

inline std::string read(const std::string& path) { return testfiles::read_text(path); }

inline void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace settings_test
