// The session as a game layer with an input callback and the adaptive view, for the view and
// input tests. The input callback holds A for 10 frames after each tap gesture. The game allows
// the adaptive (resize-driven) view up to 426 pixels wide. HARNESS_ACTIONS="F:action;..." runs
// actions when frame F starts: "tap" queues a tap at the middle of the view through the touch
// debug commands, "menu" asks the window for the settings menu. At exit the harness prints
// "input_harness calls=N frames=M" (input callback calls, frame starts seen) and the touch hub's
// key-synthesis report.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "host/touch_commands.h"
#include "host/touch_hub.h"
#include "session/run_options.h"
#include "frame_schedule.h"

namespace {

constexpr int kHoldFrames = 10;
constexpr u16 kAPressed = 0x3FE;
constexpr u16 kReleased = 0x3FF;

std::vector<sessiontest::ScheduledEntry> g_actions;
std::size_t g_next = 0;
int g_hold = 0;
unsigned long long g_calls = 0;
unsigned long long g_frame_starts = 0;

u16 hold_a_after_tap(const vantle::TouchFrameInfo* info) {
    ++g_calls;
    for (u64 i = 0; i < info->gesture_count; ++i)
        if (info->gestures[i].kind == vantle::GestureKind::tap) g_hold = kHoldFrames;
    if (g_hold == 0) return kReleased;
    --g_hold;
    return kAPressed;
}

void run_due_actions(const vantle::ExtendedViewFrameInfo* info) {
    ++g_frame_starts;
    while (g_next < g_actions.size() && g_actions[g_next].frame <= info->frames) {
        const std::string& what = g_actions[g_next++].what;
        if (what == "menu") vantle::host_request_settings_menu();
        if (what != "tap") continue;
        std::string reply;
        vantle::touch_tcp_command(R"({"cmd":"touch_tap","x":120,"y":80})", reply);
        std::printf("input_harness tap frame=%llu reply=%s\n", static_cast<unsigned long long>(info->frames),
                    reply.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_actions = sessiontest::parse_frame_schedule(std::getenv("HARNESS_ACTIONS"));
    vantle::RunOptions options{};
    vantle::set_run_option_defaults(options);
    options.title = "Input Harness";
    options.expected_rom_sha1 = nullptr;
    options.input = hold_a_after_tap;
    options.frame_start = run_due_actions;
    options.resize_capability = 1;
    options.resize_max_width = 426;
    options.adaptive_view_in_menu = 1;
    const int code = vantle::run_game(argc, argv, options);
    std::string report;
    vantle::touch_tcp_command(R"({"cmd":"key_synth","since_frame":0,"limit":16384})", report);
    std::printf("input_harness calls=%llu frames=%llu\nkey_synth %s\n", g_calls, g_frame_starts, report.c_str());
    return code;
}
