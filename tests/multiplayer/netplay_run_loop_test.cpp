// The run's loop with a window of its own against a peer in another process that falls silent
// for a while: the title counts the reconnect down, the present hook sees the last picture again
// about five times a second, and both then play on to the frame limit and agree.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "multiplayer/netplay_run.h"
#include "multiplayer/netplay_window.h"
#include "netplay_run_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;
using Clock = std::chrono::steady_clock;

// Records the titles; everything else succeeds and shows nothing.
class RecordingWindow : public GbaNetplayWindow {
public:
    explicit RecordingWindow(std::vector<std::string>* titles) : titles_(titles) {}
    bool open(int, int, int, const char*, const char*, bool, bool, bool, bool, int) override { return true; }
    void load_input_config(const char*) override {}
    void set_fullscreen(int) override {}
    void set_volume(int) override {}
    void set_fps_readout(bool) override {}
    GbaNetplayWindowInput pump() override { return {}; }
    void apply_hotkeys(int, bool) override {}
    bool set_surface_size(int, int) override { return true; }
    void set_view_margins(unsigned, unsigned, unsigned, unsigned) override {}
    bool drawable_size(int*, int*) override { return false; }
    void set_title(const char* title) override { titles_->push_back(title); }
    void present(const u8*, unsigned, unsigned) override {}
    void set_external_frame(const u32*, unsigned, unsigned) override {}
    void push_audio_block(const s16*, u64, u32) override {}

private:
    std::vector<std::string>* titles_;
};

// A UDP port that was free a moment ago.
u16 free_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Halted consoles: a tick only moves the clock, the picture unit still draws its lines.
void halt(GbaInstance& console) { console.bus->io.halted = true; }

class NetplayRunLoop : public netplay_test::NetplayRunFixture {
public:
    GbaNetplayLaunch launch(u32 seat, const std::string& host) const {
        GbaNetplayLaunch l = two_player_launch(halt);
        l.seat = seat;
        l.bind = seat == 0 ? host : "127.0.0.1:0";
        if (seat == 1) l.peer = host;
        l.checkpoint_path = dir / (seat == 0 ? "a.paired" : "b.paired");
        return l;
    }
    GbaNetplayBoot boot(std::vector<std::string>* titles) const {
        GbaNetplayBoot b = sram_boot();
        b.title = "GBA";
        b.frame_limit = kFrames;
        b.make_window = [titles] { return std::make_unique<RecordingWindow>(titles); };
        return b;
    }

    static constexpr u32 kFrames = 300;
};

TEST_F(NetplayRunLoop, ASilentPeerIsCountedDownInTheTitleAndPresentedAgainFiveTimesASecond) {
    const std::string host = "127.0.0.1:" + std::to_string(free_port());
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 3;
        {
            std::vector<std::string> titles;
            GbaNetplayLaunch l = launch(1, host);
            bool slept = false;
            // The whole process silent, as if stopped: no pump, no packet, for 5 s.
            l.present_hook = [&](GbaNetplayPresentFrame& f) {
                if (!slept && f.tick >= 90) {
                    slept = true;
                    std::this_thread::sleep_for(std::chrono::seconds(5));
                }
                return false;
            };
            try {
                code = run_gba_netplay(l, boot(&titles));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
            }
        }
        std::fflush(nullptr);
        _exit(code);
    }
    ASSERT_GT(pid, 0);

    struct Call {
        Clock::time_point at;
        s32 seconds;
    };
    std::vector<Call> again;
    std::vector<std::string> titles;
    GbaNetplayLaunch l = launch(0, host);
    l.present_hook = [&](GbaNetplayPresentFrame& f) {
        if (f.seconds_waiting != 0) again.push_back({Clock::now(), f.seconds_waiting});
        return false;
    };
    int result = -1;
    EXPECT_NO_THROW(result = run_gba_netplay(l, boot(&titles)));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Silent from 2 s on, 60 s allowed: 58 s first, then down a second at a time.
    const std::regex reconnecting("GBA - Reconnecting player 2 \\((\\d+)s\\)");
    std::vector<int> counted;
    std::size_t last_reconnecting = 0;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(titles[i], m, reconnecting)) continue;
        counted.push_back(std::stoi(m[1].str()));
        last_reconnecting = i;
    }
    ASSERT_GE(counted.size(), 2u) << "titles seen: " << testing::PrintToString(titles);
    EXPECT_EQ(counted.front(), 58);
    for (std::size_t i = 1; i < counted.size(); ++i) EXPECT_EQ(counted[i], counted[i - 1] - 1);
    ASSERT_LT(last_reconnecting + 1, titles.size());
    EXPECT_EQ(titles[last_reconnecting + 1], "GBA - Link cable - Player 1 - Shift+F1 save and leave");

    // Every 200 ms of the loop's clock (the hook's own clock reads each call a little later or
    // sooner), and not much less often while the loop only waits.
    ASSERT_GE(again.size(), 5u);
    for (std::size_t i = 1; i < again.size(); ++i) {
        EXPECT_GE(again[i].at - again[i - 1].at, std::chrono::milliseconds(150));
        EXPECT_LE(again[i].seconds, again[i - 1].seconds);
    }
    const double span = std::chrono::duration<double>(again.back().at - again.front().at).count();
    const double rate = static_cast<double>(again.size() - 1) / span;
    EXPECT_GE(rate, 3.5) << again.size() << " calls in " << span << " s";
    EXPECT_LE(rate, 5.2) << again.size() << " calls in " << span << " s";
    EXPECT_EQ(again.front().seconds, 58);
    EXPECT_TRUE(fs::exists(dir / "a.paired"));
}

}  // namespace
