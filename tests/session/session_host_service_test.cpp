// The host service inside a running windowed session (SDL's dummy drivers): the assist script's
// slot save, slot load and rewind, the life-cycle suspend with its marker, the input record.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "session/qel_run.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using qel::Result;
using qel::Sandbox;
using qel::operator+;

class HarnessSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(qel::open_bios())) GTEST_SKIP() << "no open BIOS";
        // The state files land beside the cartridge, so it lives in the sandbox.
        fs::copy_file(testfiles::program_image("busy_state"), rom());
    }
    fs::path rom() const { return box / "busy.gba"; }
    Result run(const std::vector<std::string>& args, const std::string& environment = "") const {
        return box.run(qel::cartridge_args(rom()) + std::vector<std::string>{"--window", "--uncapped"} + args,
                       environment);
    }
    // Whether `lines` appear in `text` in this order.
    static bool in_order(const std::string& text, const std::vector<std::string>& lines) {
        std::size_t at = 0;
        for (const std::string& line : lines) {
            at = text.find(line, at);
            if (at == std::string::npos) return false;
            at += line.size();
        }
        return true;
    }
    static unsigned long long number_after(const std::string& text, const std::string& key) {
        const std::size_t at = text.find(key);
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + key.size()));
    }

    Sandbox box{VANTLE_HARNESS_BIN};
};

TEST_F(HarnessSession, AssistScriptSavesLoadsAndRewinds) {
    const Result r = run({"--frames", "480"}, "VANTLE_ASSIST_SCRIPT='60:save3;61:load3;400:rewind'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string slot = (box / "busy.state3").string();
    EXPECT_TRUE(in_order(r.out, {"assist_script_event pump=60 action=save3\n",
                                 "savestate_saved slot=3 path=\"" + slot + "\"\n",
                                 "assist_script_event pump=61 action=load3\n",
                                 "savestate_loaded slot=3 path=\"" + slot + "\" pc=0x",
                                 "assist_script_event pump=400 action=rewind\n", "rewind_loaded frame="}))
        << r.out;
    EXPECT_TRUE(fs::exists(slot));
    // The slot load started a fresh history at the restored frame; the rewind lands on one of
    // its points, a second or more before the frame it was asked at.
    const std::size_t at = r.out.find("frame=", r.out.find("savestate_loaded"));
    const unsigned long long restored_frame = std::stoull(r.out.substr(at + 6));
    const unsigned long long rewound = number_after(r.out, "rewind_loaded frame=");
    EXPECT_GE(rewound, restored_frame);
    EXPECT_EQ((rewound - restored_frame) % 15, 0u);
    // Every handled frame pumps at least once, so pump 400 came at frame 400 or earlier.
    EXPECT_LE(rewound + 60, 400u);
}

TEST_F(HarnessSession, FKeysSaveAndLoadSlots) {
    const Result r = run({"--frames", "120"}, "HARNESS_EVENTS='40:shift+f3;80:f3'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string slot = (box / "busy.state3").string();
    EXPECT_TRUE(in_order(r.out, {"savestate_saved slot=3 path=\"" + slot + "\"\n",
                                 "savestate_loaded slot=3 path=\"" + slot + "\" pc=0x"}))
        << r.out;
}

TEST_F(HarnessSession, FastForwardPresentsOneFrameInFour) {
    const fs::path phases = box / "phases.csv";
    const Result r = run({"--frames", "100"}, "VANTLE_ASSIST_SCRIPT='30:fast_on;150:fast_off' VANTLE_FRAME_PHASE=" +
                                                 qel::quoted(phases.string()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(in_order(r.out, {"assist_script_event pump=30 action=fast_on\n",
                                 "assist_script_event pump=150 action=fast_off\n"}))
        << r.out;
    // frame,guest_us,render_us,present_us,...: between the events only every fourth frame is
    // rendered and presented.
    const std::vector<std::uint8_t> bytes = testfiles::read_file(phases);
    std::string text(bytes.begin(), bytes.end());
    int rendered = 0, skipped = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
        unsigned long long frame = 0, guest = 0, render = 0, present = 0;
        if (std::sscanf(text.c_str() + at + 1, "%llu,%llu,%llu,%llu", &frame, &guest, &render, &present) != 4) continue;
        if (frame < 60 || frame > 120) continue;
        if (frame % 4 == 0) {
            rendered += render > 0 ? 1 : 0;
        } else {
            EXPECT_EQ(render + present, 0u) << "frame " << frame;
            ++skipped;
        }
    }
    EXPECT_GT(skipped, 40);
    EXPECT_GT(rendered, 10);
}

TEST_F(HarnessSession, SolarHotkeyFromTheKeyMap) {
    // The settings of the session's base directory: the sandbox, where the program is.
    std::FILE* config = std::fopen((box / "config.ini").c_str(), "w");
    ASSERT_NE(config, nullptr);
    std::fputs("[KeyMap]\nSolarBrighter = F10\n", config);
    std::fclose(config);
    const Result r = run({"--frames", "40"}, "VANTLE_SOLAR=1 HARNESS_EVENTS='20:f10;30:f10'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(in_order(r.out, {"solar_level=1/9 brightness=0 (override; SolarLive releases)\n",
                                 "solar_level=2/9 brightness=8 (override; SolarLive releases)\n"}))
        << r.out;
}

TEST_F(HarnessSession, PauseHoldsTheFrameUntilPressedAgain) {
    const fs::path phases = box / "phases.csv";
    const Result r = run({"--frames", "40"}, "HARNESS_EVENTS='20:pause' VANTLE_FRAME_PHASE=" + qel::quoted(phases.string()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out_has("presented=40 ")) << "the second press ended the pause: " << r.out;
    // The hold sits in the pump span of the frame at which Pause was pressed (inside the present
    // hook) or in the guest span of the next (from the step loop); the second press came 300 ms
    // later at the earliest.
    const std::vector<std::uint8_t> bytes = testfiles::read_file(phases);
    const std::string text(bytes.begin(), bytes.end());
    int held = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
        unsigned long long frame = 0, guest = 0, render = 0, present = 0, audio = 0, pump = 0;
        if (std::sscanf(text.c_str() + at + 1, "%llu,%llu,%llu,%llu,%llu,%llu", &frame, &guest, &render, &present, &audio,
                        &pump) != 6)
            continue;
        if (frame >= 20 && (pump >= 280000 || guest >= 280000)) ++held;
    }
    EXPECT_GE(held, 1) << text;
}

TEST_F(HarnessSession, InvalidAssistScriptEndsTheBoot) {
    const Result r = run({"--frames", "10"}, "VANTLE_ASSIST_SCRIPT='0:save1'");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has("[vantle:runtime] invalid Assist script event: 0:save1\n")) << r.err;
}

TEST_F(HarnessSession, TerminatingKeepsTheSuspendStateForTheNextStart) {
    const std::string state = (box / "busy.suspend.state").string();
    const fs::path marker = box / "busy.suspend.pending";
    const Result first = run({"--frames", "2000"}, "HARNESS_EVENTS='100:terminating'");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(first.err_has("[vantle:runtime] terminating: save=flushed suspend_state=" + state + "\n")) << first.err;
    EXPECT_TRUE(fs::exists(marker));

    const Result second = run({"--frames", "5"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(second.out_has("suspend_resumed path=\"" + state + "\" frame=")) << second.out;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HarnessSession, BackgroundThenForegroundRunsOn) {
    const Result r = run({"--frames", "200"}, "HARNESS_EVENTS='50:background'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(in_order(r.err, {"[vantle:runtime] entering background: save=flushed suspend_state=" +
                                     (box / "busy.suspend.state").string() + "\n",
                                 "foreground — emulation resumed"}))
        << r.err;
    EXPECT_TRUE(r.out_has("presented=200 ")) << r.out;
    // Back in the foreground the marker went; the session ended normally, so none is left.
    EXPECT_FALSE(fs::exists(box / "busy.suspend.pending"));
}

TEST_F(HarnessSession, InputRecordLogsTheKeysTheGameReads) {
    const fs::path trace = box / "keys.txt";
    const Result r = run({"--frames", "20"}, "VANTLE_INPUT_RECORD=" + qel::quoted(trace.string()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::uint8_t> bytes = testfiles::read_file(trace);
    const std::string text(bytes.begin(), bytes.end());
    // Nothing is held, so one line follows the header: the keys never change.
    const std::string header = "# vantle-keyinput-v1\n# frame,keyinput_active_low\n";
    ASSERT_EQ(text.rfind(header, 0), 0u) << text;
    const std::string rest = text.substr(header.size());
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << text;
    EXPECT_NE(rest.find(",0x03FF\n"), std::string::npos) << text;

    const Result both = run({"--frames", "5"}, "VANTLE_INPUT_RECORD=a.txt VANTLE_INPUT_REPLAY=b.txt");
    EXPECT_EQ(both.exit_code, 1);
}

}  // namespace
