// The city-view hooks on a console's memory: widening the culling range, the right-limit
// compare, the drawing skip, the flip's player pointer checks, the smooth-motion clock, the
// sub-frame count and the cycle-discount shift.

#include <climits>

#include "city_fixture.h"
#include "scene/city/city.h"

namespace {

using namespace scenetest;
using qelscene::city;

// The ratio of a 16:9 picture to the console's 3:2 one, about 1.185.
constexpr float kWide = 32.0f / 27.0f;

TEST_F(CityTest, scene_hooks_registered_at_start_up) {
    EXPECT_EQ(city().registered, 1);
    EXPECT_EQ(city().scene_registered, 1);
    EXPECT_EQ(city().flip_registered, 1);
}

TEST_F(CityTest, scene_hooks_widening) {
    struct Case {
        s32 height;
        float factor;
        int native;
        u16 dispcnt;
        bool widened;
        s32 half;
    } cases[] = {
        {15, kWide, 1, kCityDispcnt, false, 0},    {16, kWide, 1, kCityDispcnt, true, 31},
        {2001, kWide, 1, kCityDispcnt, false, 0},  {2000, kWide, 1, kCityDispcnt, true, 2383},
        {2000, 1.001f, 1, kCityDispcnt, false, 0}, {2000, kWide, 0, kCityDispcnt, false, 0},
        {2000, kWide, 1, 0x1540, false, 0},        {2000, kWide, 1, 0x0001, true, 2383},
    };
    // The cases pin both ends of the height range, 16 and 2000, and show that a factor of 1.001 is
    // too small to act on. Display value 0x1540 is mode 0 and is refused, while 0x0001 is mode 1
    // and passes with no layer on.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "height " << c.height << " factor " << c.factor << " native " << c.native);
        console.io(kDISPCNT, c.dispcnt);
        // The camera stands at -999.5 and the limits are expected round -1000, so the fraction is
        // rounded down and not towards zero. At height 16 they become -1031 and -969.
        console.camera_raw(-1000 * 65536 + 0x8000, 0, c.height << 16, 65536);
        // 7 and 9 are markers: finding them afterwards proves that a refused call wrote nothing.
        console.write32(kLeftLimit, 7);
        console.write32(kRightLimit, 9);
        city().wide_factor = c.factor;
        city().settings.native_renderer = c.native;
        EXPECT_EQ(qelscene::widen_hook(0x0800'9832, 1, nullptr), 0);
        EXPECT_EQ(static_cast<s32>(word(kLeftLimit)), c.widened ? -1000 - c.half : 7);
        EXPECT_EQ(static_cast<s32>(word(kRightLimit)), c.widened ? -1000 + c.half : 9);
    }
}

TEST_F(CityTest, scene_hooks_right_limit_override) {
    struct Case {
        s32 left, right, scale;
        int native;
        u32 pc;
        int taken;
        u32 value;
    } cases[] = {
        {0, 244, 65536, 1, 0x0801'4650, 0, 0},         {-100, 389, 32768, 1, 0x0801'4650, 1, 244},
        {0, 1000, 65536, 1, 0x0801'4650, 1, 1000},     {0, 1001, 65536, 1, 0x0801'4650, 0, 0},
        {INT_MIN, INT_MAX, 65536, 1, 0x0801'4650, 0, 0}, {INT_MAX, INT_MIN, 65536, 1, 0x0801'4650, 0, 0},
        {0, 500, 65536, 0, 0x0801'4650, 0, 0},          {0, 500, 65536, 1, 0x0801'4652, 0, 0},
        {0, 500, -65536, 1, 0x0801'4650, 0, 0},
    };
    // The value is the distance between the limits times the 16.16 scale, rounded down: 489 * 0.5
    // = 244.5 gives 244. Widths of 244 and 1001 at scale 1 are refused while 1000 is taken, and
    // the INT_MIN and INT_MAX cases must be refused although their difference does not fit 32
    // bits.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << ".." << c.right << " scale " << c.scale);
        console.write32(kLeftLimit, static_cast<u32>(c.left));
        console.write32(kRightLimit, static_cast<u32>(c.right));
        console.write32(kPixelScale, static_cast<u32>(c.scale));
        city().settings.native_renderer = c.native;
        // The output starts at the original operand, so the check below also shows that a refusal
        // leaves it alone.
        u32 out = 240;
        EXPECT_EQ(qelscene::right_limit_override(c.pc, 240, &out), c.taken);
        EXPECT_EQ(out, c.taken != 0 ? c.value : 240u);
    }
    // With no active console there are no limits to read, and the original compare must stand.
    vantle::set_active_bus(nullptr);
    u32 out = 240;
    EXPECT_EQ(qelscene::right_limit_override(0x0801'4650, 240, &out), 0);
}

TEST_F(CityTest, scene_hooks_drawing_skip_returns_to_the_caller) {
    ArmCpuState cpu{};
    // Bit 0 of the return address marks Thumb code and is not part of the address, so the program
    // counter must end at 0x08001234. The result 1 tells the caller that the routine was replaced.
    cpu.R[14] = 0x0800'1235;
    cpu.R[15] = 0x0800'FDEC;
    EXPECT_EQ(qelscene::skip_drawing_hook(0x0800'FDEC, 1, &cpu), 1);
    EXPECT_EQ(cpu.R[15], 0x0800'1234u);

    // The first call moved the program counter; it is put back so that the last check can show
    // that refused calls leave it alone.
    cpu.R[15] = 0x0800'FDEC;
    city().settings.native_renderer = 0;
    EXPECT_EQ(qelscene::skip_drawing_hook(0x0800'FDEC, 1, &cpu), 0);
    city().settings.native_renderer = 1;
    console.io(kDISPCNT, 0x1141);  // BG2 off: not the city view
    EXPECT_EQ(qelscene::skip_drawing_hook(0x0800'FDEC, 1, &cpu), 0);
    EXPECT_EQ(cpu.R[15], 0x0800'FDECu);
}

TEST_F(CityTest, scene_hooks_flip_player_pointer_bounds) {
    struct Case {
        u32 pointer;  // P; the position pointer is stored at P + 0x14
        u32 position;
        bool readable;
    } cases[] = {
        {0x0200'1000, 0x0200'2000, true},  {0x0203'FFE8, 0x0200'2000, true},  {0x0203'FFE9, 0x0200'2000, false},
        {0x01FF'FFEC, 0x0200'2000, true},  {0x01FF'FFEB, 0x0200'2000, false}, {0x0200'1000, 0x0203'FFF8, true},
        {0x0200'1000, 0x0203'FFF9, false}, {0x0200'1000, 0x01FF'FFFC, false}, {0xFFFF'FFF0, 0x0200'2000, false},
    };
    // Both reads must lie wholly in work RAM. P = 0x0203FFE8 puts its field at 0x0203FFFC, the
    // last word, and one byte more is too far. The position takes eight bytes, so 0x0203FFF8 is
    // its last address. With P = 0xFFFFFFF0 the sum wraps round to 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pointer << " -> " << c.position);
        console.write32(0x0200'0F10, c.pointer);
        // Unsigned subtraction turns the range check into one compare, as addresses below the
        // start wrap to large values. It keeps the test itself from writing outside work RAM.
        if (c.pointer - 0x01FF'FFECu <= 0x3FFFCu) console.write32(c.pointer + 0x14, c.position);
        if (c.position - 0x0200'0000u <= 0x3FFF8u) {
            console.write32(c.position, 300u << 16);
            console.write32(c.position + 4, 0x8000u << 16 | 0x0001);  // y = 32768 + a bit: outside
        }
        // The marker -5 survives only if the position was not read. Validity cannot tell, because
        // y = 32768 is out of the world and keeps it 0 in every case.
        city().latched.player_x = -5;
        EXPECT_EQ(qelscene::flip_hook(0x0801'27EC, 1, nullptr), 0);
        EXPECT_TRUE(city().flip_pending);
        EXPECT_EQ(city().latched.player_valid, 0);
        EXPECT_FLOAT_EQ(city().latched.player_x, c.readable ? 300.0f : -5.0f);
    }
    // A position inside the world is valid.
    console.write32(0x0200'0F10, 0x0200'1000);
    console.write32(0x0200'1014, 0x0200'2000);
    console.write32(0x0200'2000, 300u << 16);
    // 200 with a fraction of 0x8000 is 200.5 in 16.16.
    console.write32(0x0200'2004, 200u << 16 | 0x8000);
    qelscene::flip_hook(0x0801'27EC, 1, nullptr);
    EXPECT_EQ(city().latched.player_valid, 1);
    EXPECT_FLOAT_EQ(city().latched.player_y, 200.5f);
    EXPECT_FLOAT_EQ(city().latched.cam_x, 760.0f);
}

TEST_F(CityTest, scene_hooks_flip_outside_the_city_view_resets_the_steps) {
    // The count starts above zero so that the reset can be seen.
    city().tick_count = 3;
    console.io(kDISPCNT, 0x0100);
    qelscene::flip_hook(0x0801'27EC, 1, nullptr);
    EXPECT_EQ(city().tick_count, 0);
    EXPECT_FALSE(city().flip_pending);
}

// Stores a flip with play position `play` and `n` steps already stored.
void store_step(const gba::GbaBus& bus, double play, s32 n) {
    // Setting the pending flag directly bypasses flip_hook(), so that the clock can be tested from
    // any starting position. The new step gets index n, and the lag is n - play.
    city().play = play;
    city().tick_count = n;
    city().flip_pending = true;
    qelscene::advance_display_frame(&bus);
}

TEST_F(CityTest, scene_hooks_clock) {
    store_step(console.bus(), 0, 0);  // the first step
    EXPECT_DOUBLE_EQ(city().play, 0.0);
    EXPECT_DOUBLE_EQ(city().play_rate, 0.25);
    EXPECT_EQ(city().tick_count, 1);
    EXPECT_EQ(city().last_tick_frame, city().display_frame);

    city().play_rate = 0.3;
    // Too large a lag is not smoothed away: the position jumps to 3 - 0.75 = 2.25 and the rate
    // returns to 0.25.
    store_step(console.bus(), 0.0, 3);  // lag 3: resynchronise to newest - 0.75
    EXPECT_DOUBLE_EQ(city().play, 2.25);
    EXPECT_DOUBLE_EQ(city().play_rate, 0.25);

    city().play_rate = 0.25;
    store_step(console.bus(), 0.4, 3);  // lag 2.6 is still adapted: target 0.368125
    // The rate moves half of the way to its target, here to 0.3090625, and the position then
    // advances by the new rate.
    EXPECT_DOUBLE_EQ(city().play_rate, 0.25 + 0.5 * (0.368125 - 0.25));
    EXPECT_DOUBLE_EQ(city().play, 0.4 + city().play_rate);

    store_step(console.bus(), 3.5, 3);  // negative lag resynchronises
    EXPECT_DOUBLE_EQ(city().play, 2.25);

    city().play_rate = 0.25;
    store_step(console.bus(), 2.9, 3);  // never past the newest step
    EXPECT_DOUBLE_EQ(city().play, 3.0);

    // Without a flip the position advances by the rate up to the newest stored step.
    city().tick_count = 4;
    // With four steps stored the newest has index 3: 2.5 + 0.3 = 2.8, and the next 3.1 is held at
    // 3.0.
    city().play = 2.5;
    city().play_rate = 0.3;
    qelscene::advance_display_frame(&console.bus());
    EXPECT_DOUBLE_EQ(city().play, 2.8);
    qelscene::advance_display_frame(&console.bus());
    EXPECT_DOUBLE_EQ(city().play, 3.0);

    // A pending flip with no console is dropped.
    city().flip_pending = true;
    qelscene::advance_display_frame(nullptr);
    EXPECT_FALSE(city().flip_pending);
    EXPECT_EQ(city().tick_count, 4);
}

TEST_F(CityTest, scene_hooks_step_copies_the_oam) {
    console.sprite(7, 0x11, 0x22, 0x33);
    qelscene::flip_hook(0x0801'27EC, 1, nullptr);
    qelscene::advance_display_frame(&console.bus());
    // Clearing the sprite after the step shows that the step holds its own copy of the sprite
    // memory and not a pointer to it.
    console.sprite(7, 0, 0, 0);
    // An entry has 8 bytes, with the third attribute at byte 4; the low bytes are compared.
    EXPECT_EQ(city().ticks[0].oam[7 * 8], 0x11);
    EXPECT_EQ(city().ticks[0].oam[7 * 8 + 4], 0x33);
    EXPECT_FLOAT_EQ(city().ticks[0].cam_y, 300.0f);
}

TEST_F(CityTest, scene_hooks_subframes) {
    const struct {
        int hz, subframes;
    } rates[] = {{59, 1}, {100, 2}, {144, 2}, {165, 3}, {240, 4}, {0, 1}, {-1, 1}, {39, 1}, {1000, 4}};
    // The expected counts agree with the rate divided by 60, rounded and held between 1 and 4: 144
    // / 60 = 2.4 gives 2 and 165 / 60 = 2.75 gives 3. Zero and negative rates give 1.
    for (const auto& r : rates) EXPECT_EQ(qelscene::subframes_for_refresh_rate(r.hz), r.subframes) << r.hz;

    // A fixed setting is capped at 4 as well, and switching off smooth motion or the native
    // renderer overrides it with 1.
    city().settings.frame_rate = 9;
    EXPECT_EQ(qelscene::present_subframes(), 4);
    city().settings.frame_rate = 3;
    EXPECT_EQ(qelscene::present_subframes(), 3);
    city().settings.smooth_motion = 0;
    EXPECT_EQ(qelscene::present_subframes(), 1);
    city().settings.smooth_motion = 1;
    city().settings.native_renderer = 0;
    EXPECT_EQ(qelscene::present_subframes(), 1);
    // No video subsystem here: the automatic count is 1.
    city().settings.native_renderer = 1;
    city().settings.frame_rate = 0;
    EXPECT_EQ(qelscene::present_subframes(), 1);
}

TEST_F(CityTest, scene_hooks_frame_start_shift_and_plug_ins) {
    for (const int native : {1, 0}) {
        city().settings.native_renderer = native;
        // Cleared before each call, so the 3 must come from this frame start. It does not depend
        // on the renderer setting.
        g_runtime_cycle_discount_shift = 0;
        qelscene::frame_start(nullptr);
        EXPECT_EQ(g_runtime_cycle_discount_shift, 3u) << native;
    }
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.scene"), 1);
    EXPECT_EQ(gba_mod_function_hook_enabled("qel.widescreen"), 1);
    EXPECT_EQ(g_runtime_thumb_alu_imm_override, &qelscene::right_limit_override);
    console.io(kDISPCNT, 0x0403);  // mode 3
    qelscene::frame_start(nullptr);
    EXPECT_EQ(g_runtime_cycle_discount_shift, 0u);
    vantle::set_active_bus(nullptr);
    // Set to a non-zero value first, so that the check shows frame_start() clearing it when there
    // is no console.
    g_runtime_cycle_discount_shift = 3;
    qelscene::frame_start(nullptr);
    EXPECT_EQ(g_runtime_cycle_discount_shift, 0u);
    // The plug-in switches are global and outlive the fixture's objects; the dispatch test below
    // expects to start with them off.
    gba_mod_disable_all_function_hooks();
}

}  // namespace

namespace {

using namespace scenetest;
using qelscene::city;

// Through the runtime's plug-in dispatch, at the game's entry addresses, once frame start
// has enabled the plug-ins.
TEST_F(CityTest, scene_hooks_dispatch_at_the_game_entries) {
    ArmCpuState cpu{};
    cpu.R[14] = 0x0800'4001;
    EXPECT_EQ(gba_mod_function_entry(0x0800'FDEC, 1, &cpu), 0);  // still disabled
    qelscene::frame_start(nullptr);
    // Both drawing entries are skipped, so the program counter goes to the return address without
    // its Thumb bit.
    for (const u32 entry : {0x0800'FDECu, 0x0800'DB64u}) {
        cpu.R[15] = entry;
        EXPECT_EQ(gba_mod_function_entry(entry, 1, &cpu), 1);
        EXPECT_EQ(cpu.R[15], 0x0800'4000u);
    }
    // The result 0 lets the game's own routine run; the hook only takes its copy of the instance
    // list here.
    EXPECT_EQ(gba_mod_function_entry(0x0800'E3E4, 1, &cpu), 0);
    EXPECT_EQ(city().instance_count, console.instance_count());
    city().wide_factor = 32.0f / 27.0f;
    for (const u32 entry : {0x0800'9832u, 0x0800'A0C0u, 0x0801'0110u}) {
        // Zeroed for each entry, so a non-zero limit proves that this entry's hook ran.
        console.write32(kLeftLimit, 0);
        EXPECT_EQ(gba_mod_function_entry(entry, 1, &cpu), 0);
        EXPECT_NE(word(kLeftLimit), 0u) << std::hex << entry;
    }
    EXPECT_EQ(gba_mod_function_entry(0x0801'27EC, 1, &cpu), 0);
    EXPECT_TRUE(city().flip_pending);
    gba_mod_disable_all_function_hooks();
}

TEST_F(CityTest, scene_hooks_broken_list_keeps_the_last) {
    qelscene::after_sort_hook(0, 1, nullptr);
    const int kept = city().instance_count;
    ASSERT_GT(kept, 0);
    // A failed read must keep both the list and its age; only a successful one sets the age back
    // to 0.
    city().instance_age = 5;
    const u32 head = word(kListHead);
    console.write32(kListHead, 0x0900'0000);  // outside every memory
    qelscene::after_sort_hook(0, 1, nullptr);
    EXPECT_EQ(city().instance_count, kept);
    EXPECT_EQ(city().instance_age, 5);
    console.write32(kListHead, 0);  // an empty list is a list
    qelscene::after_sort_hook(0, 1, nullptr);
    EXPECT_EQ(city().instance_count, 0);
    EXPECT_EQ(city().instance_age, 0);
    console.write32(kListHead, head);
}

}  // namespace
