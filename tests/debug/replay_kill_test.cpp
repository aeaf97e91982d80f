// A recording process killed at random moments: every finished segment must be whole, the newest
// whole but for a cut last line, every checkpoint line backed by its whole blob, every sidecar
// whole or absent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "debug/diagnostic_replay.h"
#include "fake_replay_host.h"
#include "replay_check_runner.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKills = 50;

// The child: records as fast as it can until it is killed. Never returns.
[[noreturn]] void record_until_killed(const fs::path& dir, const std::string& config_copy) {
    ::alarm(30);  // never outlive a parent that failed to kill
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    replaytest::FakeMachine m;
    m.ewram.resize(64 << 10);
    m.checkpoint_bytes = 64 << 10;
    m.extra_regions = 8;  // long fingerprint lines: the text buffer reaches the disk mid-segment
    vantle::DiagnosticReplayConfig config;
    config.replays_dir = (dir / "replays").string();
    config.game_title = "Varnhollow Ridozav";
    config.copy_sidecars = {{config_copy, ".config.ini"}};
    config.written_sidecars = {{std::string(50000, 'a') + "\n", ".args.txt"}};
    vantle::DiagnosticReplay replay;
    if (!replay.start_recording(config, m.host())) ::_exit(3);
    for (u64 i = 0;; ++i) {
        replay.frame_end();
        if (i % 250 == 249) ++m.epoch;  // a state load at the boundary
        if (i % 7 == 0) m.write_save();
        replay.frame_begin('h');
        m.run_frame();
    }
}

}  // namespace

TEST(DiagnosticReplayKill, SegmentsSurviveSigkill) {
    if (!replaytest::checker_available()) GTEST_SKIP() << "python3 not found";
    std::mt19937 rng(38);
    for (int kill = 0; kill < kKills; ++kill) {
        testfiles::TempDir dir;
        const std::string config_text(200000, 'c');
        const std::string config_copy = dir.write("config.ini", config_text).string();
        const int delay_ms = 5 + static_cast<int>(rng() % 250);
        SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(delay_ms) + " ms");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) record_until_killed(dir.path(), config_copy);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        const auto segments = replaytest::segments_in(dir / "replays");
        if (segments.empty()) continue;  // killed before the first segment began
        const auto result = replaytest::check_segments(segments, true);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        for (const fs::path& seg : segments) {
            const fs::path copy = seg.string() + ".config.ini";
            const fs::path args = seg.string() + ".args.txt";
            if (fs::exists(copy)) {
                EXPECT_EQ(fs::file_size(copy), config_text.size()) << copy;
            }
            if (fs::exists(args)) {
                EXPECT_EQ(fs::file_size(args), 50001u) << args;
            }
        }
    }
}
