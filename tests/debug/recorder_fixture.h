// A recorder over the fake host, writing into a fresh temporary folder, with its standard error
// captured from start to shutdown.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug/diagnostic_replay.h"
#include "debug/replay_hash.h"
#include "fake_replay_host.h"
#include "replay_check_runner.h"
#include "support/temp_dir.h"

namespace replaytest {

// The configuration of a test session recording into dir/replays.
inline vantle::DiagnosticReplayConfig test_config(const testfiles::TempDir& dir) {
    vantle::DiagnosticReplayConfig config;
    config.replays_dir = (dir / "replays").string();
    config.file_prefix = "vantle";
    config.rom_sha1 = "0123456789abcdef0123456789abcdef01234567";
    config.engine_revision = "0123456789ab";
    config.executable_hash = vantle::diagnostic_executable_hash();
    config.game_title = "Varnhollow Ridozav";
    return config;
}

struct RecorderFixture {
    testfiles::TempDir dir;
    FakeMachine m;
    vantle::DiagnosticReplayConfig config;
    vantle::DiagnosticReplay replay;
    std::string log;
    bool capturing = false;

    RecorderFixture() {
        config = test_config(dir);
        config.copy_sidecars = {{dir.write("config.ini", "[Diagnostics]\nreplay_capture = 1\n").string(), ".config.ini"},
                                {(dir / "no-save.sav").string(), ".sav"}};
        config.written_sidecars = {{"--rom\ngame.gba\n", ".args.txt"}};
        testing::internal::CaptureStderr();
        capturing = true;
    }
    ~RecorderFixture() { finish(); }

    bool start() { return replay.start_recording(config, m.host()); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) boundary_and_frame(replay, m);
    }
    // Shuts the replay down and ends the capture; the log holds what it printed.
    const std::string& finish() {
        replay.shutdown();
        if (capturing) {
            log = testing::internal::GetCapturedStderr();
            capturing = false;
        }
        return log;
    }
    std::vector<std::filesystem::path> segments() const { return segments_in(dir / "replays"); }
};

inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The record letters after the four header lines, e.g. "STNIHIH...E".
inline std::string record_kinds(const std::filesystem::path& path) {
    std::string kinds;
    const auto lines = lines_of(path);
    for (size_t i = 4; i < lines.size(); ++i) kinds += lines[i].empty() ? '?' : lines[i][0];
    return kinds;
}

inline void expect_checker_passes(const std::vector<std::filesystem::path>& segments) {
    if (!checker_available() || segments.empty()) return;
    const auto result = check_segments(segments, false);
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace replaytest
