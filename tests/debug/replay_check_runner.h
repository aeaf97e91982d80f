// Runs the independent replay checker (tools/replay_check) from the tests; tests that need it skip
// when the build found no python3.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace replaytest {

inline bool checker_available() {
#ifdef VANTLE_PYTHON3
    return true;
#else
    return false;
#endif
}

struct CheckerResult {
    int exit_code = -1;
    std::string output;
};

// Runs "replay_check.py ARGS..." with each argument quoted for the shell.
inline CheckerResult run_checker(const std::vector<std::string>& args) {
    CheckerResult result;
#ifdef VANTLE_PYTHON3
    std::string command = std::string("'") + VANTLE_PYTHON3 + "' '" + VANTLE_REPLAY_CHECK + "'";
    for (const std::string& a : args) {
        std::string quoted;
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + quoted + "'";
    }
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)args;
#endif
    return result;
}

// The checker's verdict on segments given in order; the last may be cut when last_partial.
inline CheckerResult check_segments(const std::vector<std::filesystem::path>& segments, bool last_partial) {
    std::vector<std::string> args{"check"};
    if (last_partial) args.push_back("--last-partial");
    for (const auto& p : segments) args.push_back(p.string());
    return run_checker(args);
}

}  // namespace replaytest
