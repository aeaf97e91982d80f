// Temporary folders for the self-heal tests, file helpers, and running a scenario of this test
// executable as a child: a copy of the executable in a fresh folder, so that whatever the
// scenario writes beside "the executable" (the crash log) lands in that folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "selfheal/external_compiler.h"
#include "support/temp_dir.h"

namespace scratch {

// The project's temporary folder with the string paths these tests use.
class Dir {
public:
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    testfiles::TempDir dir_;
    std::string path_ = dir_.path().string();
};

inline std::string read(const std::string& path) { return testfiles::read_text(path); }

inline void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline void write_script(const std::string& path, const std::string& text) {
    write(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The variables that tell this executable it runs as a scenario's child, which one, and where.
constexpr const char* kScenario = "VANTLE_SELFHEAL_SCENARIO";
constexpr const char* kScenarioDir = "VANTLE_SELFHEAL_SCENARIO_DIR";

// Runs `scenario` in a copy of this executable inside `dir`; returns its exit code (128 + the
// signal that ended it) and leaves its output in dir/child.log.
inline int run_scenario(const Dir& dir, const std::string& scenario) {
    const std::string copy = dir / "selfheal_tests";
    std::filesystem::copy_file("/proc/self/exe", copy);
    ::setenv(kScenario, scenario.c_str(), 1);
    ::setenv(kScenarioDir, dir.path().c_str(), 1);
    std::string error;
    const int code = vantle::run_process({copy, "--gtest_filter=selfheal_scenario.child"}, dir / "child.log", &error, 120);
    ::unsetenv(kScenario);
    ::unsetenv(kScenarioDir);
    EXPECT_EQ(error, "");
    return code;
}

}  // namespace scratch
