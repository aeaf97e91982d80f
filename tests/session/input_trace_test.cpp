// Input traces replayed by the session and the demo input's schedules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_run.h"
#include "session/input_trace.h"
#include "session/scripted_keys.h"

namespace {

using qel::operator+;
using vantle::session::DemoMode;
using vantle::session::demo_keyinput;

// A line is a decimal frame, a comma and a hexadecimal key mask with 0x or 0X; text after a space
// is ignored. KEYINPUT has ten key bits, so 0x3FF is the largest mask and 0x400 is refused. "-1"
// and the 20-digit frame are there because strtoull would wrap the first and cap the second
// instead of failing.
TEST(InputTrace, DataLinesFollowTheReadingRules) {
    const struct {
        const char* line;
        bool valid;
        u64 frame;
        u16 keys;
    } cases[] = {{"10,0x3FE", true, 10, 0x3FE},     {"7,0x3fd trailing", true, 7, 0x3FD}, {"0,0X000", true, 0, 0},
                 {"10,0x400", false, 0, 0},         {"10 0x3FE", false, 0, 0},            {"-1,0x3FF", false, 0, 0},
                 {"x,0x1", false, 0, 0},            {"10,0x", false, 0, 0},               {"99999999999999999999,0x1", false, 0, 0}};
    for (const auto& c : cases) {
        vantle::session::InputTraceEvent event;
        EXPECT_EQ(vantle::session::parse_input_trace_line(c.line, &event), c.valid) << c.line;
        if (!c.valid) continue;
        EXPECT_EQ(event.frame, c.frame) << c.line;
        EXPECT_EQ(event.keys, c.keys) << c.line;
    }
}

// The menu program stores the keys it holds at 0x0300009C every frame: the IWRAM dump at exit
// shows what the trace applied last.
u32 held_keys_at_exit(const qel::Sandbox& box) {
    const auto iwram = testfiles::read_file(box / "iwram.bin");
    // The halfword is little-endian, and offset 0x9C follows from IWRAM starting at 0x03000000. A
    // dump that is too short gives ~0u, which no 16-bit value can equal, so the comparison fails
    // instead of reading past the end.
    return iwram.size() < 0xA0 ? ~0u : u32{iwram[0x9C]} | u32{iwram[0x9D]} << 8;
}

TEST(InputTrace, ReplayedKeysHoldFromTheirFrame) {
    SKIP_WITHOUT_TESTROMS();
    const auto rom = testfiles::program_image("menu");
    // Traces are active low, while the program stores held keys as set bits: 0x37E has bits 0 and
    // 7 clear, which reads back as 0x81. For the doubled frame the later line replaces the earlier
    // one: the result is 0x2, not 0x3 as it would be if the two were merged.
    const struct {
        const char* what;
        const char* trace;
        const char* frames;
        u32 held;
    } cases[] = {{"before the first event", "# vantle-keyinput-v1\n100,0x37E\n", "90", 0},
                 {"from the first event on", "# vantle-keyinput-v1\n100,0x37E\n", "120", 0x81},
                 {"two lines for one frame: the later wins", "10,0x3FE\n10,0x3FD\n", "30", 0x2},
                 {"CRLF line ends", "# c\r\n10,0x3FE\r\n", "30", 0x1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qel::Sandbox box;
        box.dir().write("trace.txt", c.trace);
        const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--bios-skip-intro", "--frames", c.frames} +
                                          qel::cartridge_args(rom),
                                      "VANTLE_INPUT_REPLAY=trace.txt VANTLE_IWRAM_DUMP=iwram.bin");
        // A failed run ends the test here, before its dump is read.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out_has("input_replay=ENABLED path=\"trace.txt\" events=")) << r.out;
        EXPECT_EQ(held_keys_at_exit(box), c.held);
    }
}

TEST(InputTrace, BadTracesEndTheBoot) {
    SKIP_WITHOUT_TESTROMS();
    const auto rom = testfiles::program_image("menu");
    // Frames may repeat but not go back, so in the third trace it is the second line that is
    // reported. A trace holding only comments is an error too, rather than a run without input.
    const struct {
        const char* trace;
        const char* message;
    } cases[] = {{"1,0x400\n", "[vantle:runtime] invalid input trace line: 1,0x400\n"},
                 {"1 0x3FF\n", "[vantle:runtime] invalid input trace line: 1 0x3FF\n"},
                 {"5,0x3FF\n4,0x3FF\n", "[vantle:runtime] invalid input trace line: 4,0x3FF\n"},
                 {"# vantle-keyinput-v1\n# frame,keyinput_active_low\n", "[vantle:runtime] input trace has no events: trace.txt\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        qel::Sandbox box;
        box.dir().write("trace.txt", c.trace);
        const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--frames", "5"} + qel::cartridge_args(rom),
                                      "VANTLE_INPUT_REPLAY=trace.txt");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err_has(c.message)) << r.err;
    }
    // Nothing is written into this sandbox, so the trace named below doesn't exist.
    qel::Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--frames", "5"} + qel::cartridge_args(rom),
                                  "VANTLE_INPUT_REPLAY=missing.txt");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has("[vantle:runtime] could not open input trace missing.txt\n")) << r.err;
}

TEST(DemoInput, SchedulesByModeAndFrame) {
    // Turns pressed buttons into the active-low register value: Start, 0x08, becomes 0x3F7. The
    // mask drops the upper bits that the inversion sets.
    const auto keys = [](u16 buttons) { return static_cast<u16>(~buttons & 0x3FF); };
    const std::string strategy(vantle::session::kScriptedStrategies[0]);
    // The fallback rows fit entries of 12 frames with the button down for the first six: frame 6
    // shows nothing, frame 60 is entry 5. Campaign phases count from their own start, so 14,500 is
    // frame 0 of the boss strategy, and 9,000 + 182 falls in the second 180-frame turn, Down, as
    // frame 185 does in walk mode.
    const struct {
        const char* what;
        DemoMode mode;
        u64 frame;
        u16 expect;
    } cases[] = {
        {"fallback, first button Start", DemoMode::none, 0, keys(0x08)},
        {"fallback, odd sixth: nothing", DemoMode::none, 6, 0x3FF},
        {"fallback, entry 5 Right", DemoMode::none, 60, keys(0x10)},
        {"walk: Right and A at a second's start", DemoMode::walk, 0, keys(0x10 | 0x01)},
        {"walk: Down after 180 frames", DemoMode::walk, 185, keys(0x80)},
        {"clear: fallback until 8,999", DemoMode::campaign_clear, 8'999, demo_keyinput(8'999, DemoMode::none, "")},
        {"clear: approach from 9,000", DemoMode::campaign_clear, 9'000, keys(0x10 | 0x02)},
        {"clear: approach A window", DemoMode::campaign_clear, 9'023, keys(0x10 | 0x01)},
        {"clear: the boss strategy from 14,500", DemoMode::campaign_clear, 14'500,
         vantle::session::scripted_keyinput(strategy, 0)},
        {"safe keeps the approach", DemoMode::campaign_safe, 14'500 + 5, keys(0x10)},
        {"traverse: B in the first 3 of 10", DemoMode::campaign_traverse, 9'000 + 80, keys(0x10 | 0x02)},
        {"traverse: L outside the A window", DemoMode::campaign_traverse, 9'000 + 63, keys(0x10 | 0x200)},
        {"traverse: nothing more from 75", DemoMode::campaign_traverse, 9'000 + 85, keys(0x10)},
        {"combat: A and L at 30", DemoMode::campaign_combat, 9'000 + 30, keys(0x10 | 0x01 | 0x200)},
        {"campaign walks from 9,000", DemoMode::campaign, 9'000 + 182, keys(0x80)},
    };
    for (const auto& c : cases) EXPECT_EQ(demo_keyinput(c.frame, c.mode, strategy), c.expect) << c.what;
    EXPECT_EQ(vantle::session::demo_mode_of("campaign-clear"), DemoMode::campaign_clear);
    EXPECT_EQ(vantle::session::demo_mode_of(""), DemoMode::none);
    // Mode names must match in case; an unknown name gives the same result as an empty one.
    EXPECT_EQ(vantle::session::demo_mode_of("Walk"), DemoMode::none);
}

TEST(DemoInput, AHeadlessDemoRunWalks) {
    SKIP_WITHOUT_TESTROMS();
    qel::Sandbox box;
    // Frame 400: Left (the third 180-frame turn), no A.
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--bios-skip-intro", "--frames", "401"} +
                                      qel::cartridge_args(testfiles::program_image("menu")),
                                  "VANTLE_DEMO_INPUT=walk VANTLE_IWRAM_DUMP=iwram.bin");
    // 401 frames are numbered 0 to 400, so frame 400 is the last one applied. 400 / 180 is 2, the
    // third turn, and 400 % 60 is 40, well past the two frames of A that open each 60. Left alone
    // remains, stored as the set bit 0x20.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(held_keys_at_exit(box), 0x20u);
}

}  // namespace
