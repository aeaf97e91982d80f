// The session's replay host: the text forms the replay stores (scheduler counters, healed
// function keys), the frame input captured from and applied to the console, the checkpoint
// budget, and the recording switch.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gba/console_wiring.h"
#include "runtime/runtime_internal.h"
#include "session/session.h"
#include "session/session_replay.h"
#include "session/session_replay_host.h"
#include "support/temp_dir.h"

namespace {

using vantle::DiagnosticFrameInput;
using vantle::session::Session;

// Each test gets a fresh console wired to its own session. Members are initialized in declaration
// order, so options has to stay above session, whose constructor receives it.
class ReplayHost : public ::testing::Test {
protected:
    ReplayHost() : session(options) {
        session.bus = std::make_unique<gba::GbaBus>();
        session.ppu = std::make_unique<gba::GbaPpu>();
        // The wiring dereferences both pointers, so the bus and the picture unit must be allocated
        // first.
        gba::wire_console(*session.bus, *session.ppu);
    }
    vantle::RunOptions options{};
    Session session;
};

TEST(ReplayTimingText, RoundTripsTheCountersAndTheCycleDiscount) {
    vantle::RuntimeTimingContext saved;
    // The counters are process-wide, not part of a Session, so they are captured here and put back
    // by the last line, or the values applied below would leak into later tests.
    vantle::runtime_capture_timing_context(saved);
    const std::string fresh = vantle::session::timing_text();
    ASSERT_TRUE(vantle::session::apply_timing_text(fresh));
    EXPECT_EQ(vantle::session::timing_text(), fresh);

    // The discount's shift and the cycles it carries follow the five counters.
    ASSERT_TRUE(vantle::session::apply_timing_text("123456789012 4000 3999 17 -280896 3 5"));
    // Reading the text back shows that each number lands in its own place: the sixth, 3, is the
    // shift and the seventh, 5, the carry. The fifth is signed, as -280896 shows.
    EXPECT_EQ(vantle::session::timing_text(), "123456789012 4000 3999 17 -280896 3 5");
    EXPECT_EQ(g_runtime_cycle_discount_shift, 3u);
    EXPECT_EQ(vantle::clock_state().cycle_discount_carry, 5u);
    // A recording of an older build has five: the discount stays as it is.
    ASSERT_TRUE(vantle::session::apply_timing_text("1 2 2 0 9"));
    // Only the first five numbers are replaced; the 3 and 5 at the end come from the seven-number
    // text applied above.
    EXPECT_EQ(vantle::session::timing_text(), "1 2 2 0 9 3 5");
    // Four or six numbers, or a word among them, restore nothing.
    for (const char* bad : {"1 2 3 4", "1 2 3 4 5 6", "1 2 x 4 5", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vantle::session::apply_timing_text(bad));
        // A refused text must not be applied halfway. With "1 2 3 4" a partial restore would show
        // in the third counter, which would read 3 instead of 2.
        EXPECT_EQ(vantle::session::timing_text(), "1 2 2 0 9 3 5");
    }
    vantle::runtime_restore_timing_context(saved);
}

TEST(ReplayNativeKeys, TextsReadAndWriteTheKeys) {
    EXPECT_EQ(vantle::session::native_keys_text({}), "");
    // Keys are written as lower-case hex with one space between them, and without prefix or
    // padding.
    EXPECT_EQ(vantle::session::native_keys_text({0x1A, 0x10000001, ~u64{0}}), "1a 10000001 ffffffffffffffff");
    const struct {
        const char* text;
        bool valid;
        std::vector<u64> keys;
    } cases[] = {
        {"", true, {}},
        {"1a 2b", true, {0x1A, 0x2B}},
        {"1A  2b ", true, {0x1A, 0x2B}},
        {"ffffffffffffffff", true, {~u64{0}}},
        {"1a,2b", false, {}},
        {"0x1a", false, {}},
        {"-1", false, {}},
        {"1a\t2b", false, {}},
        {"10000000000000000", false, {}},  // past 64 bits
    };
    // The reader is looser than the writer about letter case and about repeated or trailing
    // spaces, but takes no other separator, no 0x prefix and no sign. Sixteen hex digits fill a
    // u64, so the seventeen-digit text, 2 to the 64th, is refused instead of wrapping to 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The leftover 99 shows that a successful parse replaces the vector's content instead of
        // adding to it; even the empty text has to clear it.
        std::vector<u64> keys = {99};
        EXPECT_EQ(vantle::session::parse_native_keys(c.text, &keys), c.valid);
        if (c.valid) {
            EXPECT_EQ(keys, c.keys);
        }
    }
}

// No sensor is enabled here, so the capture reports the values that mean "no reading": 0 for the
// gyro, -1 for the light and INT64_MIN for the clock. The view is the plain 240 by 160 screen.
TEST_F(ReplayHost, ACartridgeWithoutSensorsKeepsTheirDefaults) {
    session.bus->io.set_keyinput(0x3FF);
    session.bus->io.set_synthesized_keyinput(0x3FE);  // what the game layer pressed counts too
    const DiagnosticFrameInput in = vantle::session::capture_frame_input(session);
    // Key bits are active low, a 0 meaning pressed, so the two sources combine by AND: 0x3FF &
    // 0x3FE = 0x3FE, with the bit 0 key held.
    EXPECT_EQ(in.keys, 0x3FE);
    EXPECT_EQ(in.gyro_offset, 0);
    EXPECT_EQ(in.solar_level, -1);
    EXPECT_EQ(in.clock_offset, INT64_MIN);
    EXPECT_EQ(in.view_width, 240);
    EXPECT_EQ(in.view_height, 160);
}

TEST_F(ReplayHost, AppliedInputIsWhatTheNextCaptureSees) {
    gba::GbaBus& bus = *session.bus;
    bus.gyro.enabled = true;
    bus.solar.enabled = true;
    bus.rtc.enabled = true;
    bus.rtc.offset_seconds = 3600;  // the game's own clock setting stays on top of the pinned value
    // All keys start out pressed by the game layer. Applying a frame has to reset this to 0x3FF,
    // since otherwise the capture below would AND the recorded 0x2F0 with 0 and lose it.
    bus.io.set_synthesized_keyinput(0x000);
    DiagnosticFrameInput recorded;
    recorded.keys = 0x2F0;
    recorded.gyro_offset = -700;
    recorded.solar_level = 120;
    recorded.clock_offset = 1'700'000'000;
    recorded.left = 8;
    recorded.right = 24;
    recorded.view_width = 272;
    vantle::session::apply_frame_input(session, recorded);

    EXPECT_EQ(bus.io.synth_keys, 0x3FF);
    EXPECT_TRUE(bus.rtc.replay_override);
    // The pinned 1,700,000,000 plus the game's offset of 3600. The capture further down returns
    // the value without the offset, so recording and replaying a frame doesn't add the 3600 twice.
    EXPECT_EQ(bus.rtc.current_seconds(), 1'700'003'600);
    // The margins widen the picture: 240 + 8 + 24 = 272 columns.
    EXPECT_EQ(session.ppu->frame_width(), 272u);
    EXPECT_EQ(session.ppu->wide_view.view_width, 272);
    const DiagnosticFrameInput seen = vantle::session::capture_frame_input(session);
    EXPECT_EQ(seen.keys, 0x2F0);
    EXPECT_EQ(seen.gyro_offset, -700);
    EXPECT_EQ(seen.solar_level, 120);
    EXPECT_EQ(seen.clock_offset, 1'700'000'000);
    EXPECT_EQ(seen.left, 8);
    EXPECT_EQ(seen.right, 24);
    EXPECT_EQ(seen.view_width, 272);

    // "No clock reading" leaves the clock as it runs; "no solar level" clears the override.
    recorded.clock_offset = INT64_MIN;
    recorded.solar_level = -1;
    // Lowered by hand because the first apply raised it; only then does the check below show that
    // a frame without a clock reading doesn't pin the clock.
    bus.rtc.replay_override = false;
    vantle::session::apply_frame_input(session, recorded);
    EXPECT_FALSE(bus.rtc.replay_override);
    EXPECT_EQ(bus.solar.override_level, -1);
    session.ppu->set_view_margins(0, 0, 0, 0);
}

// The recording's capture holds the clock and the light for the frame, as playback holds the
// recorded ones, and reads the host's afresh at the next boundary.
TEST_F(ReplayHost, ARecordingHoldsTheClockAndTheLightForTheFrame) {
    gba::GbaBus& bus = *session.bus;
    bus.solar.enabled = true;
    bus.rtc.enabled = true;
    bus.rtc.offset_seconds = 60;
    bus.rtc.replay_override = true;
    bus.rtc.replay_seconds = 5;  // a hold of the last frame
    // Marks the clock value 5 as a hold that the previous frame left. The capture has to drop such
    // a hold before it reads the clock, or a recording would store the same second for every
    // frame.
    session.loop.frame_input_held = true;
    const DiagnosticFrameInput in = vantle::session::capture_and_hold_frame_input(session);
    EXPECT_NE(in.clock_offset, 5) << "the host's clock, not the last hold";
    EXPECT_TRUE(bus.rtc.replay_override);
    EXPECT_EQ(bus.rtc.replay_seconds, in.clock_offset);
    // The hold stores the bare host time, and the game's offset of 60 is added on reading.
    EXPECT_EQ(bus.rtc.current_seconds(), in.clock_offset + 60);
    EXPECT_EQ(bus.solar.override_level, in.solar_level);
    vantle::session::release_held_frame_input(session);
    EXPECT_FALSE(bus.rtc.replay_override);
    EXPECT_EQ(bus.solar.override_level, -1);
}

// Regions are compared by position, so both their order and their names are fixed here. Index 4,
// the call stack, is the single bookkeeping region, and its size is left unchecked; the 0 in the
// table only keeps the two lists aligned.
TEST_F(ReplayHost, RegionsComeInTheRecordedOrder) {
    std::vector<vantle::DiagnosticRegion> regions;
    vantle::session::append_replay_regions(session, regions);
    const std::vector<std::string> names = {"EWRAM", "IWRAM", "CPU", "IO", "call-stack", "VRAM", "palette", "OAM"};
    const std::vector<u64> sizes = {0x40000, 0x8000, 180, 1024, 0, 0x18000, 1024, 1024};
    // Must be fatal: the loop indexes names and sizes by the region count.
    ASSERT_EQ(regions.size(), names.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(regions[i].name, names[i]);
        if (i != 4) {
            EXPECT_EQ(regions[i].size, sizes[i]) << names[i];
        }
        EXPECT_EQ(regions[i].bookkeeping, i == 4) << names[i];
    }
}

// The text is a count of MiB, so "8" becomes 8 << 20 = 8388608 bytes. A value out of range isn't
// clamped but gives the default of 256 MiB, so "4097" yields 256 and not 4096. The same default
// covers unset and empty text, a unit suffix, a minus sign and a number too long for 64 bits.
TEST(ReplayBudget, HistoryMibTakesWholeNumbersFromEightTo4096) {
    const struct {
        const char* text;
        u64 bytes;
    } cases[] = {
        {nullptr, 256ull << 20}, {"", 256ull << 20},  {"8", 8ull << 20},       {"4096", 4096ull << 20},
        {"7", 256ull << 20},     {"4097", 256ull << 20}, {"64MiB", 256ull << 20}, {"-16", 256ull << 20},
        {"99999999999999999999", 256ull << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
        EXPECT_EQ(vantle::session::replay_checkpoint_budget(c.text), c.bytes);
    }
}

// The environment variable wins over config.ini, which wins over the default in the options. An
// empty variable doesn't turn recording off: the last row still follows the file's 1.
TEST_F(ReplayHost, RecordingIsTheSettingUnlessTheEnvironmentDecides) {
    testfiles::TempDir dir;
    session.base_directory = dir.path();
    // Set to 1 so that the row with neither file nor variable expects true, and a 0 in the file
    // has something to override.
    options.replay_default = 1;
    const struct {
        const char* file;         // config.ini, null: none
        const char* environment;  // VANTLE_DIAGNOSTICS, null: unset
        bool wanted;
    } cases[] = {
        {nullptr, nullptr, true},
        {"[Diagnostics]\nreplay_capture = 0\n", nullptr, false},
        {"[Diagnostics]\nreplay_capture = 0\n", "1", true},
        {"[Diagnostics]\nreplay_capture = 1\n", "0", false},
        {"[Diagnostics]\nreplay_capture = 1\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "no file") + " / " + (c.environment ? c.environment : "unset"));
        // Clears the file of the previous row, so that a row without a file really has none.
        std::filesystem::remove(dir / "config.ini");
        if (c.file != nullptr) std::ofstream(dir / "config.ini") << c.file;
        if (c.environment != nullptr) {
            setenv("VANTLE_DIAGNOSTICS", c.environment, 1);
        } else {
            unsetenv("VANTLE_DIAGNOSTICS");
        }
        EXPECT_EQ(vantle::session::replay_capture_wanted(session), c.wanted);
    }
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv("VANTLE_DIAGNOSTICS");
}

}  // namespace
